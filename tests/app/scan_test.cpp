// The front end's reading of the command line and what a slip tells, on
// the in-memory local side: which host entries exist is each case's own.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/dovrelfile.h"
#include "tests/app/memory_local.h"

namespace {

// ---------------------------------------------------------------- scan and validation

enum class Outcome { Valid, Syntax, Conversion };

// One row of the table. Args, Existing and Windows set up the run, Result picks the path through
// the test, and the remaining fields are what the scan must leave behind. Their defaults are the
// settings expected when no word on the line touches them, so a row that says nothing of the port
// still asserts COM1.
struct ScanCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores, or googletest rejects the suite.
  const char* Name = "";
  std::vector<std::string> Args;
  Outcome Result = Outcome::Valid;
  // '\0' stands for no command recognised, as with an empty line or when "/MKDIR" is read as a
  // name.
  char Letter = '\0';
  std::string First;
  std::string Second;
  // The whole port name, not the character typed after /P: "/P2" is expected as COM2, a bare "/P"
  // as COM.
  std::string Port = "COM1";
  std::uint32_t Speed = 115200;
  bool Move = false;
  bool Subdirs = false;
  // Looked at only when Result is Conversion; the test then ends before the settings are compared.
  std::string Conversion;  // the conversion error's message
  ProgressChoice Progress = ProgressChoice::Auto;
  // Empty also means something on a Syntax row: the scan found no offending word, and validation
  // alone turns the line down, as with "/E" and no name.
  std::string Refusal;                 // why the line is a slip
  // Holds just the words that would have been switches. "/r" is listed when a host entry /r
  // exists, but "/dev" is not, because it is no form of a command and would be a name anyway.
  std::vector<std::string> HostNamed;  // words read as names because they exist
  // Case matters here: with "/r" in the set, "/r" on the line is a name while "/R" stays the
  // switch.
  std::set<std::string> Existing;      // host entries the words may name, as typed
  bool Windows = false;                // the Windows reading of the command line
  bool Dry = false;                    // "--dry-run"
};

// The base of the Valid and Syntax rows. A second name left out is asserted to be empty, not
// ignored. Names are given in the upper case the scan is expected to produce, whatever the case in
// args. The name pointer is kept, not copied, so it has to be a literal or something else that
// outlives the row.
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

// Built on Valid because a syntax slip does not stop the scan: the settings are compared just the
// same, and only the verdict of ValidateSettings differs.
ScanCase Syntax(const char* name, std::vector<std::string> args, char letter, std::string first,
                std::string second = "") {
  ScanCase c = Valid(name, std::move(args), letter, std::move(first), std::move(second));
  c.Result = Outcome::Syntax;
  return c;
}

// Takes no expected names or letter, since the scan leaves by an exception and there are no
// finished settings to compare.
ScanCase Conversion(const char* name, std::vector<std::string> args, std::string message) {
  ScanCase c;
  c.Name = name;
  c.Args = std::move(args);
  c.Result = Outcome::Conversion;
  c.Conversion = std::move(message);
  return c;
}

// Like the other wrappers it takes the row by value and hands it back changed, so they nest in any
// order: NoCommandSwitch puts WithSpeed around WithPort around Syntax.
ScanCase WithPort(ScanCase c, std::string port) {
  c.Port = std::move(port);
  return c;
}

// Zero is a legitimate expectation: "/S0" gets through both scan and validation.
ScanCase WithSpeed(ScanCase c, std::uint32_t speed) {
  c.Speed = speed;
  return c;
}

// Sets both flags at once, so a row states the pair: "/UM" expects true, false and "/AS" expects
// false, true.
ScanCase WithFlags(ScanCase c, bool move, bool subdirs) {
  c.Move = move;
  c.Subdirs = subdirs;
  return c;
}

// The words name existing host entries; those read as names for it.
ScanCase WithExisting(ScanCase c, std::set<std::string> existing, std::vector<std::string> hostNamed) {
  // The two lists are given apart because an entry that exists does not by itself make a word
  // count as named by the host; for "/R" typed beside an existing "/r" the second list is empty.
  c.Existing = std::move(existing);
  c.HostNamed = std::move(hostNamed);
  return c;
}

// Leaves Result alone, so the row inside has to be a Syntax one. The text is the bare reason,
// without the program name and newline that the Slip rows expect on standard error.
ScanCase WithRefusal(ScanCase c, std::string refusal) {
  c.Refusal = std::move(refusal);
  return c;
}

// The last progress option on the line decides: "--progress" followed by "-q" is expected as
// Hidden.
ScanCase WithProgress(ScanCase c, ProgressChoice progress) {
  c.Progress = progress;
  return c;
}

// Wraps Syntax rows as well as Valid ones. The scan records the flag whatever the command is, and
// validation then turns it down for /M, /N and /R while it accepts it for /D, /U, /L and /E.
ScanCase Dry(ScanCase c) {
  c.Dry = true;
  return c;
}

// Changes how the words are read, not what is expected: "-v" is then no option but the first name,
// upper-cased to "-V".
ScanCase OnWindows(ScanCase c) {
  c.Windows = true;
  return c;
}

// Numbers are read from a limited stretch of the word, after upper-casing. "/S" takes six
// characters, so "/S1152000" gives 115200 and "/S12345X7" fails on '12345X'. "/P" takes one, so
// "/PORT" gives COMO. A path after "--device" is the exception and keeps its case. A new row needs
// a name not yet used here.
std::vector<ScanCase> ScanCases() {
  // Order on the line matters. A later command letter replaces an earlier one, and of "/P2" and
  // "--device" the later wins. The flags are subtler: "/DM" followed by "/AS" leaves both move and
  // subdirs set, whereas "/DM" followed by a plain "/U" leaves move off. A third name overwrites
  // the second, so E:\TWO replaces E:\ONE.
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
      WithExisting(Valid("ExistingHostFolderIsAName", {"/E", "D:\\A.TXT", "/dev"}, 'E', "D:\\A.TXT", "/DEV"),
                   {"/dev"}, {}),
      // A switch that is also the name of a host folder is that folder; the
      // same switch typed in the other case is still the switch.
      WithExisting(Syntax("ExistingFolderIsNotRemove", {"/r", "D:\\OLD"}, '\0', "/R", "D:\\OLD"), {"/r"},
                   {"/r"}),
      WithExisting(Valid("ExistingFolderInTheOtherCase", {"/R", "D:\\OLD"}, 'R', "D:\\OLD"), {"/r"}, {}),
      // A word that begins with "-" is an option; one that the program does
      // not know is a slip, whatever else the line holds.
      WithRefusal(
          Syntax("UnknownOptionIsRefused", {"-v", "/D", "D:\\DATA\\A.TXT", "."}, 'D', "D:\\DATA\\A.TXT", "."),
          "unknown option -v"),
      WithRefusal(
          Syntax("FirstUnknownOptionIsTold", {"/E", "D:\\A.TXT", "--verbose", "-x"}, 'E', "D:\\A.TXT"),
          "unknown option --verbose"),
      WithRefusal(Syntax("LoneDashIsAnOption", {"/E", "-"}, 'E', ""), "unknown option -"),
      WithRefusal(Syntax("HelpBesideOtherWords", {"/E", "D:\\A.TXT", "--help"}, 'E', "D:\\A.TXT"),
                  "--help stands alone on the command line"),
      WithRefusal(Syntax("OptionsAreTypedInTheirCase", {"/E", "D:\\A.TXT", "--PROGRESS"}, 'E', "D:\\A.TXT"),
                  "unknown option --PROGRESS"),
      Valid("DashNameAfterDoubleDash", {"/E", "--", "-v"}, 'E', "-V"),
      WithProgress(Valid("ProgressAsked", {"--progress", "/E", "D:\\A.TXT"}, 'E', "D:\\A.TXT"),
                   ProgressChoice::Shown),
      WithProgress(Valid("ProgressRefused", {"/E", "D:\\A.TXT", "--no-progress"}, 'E', "D:\\A.TXT"),
                   ProgressChoice::Hidden),
      WithProgress(Valid("QuietIsNoProgress", {"--progress", "-q", "/E", "D:\\A.TXT"}, 'E', "D:\\A.TXT"),
                   ProgressChoice::Hidden),
      // Windows reads a "-" word as a name, as ever.
      OnWindows(Valid("DashWordIsANameOnWindows", {"-v", "/E", "D:\\A.TXT"}, 'E', "-V", "D:\\A.TXT")),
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

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScanCase. Without it a failing row would be shown as a dump of bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.Name; }

// Holds no state; the surroundings of a row are set through UseCommandLineOf, which the test body
// has to call before it scans.
class Scan : public testing::TestWithParam<ScanCase> {};

// The command line as POSIX reads it, unless the case says Windows; which
// host entries exist is the case's to say, never the machine's.
void UseCommandLineOf(const ScanCase& c) {
  // The in-memory side is shared by the tests in this process, so the reset comes first and the
  // assignments below then stand on top of it.
  MemoryLocalReset();
  // This and ShellCommandLine move together: both true for the POSIX reading, both false for the
  // Windows one. No row mixes them.
  MemoryLocal().SwitchesExact = !c.Windows;
  MemoryLocal().ShellCommandLine = !c.Windows;
  MemoryLocal().HostEntries = c.Existing;
}

// Runs the two stages in the program's order on one settings object: ScanArguments fills it, then
// ValidateSettings judges it. A Conversion row ends in the first stage.
TEST_P(Scan, SettingsAndVerdict) {
  const ScanCase& c = GetParam();
  UseCommandLineOf(c);
  RunSettings settings;
  if (c.Result == Outcome::Conversion) {
    try {
      ScanArguments(c.Args, settings);
      // Reached only if the scan returns normally. FAIL also leaves the test body, so the row
      // cannot go on to pass.
      FAIL() << "no conversion error";
    } catch (const EConvertError& error) {
      // The full text is compared, which pins down the stretch of the word that was read: "/S96x"
      // must complain of '96X'. An exception of another type is not caught here and fails the
      // test.
      EXPECT_EQ(std::string(error.what()), c.Conversion);
    }
    // The exception cut the scan short, so the settings may be half filled and are not compared.
    return;
  }
  ScanArguments(c.Args, settings);
  // These are EXPECT checks, not ASSERT, so one run shows all the settings that differ for a row.
  EXPECT_EQ(settings.CommandLetter, c.Letter);
  EXPECT_EQ(settings.FirstArg, c.First);
  EXPECT_EQ(settings.SecondArg, c.Second);
  EXPECT_EQ(settings.PortName, c.Port);
  EXPECT_EQ(settings.BaudRate, c.Speed);
  EXPECT_EQ(settings.MoveFiles, c.Move);
  EXPECT_EQ(settings.WithSubdirs, c.Subdirs);
  EXPECT_EQ(settings.Progress, c.Progress);
  // Checked on Valid rows too, where it must be empty; a scan that noted a reason on a good line
  // would fail here.
  EXPECT_EQ(settings.Refusal, c.Refusal);
  // Compared as a vector, so the order of the words counts as well.
  EXPECT_EQ(settings.HostNamedWords, c.HostNamed);
  EXPECT_EQ(settings.DryRun, c.Dry);
  // Tells accepted from not accepted, nothing finer. For "/D" with one name the scan yields 'D'
  // and an empty second name, and the verdict must be false.
  EXPECT_EQ(ValidateSettings(settings), c.Result == Outcome::Valid);
}

// The lambda replaces googletest's running numbers with the row's Name, so a filter can pick a
// case by name and keeps working when rows are added or moved.
INSTANTIATE_TEST_SUITE_P(CommandLines, Scan, testing::ValuesIn(ScanCases()),
                         [](const testing::TestParamInfo<ScanCase>& row) { return row.param.Name; });

// ---------------------------------------------------------------- what a slip tells

struct SlipCase {
  // The rows below fill this struct by position, so reordering the fields means reordering the
  // rows.
  const char* Name;
  std::vector<std::string> Args;
  std::set<std::string> Existing;
  // Includes the program name in front and the closing newline.
  std::string Err;  // the whole standard error
};

// Goes through RunProgram from end to end, where the Scan tests stop at the settings and the
// verdict.
class Slip : public testing::TestWithParam<SlipCase> {};

// A slip is a syntax error before anything is sent: the usage on standard
// output, and on standard error the word that made it one.
TEST_P(Slip, IsASyntaxErrorThatSaysWhy) {
  const SlipCase& c = GetParam();
  // Err is compared whole below, so text left over from an earlier test would break the match.
  MemoryLocalReset();
  // Fixed to the POSIX reading for all rows: under the Windows one "-v" would be a name and not an
  // unknown option.
  MemoryLocal().SwitchesExact = true;
  MemoryLocal().ShellCommandLine = true;
  MemoryLocal().HostEntries = c.Existing;
  // The exit code is the same 10 for an unknown option and for a switch taken as a name.
  EXPECT_EQ(RunProgram(c.Args), 10);
  // Searched for rather than compared, because the usage text shares this stream; the newlines on
  // both sides make sure the message has a line to itself. The output is printed if it is not
  // found.
  EXPECT_NE(MemoryLocal().Out.find("\nSyntax error in command line\n"), std::string::npos)
      << MemoryLocal().Out;
  // An exact match, so a second complaint or a stray line on standard error fails the case.
  EXPECT_EQ(MemoryLocal().Err, c.Err);
}

// With /r existing, "/r" and "D:\OLD" are both names and no command is left, hence the syntax
// error. The message then offers "/R" as the switch. In the last row /R exists as well and would
// be read as a name too, so that hint must be absent.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Slip,
    testing::Values(SlipCase{"UnknownOption",
                             {"-v", "/D", "D:\\DATA\\A.TXT", "."},
                             {},
                             "dovrelfile: unknown option -v\n"},
                    SlipCase{"ExistingFolderForASwitch",
                             {"/r", "D:\\OLD"},
                             {"/r"},
                             "dovrelfile: /r was read as a local name, because /r exists on this machine; "
                             "the switch is /R\n"},
                    SlipCase{"BothSpellingsExist",
                             {"/r", "D:\\OLD"},
                             {"/r", "/R"},
                             "dovrelfile: /r was read as a local name, because /r exists on this machine\n"}),
    [](const testing::TestParamInfo<SlipCase>& row) { return std::string(row.param.Name); });

}  // namespace
