// The built dovrelserve on real pseudo-terminals: the one-shot form with a
// child, and the --link form with the real client on the other end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/server/server_test_support.h"

namespace servertest {
namespace {

using Clock = std::chrono::steady_clock;

// The path comes from a macro that the build must define. It goes to execv as it stands, and execv
// does not search PATH.
const fs::path SERVER = DOVRELSERVE;
// A child that runs longer than this has hung: it is killed and fails.
constexpr std::chrono::seconds RUN_LIMIT{60};

// The pointers lead into the strings of words, so words must stay alive and unchanged until execv
// has run. The closing null is how execv finds the end of the list. Callers build this before
// fork, which leaves the child little to do.
std::vector<char*> ArgvOf(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

// Follows the shell's convention: a normal exit gives its own code, and death by a signal gives
// 128 plus the signal's number, so SIGKILL (9) reads as 137. The status must be that of a process
// that has ended.
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Waits for the process to end, killing it at the deadline; its exit code.
int WaitEnd(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  // With WNOHANG waitpid returns 0 while the process still runs, so the loop can look at the
  // deadline every 5 ms instead of blocking past it.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The second wait reaps the killed process, so no zombie stays behind. The -1 returned below
      // cannot be mistaken for an exit code, which is never negative.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "process " << pid << " did not end in time";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ExitCodeOf(status);
}

struct RunResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

// Runs the server to its end with XDG_CONFIG_HOME set; both streams kept.
RunResult RunServer(std::vector<std::string> args, const fs::path& config) {
  std::vector<std::string> words = {SERVER.string()};
  words.insert(words.end(), args.begin(), args.end());
  int out[2];
  int err[2];
  // Close-on-exec keeps the pipe ends out of the program that is started. The copies that dup2
  // makes on 1 and 2 do not inherit the flag, so those two stay open across execv.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> argv = ArgvOf(words);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Set after fork, so the variable changes for the server and its child but not for the test
    // process.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, which exit would run and flush a second time.
    _exit(127);
  }
  // The parent's write ends must go. While one is open, read never reports the end of the stream,
  // and the loop below would run until the deadline.
  close(out[1]);
  close(err[1]);
  RunResult result;
  // Both streams are watched together. Reading one to its end first could leave the server blocked
  // on a full pipe for the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  const auto deadline = Clock::now() + RUN_LIMIT;
  // Here open counts the streams that have not ended yet. The 100 ms limit on poll brings the loop
  // back to the deadline check even when the server is silent.
  for (int open = 2; open > 0 && Clock::now() < deadline;) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A stream with no event is skipped because read would block on it. A hang-up sets revents
      // although only POLLIN was asked for, so the end of a stream gets past this test and shows
      // as a read of 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream can keep its place in the array.
        // The clean-up loop uses the same mark to avoid closing it twice.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& entry : fds) {
    if (entry.fd >= 0) close(entry.fd);
  }
  // The deadline is the one the reading used, so reading and waiting share RUN_LIMIT between them.
  result.ExitCode = WaitEnd(pid, deadline);
  return result;
}

// A sandbox: ROOT with drives C: and D:, a configuration folder.
class Line : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Root / "C");
    fs::create_directories(Root / "D");
    fs::create_directories(Devices);
  }

  // Declared first because the paths below are initialised from it, and members are initialised in
  // the order of declaration.
  TempTree Base;
  fs::path Root = Base / "root";
  fs::path Config = Base / "config";
  fs::path Devices = Config / "dovrelfile" / "dosdevices";
};

// ---------------------------------------------------------------- one-shot form

struct ChildCase {
  const char* Label;
  std::vector<std::string> Command;
  // What the server itself must exit with, not merely what the child returns.
  int ExitCode;
};

// The last two rows have no exit code of the child to pass on. A child killed by signal 9 must
// give 128 + 9 = 137, and a program that does not exist must give 127, as in a shell.
TEST_F(Line, OneShotEndsWithTheChildsExitCode) {
  const ChildCase cases[] = {
      {"Success", {"/bin/sh", "-c", "exit 0"}, 0},
      {"Failure", {"/bin/sh", "-c", "exit 7"}, 7},
      {"Killed", {"/bin/sh", "-c", "kill -9 $$"}, 128 + SIGKILL},
      {"Missing", {(Base / "no-such-program").string()}, 127},
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.Label);
    std::vector<std::string> args = {Root.string(), "--"};
    args.insert(args.end(), c.Command.begin(), c.Command.end());
    EXPECT_EQ(RunServer(args, Config).ExitCode, c.ExitCode);
  }
}

TEST_F(Line, OneShotChildSeesCom1AtThePtyBesideTheUsersOtherDevices) {
  const fs::path local = Base / "local";
  fs::create_directories(local);
  // A device that the server has no reason to touch. The child must still find it, with the same
  // target, in the folder it is given.
  fs::create_symlink(local, Devices / "e:");
  fs::create_symlink("/dev/null", Devices / "com1");  // replaced for the child
  // Prints one line each for the folder, the target of com1, the target of e: and the word tty, in
  // the order they are read back below. The closing echo makes the script exit with 0 even if the
  // device test fails, which then shows as a missing fourth line.
  const std::string script =
      "d=$XDG_CONFIG_HOME/dovrelfile/dosdevices; echo \"$XDG_CONFIG_HOME\"; readlink \"$d/com1\"; "
      "readlink \"$d/e:\"; test -c \"$d/com1\" && echo tty; echo err >&2";
  const RunResult run = RunServer({Root.string(), "--", "/bin/sh", "-c", script}, Config);
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  std::istringstream lines(run.Out);
  std::string folder, com1, e, tty;
  std::getline(lines, folder);
  std::getline(lines, com1);
  std::getline(lines, e);
  std::getline(lines, tty);
  EXPECT_NE(folder, Config.string());
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(com1.rfind("/dev/pts/", 0), 0u) << com1;
  EXPECT_EQ(e, local.string());
  EXPECT_EQ(tty, "tty");
  EXPECT_EQ(run.Err, "err\n") << "the child's streams pass through, and the server says nothing";
  EXPECT_FALSE(fs::exists(folder)) << "temporary configuration left behind";
}

TEST_F(Line, UsageErrorsExitWithTwo) {
  // The three rows are no arguments at all, a ROOT with neither a command nor a line to serve, and
  // an unknown option in front of an otherwise complete call.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {Root.string()}, {"--nope", Root.string(), "--", "true"}}) {
    const RunResult run = RunServer(args, Config);
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_NE(run.Err.find("dovrelserve: "), std::string::npos) << run.Err;
  }
  // The command line is well formed here and only the folder is missing, so the code is 1 and not
  // the 2 of a usage error.
  EXPECT_EQ(RunServer({(Base / "nope").string(), "--", "true"}, Config).ExitCode, 1) << "ROOT is no folder";
}

// ---------------------------------------------------------------- --device form

// A pseudo-terminal stands in for the serial device; the test speaks the
// protocol on its other end.
TEST_F(Line, DeviceFormServesTheNamedLine) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied at
  // once.
  const std::string device = ptsname(master);
  // The slave held open, as another program holding the port would.
  const int held = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  termios before{};
  // Taken before the server starts, as the settings to compare with once it has ended.
  ASSERT_EQ(tcgetattr(held, &before), 0);
  std::vector<std::string> words = {SERVER.string(), "-v", Root.string(), "--device", device};
  std::vector<char*> argv = ArgvOf(words);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With this end closed, a server that dies before it announces itself ends the loop below
  // through a read of 0.
  close(err[1]);
  // The announcement comes once the line is raw: no byte of ours is echoed.
  std::string log;
  char chunk[256];
  for (ssize_t n; log.find('\n') == std::string::npos && (n = read(err[0], chunk, sizeof chunk)) > 0;) {
    log.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_NE(log.find("serving"), std::string::npos) << log;
  const Bytes request = FromHex("00 00 00 00 16 16 16 10 02 01 40 00 01 02 10 03 10 BF");
  ASSERT_EQ(write(master, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  Bytes reply;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // The expected reply is 16 bytes long and may arrive in several pieces, so they are gathered
  // until they are complete or 5 seconds have passed.
  while (reply.size() < 16 && Clock::now() < deadline) {
    pollfd entry{master, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    std::uint8_t bytes[64];
    const ssize_t n = read(master, bytes, sizeof bytes);
    if (n > 0) reply.insert(reply.end(), bytes, bytes + n);
  }
  EXPECT_EQ(Hex(reply.data(), reply.size()), "16 16 16 10 02 01 40 00 81 02 00 00 10 03 FD AF");
  kill(pid, SIGTERM);
  // Exit code 0 means that the server caught the signal and ended by itself; dying of SIGTERM
  // would read as 128 + 15 = 143. The wait also puts the comparison below after the server's last
  // change to the line.
  EXPECT_EQ(WaitEnd(pid, Clock::now() + std::chrono::seconds(10)), 0);
  // The line is given back with the settings it had.
  termios after{};
  ASSERT_EQ(tcgetattr(held, &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  close(held);
  close(err[0]);
  close(master);
}

// ---------------------------------------------------------------- --link form, the real client

// dovrelserve on a new pty linked beside the sandbox, with com1 pointing at
// the link, for as long as the object lives; the client is this process.
class LinkedServer : public Line {
 protected:
  // The options go before ROOT. A test may call this again after Kill, and a changed Link must be
  // set before the call. It returns void because ASSERT_TRUE requires that, and a failure there
  // leaves Start but not the test that called it.
  void Start(std::vector<std::string> options = {}) {
    std::vector<std::string> words = {SERVER.string(), "-v"};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {Root.string(), "--link", Link.string()});
    std::vector<char*> argv = ArgvOf(words);
    std::ofstream(LogFile, std::ios::trunc).close();  // an earlier server's log is no sign of this one
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(LogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Both streams share one open file and so one write position, which keeps their output in
      // order instead of letting one overwrite the other.
      dup2(fd, 1);
      dup2(fd, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // The server announces itself once its link is in place; a stale link
    // may be there before.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Log().find("serving ") == std::string::npos && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::is_symlink(Link)) << Log();
    // create_symlink fails on a name that exists, and an earlier Start may have left com1 here.
    // Removing a name that is missing is no error.
    fs::remove(Devices / "com1");
    fs::create_symlink(Link, Devices / "com1");
    setenv("XDG_CONFIG_HOME", Config.c_str(), 1);
    FilerReset();
  }

  // SIGKILL: the server is gone, and its link stays behind.
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // Marks the process as reaped, so that TearDown does not signal a number the system may have
    // given to another process.
    pid_ = -1;
  }

  // SIGTERM: the server ends cleanly; its exit code.
  int Stop() {
    // The check matters because kill treats 0 and -1 specially: they address a whole process
    // group, or every process that may be signalled.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const int code = WaitEnd(pid_, Clock::now() + std::chrono::seconds(10));
    pid_ = -1;
    return code;
  }

  // Also runs after a failed assertion, so a server that the test did not stop is ended here. The
  // client disconnects first, while the server may still be there to answer.
  void TearDown() override {
    FilerDisconnect();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("XDG_CONFIG_HOME");
  }

  // Reads the whole file afresh at each call. A file that cannot be opened gives an empty string,
  // so this can be used in any failure message.
  std::string Log() const {
    std::ifstream in(LogFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path Link = Base / "line";
  fs::path LogFile = Base / "server.log";

 private:
  // Above 0 only while a started server has not been reaped; Kill and Stop set it back to -1.
  pid_t pid_ = -1;
};

TEST_F(LinkedServer, ClientConnectsChecksAndDisconnectsTwice) {
  WriteFile(Root / "D" / "A.TXT", Text("a"));
  Start();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(FilerConnect("COM1", 115200)) << Log();
    EXPECT_TRUE(FilerExists("D:\\A.TXT"));
    EXPECT_FALSE(FilerExists("D:\\NOPE.TXT"));
    EXPECT_TRUE(FilerDisconnect());
  }
  EXPECT_EQ(Stop(), 0);
  // symlink_status looks at the link itself. A plain exists would follow it and report a link to a
  // vanished terminal as missing, so one left behind would go unnoticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Link))) << "the link stays after the end";
  const std::string log = Log();
  // One line per frame received and per frame sent, in the wire trace's form.
  const char* lines[] = {
      "<- CMD_EXISTS seq 1 status 0x01 len 8/0 #2 D:\\A.TXT bytes 26: 16 16 16 10 02 01 08 01 01 02 08 00 44",
      "-> CMD_EXISTS seq 1 status 0x81 len 0/0 #2 answer 1 bytes 20: 16 16 16 10 02 01 08 01 81 02",
      "<- CMD_EXISTS seq 2 status 0x01 len 11/0 #3 D:\\NOPE.TXT bytes 29:",
      "-> CMD_EXISTS seq 2 status 0x81 len 0/0 #3 answer 0 bytes 20:",
  };
  // The fragments can be checked by hand: D:\A.TXT has 8 characters and its frame 26 bytes,
  // D:\NOPE.TXT has 11 and 29, so 18 bytes are added to either name. Each is searched for
  // separately, so their order is not tested.
  for (const char* line : lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(LinkedServer, SecondServerOnALivePathIsRefused) {
  WriteFile(Root / "D" / "A.TXT", Text("a"));
  Start();
  // The terminal behind the link. Finding the same target after the refusals shows that the link
  // was not replaced in between.
  const fs::path target = fs::read_symlink(Link);
  const RunResult second = RunServer({Root.string(), "--link", Link.string()}, Config);
  EXPECT_EQ(second.ExitCode, 1);
  EXPECT_EQ(second.Err, "dovrelserve: " + Link.string() + " is already served by another dovrelserve\n");
  EXPECT_EQ(second.Out, "");
  // The same path spelt another way is the same path.
  const fs::path roundabout = Base / "." / "root" / ".." / Link.filename();
  EXPECT_EQ(RunServer({Root.string(), "--link", roundabout.string()}, Config).ExitCode, 1);
  EXPECT_EQ(fs::read_symlink(Link), target);
  ASSERT_TRUE(FilerConnect("COM1", 115200)) << Log();
  EXPECT_TRUE(FilerExists("D:\\A.TXT"));
}

// The claim is on the link's folder and name, not on the path that reached
// them: a second server on the folder's new name is refused, and the first
// one still removes its link where the folder has gone.
TEST_F(LinkedServer, LinkInARenamedFolderStaysTheFirstServers) {
  WriteFile(Root / "D" / "A.TXT", Text("a"));
  fs::create_directory(Base / "before");
  Link = Base / "before" / "line";
  Start();
  const fs::path target = fs::read_symlink(Link);
  fs::rename(Base / "before", Base / "after");
  const fs::path moved = Base / "after" / "line";

  const RunResult second = RunServer({Root.string(), "--link", moved.string()}, Config);

  EXPECT_EQ(second.ExitCode, 1);
  EXPECT_EQ(second.Err, "dovrelserve: " + moved.string() + " is already served by another dovrelserve\n");
  EXPECT_EQ(fs::read_symlink(moved), target);
  // Start pointed com1 at the old path, which leads nowhere since the rename.
  fs::remove(Devices / "com1");
  fs::create_symlink(moved, Devices / "com1");
  ASSERT_TRUE(FilerConnect("COM1", 115200)) << Log();
  EXPECT_TRUE(FilerExists("D:\\A.TXT"));
  EXPECT_TRUE(FilerDisconnect());
  EXPECT_EQ(Stop(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(moved))) << "the link stays after the end";
}

TEST_F(LinkedServer, LinkOfAServerThatIsGoneIsTakenOver) {
  WriteFile(Root / "D" / "A.TXT", Text("a"));
  Start();
  Kill();
  ASSERT_TRUE(fs::is_symlink(Link));
  Start();
  // The stale link alone would satisfy the symlink check in Start, so it takes a connection to
  // show that the link now leads to the new server.
  ASSERT_TRUE(FilerConnect("COM1", 115200)) << Log();
  EXPECT_TRUE(FilerExists("D:\\A.TXT"));
  EXPECT_TRUE(FilerDisconnect());
  EXPECT_EQ(Stop(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Link)));
}

TEST_F(LinkedServer, ClientOperationsRunThroughTheLine) {
  Start();
  ASSERT_TRUE(FilerConnect("COM1", 115200)) << Log();
  std::uint8_t block[MAX_DATA_BYTES];
  // At least every third byte is 0x10, the value that stands before 02 and 03 in the frames of the
  // --device test. Data full of it shows whether the line keeps contents and framing apart.
  for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0x10 : i);
  FilerMkDir("D:\\IN");
  FilerCreate("D:\\IN\\F.BIN");
  EXPECT_EQ(FilerWrite(block), 2048);
  // The file is now 2048 + 5 = 2053 bytes long, so the reads below must return a full block and
  // then 5.
  EXPECT_EQ(FilerWrite(std::span(block).first(5)), 5);
  // The high word 0x3352 is the date, 25 years after 1980, month 10, day 18; the low word 0x6021
  // is the time 12:01:02, with seconds stored in twos. The call names no file and so needs one
  // open.
  FilerSetTime(0x33526021);
  FilerClose();
  FilerSetAttr("D:\\IN\\F.BIN", 0x21);
  EXPECT_EQ(FilerGetAttr("D:\\IN\\F.BIN"), 0x21);

  FilerFindFirst("D:\\IN\\*.*");
  RemoteDirEntry entry{};
  std::vector<std::string> names;
  while (FilerFindNext(entry)) names.push_back(RemoteEntryName(entry));
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "F.BIN"}));

  FilerOpen("D:\\IN\\F.BIN");
  std::uint8_t got[MAX_DATA_BYTES];
  EXPECT_EQ(FilerRead(got, 2048), 2048);
  EXPECT_EQ(std::memcmp(got, block, 2048), 0);
  EXPECT_EQ(FilerRead(got, 2048), 5);
  EXPECT_EQ(FilerGetTime(), 0x33526021u);
  FilerClose();
  // Takes away the read-only bit 0x01 set above, since the server refuses to delete a read-only
  // file.
  FilerSetAttr("D:\\IN\\F.BIN", 0x20);
  FilerRename("D:\\IN\\F.BIN", "D:\\IN\\G.BIN");
  FilerDelete("D:\\IN\\G.BIN");
  FilerRmDir("D:\\IN");
  // The refusal reaches the caller as an exception, and the disconnect after it must still
  // succeed, so an error does not cost the connection.
  EXPECT_THROW(FilerOpen("D:\\IN\\G.BIN"), EDovrelException);
  EXPECT_TRUE(FilerDisconnect());
  EXPECT_FALSE(fs::exists(Root / "D" / "IN"));
}

TEST_F(LinkedServer, LostReplyIsRetriedByTheClientAndReplayed) {
  WriteFile(Root / "D" / "A.TXT", Text("a"));
  // Request 1 is the connect, so the reply that gets lost is the one to FilerExists. The client
  // must send it again under the same seq, and the server counts that as #3 but answers it as a
  // replay.
  Start({"--drop-reply", "2"});
  ASSERT_TRUE(FilerConnect("COM1", 115200)) << Log();
  EXPECT_TRUE(FilerExists("D:\\A.TXT"));
  EXPECT_TRUE(FilerDisconnect());
  const std::string log = Log();
  const char* lines[] = {
      "<- CMD_EXISTS seq 1 status 0x01 len 8/0 #2 D:\\A.TXT bytes 26:",
      " -- #2 answer 1 [reply dropped]\n",
      "<- CMD_EXISTS seq 1 status 0x01 len 8/0 #3 D:\\A.TXT bytes 26:",
      "-> CMD_EXISTS seq 1 status 0x81 len 0/0 #3 [replayed] bytes 20:",
  };
  for (const char* line : lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("-> CMD_EXISTS seq 1 status 0x81 len 0/0 #2"), std::string::npos)
      << "a dropped reply was logged as sent";
}

TEST_F(LinkedServer, PacedLineTakesTheTimeOfItsBytes) {
  WriteFile(Root / "D" / "A.BIN", Bytes(2048, 0x41));
  Start({"--baud", "19200"});
  ASSERT_TRUE(FilerConnect("COM1", 19200)) << Log();
  FilerOpen("D:\\A.BIN");
  std::uint8_t got[MAX_DATA_BYTES];
  // Started after the open, so only the read is timed. 19200 baud at ten bits a byte is 1920 bytes
  // per second, and 2080 bytes take about 1.08 s. The limit of 900 ms leaves some room, and there
  // is no upper limit because a busy machine may be slower.
  const auto start = Clock::now();
  const std::uint16_t count = FilerRead(got, 2048);
  const auto took = Clock::now() - start;
  EXPECT_EQ(count, 2048);
  // About 2080 bytes of request and reply at 1920 bytes per second.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  FilerClose();
  EXPECT_TRUE(FilerDisconnect());
}

}  // namespace
}  // namespace servertest
