#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/dovrelfile.h"

namespace {

// ---------------------------------------------------------------- scan and validation

enum class Outcome { Valid, Syntax, Conversion };

struct ScanCase {
  const char* Name = "";
  std::vector<std::string> Args;
  Outcome Result = Outcome::Valid;
  char Letter = '\0';
  std::string First;
  std::string Second;
  std::string Port = "COM1";
  std::uint32_t Speed = 115200;
  bool Move = false;
  bool Subdirs = false;
  bool Dry = false;
  std::string Conversion;  // the conversion error's message
};

ScanCase Valid(const char* name, std::vector<std::string> args, char letter, std::string first,
               std::string second = "") {
  ScanCase c;
  c.Name = name;
  c.Args = std::move(args);
  c.Result = Outcome::Valid;
  c.Letter = letter;
  c.First = std::move(first);
  c.Second = std::move(second);
  return c;
}

ScanCase Syntax(const char* name, std::vector<std::string> args, char letter, std::string first,
                std::string second = "") {
  ScanCase c = Valid(name, std::move(args), letter, std::move(first), std::move(second));
  c.Result = Outcome::Syntax;
  return c;
}

ScanCase Conversion(const char* name, std::vector<std::string> args, std::string message) {
  ScanCase c;
  c.Name = name;
  c.Args = std::move(args);
  c.Result = Outcome::Conversion;
  c.Conversion = std::move(message);
  return c;
}

ScanCase WithPort(ScanCase c, std::string port) {
  c.Port = std::move(port);
  return c;
}

ScanCase WithSpeed(ScanCase c, std::uint32_t speed) {
  c.Speed = speed;
  return c;
}

ScanCase Dry(ScanCase c) {
  c.Dry = true;
  return c;
}

ScanCase WithFlags(ScanCase c, bool move, bool subdirs) {
  c.Move = move;
  c.Subdirs = subdirs;
  return c;
}

std::vector<ScanCase> ScanCases() {
  return {
      Syntax("NoArguments", {}, '\0', ""),
      Valid("ExistsIgnoresSecond", {"/E", "D:\\A.TXT", "D:\\B.TXT"}, 'E', "D:\\A.TXT", "D:\\B.TXT"),
      Valid("ThirdPositionalReplacesSecond", {"/D", "D:\\*.TXT", "E:\\ONE", "E:\\TWO"}, 'D', "D:\\*.TXT",
            "E:\\TWO"),
      WithFlags(Valid("LowerCaseIsUpperCased", {"/dm", "d:\\data\\*.txt", "e:\\in"}, 'D', "D:\\DATA\\*.TXT",
                      "E:\\IN"),
                true, false),
      Syntax("LongCommandWordIsAName", {"/MKDIR", "D:\\NEW"}, '\0', "/MKDIR", "D:\\NEW"),
      Valid("LastCommandWins", {"/E", "D:\\A.TXT", "/M"}, 'M', "D:\\A.TXT"),
      Syntax("UnknownSwitchIgnored", {"/Q", "D:\\A.TXT"}, '\0', "D:\\A.TXT"),
      Syntax("LoneSlashIgnored", {"/", "D:\\A.TXT"}, '\0', "D:\\A.TXT"),
      Syntax("NoName", {"/E"}, 'E', ""),
      WithPort(Valid("PortTwo", {"/P2", "/E", "D:\\A.TXT"}, 'E', "D:\\A.TXT"), "COM2"),
      WithPort(Valid("PortTakesOneCharacter", {"/E", "D:\\A.TXT", "/P12"}, 'E', "D:\\A.TXT"), "COM1"),
      WithPort(Valid("PortWithoutNumber", {"/P", "/E", "D:\\A.TXT"}, 'E', "D:\\A.TXT"), "COM"),
      WithPort(Valid("PortLetterUpperCased", {"/px", "/E", "D:\\A.TXT"}, 'E', "D:\\A.TXT"), "COMX"),
      // The device's path goes as typed.
      WithPort(Valid("DeviceByItsPath", {"--device", "/dev/ttyUSB0", "/E", "D:\\A.TXT"}, 'E', "D:\\A.TXT"),
               "/dev/ttyUSB0"),
      WithPort(Valid("DeviceJoinedToItsPath", {"/E", "D:\\A.TXT", "--device=/dev/ttyUSB0"}, 'E', "D:\\A.TXT"),
               "/dev/ttyUSB0"),
      WithPort(Valid("PortAfterDeviceWins", {"--device", "/dev/ttyUSB0", "/P2", "/E", "D:\\A.TXT"}, 'E',
                     "D:\\A.TXT"),
               "COM2"),
      WithPort(Valid("DeviceAfterPortWins", {"/P2", "--device", "/dev/ttyUSB0", "/E", "D:\\A.TXT"}, 'E',
                     "D:\\A.TXT"),
               "/dev/ttyUSB0"),
      WithPort(Syntax("DeviceWithoutItsPath", {"/E", "D:\\A.TXT", "--device"}, 'E', "D:\\A.TXT"), ""),
      WithPort(Syntax("DeviceWithAnEmptyPath", {"/E", "D:\\A.TXT", "--device="}, 'E', "D:\\A.TXT"), ""),
      Valid("DeviceAfterDoubleDashIsAName", {"/E", "--", "--device"}, 'E', "--DEVICE"),
      // A dry run goes with the commands that can list what they would do,
      // or change nothing anyway.
      Dry(Valid("DryRunOfADownload", {"--dry-run", "/D", "D:\\*.*", "E:\\IN"}, 'D', "D:\\*.*", "E:\\IN")),
      Dry(WithFlags(
          Valid("DryRunAfterTheNames", {"/UM", "E:\\*.*", "D:\\IN", "--dry-run"}, 'U', "E:\\*.*", "D:\\IN"),
          true, false)),
      Dry(Valid("DryRunOfADelete", {"/L", "D:\\*.BAK", "--dry-run"}, 'L', "D:\\*.BAK")),
      Dry(Valid("DryRunOfACheck", {"--dry-run", "/E", "D:\\A.TXT"}, 'E', "D:\\A.TXT")),
      Dry(Syntax("DryRunOfAMkDir", {"--dry-run", "/M", "D:\\NEW"}, 'M', "D:\\NEW")),
      Dry(Syntax("DryRunOfARename", {"--dry-run", "/N", "D:\\A.TXT", "B.TXT"}, 'N', "D:\\A.TXT", "B.TXT")),
      Dry(Syntax("DryRunOfARmDir", {"--dry-run", "/R", "D:\\OLD"}, 'R', "D:\\OLD")),
      Valid("DryRunAfterDoubleDashIsAName", {"/E", "--", "--dry-run"}, 'E', "--DRY-RUN"),
      WithSpeed(Valid("Speed9600", {"/S9600", "/E", "D:\\A.TXT"}, 'E', "D:\\A.TXT"), 9600),
      WithSpeed(Valid("SpeedReadsSixCharacters", {"/E", "D:\\A.TXT", "/S1152000"}, 'E', "D:\\A.TXT"), 115200),
      WithSpeed(Valid("SpeedWithPlusSign", {"/S+2400", "/E", "D:\\A.TXT"}, 'E', "D:\\A.TXT"), 2400),
      WithSpeed(Valid("SpeedZeroPassesScan", {"/S0", "/E", "D:\\A.TXT"}, 'E', "D:\\A.TXT"), 0),
      Conversion("SpeedEmpty", {"/E", "D:\\A.TXT", "/S"}, "'' is not a valid integer value"),
      Conversion("SpeedNotANumber", {"/SFAST", "/E", "D:\\A.TXT"}, "'FAST' is not a valid integer value"),
      Conversion("SpeedNegative", {"/S-5", "/E", "D:\\A.TXT"}, "'-5' is not a valid integer value"),
      Conversion("SpeedSignOnly", {"/S+", "/E", "D:\\A.TXT"}, "'+' is not a valid integer value"),
      Conversion("SpeedTrailingText", {"/S96x", "/E", "D:\\A.TXT"}, "'96X' is not a valid integer value"),
      Conversion("SpeedCutToSixCharacters", {"/S12345X7", "/E", "D:\\A.TXT"},
                 "'12345X' is not a valid integer value"),
      Valid("UploadAfterMoveDownload", {"/DM", "/U", "E:\\*.*", "D:\\IN"}, 'U', "E:\\*.*", "D:\\IN"),
      WithFlags(Valid("UploadMove", {"/UM", "E:\\*.*", "D:\\IN"}, 'U', "E:\\*.*", "D:\\IN"), true, false),
      WithFlags(Valid("FlagOfReplacedCommandStays", {"/DM", "/AS", "D:\\*.*", "E:\\BAK"}, 'A', "D:\\*.*",
                      "E:\\BAK"),
                true, true),
      Valid("ArchiveOneDirectory", {"/A", "D:\\*.*", "E:\\BAK"}, 'A', "D:\\*.*", "E:\\BAK"),
      WithFlags(Valid("ArchiveTree", {"/AS", "D:\\*.*", "E:\\BAK"}, 'A', "D:\\*.*", "E:\\BAK"), false, true),
      Syntax("ArchiveWithoutLocalDirectory", {"/A", "D:\\*.*"}, 'A', "D:\\*.*"),
      Syntax("RenameWithoutNewName", {"/N", "D:\\OLD.TXT"}, 'N', "D:\\OLD.TXT"),
      Valid("Rename", {"/N", "D:\\OLD.TXT", "NEW.TXT"}, 'N', "D:\\OLD.TXT", "NEW.TXT"),
      Syntax("DownloadWithoutDirectory", {"/D", "D:\\*.*"}, 'D', "D:\\*.*"),
      Syntax("UploadWithoutDirectory", {"/U", "E:\\*.*"}, 'U', "E:\\*.*"),
      Syntax("SyncWithOneName", {"/Y", "E:\\A.TXT"}, 'Y', "E:\\A.TXT"),
      Valid("Sync", {"/Y", "E:\\A.TXT", "D:\\A.TXT"}, 'Y', "E:\\A.TXT", "D:\\A.TXT"),
      Valid("DeleteNeedsOneName", {"/L", "D:\\*.BAK"}, 'L', "D:\\*.BAK"),
      Valid("RemoveDirectory", {"/R", "D:\\OLD"}, 'R', "D:\\OLD"),
      // Host paths are names, not switches; every other "/" word keeps its reading.
      Valid("AbsolutePathWithFurtherSlashIsAName", {"/D", "D:\\*.*", "/local/backup"}, 'D', "D:\\*.*",
            "/LOCAL/BACKUP"),
      Valid("TrailingSlashMakesAName", {"/E", "D:\\A.TXT", "/lost/"}, 'E', "D:\\A.TXT", "/LOST/"),
      Valid("ExistingHostFolderIsAName", {"/E", "D:\\A.TXT", "/dev"}, 'E', "D:\\A.TXT", "/DEV"),
      Valid("HostFolderTypedInAnotherCaseIsAName", {"/E", "D:\\A.TXT", "/DEV"}, 'E', "D:\\A.TXT", "/DEV"),
      Syntax("LongSwitchIsAName", {"/EXTRA", "D:\\A.TXT"}, '\0', "/EXTRA", "D:\\A.TXT"),
      Valid("DoubleDashEndsSwitches", {"/E", "--", "/M"}, 'E', "/M"),
      Valid("DoubleDashAfterTheEndIsAName", {"/E", "--", "--", "/P2"}, 'E', "--", "/P2"),
      Valid("PositionalsBeforeSwitch", {"D:\\*.*", "E:\\IN", "/D"}, 'D', "D:\\*.*", "E:\\IN"),
      // A word whose letter names a command is a switch only in one of the
      // command's forms; any other is a local name, whether it exists or not.
      Valid("MissingFolderIsNotDelete", {"/D", "C:\\DATA\\*.*", "/lost"}, 'D', "C:\\DATA\\*.*", "/LOST"),
      WithFlags(Valid("MissingFolderAfterMoveIsNotDelete", {"/DM", "C:\\DATA\\*.*", "/lost"}, 'D',
                      "C:\\DATA\\*.*", "/LOST"),
                true, false),
      Valid("NameAfterTheLetterIsNotDelete", {"/Y", "C:\\DATA\\A.TXT", "/lA.TXT"}, 'Y', "C:\\DATA\\A.TXT",
            "/LA.TXT"),
      Valid("UpperCaseWordIsNotDelete", {"/A", "C:\\*.*", "/LOGSRT"}, 'A', "C:\\*.*", "/LOGSRT"),
      Valid("HyphenatedWordIsNotDownload", {"/E", "C:\\A.TXT", "/data-in"}, 'E', "C:\\A.TXT", "/DATA-IN"),
      Valid("WrongModifierIsAName", {"/AM", "C:\\*.*", "/E"}, 'E', "/AM", "C:\\*.*"),
      Valid("ModifierOfACommandWithoutOneIsAName", {"/E", "/EM", "C:\\*.*"}, 'E', "/EM", "C:\\*.*"),
      WithFlags(Valid("EveryFormInEitherCase",
                      {"/a", "/As", "/d", "/Dm", "/e", "/l", "/m", "/n", "/r", "/u", "/y", "/um", "E:\\*.*",
                       "D:\\IN"},
                      'U', "E:\\*.*", "D:\\IN"),
                true, true),
      Syntax("UnknownLetterWithTextIgnored", {"/QUIET", "D:\\A.TXT"}, '\0', "D:\\A.TXT"),
      WithPort(Valid("PortWordKeepsItsReading", {"/PORT", "/E", "D:\\A.TXT"}, 'E', "D:\\A.TXT"), "COMO"),
      Conversion("SpeedWordKeepsItsReading", {"/SPEED", "/E", "D:\\A.TXT"},
                 "'PEED' is not a valid integer value"),
      WithSpeed(WithPort(Syntax("NoCommandSwitch", {"D:\\A.TXT", "E:\\B.TXT", "/P2", "/S9600"}, '\0',
                                "D:\\A.TXT", "E:\\B.TXT"),
                         "COM2"),
                9600),
  };
}

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.Name; }

class Scan : public testing::TestWithParam<ScanCase> {};

TEST_P(Scan, SettingsAndVerdict) {
  const ScanCase& c = GetParam();
  RunSettings settings;
  if (c.Result == Outcome::Conversion) {
    try {
      ScanArguments(c.Args, settings);
      FAIL() << "no conversion error";
    } catch (const EConvertError& error) {
      EXPECT_EQ(std::string(error.what()), c.Conversion);
    }
    return;
  }
  ScanArguments(c.Args, settings);
  EXPECT_EQ(settings.CommandLetter, c.Letter);
  EXPECT_EQ(settings.FirstArg, c.First);
  EXPECT_EQ(settings.SecondArg, c.Second);
  EXPECT_EQ(settings.PortName, c.Port);
  EXPECT_EQ(settings.BaudRate, c.Speed);
  EXPECT_EQ(settings.MoveFiles, c.Move);
  EXPECT_EQ(settings.WithSubdirs, c.Subdirs);
  EXPECT_EQ(settings.DryRun, c.Dry);
  EXPECT_EQ(ValidateSettings(settings), c.Result == Outcome::Valid);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, Scan, testing::ValuesIn(ScanCases()),
                         [](const testing::TestParamInfo<ScanCase>& row) { return row.param.Name; });

// ---------------------------------------------------------------- remote failure report

struct ReportCase {
  std::uint8_t Code;
  const char* Report;
};

const ReportCase REPORT_CASES[] = {
    {0x01, "Dovrel communications error (cannot close file)"},
    {0x04, "Dovrel communications error (cannot delete D:\\DATA\\*.TXT)"},
    {0x05, "Dovrel communications error (cannot open file)"},
    {0x08, "Dovrel communications error (cannot check D:\\DATA\\*.TXT)"},
    {0x09, "Dovrel communications error (cannot work with directory D:\\DATA\\*.TXT)"},
    {0x0A, "Dovrel communications error (cannot make directory D:\\DATA\\*.TXT)"},
    {0x0B, "Dovrel communications error (cannot open D:\\DATA\\*.TXT)"},
    {0x0C, "Dovrel communications error (cannot read from file D:\\DATA\\*.TXT)"},
    {0x0D, "Dovrel communications error (cannot rename D:\\DATA\\*.TXT)"},
    {0x0E, "Dovrel communications error (cannot remove directory D:\\DATA\\*.TXT)"},
    {0x12, "Dovrel communications error (cannot work with directory D:\\DATA\\*.TXT)"},
    {0x15, "Dovrel communications error (cannot write to file)"},
    {0x17, "Dovrel communications error (cannot read time)"},
    {0x18, "Dovrel communications error (cannot write time)"},
    {0x19, "Dovrel communications error (cannot read attribute)"},
    {0x1A, "Dovrel communications error (cannot write attribute)"},
    // Codes outside the table add no text.
    {0x40, "Dovrel communications error (cannot )"},
    {0x99, "Dovrel communications error (cannot )"},
};

TEST(RemoteFailureReport, TextByCommandCode) {
  for (const ReportCase& c : REPORT_CASES) {
    SCOPED_TRACE(static_cast<int>(c.Code));
    EXPECT_EQ(RemoteFailureReport(EDovrelException(c.Code), "D:\\DATA\\*.TXT"), c.Report);
  }
}

// ---------------------------------------------------------------- error trap and the owners

FilerLinkStatus Connected() {
  FilerLinkStatus status;
  status.Connected = true;
  return status;
}

// Runs each test in a fresh temporary folder, the current directory, so that
// bare local names land there.
class Trap : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dovrel-trap-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
    settings_.FirstArg = "D:\\DATA\\*.TXT";
    // A link that counts as connected without a port: the connect holds it
    // at once, the disconnect then fails at once, and Connected shows
    // whether it ran.
    FilerReset(Connected());
  }

  void TearDown() override {
    FilerReset();
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(folder_);
  }

  std::size_t FilesInFolder() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_)) ++count;
    return count;
  }

  RunSettings settings_;
  std::filesystem::path folder_;
  std::filesystem::path previous_;
};

// A download that had written two blocks into its temporary file.
void StartDownload(TransferFile& transfer) {
  transfer.File = LocalCreateBeside("DEST.TXT", transfer.TempName);
  ConsoleWrite("Copy D:\\DATA\\A.TXT to DEST.TXT**");
}

int FailRemotely(const RunSettings&) {
  TransferFile transfer;
  StartDownload(transfer);
  throw EDovrelException(CMD_READ);
}

int FailLocally(const RunSettings&) {
  TransferFile transfer;
  StartDownload(transfer);
  throw EInOutError("Disk full", 101);
}

int FailUnexpectedly(const RunSettings&) {
  TransferFile transfer;
  StartDownload(transfer);
  throw std::logic_error("unexpected");
}

// A command that ran to its end with an exit code of its own.
int Succeed(const RunSettings&) { return EXIT_NOT_FOUND_OR_UNCAUGHT; }

CommandEntry Command(int (*run)(const RunSettings&)) { return CommandEntry{.Letter = 'X', .Run = run}; }

TEST_F(Trap, RemoteFailureReportsOnTheProgressLineAndGives12) {
  RemoteConnection connection = ConnectRemote(settings_);
  testing::internal::CaptureStdout();
  const int code = RunCommand(Command(FailRemotely), settings_, connection);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Copy D:\\DATA\\A.TXT to DEST.TXT**"
            "Dovrel communications error (cannot read from file D:\\DATA\\*.TXT)\n");
  EXPECT_EQ(code, 12);
}

TEST_F(Trap, LocalFailureReportsItsMessageAndGives13) {
  RemoteConnection connection = ConnectRemote(settings_);
  testing::internal::CaptureStdout();
  const int code = RunCommand(Command(FailLocally), settings_, connection);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Copy D:\\DATA\\A.TXT to DEST.TXT**Disk full\n");
  EXPECT_EQ(code, 13);
}

TEST_F(Trap, ClosingStepsRunAfterAReportedFailure) {
  for (auto run : {FailRemotely, FailLocally}) {
    FilerReset(Connected());
    RemoteConnection connection = ConnectRemote(settings_);
    testing::internal::CaptureStdout();
    RunCommand(Command(run), settings_, connection);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(FilesInFolder(), 0u) << "the unfinished temporary file stays";
    EXPECT_FALSE(connection.isOpen());
    EXPECT_FALSE(FilerLinkNow().Connected) << "no disconnect";
  }
}

// The owners clean up all the same: the temporary file goes, and the
// connection's owner gives the port back once it goes.
TEST_F(Trap, OtherErrorsPassThroughAndTheOwnersCleanUp) {
  {
    RemoteConnection connection = ConnectRemote(settings_);
    testing::internal::CaptureStdout();
    EXPECT_THROW(RunCommand(Command(FailUnexpectedly), settings_, connection), std::logic_error);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(FilesInFolder(), 0u) << "the unfinished temporary file stays";
    EXPECT_TRUE(connection.isOpen()) << "the disconnect ran";
    EXPECT_TRUE(FilerLinkNow().Connected);
  }
  EXPECT_FALSE(FilerLinkNow().Connected) << "the port was not given back";
}

TEST_F(Trap, SuccessKeepsTheCommandsExitCodeAndDisconnects) {
  RemoteConnection connection = ConnectRemote(settings_);
  EXPECT_EQ(RunCommand(Command(Succeed), settings_, connection), 1);
  EXPECT_FALSE(FilerLinkNow().Connected);
}

// ---------------------------------------------------------------- the run before the connect

TEST(RunProgram, SyntaxErrorPrintsBannerErrorAndUsage) {
  testing::internal::CaptureStdout();
  const int code = RunProgram({"/Q", "D:\\A.TXT"});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 10);
  EXPECT_EQ(out.rfind("Dovrel file ver. 2.0", 0), 0u) << out;
  EXPECT_NE(out.find("\nSyntax error in command line\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/Y"), std::string::npos) << "usage summary missing: " << out;
  EXPECT_THROW(FilerClose(), EDovrelException) << "a failed remote operation must raise";
}

TEST(RunProgram, ConversionErrorLeavesTheRunAfterTheBanner) {
  testing::internal::CaptureStdout();
  EXPECT_THROW(RunProgram({"/E", "D:\\A.TXT", "/SFAST"}), EConvertError);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Dovrel file ver. 2.0", 0), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "more than the banner: " << out;
}

}  // namespace
