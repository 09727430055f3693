// The wire trace of a real download under the emulator, beside the
// emulator's own -v log of the same frames.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

// The lines of a log that hold marker, each from "bytes " on.
Lines FrameBytes(const std::string& log, const std::string& marker) {
  Lines found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(marker) == std::string::npos) continue;
    const std::size_t bytes = line.find(" bytes ");
    found.push_back(bytes == std::string::npos ? line : line.substr(bytes));
  }
  return found;
}

TEST(WireTrace, OneLinePerFrameAsTheEmulatorLogsIt) {
  UseUtc();
  Sandbox box;
  WriteBytes(box.RemoteD("DATA.BIN"), RandomBytes(3000, 7));
  const fs::path tracePath = box.Base.path() / "trace.log";
  const RunResult run = RunWithServer(
      box, {"DOVRELFILE_TRACE=" + tracePath.string(), CLIENT.string(), "/D", "D:\\DATA.BIN", "E:\\"}, {},
      "/usr/bin/env");
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  std::ifstream file(tracePath);
  const std::string trace(std::istreambuf_iterator<char>(file), {});

  const std::regex lineForm(
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{6} (-- .+|(->|<-) CMD_[A-Z_]+ seq [0-9]+ status "
      "0x[0-9A-F]{2} "
      "len [0-9]+/[0-9]+( \\S.*)? bytes [0-9]+:( [0-9A-F]{2}){1,32}( \\.\\.\\.)?)");
  std::istringstream in(trace);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    EXPECT_TRUE(std::regex_match(line, lineForm)) << line;
  }
  EXPECT_GT(count, 10u) << trace;

  // The connect request with its lead-in, as the frame layout fixes it.
  EXPECT_NE(
      trace.find(" -> CMD_CONNECT seq 0 status 0x01 len 0/0 bytes 18: 00 00 00 00 16 16 16 10 02 01 40 00 01 "
                 "02 10 03 "),
      std::string::npos)
      << trace;
  // 3000 bytes: a block of 2048 and one of 952, each asked for once.
  const Lines asked = FrameBytes(trace, " -> CMD_READ ");
  EXPECT_EQ(asked.size(), 2u) << trace;
  const Lines blocks = FrameBytes(trace, " <- CMD_READ ");
  ASSERT_EQ(blocks.size(), 2u) << trace;
  for (const std::string& block : blocks) EXPECT_EQ(block.substr(block.size() - 4), " ...") << block;
  // What the client received is what the emulator logged as sent, byte for byte.
  EXPECT_EQ(blocks, FrameBytes(run.ServerLog, " -> CMD_READ ")) << run.ServerLog;
  EXPECT_EQ(asked, FrameBytes(run.ServerLog, " <- CMD_READ ")) << run.ServerLog;
  EXPECT_EQ(trace.find("retry"), std::string::npos) << trace;
  // The run's first line says what ran, its last how it ended.
  std::istringstream lines(trace);
  Lines all;
  for (std::string line; std::getline(lines, line);) all.push_back(line.substr(line.find(' ') + 1));
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(),
            std::string("-- run dovrelfile ") + DOVREL_EXPECTED_VERSION + ": /D 'D:\\DATA.BIN' 'E:\\'");
  EXPECT_EQ(all.back(), "-- end, exit code 0");
  // A request without a length field shows none, whatever the block
  // requests before it stated; names show as text.
  EXPECT_NE(trace.find(" -> CMD_CLOSE seq 7 status 0x01 len 0/0 bytes"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" -> CMD_OPEN seq 3 status 0x01 len 11/0 D:\\DATA.BIN bytes"), std::string::npos)
      << trace;
}

// A client whose trace would wait for a reader is stopped after this long.
constexpr const char* TRACE_RUN_LIMIT_SECONDS = "20";

// Runs "/E D:\\A.TXT" with the trace going to path, under a time limit.
RunResult RunTracedCheck(const Sandbox& box, const fs::path& path) {
  return RunWithServer(box,
                       {TRACE_RUN_LIMIT_SECONDS, "/usr/bin/env", "DOVRELFILE_TRACE=" + path.string(),
                        CLIENT.string(), "/E", "D:\\A.TXT"},
                       {}, "/usr/bin/timeout");
}

// A FIFO that nobody reads would block the open for ever, with the port held.
TEST(WireTrace, FifoWithoutReaderWarnsOnceAndTheRunGoesOn) {
  Sandbox box;
  WriteBytes(box.RemoteD("A.TXT"), {'a'});
  const fs::path fifo = box.Base.path() / "trace.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const RunResult run = RunTracedCheck(box, fifo);
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err << run.ServerLog;
  // The Linux client whichever client the run tests: lines end in LF.
  EXPECT_NE(run.Out.find("\nCheck file D:\\A.TXT\n"), std::string::npos) << run.Out;
  EXPECT_EQ(run.Err, "dovrelfile: DOVRELFILE_TRACE " + fifo.string() + ": no process reads it; no trace\n");
}

TEST(WireTrace, FifoWithAReaderIsTraced) {
  Sandbox box;
  WriteBytes(box.RemoteD("A.TXT"), {'a'});
  const fs::path fifo = box.Base.path() / "trace.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The few lines of one check fit in the FIFO's buffer: they are read after the run.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const RunResult run = RunTracedCheck(box, fifo);
  std::string trace;
  char chunk[4096];
  for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;)
    trace.append(chunk, static_cast<std::size_t>(n));
  close(reader);
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err << run.ServerLog;
  EXPECT_EQ(run.Err, "");
  EXPECT_NE(trace.find(" -> CMD_EXISTS seq 1 "), std::string::npos) << trace;
  EXPECT_NE(trace.find(" <- CMD_DISCONNECT "), std::string::npos) << trace;
}

// A reader that holds the FIFO open and never reads: once its buffer is
// full, lines are dropped instead of holding the download.
TEST(WireTrace, FifoWhoseReaderDoesNotReadLosesLinesNotTheRun) {
  Sandbox box;
  const Bytes data = RandomBytes(1 << 20, 4);
  WriteBytes(box.RemoteD("BIG.BIN"), data);
  const fs::path fifo = box.Base.path() / "trace.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const RunResult run =
      RunWithServer(box,
                    {TRACE_RUN_LIMIT_SECONDS, "/usr/bin/env", "DOVRELFILE_TRACE=" + fifo.string(),
                     CLIENT.string(), "/D", "D:\\BIG.BIN", "E:\\"},
                    {}, "/usr/bin/timeout");
  std::string trace;
  char chunk[4096];
  for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;)
    trace.append(chunk, static_cast<std::size_t>(n));
  close(reader);
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  // What the FIFO took is whole lines, the first of them the run's.
  EXPECT_NE(trace.find(" -- run dovrelfile "), std::string::npos) << trace.substr(0, 200);
  EXPECT_TRUE(trace.ends_with('\n'));
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);)
    ASSERT_TRUE(std::regex_match(line, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{6} .*"))) << line;
  EXPECT_EQ(ReadBytes(box.LocalE("BIG.BIN")), data);
  const std::regex told("dovrelfile: DOVRELFILE_TRACE " + fifo.string() +
                        ": [1-9][0-9]* lines not written: the reader did not keep up\n");
  EXPECT_TRUE(std::regex_match(run.Err, told)) << run.Err;
}

}  // namespace
}  // namespace e2e
