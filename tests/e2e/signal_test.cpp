// A run stopped by a signal (for the Windows client, the console Ctrl+C that
// Wine makes of SIGINT) or by a failure, the built client against the
// emulator on a paced line: a download's temporary file goes, its
// destination stays as it was, and the port is given back as it was found.
#include <gtest/gtest.h>

#include "tests/e2e/case_names.h"
#include "tests/e2e/line_support.h"
#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

// The remote file outlasts the test's wait by far on a line of 115200 bit/s
// (11,520 bytes a second): about three seconds.
constexpr std::size_t REMOTE_SIZE = 32 * 1024;
// The first star follows the write of the first block: once a second block
// is on disk, the star is on the line, however slowly the client runs.
constexpr std::uintmax_t STARRED_TEMP_SIZE = 2 * 2048;
const Bytes PREVIOUS = {'o', 'l', 'd', '\n'};

// The Windows program's temporary file is deleted by its handler while it
// is still open, so the system removes it as the ending process closes it:
// under Wine, the server does that just after the process is gone, which
// may be after the test saw the process end. Waits until it is, or a
// limit passes.
void AwaitTempFilesClosedBySystem(const fs::path& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!TempFiles(folder).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits until the emulator's log holds text, or 30 s pass.
void AwaitLogged(const ServerOnLink& server, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.Log().find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

fs::perms PermissionsOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

class StoppedDownload : public ListingTest {
 protected:
  // D:\BIG.BIN to download over the existing E:\BIG.BIN, whose mode the
  // temporary file must not widen.
  void MakeFiles() {
    WriteBytes(D("BIG.BIN"), RandomBytes(REMOTE_SIZE, 5));
    WriteBytes(E("BIG.BIN"), PREVIOUS);
    fs::permissions(E("BIG.BIN"), fs::perms::owner_read | fs::perms::owner_write);
  }

  void ExpectDestinationAsBefore() {
    EXPECT_EQ(EntryNames(box_.Local), Lines{"BIG.BIN"});
    EXPECT_EQ(ReadBytes(E("BIG.BIN")), PREVIOUS);
    EXPECT_EQ(PermissionsOf(E("BIG.BIN")), fs::perms::owner_read | fs::perms::owner_write);
  }

  std::vector<std::string> Environment() const { return {"XDG_CONFIG_HOME=" + box_.Config.string()}; }
};

// ---------------------------------------------------------------- stop signals

struct StopCase {
  const char* Name;
  int Signal;
  const char* Report;  // the client's standard error
  const char*
      WindowsReport;  // the same of the Windows client, which Wine gives the signal as a console event
};

// Wine turns SIGINT into Ctrl+C; the other signals end it without a console
// event, and those cases run against the Linux client only.
const StopCase STOP_CASES[] = {
    {"Interrupt", SIGINT, "dovrelfile: stopped by SIGINT\n", "dovrelfile: stopped by Ctrl+C\r\n"},
    {"Terminate", SIGTERM, "dovrelfile: stopped by SIGTERM\n", nullptr},
    {"HangUp", SIGHUP, "dovrelfile: stopped by SIGHUP\n", nullptr},
};

// What a shell sees of the Windows client that a console event ended: the
// low byte of its exit code, 0xC000013A.
constexpr int WINDOWS_STOPPED_EXIT = 0x3A;

// The Windows client gives back the device control block it found, and Wine
// maps that onto the terminal: the speeds, the control modes and the flow
// control; the other input and the local modes are Wine's to choose.
void ExpectLineAsBefore(const termios& after, const termios& before) {
  if (!WindowsClient()) {
    ExpectSameSettings(after, before);
    return;
  }
  constexpr tcflag_t FLOW = IXON | IXOFF | IXANY;
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_iflag & FLOW, before.c_iflag & FLOW);
  EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

class StopSignal : public StoppedDownload, public testing::WithParamInterface<StopCase> {};

TEST_P(StopSignal, RemovesTheTempFileAndGivesThePortBack) {
  const StopCase& c = GetParam();
  MakeFiles();
  const fs::path link = box_.Base.path() / "line";
  ServerOnLink server(box_, link, {"-v", "--baud", "115200"});
  box_.MapDevice("com1", link);
  const termios before = LineSettings(link);

  // At 57600 bit/s the client's settings differ from the emulator's 115200.
  const StartedProgram client =
      StartProgram(ClientWords({"/D", "D:\\BIG.BIN", "E:\\", "/S57600"}), Environment(), box_.Local);
  const std::optional<fs::path> temp = WaitForTempFile(box_.Local, STARRED_TEMP_SIZE);
  // While it exists, the temporary file is no more open than the file it
  // replaces (POSIX modes: Wine makes files as the umask says).
  if (temp && !WindowsClient()) {
    EXPECT_EQ(PermissionsOf(*temp), fs::perms::owner_read | fs::perms::owner_write);
  }
  kill(client.Pid, c.Signal);
  const RunResult run = FinishProgram(client);

  ASSERT_TRUE(temp) << run.Out << server.Log();
  EXPECT_EQ(run.ExitCode, ForClient(128 + c.Signal, WINDOWS_STOPPED_EXIT)) << run.Out << run.Err;
  EXPECT_EQ(run.Err, ForClient<std::string>(c.Report, c.WindowsReport != nullptr ? c.WindowsReport : ""));
  EXPECT_TRUE(run.Out.find("Copy D:\\BIG.BIN to E:\\BIG.BIN*") != std::string::npos) << run.Out;
  AwaitTempFilesClosedBySystem(box_.Local);
  ExpectDestinationAsBefore();
  ExpectLineAsBefore(LineSettings(link), before);
  EXPECT_FALSE(LineIsExclusive(link));

  // The emulator may still be pacing out the reply that the client died
  // waiting for; the next client connects all the same, at once.
  const RunResult next = RunProgram(ClientWords({"/E", "D:\\BIG.BIN"}), Environment(), box_.Local);
  EXPECT_EQ(next.ExitCode, 0) << next.Out << next.Err << server.Log();
  EXPECT_EQ(LinesAfterBanner(next.Out), Lines{"Check file D:\\BIG.BIN"});
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::ValuesIn(STOP_CASES), CaseName<StopCase>);

// Every other signal that ends a process by default and comes from outside
// it cleans up the same way: from the keyboard (Ctrl-\\), from other
// processes, from the process's own timers and limits.
const StopCase OTHER_STOP_CASES[] = {
    {"Quit", SIGQUIT, "dovrelfile: stopped by SIGQUIT\n", nullptr},
    {"User1", SIGUSR1, "dovrelfile: stopped by SIGUSR1\n", nullptr},
    {"User2", SIGUSR2, "dovrelfile: stopped by SIGUSR2\n", nullptr},
    {"Alarm", SIGALRM, "dovrelfile: stopped by SIGALRM\n", nullptr},
    {"VirtualAlarm", SIGVTALRM, "dovrelfile: stopped by SIGVTALRM\n", nullptr},
    {"Profile", SIGPROF, "dovrelfile: stopped by SIGPROF\n", nullptr},
    {"CpuLimit", SIGXCPU, "dovrelfile: stopped by SIGXCPU\n", nullptr},
    {"Poll", SIGPOLL, "dovrelfile: stopped by SIGPOLL\n", nullptr},
    {"Power", SIGPWR, "dovrelfile: stopped by SIGPWR\n", nullptr},
    {"StackFault", SIGSTKFLT, "dovrelfile: stopped by SIGSTKFLT\n", nullptr},
    {"RealTimeFirst", SIGRTMIN, "dovrelfile: stopped by SIGRTMIN+0\n", nullptr},
    {"RealTimeTwelfth", SIGRTMIN + 12, "dovrelfile: stopped by SIGRTMIN+12\n", nullptr},
    // glibc on Linux: SIGRTMIN is 34, SIGRTMAX 64.
    {"RealTimeLast", SIGRTMAX, "dovrelfile: stopped by SIGRTMIN+30\n", nullptr},
};

INSTANTIATE_TEST_SUITE_P(OtherSignals, StopSignal, testing::ValuesIn(OTHER_STOP_CASES), CaseName<StopCase>);

// ---------------------------------------------------------------- console control events

// Wine turns SIGINT into the console's Ctrl+C event; a process that the
// event ends exits with STATUS_CONTROL_C_EXIT (0xC000013A), of which the
// host sees the low byte.
constexpr int CONTROL_C_EXIT_LOW_BYTE = 0x3A;

using ConsoleControl = StoppedDownload;

TEST_F(ConsoleControl, CtrlCRemovesTheTempFileAndTheNextRunConnects) {
  MakeFiles();
  const fs::path link = box_.Base.path() / "line";
  ServerOnLink server(box_, link, {"-v", "--baud", "115200"});
  box_.MapDevice("com1", link);

  const StartedProgram client =
      StartProgram(ClientWords({"/D", "D:\\BIG.BIN", "E:\\"}), Environment(), box_.Local);
  const std::optional<fs::path> temp = WaitForTempFile(box_.Local, STARRED_TEMP_SIZE);
  kill(client.Pid, SIGINT);
  const RunResult run = FinishProgram(client);

  ASSERT_TRUE(temp) << run.Out << server.Log();
  EXPECT_EQ(run.ExitCode, CONTROL_C_EXIT_LOW_BYTE) << run.Out << run.Err;
  EXPECT_EQ(run.Err, ClientText("dovrelfile: stopped by Ctrl+C\n"));
  EXPECT_TRUE(run.Out.find("Copy D:\\BIG.BIN to E:\\BIG.BIN*") != std::string::npos) << run.Out;
  AwaitTempFilesClosedBySystem(box_.Local);
  ExpectDestinationAsBefore();

  const RunResult next = RunProgram(ClientWords({"/E", "D:\\BIG.BIN"}), Environment(), box_.Local);
  EXPECT_EQ(next.ExitCode, 0) << next.Out << next.Err << server.Log();
  EXPECT_EQ(LinesAfterBanner(next.Out), Lines{"Check file D:\\BIG.BIN"});
}

// ---------------------------------------------------------------- a stop between the delete and the rename

// An upload over an old copy deletes it, then renames the new one into its
// place. A stop that comes while the server answers the delete takes effect
// only after the rename, so the target's name is never left empty.
TEST_F(StoppedDownload, StopDuringThePutInPlaceWaitsForTheRename) {
  const Bytes fresh = RandomBytes(3000, 40);
  WriteBytes(E("F.BIN"), fresh);
  WriteBytes(D("F.BIN"), PREVIOUS);
  const fs::path link = box_.Base.path() / "line";
  // The delete is answered late, within the client's wait.
  ServerOnLink server(box_, link, {"-v", "--late-reply", "CMD_DELETE", "--pause-ms", "700"});
  box_.MapDevice("com1", link);
  const StartedProgram client =
      StartProgram(ClientWords({"/U", "E:\\F.BIN", "D:\\"}), Environment(), box_.Local);
  AwaitLogged(server, "<- CMD_DELETE");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(client.Pid, SIGTERM);
  const RunResult run = FinishProgram(client);

  EXPECT_EQ(run.ExitCode, 128 + SIGTERM) << run.Out << run.Err << server.Log();
  EXPECT_NE(server.Log().find("<- CMD_RENAME"), std::string::npos) << server.Log();
  EXPECT_EQ(ReadBytes(D("F.BIN")), fresh);
  EXPECT_EQ(EntryNames(box_.Root / "D"), Lines{"F.BIN"});
}

// A stop held across the put-in-place, then a rename that fails: the old
// copy is gone, and the stop ends the run before the failure is reported.
// Standard error says where the new copy is before the stop's own line: under
// the temporary name after a refusal, under either name after silence (the
// emulator ran the rename and sent no reply).
struct RenameFault {
  const char* Name;
  const char* Option;  // the emulator's fault, on every CMD_RENAME
  Lines Remote;        // the remote folder afterwards: the new copy under that name
  const char* Told;    // the line on standard error, after "dovrelfile: remote CMD_RENAME ...: "
};

const RenameFault RENAME_FAULTS[] = {
    {"Refused",
     "--fail",
     {"~DVRUP{}.$$$"},
     "status 0x85 came back; the complete new copy of D:\\F.BIN is on the remote machine as "
     "D:\\~DVRUP{}.$$$"},
    {"Unanswered",
     "--drop-reply",
     {"F.BIN"},
     "no whole reply after 3 attempts; the rename may have gone through: the complete new copy of "
     "D:\\F.BIN is on the remote machine as D:\\F.BIN or as D:\\~DVRUP{}.$$$"},
};

using HeldStopParam = std::tuple<StopCase, RenameFault>;

class HeldStop : public StoppedDownload, public testing::WithParamInterface<HeldStopParam> {};

TEST_P(HeldStop, ThenAFailedRenameSaysWhereTheNewCopyIsBeforeTheStop) {
  const auto& [stop, fault] = GetParam();
  const Bytes fresh = RandomBytes(3000, 41);
  WriteBytes(E("F.BIN"), fresh);
  WriteBytes(D("F.BIN"), PREVIOUS);
  const fs::path link = box_.Base.path() / "line";
  // Both late answers keep the held steps going for well over a second, so
  // that the stop lands inside them however slowly Wine delivers it.
  ServerOnLink server(box_, link,
                      {"-v", "--late-reply", "CMD_DELETE", "--late-reply", "CMD_RENAME", "--pause-ms", "700",
                       fault.Option, "CMD_RENAME"});
  box_.MapDevice("com1", link);
  const StartedProgram client =
      StartProgram(ClientWords({"/U", "E:\\F.BIN", "D:\\"}), Environment(), box_.Local);
  // The stops are held from before the delete went out.
  AwaitLogged(server, "<- CMD_DELETE");
  kill(client.Pid, stop.Signal);
  const RunResult run = FinishProgram(client);

  EXPECT_EQ(run.ExitCode, ForClient(128 + stop.Signal, WINDOWS_STOPPED_EXIT)) << run.Out << run.Err;
  const std::string told = ClientText(
      std::string("dovrelfile: remote CMD_RENAME D:\\~DVRUP{}.$$$ -> D:\\F.BIN: ") + fault.Told + "\n");
  const std::string stopLine =
      ForClient<std::string>(stop.Report, stop.WindowsReport != nullptr ? stop.WindowsReport : "");
  if (WindowsClient()) {
    // The console event's handler runs beside the program, which may still
    // write its own report: the words come before the stop's line all the same.
    EXPECT_LT(run.Err.find(told), run.Err.find(stopLine)) << run.Err;
  } else {
    EXPECT_TRUE(run.Err.ends_with(told + stopLine)) << run.Err;
  }
  EXPECT_EQ(EntryNames(box_.Root / "D"), fault.Remote) << server.Log();
  EXPECT_EQ(ReadBytes(D(fault.Remote.front())), fresh);
}

INSTANTIATE_TEST_SUITE_P(Stops, HeldStop,
                         testing::Combine(testing::ValuesIn(STOP_CASES), testing::ValuesIn(RENAME_FAULTS)),
                         [](const testing::TestParamInfo<HeldStopParam>& row) {
                           return std::string(std::get<0>(row.param).Name) + "ThenRename" +
                                  std::get<1>(row.param).Name;
                         });

// ---------------------------------------------------------------- a held port

// A second client on the port of a running download is refused before it
// sends anything, and the download goes on undisturbed: both clients.
using HeldPort = StoppedDownload;

TEST_F(HeldPort, ASecondClientIsRefusedAndTheFirstFinishes) {
  MakeFiles();
  const fs::path link = box_.Base.path() / "line";
  ServerOnLink server(box_, link, {"-v", "--baud", "115200"});
  box_.MapDevice("com1", link);

  const StartedProgram first =
      StartProgram(ClientWords({"/D", "D:\\BIG.BIN", "E:\\"}), Environment(), box_.Local);
  const std::optional<fs::path> temp = WaitForTempFile(box_.Local, 2048);
  const RunResult second = RunProgram(ClientWords({"/E", "D:\\BIG.BIN"}), Environment(), box_.Local);
  const RunResult run = FinishProgram(first);

  ASSERT_TRUE(temp) << run.Out << server.Log();
  EXPECT_EQ(second.ExitCode, 11) << second.Out << second.Err;
  EXPECT_EQ(LinesAfterBanner(second.Out), Lines{"Connection not established"});
  EXPECT_NE(second.Err.find("): in use by another process"), std::string::npos) << second.Err;
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err << server.Log();
  EXPECT_EQ(ReadBytes(E("BIG.BIN")), ReadBytes(D("BIG.BIN")));
  EXPECT_EQ(TempFiles(box_.Local), Lines{});
  const Lines commands = ExchangeCommands(server.Log());
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "CMD_CONNECT"), 1) << server.Log();
}

// Whether a process that is not root may open the device: the exclusive
// mark refuses it (EBUSY), whoever holds the line.
bool OthersMayOpen(const fs::path& link) {
  const fs::path device = fs::canonical(link);
  fs::permissions(device,
                  fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  const pid_t pid = fork();
  if (pid == 0) {
    constexpr uid_t NOBODY = 65534;
    if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(2);
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    _exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A client killed outright cannot clear its exclusive mark; the emulator
// clears it once the line is quiet, so that the next client that is not
// root is not refused as "in use by another process".
TEST_F(StoppedDownload, MarkOfAKilledClientGoesOnceTheLineIsQuiet) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may open the line as another user";
  MakeFiles();
  const fs::path link = box_.Base.path() / "line";
  ServerOnLink server(box_, link, {"-v", "--baud", "115200"});
  box_.MapDevice("com1", link);

  const StartedProgram client =
      StartProgram(ClientWords({"/D", "D:\\BIG.BIN", "E:\\"}), Environment(), box_.Local);
  const std::optional<fs::path> temp = WaitForTempFile(box_.Local, STARRED_TEMP_SIZE);
  kill(client.Pid, SIGKILL);
  FinishProgram(client);
  ASSERT_TRUE(temp) << server.Log();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LineIsExclusive(link) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(LineIsExclusive(link));
  EXPECT_TRUE(OthersMayOpen(link));
  const RunResult next = RunProgram(ClientWords({"/E", "D:\\BIG.BIN"}), Environment(), box_.Local);
  EXPECT_EQ(next.ExitCode, 0) << next.Out << next.Err << server.Log();
}

// The mark of a killed client goes as soon as it has closed the line, not
// only once the reply it was waiting for has been paced out: at 2400 bit/s
// a whole block takes 8.5 s, twice the time the test waits for the mark.
// The test looks at the mark only by opens as another user, which it
// refuses: they close nothing, so only the client's own close can clear it.
TEST_F(StoppedDownload, MarkOfAKilledClientGoesWhileItsReplyIsStillOnTheLine) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may open the line as another user";
  MakeFiles();
  const fs::path link = box_.Base.path() / "line";
  ServerOnLink server(box_, link, {"-v", "--baud", "2400"});
  box_.MapDevice("com1", link);

  const StartedProgram client =
      StartProgram({CLIENT.string(), "/D", "D:\\BIG.BIN", "E:\\"}, Environment(), box_.Local);
  AwaitLogged(server, " <- CMD_READ ");
  const bool othersKeptOut = !OthersMayOpen(link);
  kill(client.Pid, SIGKILL);
  FinishProgram(client);
  ASSERT_NE(server.Log().find(" <- CMD_READ "), std::string::npos) << server.Log();
  EXPECT_TRUE(othersKeptOut);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  bool othersMayOpen = OthersMayOpen(link);
  while (!othersMayOpen && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    othersMayOpen = OthersMayOpen(link);
  }
  EXPECT_TRUE(othersMayOpen);
}

// A signal ignored when the client starts (nohup) stays ignored.
TEST_F(StoppedDownload, IgnoredHangUpLetsTheDownloadFinish) {
  MakeFiles();
  const fs::path link = box_.Base.path() / "line";
  ServerOnLink server(box_, link, {"-v", "--baud", "115200"});
  box_.MapDevice("com1", link);

  const StartedProgram client = StartProgram(
      {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\"", CLIENT.string(), "/D", "D:\\BIG.BIN", "E:\\"},
      Environment(), box_.Local);
  const std::optional<fs::path> temp = WaitForTempFile(box_.Local, 2048);
  kill(client.Pid, SIGHUP);
  const RunResult run = FinishProgram(client);

  ASSERT_TRUE(temp) << run.Out << server.Log();
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(EntryNames(box_.Local), Lines{"BIG.BIN"});
  EXPECT_EQ(ReadBytes(E("BIG.BIN")), ReadBytes(D("BIG.BIN")));
}

// ---------------------------------------------------------------- a folder renamed under a backup

// The local folder of a backed-up remote folder renamed while a file of it
// is being copied: the copy cannot take its place, and its temporary file
// goes all the same, wherever its folder now is.
TEST_F(StoppedDownload, BackupWhoseFolderIsRenamedMidCopyLeavesNoTempFile) {
  fs::create_directories(D("SUB"));
  WriteBytes(D("SUB/BIG.BIN"), RandomBytes(REMOTE_SIZE, 6));
  SetDosAttr(D("SUB/BIG.BIN"), 0x20);  // archive
  fs::create_directories(E("BAK/SUB"));
  const fs::path link = box_.Base.path() / "line";
  ServerOnLink server(box_, link, {"-v", "--baud", "115200"});
  box_.MapDevice("com1", link);

  const StartedProgram client =
      StartProgram(ClientWords({"/AS", "D:\\*.*", "E:\\BAK"}), Environment(), box_.Local);
  const std::optional<fs::path> temp = WaitForTempFile(E("BAK/SUB"), STARRED_TEMP_SIZE);
  fs::rename(E("BAK/SUB"), E("BAK/MOVED"));
  const RunResult run = FinishProgram(client);

  ASSERT_TRUE(temp) << run.Out << server.Log();
  EXPECT_EQ(TempFiles(E("BAK/MOVED")), Lines{}) << run.Out << run.Err;
  if (run.ExitCode == 0) {
    EXPECT_EQ(ReadBytes(E("BAK/MOVED/BIG.BIN")), ReadBytes(D("SUB/BIG.BIN")));
  } else {
    EXPECT_EQ(EntryNames(E("BAK/MOVED")), Lines{});
  }
}

// The signals that the emulator's command starts with ignored, from its
// own /proc status.
std::uint64_t IgnoredSignalsOf(const std::string& status) {
  const std::size_t at = status.find("\nSigIgn:\t");
  if (at == std::string::npos) throw std::runtime_error("no SigIgn in: " + status);
  return std::stoull(status.substr(at + 9, 16), nullptr, 16);
}

constexpr std::uint64_t SignalBit(int number) { return std::uint64_t{1} << (number - 1); }

// "nohup dovrelserve ROOT -- COMMAND" or a background job: what the caller
// ignored, COMMAND finds ignored; what it did not, COMMAND finds at its default.
TEST(EmulatorCommand, KeepsTheSignalsItsCallerIgnored) {
  Sandbox box;
  const RunResult run = RunProgram(
      {"/usr/bin/env", "--ignore-signal=HUP", "--ignore-signal=INT", "--ignore-signal=PIPE",
       "--ignore-signal=CHLD", SERVER.string(), box.Root.string(), "--", "/bin/cat", "/proc/self/status"},
      {}, box.Local);
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  const std::uint64_t ignored = IgnoredSignalsOf(run.Out);
  for (const int number : {SIGHUP, SIGINT, SIGPIPE, SIGCHLD})
    EXPECT_NE(ignored & SignalBit(number), 0u) << number;
  for (const int number : {SIGTERM, SIGXFSZ}) EXPECT_EQ(ignored & SignalBit(number), 0u) << number;
}

// ---------------------------------------------------------------- failures under a umask without write bits

struct FailureCase {
  const char* Name;
  std::vector<std::string> ServerOptions;
  std::optional<rlim_t> FileSizeLimit;
  int ExitCode;
  const char* Report;  // the last line of the output
};

const FailureCase FAILURE_CASES[] = {
    {"ReadRefused",
     {"-v", "--fail", "CMD_READ"},
     std::nullopt,
     12,
     "Dovrel communications error (cannot read from file D:\\BIG.BIN)"},
    {"DiskFull", {"-v"}, 3000, 13, "Disk full"},
};

class FailedDownload : public StoppedDownload, public testing::WithParamInterface<FailureCase> {};

// The temporary file is made read-only by the umask; it goes all the same.
TEST_P(FailedDownload, UnderUmask0222LeavesNoTempFile) {
  const FailureCase& c = GetParam();
  MakeFiles();
  fs::remove(E("BIG.BIN"));
  RunOptions options;
  options.ServerOptions = c.ServerOptions;
  options.FileSizeLimit = c.FileSizeLimit;

  const RunResult run = RunWithServer(
      box_, {"-c", "umask 0222; exec \"$0\" \"$@\"", CLIENT.string(), "/D", "D:\\BIG.BIN", "E:\\"}, options,
      "/bin/sh");

  EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.Err;
  const Lines lines = LinesAfterBanner(run.Out);
  ASSERT_FALSE(lines.empty()) << run.Out;
  EXPECT_TRUE(lines.back().ends_with(c.Report)) << run.Out;
  EXPECT_EQ(EntryNames(box_.Local), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedDownload, testing::ValuesIn(FAILURE_CASES), CaseName<FailureCase>);

// ---------------------------------------------------------------- an error the program does not handle

using AbortedRun = ListingTest;

// "Operation aborted" ends the run without the disconnect exchange, yet the
// port goes back as it was found: its settings, no exclusive mark, no lock.
TEST_F(AbortedRun, MovingUploadThatAbortsGivesThePortBack) {
  PutFile(E("DOCS/A.TXT"), 0x20, {'a'});
  PutFile(E("DOCS/B.TXT"), 0x20, {'b'});
  fs::create_directory(D("IN"));
  const UndeletableFile keep(E("DOCS/A.TXT"));
  if (!keep.isSet()) GTEST_SKIP() << "this file system cannot keep a file from being deleted";
  const fs::path link = box_.Base.path() / "line";
  ServerOnLink server(box_, link, {"-v", "--baud", "115200"});
  box_.MapDevice("com1", link);
  const termios before = LineSettings(link);
  const std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + box_.Config.string()};

  // At 57600 bit/s the client's settings differ from the emulator's 115200.
  const RunResult run =
      RunProgram({CLIENT.string(), "/UM", "E:\\DOCS\\*.TXT", "D:\\IN", "/S57600"}, environment, box_.Local);

  ASSERT_EQ(run.ExitCode, 1) << run.Out << run.Err << server.Log();
  EXPECT_NE(run.Err.find("Operation aborted"), std::string::npos) << run.Err;
  EXPECT_EQ(EntryNames(D("IN")), Lines{"A.TXT"});
  ExpectSameSettings(LineSettings(link), before);
  EXPECT_FALSE(LineIsExclusive(link));

  const RunResult next = RunProgram({CLIENT.string(), "/E", "D:\\IN\\A.TXT"}, environment, box_.Local);
  EXPECT_EQ(next.ExitCode, 0) << next.Out << next.Err << server.Log();
  EXPECT_EQ(LinesAfterBanner(next.Out), Lines{"Check file D:\\IN\\A.TXT"});
  // The aborted run never ended the link.
  EXPECT_EQ(CountOf(ExchangeCommands(server.Log()), "CMD_DISCONNECT"), 1u) << server.Log();
}

}  // namespace
}  // namespace e2e
