// A paced line that changes or loses one byte in 10,000 in each direction:
// copies both ways still complete, correct; and a remote that falls silent
// still fails as it always did.
#include <gtest/gtest.h>

#include "tests/e2e/case_names.h"
#include "tests/e2e/client_test.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

struct NoisyCase {
  const char* Name;
  const char* Baud;
  std::size_t Size;  // about six seconds of the line
  const char* Seed;
};

const NoisyCase NOISY_CASES[] = {
    {"At115200", "115200", 64 * 1024 + 300, "3"},
    {"At921600", "921600", 384 * 1024 + 300, "5"},
};

std::vector<std::string> NoisyServer(const NoisyCase& c) {
  return {"-v", "--baud", c.Baud, "--byte-errors", "1e-4", "--seed", c.Seed};
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The log shows that blocks shorter than 2048 bytes were asked for or sent:
// an exchange needed a repeat, which on this line only the noise causes.
void ExpectNoiseMet(const RunResult& run) {
  EXPECT_NE(run.ServerLog.find("count 1024"), std::string::npos) << "the blocks never shrank";
}

class NoisyLine : public ClientTestWithParam<NoisyCase> {
 protected:
  Sandbox box_;
};

TEST_P(NoisyLine, DownloadCompletesWithACorrectCopy) {
  const Bytes data = RandomBytes(GetParam().Size, 23);
  WriteBytes(box_.RemoteD("NOISY.BIN"), data);
  RunOptions options;
  options.ServerOptions = NoisyServer(GetParam());
  const RunResult run =
      RunWithServer(box_, {"/D", "D:\\NOISY.BIN", "E:\\", std::string("/S") + GetParam().Baud}, options);
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(ReadBytes(box_.LocalE("NOISY.BIN")), data);
  ExpectNoiseMet(run);
}

TEST_P(NoisyLine, UploadCompletesWithACorrectCopy) {
  const Bytes data = RandomBytes(GetParam().Size, 24);
  WriteBytes(box_.LocalE("NOISY.BIN"), data);
  RunOptions options;
  options.ServerOptions = NoisyServer(GetParam());
  const RunResult run =
      RunWithServer(box_, {"/U", "NOISY.BIN", "D:\\", std::string("/S") + GetParam().Baud}, options);
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(ReadBytes(box_.RemoteD("NOISY.BIN")), data);
  ExpectNoiseMet(run);
}

INSTANTIATE_TEST_SUITE_P(Speeds, NoisyLine, testing::ValuesIn(NOISY_CASES), CaseName<NoisyCase>);

// A remote that answers the connect and then nothing: three attempts of the
// listing, the report of a failed listing, and three of the disconnect.
TEST(DeadRemote, StillTakesThreeAttempts) {
  Sandbox box;
  WriteBytes(box.RemoteD("F.BIN"), RandomBytes(5000, 25));
  RunOptions options;
  options.ServerOptions = {"-v", "--baud", "115200", "--silent-after", "1"};
  const RunResult run = RunWithServer(box, {"/D", "D:\\F.BIN", "E:\\"}, options);
  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.Err;
  EXPECT_EQ(Occurrences(run.ServerLog, "<- CMD_FIND_FIRST seq 1 "), 3u) << run.ServerLog;
  EXPECT_EQ(Occurrences(run.ServerLog, "<- CMD_DISCONNECT seq 0 "), 3u) << run.ServerLog;
  EXPECT_EQ(Occurrences(run.ServerLog, "[silent]"), 6u) << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out),
            std::vector<std::string>({"Dovrel communications error (cannot work with directory D:\\F.BIN)"}));
  EXPECT_FALSE(std::filesystem::exists(box.LocalE("F.BIN")));
}

}  // namespace
}  // namespace e2e
