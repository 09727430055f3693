// The link recovers from what a real line does to it: replies that come late
// on a paced line, and a run that starts while an interrupted one's reply is
// still arriving.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// A line at 115200 bit/s: a 2048-byte block takes about 180 ms each way, far
// longer than the 50 ms the client waits between two bytes of a reply.
const std::vector<std::string> PACED = {"-v", "--baud", "115200"};

// An upload of six full blocks and a short one: most of its requests are
// long writes, during which a late answer has time to arrive.
constexpr std::size_t UPLOAD_SIZE = 6 * 2048 + 700;

class LateReply : public testing::TestWithParam<int> {
 protected:
  Sandbox box_;
};

// The pause makes the client repeat its request; the server answers every
// repeat, and the answer it gives last arrives during the next exchange.
TEST_P(LateReply, UploadCompletesWithTheFileIntact) {
  const Bytes data = RandomBytes(UPLOAD_SIZE, 12);
  WriteBytes(box_.LocalE("UP.BIN"), data);
  RunOptions options;
  options.ServerOptions = PACED;
  options.ServerOptions.insert(options.ServerOptions.end(), {"--pause-reply", std::to_string(GetParam())});
  const RunResult run = RunWithServer(box_, {"/U", "UP.BIN", "D:\\"}, options);
  EXPECT_EQ(run.ExitCode, 0) << run.Err << run.ServerLog;
  EXPECT_EQ(ReadBytes(box_.RemoteD("UP.BIN")), data);
  EXPECT_NE(run.ServerLog.find("[replayed]"), std::string::npos) << "the pause caused no repeat";
}

// The request whose reply pauses, counted from the connect (#1).
INSTANTIATE_TEST_SUITE_P(Pauses, LateReply, testing::Range(2, 13),
                         [](const auto& test) { return "Request" + std::to_string(test.param); });

}  // namespace
}  // namespace e2e
