// The front end as a user meets it: the built client against the emulator.
#include <gtest/gtest.h>

#include "tests/e2e/case_names.h"
#include "tests/e2e/client_test.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

// Google Test builds a new fixture object for each test, so every test begins with its own
// sandbox, while the UTC setting is applied once before the suite's first test.
class FrontEnd : public ClientTest {
 protected:
  static void SetUpTestSuite() { UseUtc(); }
  Sandbox box_;
};

TEST_F(FrontEnd, ExistsOnAnExistingFile) {
  WriteBytes(box_.RemoteD("A.TXT"), {'a'});
  const RunResult run = RunWithServer(box_, {"/E", "D:\\A.TXT"});
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Check file D:\\A.TXT"})) << run.Out;
}

TEST_F(FrontEnd, ExistsOnAMissingFileGives1) {
  // Switch and name are typed in lower case, yet the expected line has the name in upper case, so
  // this run also covers case folding.
  const RunResult run = RunWithServer(box_, {"/e", "d:\\nope.txt"});
  EXPECT_EQ(run.ExitCode, 1) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Check file D:\\NOPE.TXT"})) << run.Out;
  // A missing file is an ordinary answer, so standard error stays empty. A bad speed also exits
  // with 1 but does write a report there.
  EXPECT_EQ(run.Err, "");
}

TEST_F(FrontEnd, MakeAndRemoveDirectory) {
  const RunResult made = RunWithServer(box_, {"/M", "D:\\NEW"});
  EXPECT_EQ(made.ExitCode, 0) << made.Out << made.ServerLog;
  EXPECT_EQ(LinesAfterBanner(made.Out), Lines({"MkDir D:\\NEW"})) << made.Out;
  EXPECT_TRUE(fs::is_directory(box_.RemoteD("NEW")));

  // This run needs the folder left in the same sandbox by the run above, so the two cannot be
  // swapped.
  const RunResult removed = RunWithServer(box_, {"/R", "D:\\NEW"});
  EXPECT_EQ(removed.ExitCode, 0) << removed.Out << removed.ServerLog;
  EXPECT_EQ(LinesAfterBanner(removed.Out), Lines({"RemDir D:\\NEW"})) << removed.Out;
  EXPECT_FALSE(fs::exists(box_.RemoteD("NEW")));
}

TEST_F(FrontEnd, RefusedDirectoryCommandsReportAndGive12) {
  // NEW exists beforehand, so making it is refused; GONE is never created, so removing it is
  // refused.
  fs::create_directory(box_.RemoteD("NEW"));
  struct Case {
    std::vector<std::string> Args;
    const char* Report;
  };
  const Case cases[] = {
      {{"/M", "D:\\NEW"}, "Dovrel communications error (cannot make directory D:\\NEW)"},
      {{"/R", "D:\\GONE"}, "Dovrel communications error (cannot remove directory D:\\GONE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Report);
    const RunResult run = RunWithServer(box_, c.Args);
    EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
    EXPECT_EQ(LinesAfterBanner(run.Out), Lines({c.Report})) << run.Out;
  }
}

TEST_F(FrontEnd, NoServerGives11) {
  // com1 points at nothing, so the port cannot be opened.
  box_.MapDevice("com1", box_.Base.path() / "no-such-port");
  const RunResult run =
      RunProgram(ClientWords({"/E", "D:\\A.TXT"}), {"XDG_CONFIG_HOME=" + box_.Config.string()}, box_.Local);
  EXPECT_EQ(run.ExitCode, 11) << run.Out;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Connection not established"})) << run.Out;
}

TEST_F(FrontEnd, PortsThatCannotConnectGive11) {
  // "/P" alone names a port without a number; a speed of 0 fails the connect.
  for (const char* setting : {"/P", "/S0"}) {
    SCOPED_TRACE(setting);
    // Unlike in NoServerGives11, an emulator is there to answer, so the failure comes from the
    // switch itself.
    const RunResult run = RunWithServer(box_, {setting, "/E", "D:\\A.TXT"});
    EXPECT_EQ(run.ExitCode, 11) << run.Out << run.ServerLog;
    EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Connection not established"})) << run.Out;
  }
}

TEST_F(FrontEnd, BadCommandLineGives10AndSendsNothing) {
  // In order: no words at all, an unknown switch, a rename and a backup that each lack their
  // second name, and a slash with no letter.
  const std::vector<std::vector<std::string>> commandLines = {
      {}, {"/Q", "D:\\A.TXT"}, {"/N", "D:\\OLD.TXT"}, {"/A", "D:\\*.*"}, {"/", "D:\\A.TXT"}};
  for (const auto& args : commandLines) {
    const RunResult run = RunWithServer(box_, args);
    EXPECT_EQ(run.ExitCode, 10) << run.Out;
    const Lines lines = LinesAfterBanner(run.Out);
    // This has to be an ASSERT, because calling front() on an empty vector is undefined behaviour.
    // A failure here also ends the test for the remaining command lines.
    ASSERT_FALSE(lines.empty()) << run.Out;
    EXPECT_EQ(lines.front(), "Syntax error in command line");
    EXPECT_GT(lines.size(), 3u) << "no usage summary: " << run.Out;
    EXPECT_EQ(ExchangeCount(run.ServerLog), 0u) << run.ServerLog;
  }
}

TEST_F(FrontEnd, BadSpeedGives1OnStandardErrorAndSendsNothing) {
  struct Case {
    const char* Switch;
    const char* Report;
  };
  const Case cases[] = {
      {"/S", "dovrelfile: '' is not a valid integer value\n"},
      {"/sfast", "dovrelfile: 'FAST' is not a valid integer value\n"},
      {"/S-5", "dovrelfile: '-5' is not a valid integer value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Switch);
    // The bad switch follows a complete, valid command, so the zero exchanges below show that the
    // speed is checked before the command is carried out.
    const RunResult run = RunWithServer(box_, {"/E", "D:\\A.TXT", c.Switch});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Err, ClientText(c.Report));
    // Calling rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(run.Out.rfind(BANNER_START, 0), 0u) << run.Out;
    EXPECT_EQ(LinesAfterBanner(run.Out), Lines()) << "banner only: " << run.Out;
    EXPECT_EQ(ExchangeCount(run.ServerLog), 0u) << run.ServerLog;
  }
}

// A standard output that takes nothing is a local failure like any other.
// Fd stands for a pipe whose reader has gone; the client inherits it.
struct ClosedOutputCase {
  const char* Name;
  const char* Redirect;  // "{FD}": the closed pipe's descriptor
  std::vector<std::string> Args;
  // Must match the start of standard error; whatever follows it is checked against Explained.
  std::string Err;
  std::size_t Exchanges;
  std::optional<rlim_t> FileSizeLimit = {};  // for standard output going to a file
  // The start of the line that explains the report, if any (the size limit
  // may cut it short).
  std::string Explained = {};
};

class ClosedOutput : public FrontEnd, public testing::WithParamInterface<ClosedOutputCase> {};

TEST_P(ClosedOutput, Gives13AndReportsOnStandardError) {
  const ClosedOutputCase& c = GetParam();
  WriteBytes(box_.RemoteD("A.TXT"), {'a'});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end closed, a write to the pipe fails with EPIPE, which is the 32 in the
  // ClosedPipe report.
  close(fds[0]);
  std::string redirect = c.Redirect;
  const std::size_t at = redirect.find("{FD}");
  // If the write end is descriptor 5, ">&{FD}" becomes ">&5"; a redirect without the marker stays
  // as it is.
  if (at != std::string::npos) redirect.replace(at, 4, std::to_string(fds[1]));
  // The shell takes the word after the script as $0, here the client, and the rest as "$@", so
  // backslashes and wildcards in the arguments arrive untouched. Only the redirect is read as
  // shell syntax. Because of exec the client replaces the shell, and the exit code is its own.
  std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" " + redirect, CLIENT.string()};
  words.insert(words.end(), c.Args.begin(), c.Args.end());

  RunOptions options;
  options.FileSizeLimit = c.FileSizeLimit;
  const RunResult run = RunWithServer(box_, words, options, "/bin/sh");
  // The write end has to stay open until the run is over, since the shell's redirect refers to the
  // inherited descriptor.
  close(fds[1]);

  EXPECT_EQ(run.ExitCode, 13) << run.Err << run.ServerLog;
  EXPECT_EQ(run.Err.substr(0, c.Err.size()), c.Err);
  // substr throws when its start lies past the end, so the start is capped. If 22 characters are
  // expected and only 5 arrive, it starts at 5 and yields an empty explanation.
  const std::string explanation = run.Err.substr(std::min(c.Err.size(), run.Err.size()));
  if (c.Explained.empty()) {
    EXPECT_EQ(explanation, "");
  } else {
    EXPECT_EQ(explanation.rfind(c.Explained, 0), 0u) << explanation;
  }
  EXPECT_EQ(ExchangeCount(run.ServerLog), c.Exchanges) << run.ServerLog;
}

const ClosedOutputCase CLOSED_OUTPUT_CASES[] = {
    // The banner cannot be written: nothing else happens.
    {"FullDisk", ">/dev/full", {"/E", "D:\\A.TXT"}, "dovrelfile: Disk full\n", 0},
    {"FullDiskOnASyntaxError", ">/dev/full", {"/Q"}, "dovrelfile: Disk full\n", 0},
    {"ClosedPipe", ">&{FD}", {"/E", "D:\\A.TXT"}, "dovrelfile: I/O error 32\n", 0},
    // The banner fits, "Check file D:\\A.TXT" does not: the report of that
    // failure cannot be shown either, and the link is ended as usual.
    {"FullAfterTheBanner", "", {"/E", "D:\\A.TXT"}, "dovrelfile: Disk full\n", 3, 60, "dovrelfile: local /"},
};

// The Name field of each row labels its test, so names must be unique within the table.
INSTANTIATE_TEST_SUITE_P(Console, ClosedOutput, testing::ValuesIn(CLOSED_OUTPUT_CASES),
                         CaseName<ClosedOutputCase>);

TEST_F(FrontEnd, SecondPortReachesCom2) {
  WriteBytes(box_.RemoteD("A.TXT"), {'a'});
  const fs::path link = box_.Base.path() / "pty-link";
  // Declared before the run and destroyed at the end of the test, so the server outlives the
  // client.
  ServerOnLink server(box_, link);
  // Only com2 is mapped to the server's link here, so success depends on "/P2" choosing that port.
  box_.MapDevice("com2", link);
  const RunResult run = RunProgram(ClientWords({"/P2", "/E", "D:\\A.TXT"}),
                                   {"XDG_CONFIG_HOME=" + box_.Config.string()}, box_.Local);
  EXPECT_EQ(run.ExitCode, 0) << run.Out;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Check file D:\\A.TXT"})) << run.Out;
}

}  // namespace
}  // namespace e2e
