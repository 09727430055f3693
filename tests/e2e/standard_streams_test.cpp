// The programs started with standard streams closed, as a careless caller
// starts them: no file of the run may take a standard stream's number.
#include <gtest/gtest.h>

#include "tests/e2e/case_names.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

struct ClosedStreams {
  const char* Name;
  const char* Redirection;  // the shell's words that close them
};

const ClosedStreams CLOSED_STREAMS[] = {
    {"InputAndError", "0<&- 2>&-"},
    {"Input", "0<&-"},
    {"Error", "2>&-"},
};

class ClosedStreamsTest : public testing::TestWithParam<ClosedStreams> {};

// The remote does not answer the first block request: the run's retry
// message goes to standard error, which must not be the download's file.
const std::vector<std::string> DROP_FIRST_BLOCK_REPLY = {"-v", "--drop-reply", "5"};

// The Linux client, whichever client the run tests: the descriptors are its own.
TEST_P(ClosedStreamsTest, ClientDownloadIsAnExactCopy) {
  Sandbox box;
  const Bytes data = RandomBytes(5000, 30);
  WriteBytes(box.RemoteD("A.BIN"), data);
  RunOptions options;
  options.ServerOptions = DROP_FIRST_BLOCK_REPLY;
  const RunResult run = RunWithServer(box,
                                      {"-c", std::string("exec \"$0\" \"$@\" ") + GetParam().Redirection,
                                       CLIENT.string(), "/D", "D:\\A.BIN", "."},
                                      options, "/bin/sh");
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err << run.ServerLog;
  EXPECT_NE(run.ServerLog.find("[reply dropped]"), std::string::npos) << run.ServerLog;
  EXPECT_EQ(ReadBytes(box.LocalE("A.BIN")), data);
  EXPECT_EQ(EntryNames(box.Local), std::vector<std::string>{"A.BIN"});
}

// The emulator's pseudo-terminal must not become its standard output or
// error, where its -v log and its messages would go out on the line.
TEST_P(ClosedStreamsTest, EmulatorServesAnExactCopy) {
  Sandbox box;
  const Bytes data = RandomBytes(5000, 31);
  WriteBytes(box.RemoteD("A.BIN"), data);
  const fs::path err = box.Base.path() / "client.err";
  std::vector<std::string> words = {
      "/bin/sh", "-c", std::string("exec \"$0\" \"$@\" 1>&- ") + GetParam().Redirection, SERVER.string()};
  words.insert(words.end(), DROP_FIRST_BLOCK_REPLY.begin(), DROP_FIRST_BLOCK_REPLY.end());
  words.insert(words.end(), {box.Root.string(), "--", "/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", err.string(),
                             CLIENT.string(), "/D", "D:\\A.BIN", "."});
  const RunResult run = RunProgram(words, {"XDG_CONFIG_HOME=" + box.Config.string()}, box.Local);
  std::ifstream errFile(err);
  const std::string clientErr(std::istreambuf_iterator<char>(errFile), {});
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err << clientErr;
  EXPECT_NE(clientErr.find("no reply to CMD_READ"), std::string::npos) << clientErr;
  EXPECT_EQ(ReadBytes(box.LocalE("A.BIN")), data);
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedStreamsTest, testing::ValuesIn(CLOSED_STREAMS),
                         CaseName<ClosedStreams>);

}  // namespace
}  // namespace e2e
