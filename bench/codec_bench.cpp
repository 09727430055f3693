// The frame codec alone: building and parsing the frames that carry one
// 2048-byte block, in both directions, for the data kinds whose DLE doubling
// differs (random bytes, all 0x10, plain text). Bytes per second count the
// block's payload, not the frame bytes on the line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "filer/filer.h"

namespace {

enum DataKind : std::int64_t { DATA_RANDOM, DATA_ALL_DLE, DATA_TEXT };

using Block = std::array<std::uint8_t, MAX_DATA_BYTES>;

Block MakeBlock(std::int64_t kind) {
  Block block{};
  std::mt19937 random(2048);
  constexpr char TEXT[] = "The quick brown fox jumps over the lazy dog.\r\n";
  for (std::size_t i = 0; i < block.size(); ++i) {
    switch (kind) {
      case DATA_ALL_DLE:
        block[i] = 0x10;
        break;
      case DATA_TEXT:
        block[i] = static_cast<std::uint8_t>(TEXT[i % (sizeof TEXT - 1)]);
        break;
      default:
        block[i] = static_cast<std::uint8_t>(random() & 0xFF);
        break;
    }
  }
  return block;
}

const char* KindLabel(std::int64_t kind) {
  switch (kind) {
    case DATA_ALL_DLE:
      return "all 0x10";
    case DATA_TEXT:
      return "text";
    default:
      return "random";
  }
}

// The fields of one block frame, as a client or a server would lend them.
struct BlockFrame {
  std::uint8_t Command;
  std::uint8_t Sequence = 7;
  std::uint8_t Status;
  std::uint16_t Len = MAX_DATA_BYTES;
  std::uint16_t Len2 = 0;
  bool Answer = false;
  Block Data;

  BlockFrame(std::uint8_t command, FrameDirection direction, std::int64_t kind)
      : Command(command),
        Status(direction == FrameDirection::Reply ? REPLY_STATUS_OK : 0x01),
        Data(MakeBlock(kind)) {}

  FrameFields Fields(std::uint8_t* area) {
    FrameFields fields;
    fields.Command = &Command;
    fields.Sequence = &Sequence;
    fields.Status = &Status;
    fields.Len[0] = &Len;
    fields.Len[1] = &Len2;
    fields.Source[0] = {area, MAX_DATA_BYTES};
    fields.Store[0] = {area, MAX_DATA_BYTES};
    fields.Answer = &Answer;
    return fields;
  }
};

// The two frames that carry a block: the reply to CMD_READ (download) and the
// CMD_WRITE request (upload).
struct Carrier {
  std::uint8_t Command;
  FrameDirection Direction;
};

Carrier CarrierOf(std::int64_t upload) {
  return upload != 0 ? Carrier{CMD_WRITE, FrameDirection::Request} : Carrier{CMD_READ, FrameDirection::Reply};
}

// The label names the frame and the data: "CMD_READ reply, random".
void SetLabels(benchmark::State& state, const Carrier& carrier, std::size_t frameBytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(MAX_DATA_BYTES));
  state.counters["frame_bytes"] = static_cast<double>(frameBytes);
  const bool request = carrier.Direction == FrameDirection::Request;
  state.SetLabel(std::string(FilerCommandInfo(carrier.Command)->Name) +
                 (request ? " request, " : " reply, ") + KindLabel(state.range(0)));
}

void BM_FrameBuild(benchmark::State& state) {
  const Carrier carrier = CarrierOf(state.range(1));
  BlockFrame frame(carrier.Command, carrier.Direction, state.range(0));
  const FrameFields fields = frame.Fields(frame.Data.data());
  FrameBuffer out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FrameBuild(carrier.Direction, fields, false, out));
    benchmark::ClobberMemory();
  }
  SetLabels(state, carrier, out.Count);
}

// Parses the frame fed in chunks of state.range(2) bytes, as a port read
// delivers them; one chunk of the whole frame is the best case.
void BM_FrameParse(benchmark::State& state) {
  const Carrier carrier = CarrierOf(state.range(1));
  BlockFrame source(carrier.Command, carrier.Direction, state.range(0));
  FrameBuffer wire;
  if (!FrameBuild(carrier.Direction, source.Fields(source.Data.data()), false, wire)) {
    state.SkipWithError("frame does not build");
    return;
  }
  BlockFrame target(carrier.Command, carrier.Direction, DATA_TEXT);
  Block received{};
  const FrameFields fields = target.Fields(received.data());
  const auto chunk = static_cast<std::size_t>(state.range(2));
  FrameParser parser;
  for (auto _ : state) {
    FrameParseStart(parser, carrier.Direction, fields);
    for (std::size_t at = 0; at < wire.Count && parser.Status == ParseStatus::NeedMore; at += chunk) {
      FrameParseFeed(parser, wire.Bytes + at, std::min(chunk, wire.Count - at));
    }
    benchmark::DoNotOptimize(parser.Status);
    benchmark::ClobberMemory();
  }
  if (parser.Status != ParseStatus::Complete) state.SkipWithError("frame does not parse");
  SetLabels(state, carrier, wire.Count);
}

void BM_Crc16Block(benchmark::State& state) {
  const Block block = MakeBlock(DATA_RANDOM);
  for (auto _ : state) {
    std::uint16_t crc = 0;
    crc = Crc16Run(crc, block);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(block.size()));
}

// Arguments: data kind; 0 download (CMD_READ reply), 1 upload (CMD_WRITE request).
void BlockArgs(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"kind", "upload"});
  for (std::int64_t upload : {0, 1}) {
    for (std::int64_t kind : {DATA_RANDOM, DATA_ALL_DLE, DATA_TEXT}) bench->Args({kind, upload});
  }
}

// As BlockArgs, with the chunk size of the feed: the whole frame, a typical
// pseudo-terminal chunk, and one byte at a time.
void ParseArgs(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"kind", "upload", "chunk"});
  for (std::int64_t upload : {0, 1}) {
    for (std::int64_t kind : {DATA_RANDOM, DATA_ALL_DLE, DATA_TEXT}) {
      for (std::int64_t chunk :
           {static_cast<std::int64_t>(FRAME_BUFFER_SIZE), std::int64_t{64}, std::int64_t{1}}) {
        bench->Args({kind, upload, chunk});
      }
    }
  }
}

}  // namespace

BENCHMARK(BM_FrameBuild)->Apply(BlockArgs);
BENCHMARK(BM_FrameParse)->Apply(ParseArgs);
BENCHMARK(BM_Crc16Block);

BENCHMARK_MAIN();
