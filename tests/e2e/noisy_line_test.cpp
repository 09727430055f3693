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

// A remote that takes 600 ms over every block, far longer than the quick
// wait of a remote never measured, whose first block reply came broken: the
// line counts as noisy from then on. The broken reply showed the remote's
// turnaround, so no block request goes again early, and the copy takes its
// clean time: the one repeat of the broken reply is the only one the
// remote sees. (Before, every block request went again after 59 ms, and the
// copies, each answered 600 ms late in turn, ended the run with exit 12.)
struct SlowRemoteCase {
  const char* Name;
  const char* Switch;
  const char* Command;
  const char* Broken;  // the first block request, counted from the connect
};

class SlowRemoteAfterNoise : public ClientTestWithParam<SlowRemoteCase> {
 protected:
  Sandbox box_;
};

TEST_P(SlowRemoteAfterNoise, CopiesWithoutEarlyCopies) {
  const SlowRemoteCase& c = GetParam();
  const Bytes data = RandomBytes(50000, 26);
  const bool download = std::string(c.Switch) == "/D";
  WriteBytes(download ? box_.RemoteD("F.BIN") : box_.LocalE("F.BIN"), data);
  RunOptions options;
  options.ServerOptions = {"-v",         "--baud", "115200",          "--late-reply", c.Command,
                           "--pause-ms", "600",    "--corrupt-reply", c.Broken};
  const std::vector<std::string> words = download
                                             ? std::vector<std::string>{"/D", "D:\\F.BIN", "E:\\", "/S115200"}
                                             : std::vector<std::string>{"/U", "F.BIN", "D:\\", "/S115200"};
  const RunResult run = RunWithServer(box_, words, options);
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err << run.ServerLog;
  EXPECT_EQ(ReadBytes(download ? box_.LocalE("F.BIN") : box_.RemoteD("F.BIN")), data);
  EXPECT_NE(run.ServerLog.find("#" + std::string(c.Broken) + " "), std::string::npos);
  EXPECT_EQ(Occurrences(run.ServerLog, "[replayed]"), 1u) << run.ServerLog;
}

INSTANTIATE_TEST_SUITE_P(Directions, SlowRemoteAfterNoise,
                         testing::Values(SlowRemoteCase{"Download", "/D", "CMD_READ", "5"},
                                         SlowRemoteCase{"Upload", "/U", "CMD_WRITE", "5"}),
                         CaseName<SlowRemoteCase>);

// A remote 120 ms slow over every block read, on a line that changes or
// loses one byte in 10,000: with this seed the copies sent before the
// remote's turnaround was known were answered in turn, each 120 ms late,
// and fed on each other (626 replays, 119 s where 15 s do). The quick wait
// now learns from every answer, and the remote sees a handful of repeats.
TEST(SlowRemoteOnANoisyLine, GetsFewCopies) {
  Sandbox box;
  const Bytes data = RandomBytes(50000, 27);
  WriteBytes(box.RemoteD("F.BIN"), data);
  RunOptions options;
  options.ServerOptions = {"-v",  "--baud",        "115200", "--late-reply", "CMD_READ", "--pause-ms",
                           "120", "--byte-errors", "1e-4",   "--seed",       "11"};
  const RunResult run = RunWithServer(box, {"/D", "D:\\F.BIN", "E:\\", "/S115200"}, options);
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(ReadBytes(box.LocalE("F.BIN")), data);
  EXPECT_LT(Occurrences(run.ServerLog, "[replayed]"), 50u) << run.ServerLog;
}

// At 2400 bit/s a block request takes seconds on the line. After one
// dropped reply the line counts as noisy, and the remote answers the block
// 600 ms late. A copy of the block would not fit in the attempt, so none
// goes: one that did would still be going out when the answer came, and the
// next request, behind it, would meet silence for its whole time-out.
TEST(SlowLineAfterNoise, LateBlockAnswerSendsNoCopyThatOutlastsItsAttempt) {
  Sandbox box;
  const Bytes data = RandomBytes(1000, 28);
  WriteBytes(box.LocalE("S.BIN"), data);
  RunOptions options;
  options.ServerOptions = {"-v",           "--baud",    "2400",       "--drop-reply", "2",
                           "--late-reply", "CMD_WRITE", "--pause-ms", "600"};
  const RunResult run = RunWithServer(box, {"/U", "S.BIN", "D:\\", "/S2400"}, options);
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err << run.ServerLog;
  EXPECT_EQ(ReadBytes(box.RemoteD("S.BIN")), data);
  EXPECT_EQ(Occurrences(run.ServerLog, "<- CMD_WRITE "), 1u) << run.ServerLog;
  EXPECT_EQ(Occurrences(run.ServerLog, "<- CMD_SET_TIME "), 1u) << run.ServerLog;
}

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
