// Fuzzes the reply parse: any bytes, any split of them into arrival chunks,
// any lent areas. The parse must not crash, must not store outside the
// areas (AddressSanitizer sees every byte past an exact-size area), and must
// reach the same result whatever the split.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "filer/filer.h"

namespace {

constexpr std::uint16_t ROOMS[] = {0, 1, 4, 22, 2048};

struct Outcome {
  ParseStatus Status = ParseStatus::NeedMore;
  std::size_t Consumed = 0;
  std::uint8_t Command = 0xEE, Sequence = 0xEE, ReplyStatus = 0xEE;
  std::uint16_t Len[2] = {0xEEEE, 0xEEEE};
  bool Answer = false;
  std::vector<std::uint8_t> Area[2];
};

// Parses the line as one read would deliver it, in chunks cut by the seed.
Outcome Parse(std::uint8_t command, const std::uint16_t (&room)[2], const std::uint8_t* line,
              std::size_t size, std::uint32_t seed) {
  Outcome out;
  out.Command = command;
  FrameFields fields;
  fields.Command = &out.Command;
  fields.Sequence = &out.Sequence;
  fields.Status = &out.ReplyStatus;
  for (int k = 0; k < 2; ++k) {
    out.Area[k].assign(room[k], 0xEE);
    fields.Len[k] = &out.Len[k];
    fields.Store[k] = out.Area[k];
  }
  fields.Answer = &out.Answer;
  FrameParser parser;
  FrameParseStart(parser, FrameDirection::Reply, fields);
  std::size_t at = 0;
  while (at < size && parser.Status == ParseStatus::NeedMore) {
    std::size_t chunk = size - at;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      chunk = std::min<std::size_t>(chunk, 1 + (seed >> 16) % 64);
    }
    out.Consumed += FrameParseFeed(parser, line + at, chunk);
    at += chunk;
  }
  out.Status = FrameParseFinish(parser);
  return out;
}

bool Same(const Outcome& a, const Outcome& b) {
  return a.Status == b.Status && a.Consumed == b.Consumed && a.Command == b.Command &&
         a.Sequence == b.Sequence && a.ReplyStatus == b.ReplyStatus && a.Len[0] == b.Len[0] &&
         a.Len[1] == b.Len[1] && a.Answer == b.Answer && a.Area[0] == b.Area[0] && a.Area[1] == b.Area[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t command = data[0];
  const std::uint16_t room[2] = {ROOMS[data[1] % 5], static_cast<std::uint16_t>((data[1] >> 4) & 1)};
  const std::uint32_t seed = static_cast<std::uint32_t>(data[2] | data[3] << 8) | 1u;
  const std::uint8_t* line = data + 4;
  // A read never delivers more than it asked for.
  const std::size_t readSize = FilerReplyReadSize(command);
  const std::size_t length = std::min(size - 4, readSize);
  const Outcome whole = Parse(command, room, line, length, 0);
  const Outcome split = Parse(command, room, line, length, seed);
  if (!Same(whole, split)) __builtin_trap();
  return 0;
}
