// Fuzzes the server's request path: any bytes on the line, or any sequence
// of well-framed requests with any fields, run on a served folder. The
// server must not crash, every reply it sends must parse for the client,
// and nothing outside the served folder may change (a link inside points
// out of it, as a bait).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/server.h"

namespace {

namespace fs = std::filesystem;

struct FuzzState {
  fs::path Base;
  fs::path Root;
  fs::path Outside;
};

FuzzState& State() {
  static FuzzState state = [] {
    FuzzState made;
    std::string pattern = (fs::temp_directory_path() / "request-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    made.Base = pattern;
    made.Root = made.Base / "root";
    made.Outside = made.Base / "outside";
    fs::create_directories(made.Outside);
    return made;
  }();
  return state;
}

// The tree every input starts from, so that a finding replays alone. It is
// laid out again only after an input that may have changed it: laying it
// out costs far more than most inputs.
void LayOutRoot(const FuzzState& state) {
  std::error_code ignored;
  fs::remove_all(state.Root, ignored);
  fs::remove_all(state.Outside, ignored);
  fs::create_directories(state.Root / "C" / "SUB");
  fs::create_directories(state.Root / "D");
  fs::create_directories(state.Outside);
  fs::create_directory_symlink(state.Outside, state.Root / "C" / "OUT");
  fs::create_symlink(state.Outside / "NEW.TXT", state.Root / "C" / "DANGLE.TXT");
}

// Set by a reply to a request that may change the served tree, whatever its
// status: a refused request is not trusted to have left the tree alone.
bool treeTouched = true;

bool MayChangeTree(std::uint8_t command) {
  switch (command) {
    case CMD_CREATE:
    case CMD_DELETE:
    case CMD_RENAME:
    case CMD_MKDIR:
    case CMD_RMDIR:
    case CMD_SET_ATTR:
    case CMD_SET_TIME:
    case CMD_WRITE:
      return true;
    default:
      return false;
  }
}

void CheckReply(void*, const ServerTransmission& transmission) {
  ServerReply parsed;
  bool answer = false;
  FrameFields fields = ServerReplyFields(parsed);
  fields.Answer = &answer;
  FrameParser parser;
  FrameParseStart(parser, FrameDirection::Reply, fields);
  FrameParseFeed(parser, transmission.Frame.Bytes, transmission.Frame.Count);
  if (FrameParseFinish(parser) != ParseStatus::Complete) __builtin_trap();
  if (MayChangeTree(parsed.Command)) treeTouched = true;
}

void CheckOutsideUntouched(const FuzzState& state) {
  if (!fs::is_empty(state.Outside)) __builtin_trap();
}

// Each request: command index, sequence, two lengths (up to 63), then the
// bytes of the two areas; a READ asks for 16 times its first length.
void FeedFramedRequests(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t COMMANDS[] = {
      CMD_CLOSE,    CMD_DELETE,   CMD_CREATE,   CMD_EXISTS,   CMD_FIND_NEXT,  CMD_MKDIR,
      CMD_OPEN,     CMD_READ,     CMD_RENAME,   CMD_RMDIR,    CMD_FIND_FIRST, CMD_WRITE,
      CMD_GET_TIME, CMD_SET_TIME, CMD_GET_ATTR, CMD_SET_ATTR, CMD_CONNECT,    CMD_DISCONNECT};
  std::size_t at = 0;
  while (at + 4 <= size) {
    ServerRequest request;
    request.Command = COMMANDS[data[at] % sizeof COMMANDS];
    request.Sequence = data[at + 1];
    const std::size_t lengths[2] = {data[at + 2] % 64u, data[at + 3] % 64u};
    at += 4;
    for (int k = 0; k < 2; ++k) {
      for (std::size_t i = 0; i < lengths[k]; ++i) request.Area[k][i] = at + i < size ? data[at + i] : 0;
      request.Len[k] = static_cast<std::uint16_t>(lengths[k]);
      at += lengths[k];
    }
    if (request.Command == CMD_READ) request.Len[0] = static_cast<std::uint16_t>(lengths[0] * 16);
    FrameBuffer frame;
    if (FrameBuild(FrameDirection::Request, ServerRequestFields(request), false, frame)) {
      ServerFeed(frame.Bytes, frame.Count);
    }
  }
}

// The bytes as they come, in chunks cut by the input's first byte.
void FeedRawBytes(const std::uint8_t* data, std::size_t size, std::uint8_t chunking) {
  std::size_t at = 0;
  while (at < size) {
    const std::size_t chunk = std::min<std::size_t>(size - at, 1 + (chunking + at) % 97);
    ServerFeed(data + at, chunk);
    at += chunk;
    if (chunking & 0x80) ServerGap();
  }
  ServerGap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const FuzzState& state = State();
  if (treeTouched) {
    LayOutRoot(state);
    treeTouched = false;
  }
  ServerModelConfig config;
  config.Root = state.Root.string();
  ServerModelReset(config);
  ServerStart(ServerFaults{}, false, ServerSink{CheckReply, nullptr});
  if ((data[0] & 1) != 0) {
    FeedFramedRequests(data + 1, size - 1);
  } else {
    FeedRawBytes(data + 1, size - 1, data[0]);
  }
  ServerModelStartAfresh();
  CheckOutsideUntouched(state);
  return 0;
}
