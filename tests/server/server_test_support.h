// Test support for the server emulator: temporary roots, request frames,
// a sink that keeps the replies, and the client's reply parse.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/server.h"
#include "tests/support/hex.h"
#include "tests/support/temp_folder.h"

namespace servertest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using TempTree = testsupport::TempFolder;

using testsupport::FromHex;
using testsupport::Hex;

inline void WriteFile(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The attribute byte as stored in user.DOSATTRIB; none when absent.
inline std::optional<std::uint8_t> StoredAttr(const fs::path& path) {
  char text[16] = {};
  const ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", text, sizeof text - 1);
  if (n < 3 || text[0] != '0' || text[1] != 'x') return std::nullopt;
  return static_cast<std::uint8_t>(std::strtoul(text + 2, nullptr, 16));
}

inline void StoreAttr(const fs::path& path, std::uint8_t attr) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", attr);
  if (setxattr(path.c_str(), "user.DOSATTRIB", text, std::strlen(text), 0) != 0) {
    throw std::runtime_error("setxattr " + path.string());
  }
}

inline std::time_t Modified(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("stat " + path.string());
  return info.st_mtime;
}

// ---------------------------------------------------------------- frames

// A request as the client frames it.
struct Request {
  std::uint8_t Command = 0;
  std::uint8_t Sequence = 0;
  std::string Name = {};   // first area: name, pattern or old name
  std::string Name2 = {};  // new name of a rename
  Bytes Data = {};         // WRITE block or SET_TIME stamp
  std::uint16_t Count = 0;
  std::uint8_t Attr = 0;
};

inline Bytes RequestFrame(const Request& request) {
  std::uint8_t command = request.Command;
  std::uint8_t sequence = request.Sequence;
  std::uint16_t len[2] = {0, static_cast<std::uint16_t>(request.Name2.size())};
  Bytes area0(request.Name.begin(), request.Name.end());
  if (command == CMD_WRITE || command == CMD_SET_TIME) area0 = request.Data;
  len[0] = command == CMD_READ ? request.Count : static_cast<std::uint16_t>(area0.size());
  Bytes area1(request.Name2.begin(), request.Name2.end());
  if (command == CMD_SET_ATTR) area1 = {request.Attr};
  FrameFields fields;
  fields.Command = &command;
  fields.Sequence = &sequence;
  fields.Len[0] = &len[0];
  fields.Len[1] = &len[1];
  fields.Source[0] = area0;
  fields.Source[1] = area1;
  FrameBuffer frame;
  if (!FrameBuild(FrameDirection::Request, fields, command == CMD_CONNECT, frame)) {
    throw std::runtime_error("request cannot be framed");
  }
  return Bytes(frame.Bytes, frame.Bytes + frame.Count);
}

// A reply as the client's parse reads it.
struct Reply {
  ParseStatus Status = ParseStatus::NeedMore;
  std::uint8_t Command = 0;
  std::uint8_t Sequence = 0;
  std::uint8_t ReplyStatus = 0;
  std::uint16_t Count = 0;
  Bytes Data = Bytes(MAX_DATA_BYTES, 0);
  std::uint8_t Attr = 0;
  bool Answer = false;
  Bytes Line;  // the bytes as they went on the line
};

inline Reply ParseReply(const std::uint8_t* bytes, std::size_t count) {
  Reply reply;
  reply.Line.assign(bytes, bytes + count);
  std::uint16_t unused = 0;
  FrameFields fields;
  fields.Command = &reply.Command;
  fields.Sequence = &reply.Sequence;
  fields.Status = &reply.ReplyStatus;
  fields.Len[0] = &reply.Count;
  fields.Len[1] = &unused;
  fields.Store[0] = reply.Data;
  fields.Store[1] = {&reply.Attr, 1};
  fields.Answer = &reply.Answer;
  FrameParser parser;
  FrameParseStart(parser, FrameDirection::Reply, fields);
  FrameParseFeed(parser, bytes, count);
  reply.Status = FrameParseFinish(parser);
  return reply;
}

// The bytes of a listing entry's name, up to its first zero.
inline std::string EntryName(const Reply& reply) {
  const auto* name = reinterpret_cast<const char*>(reply.Data.data() + 9);
  return std::string(name, strnlen(name, 13));
}

// ---------------------------------------------------------------- a served root

struct Capture {
  std::vector<ServerTransmission> Sent;
  // For each, the frame that went right ahead of it in the same write, if any.
  std::vector<Bytes> Ahead;
};

inline void CaptureSend(void* context, const ServerTransmission& transmission) {
  auto& capture = *static_cast<Capture*>(context);
  capture.Sent.push_back(transmission);
  const FrameBuffer* ahead = transmission.Ahead;
  capture.Ahead.push_back(ahead == nullptr ? Bytes() : Bytes(ahead->Bytes, ahead->Bytes + ahead->Count));
  capture.Sent.back().Ahead = nullptr;
}

// A served ROOT with drives C: and D:, and a folder beside it that nothing
// may reach; requests go through the server's request path.
class Served : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    fs::create_directories(Root / "C");
    fs::create_directories(Root / "D");
    fs::create_directories(Outside);
    Restart();
  }

  // The server as new, with these settings.
  void Restart(const ServerFaults& faults = {}, ServerModelConfig config = {}) {
    config.Root = Root.string();
    ServerModelReset(config);
    capture_.Sent.clear();
    ServerStart(faults, false, ServerSink{CaptureSend, &capture_});
  }

  // Feeds the bytes; the replies they brought, parsed.
  std::vector<Reply> Feed(const Bytes& bytes) {
    const std::size_t before = capture_.Sent.size();
    ServerFeed(bytes.data(), bytes.size());
    std::vector<Reply> replies;
    for (std::size_t i = before; i < capture_.Sent.size(); ++i) {
      replies.push_back(ParseReply(capture_.Sent[i].Frame.Bytes, capture_.Sent[i].Frame.Count));
    }
    return replies;
  }

  // One request that must bring exactly one reply.
  Reply Exchange(const Request& request) {
    const std::vector<Reply> replies = Feed(RequestFrame(request));
    if (replies.size() != 1) {
      ADD_FAILURE() << replies.size() << " replies to command " << int(request.Command);
      return Reply{};
    }
    return replies[0];
  }

  // One request with the next sequence number, as a client numbers them,
  // so that no two requests in a row are the same.
  Reply Run(Request request) {
    request.Sequence = nextSequence_++;
    return Exchange(request);
  }

  std::uint8_t StatusOf(const Request& request) { return Run(request).ReplyStatus; }

  // The names a listing gives, in order, until its end.
  std::vector<std::string> List(const std::string& pattern) {
    std::vector<std::string> names;
    if (StatusOf({CMD_FIND_FIRST, 0, pattern}) != SERVER_STATUS_OK) return {"(refused)"};
    for (int i = 0; i < 100; ++i) {
      const Reply next = Run({CMD_FIND_NEXT});
      if (!next.Answer) break;
      names.push_back(EntryName(next));
    }
    return names;
  }

  const std::vector<ServerTransmission>& Sent() const { return capture_.Sent; }
  const std::vector<Bytes>& SentAhead() const { return capture_.Ahead; }

  TempTree Base;
  fs::path Root = Base / "root";
  fs::path Outside = Base / "outside";

 private:
  Capture capture_;
  std::uint8_t nextSequence_ = 1;
};

}  // namespace servertest
