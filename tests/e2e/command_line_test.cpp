// The built programs as a Linux user meets them: --help and --version, and
// the one line on standard error that says why a connection failed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>

#include "tests/e2e/client_test.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------- help and version

struct InquiryCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest demands.
  const char* Name;
  fs::path Program;
  std::vector<std::string> Args;
  int ExitCode;
  // Written with plain "\n"; for the client it goes through ClientText before the comparison.
  std::string OutStart;  // standard output begins with this
  std::string OutHolds;  // and holds this
  std::string LinuxErr;  // the Linux client's standard error (the others': empty)
};

class Inquiry : public ClientTestWithParam<InquiryCase> {};

// Program chooses the way a row is run: a row with CLIENT hands only its arguments to ClientWords,
// which builds the command for the client under test, and another program is started by its own
// path. The fresh folder serves as working and configuration folder, so the user's own settings
// play no part.
TEST_P(Inquiry, AnswersOnStandardOutput) {
  const InquiryCase& c = GetParam();
  const TempFolder cwd;
  // The client's cases run the client under test, in its line ends.
  const bool client = c.Program == CLIENT;
  std::vector<std::string> words = {c.Program.string()};
  words.insert(words.end(), c.Args.begin(), c.Args.end());
  const RunResult run = RunProgram(client ? ClientWords(c.Args) : words,
                                   {"XDG_CONFIG_HOME=" + (cwd / "config").string()}, cwd.path());
  EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.Err;
  // rfind with position 0 can match only at the very start, which makes this a test for a prefix.
  EXPECT_EQ(run.Out.rfind(client ? ClientText(c.OutStart) : c.OutStart, 0), 0u) << run.Out;
  // OutHolds is not passed through ClientText, so it should be a piece of a single line.
  EXPECT_NE(run.Out.find(c.OutHolds), std::string::npos) << run.Out;
  // The whole of standard error is compared, so a stray warning fails the row. The Windows client
  // and the server must leave it empty.
  EXPECT_EQ(run.Err, client && !WindowsClient() ? c.LinuxErr : "");
}

const std::string BANNER_LINE = "Dovrel file ver. 2.0 - serial file transfer client\n";
// Taken from a macro and not asked of the programs, so a program that reports another version
// fails its row.
const std::string VERSION = DOVREL_EXPECTED_VERSION;

// An inquiry is answered with exit 0 only when it is the sole argument and spelled as shown. "/Q
// --help" and "--HELP" end in 10 instead, still with the banner first, and the Linux client names
// the offending word on standard error.
INSTANTIATE_TEST_SUITE_P(
    HelpAndVersion, Inquiry,
    testing::Values(
        InquiryCase{
            "ClientHelp", CLIENT, {"--help"}, 0, BANNER_LINE + "Usage: dovrelfile /COMMAND", "  /Y  ", ""},
        InquiryCase{"ClientShortHelp", CLIENT, {"-h"}, 0, BANNER_LINE + "Usage: dovrelfile", "/Sspeed", ""},
        InquiryCase{"ClientDosHelp", CLIENT, {"/?"}, 0, BANNER_LINE + "Usage: dovrelfile", "Exit codes", ""},
        InquiryCase{"ClientVersion",
                    CLIENT,
                    {"--version"},
                    0,
                    BANNER_LINE + "dovrelfile version " + VERSION + "\n",
                    "",
                    ""},
        // Beside anything else they are arguments as before.
        InquiryCase{"ClientHelpWithASwitch",
                    CLIENT,
                    {"/Q", "--help"},
                    10,
                    BANNER_LINE + "Syntax error in command line\n",
                    "Usage: dovrelfile",
                    "dovrelfile: --help stands alone on the command line\n"},
        InquiryCase{"ClientUpperCaseHelp",
                    CLIENT,
                    {"--HELP"},
                    10,
                    BANNER_LINE + "Syntax error in command line\n",
                    "",
                    "dovrelfile: unknown option --HELP\n"},
        InquiryCase{"ServerHelp", SERVER, {"--help"}, 0, "Usage: dovrelserve", "--version", ""},
        InquiryCase{
            "ServerVersion", SERVER, {"--version"}, 0, "dovrelserve version " + VERSION + "\n", "", ""}),
    [](const testing::TestParamInfo<InquiryCase>& param) { return std::string(param.param.Name); });

// ---------------------------------------------------------------- slips

class CommandLineSlip : public ClientTest {};

// "-v" for a name would list the remote for "-V" and end in success; it is
// refused before any port is opened.
TEST_F(CommandLineSlip, UnknownOptionIsASyntaxErrorThatNamesIt) {
  const TempFolder cwd;
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (cwd / "config").string()};
  const RunResult run = RunProgram(ClientWords({"-v", "/D", "D:\\DATA\\A.TXT", "."}), env, cwd.path());
  EXPECT_EQ(run.ExitCode, 10) << run.Out << run.Err;
  EXPECT_EQ(run.Out.rfind(BANNER_LINE + "Syntax error in command line\n", 0), 0u) << run.Out;
  EXPECT_EQ(run.Err, "dovrelfile: unknown option -v\n");
  // The exit code tells how far the run came: 10 is a refusal of the command line, 11 a failed
  // connection. After "--" the same "-v" passes as a name, and the run fails only for want of a
  // port.
  const RunResult named = RunProgram(ClientWords({"/E", "--", "-v"}), env, cwd.path());
  EXPECT_EQ(named.ExitCode, 11) << "a name after --, so the run goes on to the port: " << named.Out
                                << named.Err;
}

// ---------------------------------------------------------------- why a connection failed

// A pseudo-terminal whose far end the test holds and never answers on.
class SilentPty {
 public:
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. O_CLOEXEC keeps the
  // client from inheriting the far end, which the test alone should hold.
  SilentPty() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("pty");
    // ptsname returns a buffer that its next call may overwrite, so the name is copied at once.
    slave_ = ptsname(master_);
  }
  // A copy would close the same descriptor a second time.
  SilentPty(const SilentPty&) = delete;
  SilentPty& operator=(const SilentPty&) = delete;
  // Closing the far end hangs up the line, so the object must outlive the client's run.
  ~SilentPty() { close(master_); }
  const std::string& Slave() const { return slave_; }

 private:
  int master_;
  std::string slave_;
};

class ConnectReport : public ClientTest {
 protected:
  // Runs the client alone, with com1 mapped as the case needs.
  RunResult RunClient(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    // The prefix comes before the client's path, so another program can start the client, as the
    // permission test does with setpriv.
    std::vector<std::string> words = prefix;
    words.push_back(CLIENT.string());
    words.insert(words.end(), args.begin(), args.end());
    return RunProgram(words, {"XDG_CONFIG_HOME=" + box_.Config.string()}, box_.Local);
  }

  // Exit 11 and the unchanged stdout line, with the reason on stderr.
  static void ExpectReport(const RunResult& run, const std::string& report) {
    // The checks are EXPECTs, so a wrong exit code does not hide the output that explains it.
    EXPECT_EQ(run.ExitCode, 11) << run.Out << run.Err;
    EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Connection not established"})) << run.Out;
    // Compared as a whole: a second line on standard error fails it, so a run that repeats its
    // connect needs checks of its own.
    EXPECT_EQ(run.Err, "dovrelfile: " + report + "\n");
  }

  // The suffix is passed in lower case, as the link is spelled: "x" for the port reported as COMX.
  std::string Com(const std::string& n) const { return (box_.DosDevices() / ("com" + n)).string(); }

  // GoogleTest builds a new fixture for each test, so port links do not carry over. A server
  // declared in a test's body is destroyed before this sandbox is.
  Sandbox box_;
};

TEST_F(ConnectReport, NamesTheDeviceAndWhyItCannotBeUsed) {
  const fs::path missing = box_.Base.path() / "no-such-port";
  const fs::path folder = box_.Base.path() / "a-folder";
  const fs::path file = box_.Base.path() / "a-file";
  fs::create_directory(folder);
  WriteBytes(file, {'x'});
  struct Case {
    fs::path Device;
    std::string Reason;
  };
  // The last three exist, so these rows separate a device that is missing from one that is there
  // but is no terminal.
  const Case cases[] = {
      {missing, "no such device"},
      {"/dev/null", "not a terminal"},
      {folder, "not a terminal (a folder)"},
      {file, "not a terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Device.string());
    box_.MapDevice("com1", c.Device);
    ExpectReport(RunClient({"/E", "D:\\A.TXT"}), "COM1 (" + c.Device.string() + "): " + c.Reason);
  }
  EXPECT_EQ(ReadBytes(file), Bytes({'x'})) << "nothing may be written to a file that is not a port";
}

TEST_F(ConnectReport, UnmappedPortsSayWhereTheLinkGoes) {
  struct Case {
    const char* Setting;
    std::string Report;
  };
  // COM0 and COMX are accepted as names but have no link here, so the report gives the exact path
  // to create. "/P" names no port at all and gets the general form.
  const Case cases[] = {
      {"/P0", "COM0: no mapping; link " + Com("0") + " to the device"},
      {"/PX", "COMX: no mapping; link " + Com("x") + " to the device"},
      {"/P", "COM: no such port; ports are COM1 to COM9, or COMn linked as " + Com("n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Setting);
    ExpectReport(RunClient({c.Setting, "/E", "D:\\A.TXT"}), c.Report);
  }
}

TEST_F(ConnectReport, APortHeldByAnotherClientIsInUse) {
  const SilentPty pty;
  box_.MapDevice("com1", pty.Slave());
  const int other = open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // The lock is advisory and does not stop another open, so the client has to notice it by itself.
  // LOCK_NB makes a lock already held fail the test instead of hanging it.
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  ExpectReport(RunClient({"/E", "D:\\A.TXT"}), "COM1 (" + pty.Slave() + "): in use by another process");
  close(other);
}

TEST_F(ConnectReport, APortOfALiveServerUsedByAnotherClientIsInUse) {
  const fs::path link = box_.Base.path() / "pty-link";
  ServerOnLink server(box_, link);
  box_.MapDevice("com1", link);
  const std::string slave = fs::read_symlink(link).string();
  // Opened through the link, as the client does; the report below must name that link and not the
  // terminal behind it.
  const int other = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  ExpectReport(RunClient({"/E", "D:\\A.TXT"}), "COM1 (" + link.string() + "): in use by another process");
  close(other);
  // Exit 1 and not 11: the connection now succeeds, and the check is for a file this test did not
  // create.
  EXPECT_EQ(RunClient({"/E", "D:\\A.TXT"}).ExitCode, 1) << "the line serves once it is free";
}

TEST_F(ConnectReport, ADeviceWithoutPermissionIsDenied) {
  const SilentPty pty;
  box_.MapDevice("com1", pty.Slave());
  ASSERT_EQ(chmod(pty.Slave().c_str(), 0600), 0);
  // root opens any device: the client then runs as nobody, who needs to read
  // the configuration folder but not the device.
  std::vector<std::string> prefix;
  if (geteuid() == 0) {
    // setpriv wants to be told what to do with supplementary groups when it changes the group,
    // hence --clear-groups. The "--" ends its own options, so the client's path and arguments
    // follow untouched.
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    fs::permissions(box_.Base.path(), fs::perms::all, fs::perm_options::add);
  } else {
    // Without root the test's user owns the terminal, and mode 0600 would still let the client in;
    // mode 0 shuts out the owner too.
    ASSERT_EQ(chmod(pty.Slave().c_str(), 0), 0);
  }
  ExpectReport(RunClient({"/E", "D:\\A.TXT"}, prefix), "COM1 (" + pty.Slave() + "): permission denied");
}

// The device named for the run itself, with no link under dosdevices: by
// the option, by the environment, the option first; a report names it once.
TEST_F(ConnectReport, TheDeviceNamedByItsPath) {
  WriteBytes(box_.RemoteD("A.TXT"), {'a'});
  const fs::path line = box_.Base.path() / "line";
  // No link for com1 is made in this test, so a run that ignored the named device could not reach
  // this server.
  const ServerOnLink server(box_, line);
  const fs::path missing = box_.Base.path() / "no-such-port";
  const Lines checked = {"Check file D:\\A.TXT"};

  const RunResult named = RunClient({"--device", line.string(), "/E", "D:\\A.TXT"});
  EXPECT_EQ(named.ExitCode, 0) << named.Out << named.Err << server.Log();
  EXPECT_EQ(LinesAfterBanner(named.Out), checked);
  // The option is given here after the command and joined with "=", so neither its place nor its
  // form may matter.
  const RunResult joined = RunClient({"/E", "D:\\A.TXT", "--device=" + line.string()});
  EXPECT_EQ(joined.ExitCode, 0) << joined.Out << joined.Err;
  const RunResult byEnvironment = RunProgram(
      {CLIENT.string(), "/E", "D:\\A.TXT"},
      {"XDG_CONFIG_HOME=" + box_.Config.string(), "DOVRELFILE_DEVICE=" + line.string()}, box_.Local);
  EXPECT_EQ(byEnvironment.ExitCode, 0) << byEnvironment.Out << byEnvironment.Err;
  // The environment names a device that does not exist, so exit 0 can come only from the option
  // winning.
  const RunResult optionFirst = RunProgram(
      {CLIENT.string(), "--device", line.string(), "/E", "D:\\A.TXT"},
      {"XDG_CONFIG_HOME=" + box_.Config.string(), "DOVRELFILE_DEVICE=" + missing.string()}, box_.Local);
  EXPECT_EQ(optionFirst.ExitCode, 0) << optionFirst.Out << optionFirst.Err;
  // Each of the four checks went across the line.
  EXPECT_EQ(CountOf(ExchangeCommands(server.Log()), "CMD_EXISTS"), 4u) << server.Log();

  // A device named by path is reported without a COM name in front.
  ExpectReport(RunClient({"--device", missing.string(), "/E", "D:\\A.TXT"}),
               missing.string() + ": no such device");
}

// Each repeat of the connect is told as it starts: seconds of silence
// otherwise look like a hang.
TEST_F(ConnectReport, ALineThatNeverAnswers) {
  // The far end stays open but nobody reads or answers there, so the port opens and only the reply
  // is lacking.
  const SilentPty pty;
  box_.MapDevice("com1", pty.Slave());
  const std::string port = "COM1 (" + pty.Slave() + ")";
  const RunResult run = RunClient({"/E", "D:\\A.TXT"});
  EXPECT_EQ(run.ExitCode, 11) << run.Out << run.Err;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Connection not established"})) << run.Out;
  // Three attempts give three lines: the first starts without a word, the two repeats are
  // announced, and the last line gives the reason.
  EXPECT_EQ(run.Err, "dovrelfile: no answer on " + port + ", trying again: attempt 2 of 3\n" +
                         "dovrelfile: no answer on " + port + ", trying again: attempt 3 of 3\n" +
                         "dovrelfile: " + port + ": no answer from the remote machine\n");
}

TEST_F(ConnectReport, ASpeedOfZeroIsRefused) {
  // A server is running here, so the failure cannot be blamed on a missing line; only the speed is
  // wrong.
  const RunResult run = RunWithServer(box_, {"/S0", "/E", "D:\\A.TXT"});
  EXPECT_EQ(run.ExitCode, 11) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Connection not established"})) << run.Out;
  // The device's path stands between the two pieces and is not known to the test, so they are
  // looked for separately.
  EXPECT_NE(run.Err.find("dovrelfile: COM1 ("), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("): speed 0 bit/s refused\n"), std::string::npos) << run.Err;
  // No exchange in the server's log shows that the speed was refused before a command went out.
  EXPECT_EQ(ExchangeCount(run.ServerLog), 0u) << run.ServerLog;
}

}  // namespace
}  // namespace e2e
