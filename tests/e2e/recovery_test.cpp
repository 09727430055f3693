// The link recovers from what a real line does to it: replies that come late
// on a paced line, and a run that starts while an interrupted one's reply is
// still arriving.
#include <gtest/gtest.h>

#include "tests/e2e/client_test.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// A line at 115200 bit/s: a 2048-byte block takes about 180 ms each way, far
// longer than the 50 ms the client waits between two bytes of a reply.
const std::vector<std::string> PACED = {"-v", "--baud", "115200"};

// An upload of six full blocks and a short one: most of its requests are
// long writes, during which a late answer has time to arrive.
constexpr std::size_t UPLOAD_SIZE = 6 * 2048 + 700;

class LateReply : public ClientTestWithParam<int> {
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

// ---------------------------------------------------------------- a run right after an interrupted one

// How many requests of a command the emulator's -v log holds.
std::size_t Requests(const std::string& log, const std::string& command) {
  const std::vector<std::string> lines = ExchangeLines(log);
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(command) != std::string::npos;
  }));
}

// The client started in the background against COM1, its output dropped.
pid_t StartClient(const Sandbox& box, std::vector<std::string> words) {
  words.insert(words.begin(), CLIENT.string());
  const std::string config = "XDG_CONFIG_HOME=" + box.Config.string();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(box.Local.c_str()) != 0) _exit(126);
    putenv(const_cast<char*>(config.c_str()));
    std::vector<char*> argv = detail::ArgvOf(words);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits until the log holds at least count requests of command.
bool WaitForRequests(const ServerOnLink& server, const std::string& command, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Requests(server.Log(), command) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct InterruptedCase {
  const char* Name;
  std::vector<std::string> Words;  // the run that is stopped
  const char* Request;             // the command of its block exchanges
};

void PrintTo(const InterruptedCase& c, std::ostream* out) { *out << c.Name; }

class InterruptedRun : public ClientTestWithParam<InterruptedCase> {};

// A download stopped by SIGTERM leaves the server sending the rest of a
// block reply; a stopped upload leaves it reading the rest of a block
// request, to be answered later. A check started at once must still connect.
TEST_P(InterruptedRun, NextRunConnectsWhileTheOldExchangeIsStillOnTheLine) {
  const InterruptedCase& c = GetParam();
  UseUtc();
  Sandbox box;
  WriteBytes(box.RemoteD("BIG.BIN"), RandomBytes(400000, 5));
  WriteBytes(box.LocalE("BIG.BIN"), RandomBytes(400000, 6));
  const fs::path link = box.Base.path() / "pty-link";
  ServerOnLink server(box, link, PACED);
  box.MapDevice("com1", link);
  for (std::size_t round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t blocksBefore = Requests(server.Log(), c.Request);
    const pid_t stopped = StartClient(box, c.Words);
    // Stopped at a different point of a block exchange each round.
    ASSERT_TRUE(WaitForRequests(server, c.Request, blocksBefore + 1 + round % 3)) << server.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * static_cast<int>(round)));
    kill(stopped, SIGTERM);
    int status = 0;
    waitpid(stopped, &status, 0);
    const RunResult check = RunProgram({CLIENT.string(), "/E", "D:\\BIG.BIN"},
                                       {"XDG_CONFIG_HOME=" + box.Config.string()}, box.Local);
    EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, InterruptedRun,
    testing::Values(InterruptedCase{"Download", {"/D", "D:\\BIG.BIN", "E:\\"}, "CMD_READ"},
                    InterruptedCase{"Upload", {"/U", "E:\\BIG.BIN", "D:\\"}, "CMD_WRITE"}),
    [](const auto& test) { return std::string(test.param.Name); });

// ---------------------------------------------------------------- a device that goes away

// The emulator's end of the line closes mid-download, as a pulled adapter
// hangs its terminal up: the run says so and ends, with no repeat told.
TEST(DeviceGone, EndsTheExchangeAtOnce) {
  UseUtc();
  Sandbox box;
  WriteBytes(box.RemoteD("BIG.BIN"), RandomBytes(400000, 5));
  const fs::path link = box.Base.path() / "pty-link";
  auto server = std::make_unique<ServerOnLink>(box, link, PACED);
  box.MapDevice("com1", link);
  const StartedProgram client = StartProgram({CLIENT.string(), "/D", "D:\\BIG.BIN", "E:\\"},
                                             {"XDG_CONFIG_HOME=" + box.Config.string()}, box.Local);
  ASSERT_TRUE(WaitForRequests(*server, "CMD_READ", 3)) << server->Log();
  server.reset();

  const RunResult run = FinishProgram(client);

  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.Err;
  EXPECT_EQ(run.Err.find("trying again"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("): the device went away\n"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("dovrelfile: remote CMD_READ: the device went away (for D:\\BIG.BIN)\n"),
            std::string::npos)
      << run.Err;
  EXPECT_EQ(EntryNames(box.Local), std::vector<std::string>{}) << "an unfinished download was left";
}

// ---------------------------------------------------------------- slow lines

// A file of every byte value with runs of 0x10, which the frames double, so
// that each block request is far longer than its data.
Bytes EscapeRichBytes(std::size_t count, std::uint32_t seed) {
  Bytes bytes = RandomBytes(count, seed);
  for (std::size_t at = 0; at < count; at += 3) bytes[at] = 0x10;
  return bytes;
}

struct SlowLineCase {
  const char* Name;
  int Speed;
  std::size_t Size;  // long enough that a block request outlasts the reply's time-out on its own
};

void PrintTo(const SlowLineCase& c, std::ostream* out) { *out << c.Name; }

class SlowLine : public ClientTestWithParam<SlowLineCase> {
 protected:
  Sandbox box_;
};

// The reply's time-out counts from when the request is on its way; at these
// speeds a block request alone takes longer than it (2.2 s at 9600 bit/s
// for a 2 KiB block, against 1.2 s), so a client that counted from the
// write gave up on every answer.
TEST_P(SlowLine, CopiesBothWaysAtTheLinesSpeed) {
  const SlowLineCase& c = GetParam();
  const std::string speed = std::to_string(c.Speed);
  const Bytes up = EscapeRichBytes(c.Size, 30);
  const Bytes down = EscapeRichBytes(c.Size, 31);
  WriteBytes(box_.LocalE("UP.BIN"), up);
  WriteBytes(box_.RemoteD("DOWN.BIN"), down);
  RunOptions options;
  options.ServerOptions = {"-v", "--baud", speed};

  const RunResult upload = RunWithServer(box_, {"/U", "UP.BIN", "D:\\", "/S" + speed}, options);
  const RunResult download = RunWithServer(box_, {"/D", "D:\\DOWN.BIN", "E:\\", "/S" + speed}, options);

  EXPECT_EQ(upload.ExitCode, 0) << upload.Out << upload.ServerLog;
  EXPECT_EQ(ReadBytes(box_.RemoteD("UP.BIN")), up);
  EXPECT_EQ(download.ExitCode, 0) << download.Out << download.ServerLog;
  EXPECT_EQ(ReadBytes(box_.LocalE("DOWN.BIN")), down);
  for (const RunResult* run : {&upload, &download}) {
    EXPECT_EQ(run->ServerLog.find("[replayed]"), std::string::npos) << "a request was sent twice";
  }
}

INSTANTIATE_TEST_SUITE_P(Speeds, SlowLine,
                         testing::Values(SlowLineCase{"At2400", 2400, 300},
                                         SlowLineCase{"At9600", 9600, 2500}),
                         [](const auto& test) { return std::string(test.param.Name); });

// ---------------------------------------------------------------- a remote that runs a repeat again

// The remote answers a block request only after the client has repeated
// it, then runs the repeat too, sending the next block under the same
// sequence number. That second answer is no repeat of the first: the
// download must fail rather than pass it over and lose a block.
TEST(RepeatRunAgain, DownloadFailsInsteadOfLosingABlock) {
  UseUtc();
  Sandbox box;
  WriteBytes(box.RemoteD("F.BIN"), RandomBytes(5 * 2048 + 100, 32));
  const Bytes previous = {'o', 'l', 'd'};
  WriteBytes(box.LocalE("F.BIN"), previous);
  RunOptions options;
  // Connect (1), the listing (2, 3), open (4), block 1 (5), block 2 (6): its
  // reply comes after the client's 5.2 s wait for a block, and its repeat
  // (7) runs again.
  options.ServerOptions = {"-v",           "--baud", "115200",     "--replay", "run",
                           "--late-reply", "6",      "--pause-ms", "5600"};

  const RunResult run = RunWithServer(box, {"/D", "D:\\F.BIN", "E:\\"}, options);

  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
  // Standard error says what came back instead of the answer.
  EXPECT_NE(run.Err.find("dovrelfile: remote CMD_READ: a reply with sequence number "), std::string::npos)
      << run.Err;
  EXPECT_NE(run.Err.find(" was expected"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadBytes(box.LocalE("F.BIN")), previous);
  EXPECT_EQ(EntryNames(box.Local), std::vector<std::string>{"F.BIN"});
}

// ---------------------------------------------------------------- a remote that sends more than asked

// A remote written for a client that always asks 2048 bytes sends up to
// 2048 whatever a read asks, and its file position moves by what it sent.
// After one broken reply the client asks for smaller blocks and gets whole
// ones: they are the file's next bytes, and the copy is exact.
TEST(RemoteIgnoringTheCount, DownloadAfterABrokenReplyIsExact) {
  UseUtc();
  Sandbox box;
  const Bytes data = RandomBytes(12 * 2048 + 700, 33);
  WriteBytes(box.RemoteD("F.BIN"), data);
  RunOptions options;
  options.ServerOptions = {"-v", "--read-ignores-count"};
  const RunResult clean = RunWithServer(box, {"/D", "D:\\F.BIN", "E:\\"}, options);
  ASSERT_EQ(clean.ExitCode, 0) << clean.Err << clean.ServerLog;
  ASSERT_TRUE(ReadBytes(box.LocalE("F.BIN")) == data) << "the clean copy differs";
  // The request number of the second read, counted from the connect (#1).
  const std::vector<std::string> requests = ExchangeLines(clean.ServerLog);
  std::vector<std::size_t> reads;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].find("<- CMD_READ ") != std::string::npos) reads.push_back(i + 1);
  }
  ASSERT_GE(reads.size(), 2u) << clean.ServerLog;
  fs::remove(box.LocalE("F.BIN"));
  options.ServerOptions.insert(options.ServerOptions.end(), {"--corrupt-reply", std::to_string(reads[1])});

  const RunResult run = RunWithServer(box, {"/D", "D:\\F.BIN", "E:\\"}, options);

  EXPECT_EQ(run.ExitCode, 0) << run.Err << run.ServerLog;
  EXPECT_TRUE(ReadBytes(box.LocalE("F.BIN")) == data) << "the copy differs";
  EXPECT_NE(run.ServerLog.find("len 1024/0"), std::string::npos) << "no smaller block was asked for";
}

// The same remote behind a bridge that delivers in bursts: block 2's late
// answer and the answer to its repeat, run again (block 3 under block 2's
// sequence number), arrive together, the second right behind the first.
// The download fails rather than drop the second unseen and lose block 3;
// a remote that replays sends block 2 twice, and the copy is whole.
struct BurstCase {
  const char* Name;
  const char* Replay;
  int ExitCode;
};

class BurstAfterARepeat : public ClientTestWithParam<BurstCase> {};

TEST_P(BurstAfterARepeat, SecondAnswerIsLookedAtBeforeTheNextBlock) {
  const BurstCase& c = GetParam();
  UseUtc();
  Sandbox box;
  const Bytes data = RandomBytes(5 * 2048 + 100, 33);
  WriteBytes(box.RemoteD("F.BIN"), data);
  const Bytes previous = {'o', 'l', 'd'};
  WriteBytes(box.LocalE("F.BIN"), previous);
  RunOptions options;
  // Connect (1), the listing (2, 3), open (4), block 1 (5), block 2 (6),
  // whose answer is held until its repeat (7) is answered.
  options.ServerOptions = {"-v", "--baud", "115200", "--replay", c.Replay, "--burst-reply", "6"};

  const RunResult run = RunWithServer(box, {"/D", "D:\\F.BIN", "E:\\"}, options);

  EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.Err << run.ServerLog;
  EXPECT_NE(run.ServerLog.find("[in a burst behind the held reply]"), std::string::npos) << run.ServerLog;
  EXPECT_EQ(ReadBytes(box.LocalE("F.BIN")), c.ExitCode == 0 ? data : previous);
  EXPECT_EQ(EntryNames(box.Local), std::vector<std::string>{"F.BIN"});
  if (c.ExitCode != 0) {
    EXPECT_NE(run.Err.find("dovrelfile: remote CMD_READ: a reply with sequence number "), std::string::npos)
        << run.Err;
  }
}

INSTANTIATE_TEST_SUITE_P(Remotes, BurstAfterARepeat,
                         testing::Values(BurstCase{"RunsTheRepeatAgain", "run", 12},
                                         BurstCase{"ReplaysTheAnswer", "frame", 0}),
                         [](const auto& test) { return std::string(test.param.Name); });

}  // namespace
}  // namespace e2e
