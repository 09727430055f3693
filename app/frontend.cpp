// The front end: one run performs one command. Banner, argument scan,
// validation, connect, the command inside the error trap, the report line,
// the disconnect and the exit code.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "app/dovrelfile.h"
#include "filer/trace.h"

namespace {

constexpr const char* BANNER = "Dovrel file ver. 2.0 - serial file transfer client";
constexpr const char* SYNTAX_ERROR = "Syntax error in command line";
constexpr const char* NO_CONNECTION = "Connection not established";

// Where the summaries start on the usage lines.
constexpr std::size_t USAGE_COLUMN = 33;

// Every argument after this one is a name, whatever it begins with.
constexpr const char* END_OF_SWITCHES = "--";
// The long option of the remote listing, which no switch letter stands for.
constexpr const char* LIST_OPTION = "--list";
// The long option that makes a run list what it would do and do nothing.
constexpr const char* DRY_RUN_OPTION = "--dry-run";

// The long option that names the serial device for the run, followed by its
// path ("--device /dev/ttyUSB0") or joined to it ("--device=/dev/ttyUSB0").
constexpr const char* DEVICE_OPTION = "--device";
// The same for every run of an environment; the command line comes first.
constexpr const char* DEVICE_VARIABLE = "DOVRELFILE_DEVICE";
// What begins an option where a shell gives the command line.
constexpr char OPTION_START = '-';

// "/S" reads at most this many characters after the letter.
constexpr std::size_t SPEED_TEXT_MAX = 6;

// ---------------------------------------------------------------- commands

int RunArchive(const RunSettings& settings) {
  ArchiveTree(settings.FirstArg, settings.SecondArg, settings.WithSubdirs, settings.DryRun);
  return EXIT_DONE;
}
int RunDownload(const RunSettings& settings) {
  DownloadMatching(settings.FirstArg, settings.SecondArg, settings.MoveFiles, settings.DryRun);
  return EXIT_DONE;
}
int RunDelete(const RunSettings& settings) {
  DeleteMatching(settings.FirstArg, settings.DryRun);
  return EXIT_DONE;
}
int RunRename(const RunSettings& settings) {
  RenameRemote(settings.FirstArg, settings.SecondArg);
  return EXIT_DONE;
}
int RunUpload(const RunSettings& settings) {
  UploadMatching(settings.FirstArg, settings.SecondArg, settings.MoveFiles, settings.DryRun);
  return EXIT_DONE;
}
int RunSync(const RunSettings& settings) {
  SyncFile(settings.FirstArg, settings.SecondArg, settings.DryRun);
  return EXIT_DONE;
}

int RunExists(const RunSettings& settings) {
  const bool exists = FilerExists(settings.FirstArg);
  PrintLine("Check file " + settings.FirstArg);
  return exists ? EXIT_DONE : EXIT_NOT_FOUND_OR_UNCAUGHT;
}

int RunMkDir(const RunSettings& settings) {
  FilerMkDir(settings.FirstArg);
  PrintLine("MkDir " + settings.FirstArg);
  return EXIT_DONE;
}

int RunRmDir(const RunSettings& settings) {
  FilerRmDir(settings.FirstArg);
  PrintLine("RemDir " + settings.FirstArg);
  return EXIT_DONE;
}

int RunList(const RunSettings& settings) {
  return ListRemote(settings.FirstArg) > 0 ? EXIT_DONE : EXIT_NOT_FOUND_OR_UNCAUGHT;
}

// "--list": a letter no switch can give (switch words are upper-cased).
constexpr CommandEntry LIST_COMMAND = {.Letter = 'l',
                                       .Run = RunList,
                                       .Arguments = "REMOTE-PATTERN",
                                       .Summary = "list the remote entries that match (1: none)",
                                       .TakesDryRun = true};

// The switches that choose a command. "/D" and "/U" set MoveFiles afresh from
// their own modifier, "/A" sets WithSubdirs; the others ignore the modifier.
constexpr std::array<CommandEntry, 9> COMMANDS = {{
    {.Letter = 'A',
     .Flag = &RunSettings::WithSubdirs,
     .FlagModifier = 'S',
     .NeedsSecondArg = true,
     .LocalNames = SECOND_IS_LOCAL,
     .Run = RunArchive,
     .Arguments = "REMOTE-PATTERN LOCAL-DIR",
     .Summary = "back up the files with the archive bit set (/AS: the whole tree)",
     .TakesDryRun = true},
    {.Letter = 'D',
     .Flag = &RunSettings::MoveFiles,
     .FlagModifier = 'M',
     .NeedsSecondArg = true,
     .LocalNames = SECOND_IS_LOCAL,
     .Run = RunDownload,
     .Arguments = "REMOTE-PATTERN LOCAL-DIR",
     .Summary = "download matching files (/DM: then delete the remote files)",
     .TakesDryRun = true},
    {.Letter = 'E',
     .Run = RunExists,
     .Arguments = "REMOTE-FILE",
     .Summary = "check that a remote file exists",
     .TakesDryRun = true},
    {.Letter = 'L',
     .Run = RunDelete,
     .Arguments = "REMOTE-PATTERN",
     .Summary = "delete matching remote files",
     .TakesDryRun = true},
    {.Letter = 'M', .Run = RunMkDir, .Arguments = "REMOTE-DIR", .Summary = "make a remote directory"},
    {.Letter = 'N',
     .NeedsSecondArg = true,
     .Run = RunRename,
     .Arguments = "OLD-NAME NEW-NAME",
     .Summary = "rename a remote file"},
    {.Letter = 'R', .Run = RunRmDir, .Arguments = "REMOTE-DIR", .Summary = "remove a remote directory"},
    {.Letter = 'U',
     .Flag = &RunSettings::MoveFiles,
     .FlagModifier = 'M',
     .NeedsSecondArg = true,
     .LocalNames = FIRST_IS_LOCAL,
     .Run = RunUpload,
     .Arguments = "LOCAL-PATTERN REMOTE-DIR",
     .Summary = "upload matching files (/UM: then delete the local files)",
     .TakesDryRun = true},
    {.Letter = 'Y',
     .NeedsSecondArg = true,
     .LocalNames = FIRST_IS_LOCAL | SECOND_IS_LOCAL,
     .Run = RunSync,
     .Arguments = "FILE FILE",
     .Summary = "copy the newer of a local and a remote file over the older",
     .TakesDryRun = true},
}};

// ---------------------------------------------------------------- options

void ChooseList(RunSettings& settings) { settings.CommandLetter = LIST_COMMAND.Letter; }
void ShowProgress(RunSettings& settings) { settings.Progress = ProgressChoice::Shown; }
void HideProgress(RunSettings& settings) { settings.Progress = ProgressChoice::Hidden; }
void ChooseDryRun(RunSettings& settings) { settings.DryRun = true; }

// The words beside the switches that set something of the run: one row an
// option, its word as typed (case counts) and what it sets.
struct OptionEntry {
  const char* Word;
  void (*Apply)(RunSettings& settings);
  const char* Summary;  // its line of the usage summary; nullptr: told with another
};

constexpr std::array<OptionEntry, 5> OPTIONS = {{
    {LIST_OPTION, ChooseList, nullptr},
    {DRY_RUN_OPTION, ChooseDryRun, "list what /A /D /L /U /Y would do, and change nothing"},
    {"--progress", ShowProgress, "a progress line on standard error, even when it is no terminal"},
    {"--no-progress", HideProgress, "no progress line (-q: the same)"},
    {"-q", HideProgress, nullptr},
}};

const OptionEntry* FindOption(const std::string& word) {
  for (const OptionEntry& option : OPTIONS) {
    if (word == option.Word) return &option;
  }
  return nullptr;
}

// One line of the usage summary: the words, then the summary from its column.
void PrintUsageLine(const std::string& words, const std::string& summary) {
  std::string line = "  " + words;
  line.resize(std::max(line.size() + 2, USAGE_COLUMN), ' ');
  PrintLine(line + summary);
}

void PrintUsage() {
  PrintLine("Usage: dovrelfile /COMMAND NAME [NAME] [/Pn] [/Sspeed]");
  PrintLine("Commands:");
  for (const CommandEntry& command : COMMANDS) {
    PrintUsageLine(std::string("/") + command.Letter + "  " + command.Arguments, command.Summary);
  }
  PrintUsageLine(std::string(LIST_OPTION) + " " + LIST_COMMAND.Arguments, LIST_COMMAND.Summary);
  PrintLine("Settings:");
  PrintUsageLine("/Pn", "serial port COMn (default COM1)");
  PrintUsageLine(std::string(DEVICE_OPTION) + " PATH",
                 std::string("the serial device itself (or ") + DEVICE_VARIABLE + ")");
  PrintUsageLine("/Sspeed", "line speed in bit/s (default 115200)");
  for (const OptionEntry& option : OPTIONS) {
    if (option.Summary != nullptr) PrintUsageLine(option.Word, option.Summary);
  }
  PrintLine("Exit codes: 0 done; 1 /E or --list found nothing, or an unexpected error;");
  PrintLine("  10 bad command line; 11 no connection; 12 a remote operation failed;");
  PrintLine("  13 a local file or console operation failed");
  PrintLine("dovrelfile --help (-h, /?) shows this summary, --version the version.");
}

// A command line of one of these words alone asks about the program; it
// names no file and reaches no port.
enum class Inquiry { None, Help, Version };

Inquiry InquiryWord(const std::string& word) {
  if (word == "--help" || word == "-h" || word == "/?") return Inquiry::Help;
  if (word == "--version") return Inquiry::Version;
  return Inquiry::None;
}

Inquiry InquiryOf(const std::vector<std::string>& arguments) {
  return arguments.size() == 1 ? InquiryWord(arguments[0]) : Inquiry::None;
}

// ---------------------------------------------------------------- scan

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer with an optional sign, nothing else; BaudRate holds no
// negative value, so a minus sign is refused like any other bad text.
std::uint32_t ParseSpeed(const std::string& text) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) throw EConvertError(text);
  std::uint32_t value = 0;
  for (; at < text.size(); ++at) {
    if (!IsDigit(text[at])) throw EConvertError(text);
    value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
  }
  if (negative && value != 0) throw EConvertError(text);
  return value;
}

void ScanSwitch(const std::string& argument, RunSettings& settings) {
  if (argument.size() < 2) return;
  const char letter = argument[1];
  const char modifier = argument.size() > 2 ? argument[2] : '\0';
  if (letter == 'P') {
    settings.PortName = "COM";
    if (modifier != '\0') settings.PortName += modifier;
  } else if (letter == 'S') {
    settings.BaudRate = ParseSpeed(argument.substr(2, SPEED_TEXT_MAX));
  } else if (const CommandEntry* command = FindCommand(letter)) {
    settings.CommandLetter = letter;
    if (command->Flag != nullptr) settings.*command->Flag = modifier == command->FlagModifier;
  }
}

// Whether an upper-cased switch word is one of the forms of the command its
// letter names ("/D", "/DM"); a letter that names no command ("/P", "/S",
// "/Q") keeps its reading, whatever follows it.
bool IsCommandForm(const std::string& word) {
  const CommandEntry* command = FindCommand(word[1]);
  if (command == nullptr || word.size() == 2) return true;
  return word.size() == 3 && command->Flag != nullptr && word[2] == command->FlagModifier;
}

// A host path given as a name must never turn into a command: "/lib" would
// otherwise delete ("/L"), "/usr/x" upload ("/U"), and a missing folder
// "/lost" delete what it was to receive. A switch has no second "/", is not
// the name of an existing host entry (looked for as typed, before
// upper-casing) and, where the platform says so, is one of its command's
// own forms. A lone "/" stays an ignored switch.
bool IsSwitchForm(const std::string& raw) {
  if (raw.empty() || raw[0] != '/') return false;
  if (raw.size() == 1) return true;
  if (raw.find('/', 1) != std::string::npos) return false;
  return !LocalSwitchesExact() || IsCommandForm(AsciiUpper(raw));
}

// A word the scan reads as a name although it has a switch's form: the
// name of an existing host entry.
bool NamesHostEntryInstead(const std::string& raw) {
  return raw.size() > 1 && IsSwitchForm(raw) && LocalNamesHostEntry(raw);
}

bool IsSwitch(const std::string& raw) { return IsSwitchForm(raw) && !NamesHostEntryInstead(raw); }

// Where a shell gives the command line, a word that begins with "-" is an
// option ("-" alone too); one that the program does not know is a slip
// ("-v" for a name), refused rather than sent to the remote as a name.
bool IsOptionWord(const std::string& raw) {
  return LocalShellCommandLine() && !raw.empty() && raw[0] == OPTION_START;
}

void ScanPositional(const std::string& raw, RunSettings& settings) {
  if (settings.FirstArg.empty()) {
    settings.FirstArg = AsciiUpper(raw);
    settings.FirstTyped = raw;
  } else {
    settings.SecondArg = AsciiUpper(raw);
    settings.SecondTyped = raw;
  }
}

// The local names of the command as typed, for the local side to look up
// their folders in the user's spelling: "loc/in" must not become a twin
// "IN" beside "in". "/Y" may take either name as the local one.
std::vector<std::string> TypedLocalNames(const CommandEntry& command, const RunSettings& settings) {
  std::vector<std::string> names;
  if ((command.LocalNames & FIRST_IS_LOCAL) != 0) names.push_back(settings.FirstTyped);
  if ((command.LocalNames & SECOND_IS_LOCAL) != 0) names.push_back(settings.SecondTyped);
  return names;
}

// ---------------------------------------------------------------- trap

// The console that a report goes to may be what failed (a closed pipe, a
// full disk): the exit code stands all the same, and the report then goes
// to the standard error stream.
void PrintReport(const std::string& report) {
  try {
    PrintLine(report);
  } catch (const EInOutError&) {
    TellUser(report);
  }
}

// What, where and why, beside the report: standard output keeps the
// report alone, as scripts read it.
void ExplainFailure(const EInOutError& error) {
  if (!error.detail().empty()) TellUser(error.detail());
}

// The report line of a failed local operation is the platform's message.
int ReportLocalFailure(const EInOutError& error) {
  PrintReport(error.what());
  ExplainFailure(error);
  return EXIT_LOCAL_FAILED;
}

int ReportRemoteFailure(const EDovrelException& error, const std::string& firstArg) {
  PrintReport(RemoteFailureReport(error, firstArg));
  ExplainFailure(error);
  return EXIT_REMOTE_FAILED;
}

}  // namespace

RemoteConnection& RemoteConnection::operator=(RemoteConnection&& other) noexcept {
  if (this != &other) {
    if (Open) FilerDropConnection();
    Open = other.Open;
    other.Open = false;
  }
  return *this;
}

RemoteConnection::~RemoteConnection() {
  if (Open) FilerDropConnection();
}

bool RemoteConnection::disconnect() {
  if (!Open) return true;
  Open = false;
  return FilerDisconnect();
}

RemoteConnection ConnectRemote(const RunSettings& settings) {
  RemoteConnection connection;
  connection.Open = FilerConnect(settings.PortName, static_cast<std::int32_t>(settings.BaudRate));
  return connection;
}

const CommandEntry* FindCommand(char letter) {
  if (letter == LIST_COMMAND.Letter) return &LIST_COMMAND;
  for (const CommandEntry& command : COMMANDS) {
    if (command.Letter == letter) return &command;
  }
  return nullptr;
}

void ScanArguments(const std::vector<std::string>& arguments, RunSettings& settings) {
  bool switchesEnded = false;
  bool deviceNext = false;
  const std::string deviceJoined = std::string(DEVICE_OPTION) + "=";
  for (const std::string& raw : arguments) {
    if (deviceNext) {
      settings.PortName = raw;
      deviceNext = false;
    } else if (switchesEnded) {
      ScanPositional(raw, settings);
    } else if (raw == END_OF_SWITCHES) {
      switchesEnded = true;
    } else if (raw == DEVICE_OPTION || raw.starts_with(deviceJoined)) {
      // The device's path as typed; none given leaves no port, which the
      // validation refuses.
      settings.PortName = raw.substr(std::min(raw.size(), deviceJoined.size()));
      deviceNext = raw == DEVICE_OPTION;
    } else if (const OptionEntry* option = FindOption(raw)) {
      option->Apply(settings);
    } else if (IsOptionWord(raw)) {
      if (settings.Refusal.empty()) {
        settings.Refusal = InquiryWord(raw) != Inquiry::None ? raw + " stands alone on the command line"
                                                             : "unknown option " + raw;
      }
    } else if (IsSwitch(raw)) {
      ScanSwitch(AsciiUpper(raw), settings);
    } else {
      if (NamesHostEntryInstead(raw)) settings.HostNamedWords.push_back(raw);
      ScanPositional(raw, settings);
    }
  }
}

bool ValidateSettings(const RunSettings& settings) {
  const CommandEntry* command = FindCommand(settings.CommandLetter);
  if (!settings.Refusal.empty() || settings.FirstArg.empty() || settings.PortName.empty() ||
      command == nullptr)
    return false;
  if (settings.DryRun && !command->TakesDryRun) return false;
  return !command->NeedsSecondArg || !settings.SecondArg.empty();
}

std::string RemoteFailureReport(const EDovrelException& error, const std::string& firstArg) {
  std::string what;
  if (const CommandInfo* info = FilerCommandInfo(error.commandCode())) {
    what = info->FailureText;
    if (info->NamesFirstArg) what += firstArg;
  }
  return std::string(error.what()) + " (cannot " + what + ")";
}

int RunCommand(const CommandEntry& command, const RunSettings& settings, RemoteConnection& connection) {
  int code = EXIT_DONE;
  // A remote failure is a kind of local one: its handler must come first.
  try {
    code = command.Run(settings);
  } catch (const EDovrelException& error) {
    code = ReportRemoteFailure(error, settings.FirstArg);
  } catch (const EInOutError& error) {
    code = ReportLocalFailure(error);
  }
  // The report says what a stop would have said in its place.
  LocalSetStopNote("");
  ConsoleEndRun();
  // The disconnect's result is not examined.
  connection.disconnect();
  return code;
}

namespace {

// Why a command line that names an existing host entry is a slip: the word
// was read as a name, and the switch it looks like is typed another way.
void TellHostNamedWords(const RunSettings& settings) {
  for (const std::string& word : settings.HostNamedWords) {
    std::string text = word + " was read as a local name, because " + word + " exists on this machine";
    const std::string switchWord = AsciiUpper(word);
    if (switchWord != word && !LocalNamesHostEntry(switchWord)) text += "; the switch is " + switchWord;
    TellUser(text);
  }
}

int RunSteps(const std::vector<std::string>& arguments) {
  PrintLine(BANNER);
  switch (InquiryOf(arguments)) {
    case Inquiry::Help:
      PrintUsage();
      return EXIT_DONE;
    case Inquiry::Version:
      PrintLine(std::string("dovrelfile version ") + DOVREL_VERSION);
      return EXIT_DONE;
    case Inquiry::None:
      break;
  }
  RunSettings settings;
  const char* device = std::getenv(DEVICE_VARIABLE);
  if (device != nullptr && *device != '\0') settings.PortName = device;
  ScanArguments(arguments, settings);
  ConsoleStartRun(settings.Progress);
  if (!ValidateSettings(settings)) {
    PrintLine(SYNTAX_ERROR);
    PrintUsage();
    if (!settings.Refusal.empty()) TellUser(settings.Refusal);
    TellHostNamedWords(settings);
    return EXIT_SYNTAX;
  }
  RemoteConnection connection = ConnectRemote(settings);
  if (!connection.isOpen()) {
    PrintLine(NO_CONNECTION);
    TellUser(FilerConnectFailure());
    return EXIT_NO_CONNECTION;
  }
  const CommandEntry& command = *FindCommand(settings.CommandLetter);
  LocalUseTypedNames(TypedLocalNames(command, settings));
  const int code = RunCommand(command, settings, connection);
  if (settings.DryRun) TellUser("a dry run: nothing was copied, moved or deleted");
  return code;
}

}  // namespace

// Outside the trap only the console can fail (the banner, the usage, the
// report of a failed connect): a local failure like any other, exit 13.
int RunProgram(const std::vector<std::string>& arguments) {
  FilerTraceRunStart(DOVREL_VERSION, arguments);
  int code = EXIT_LOCAL_FAILED;
  try {
    code = RunSteps(arguments);
  } catch (const EInOutError& error) {
    TellUser(error.what());
  }
  FilerTraceRunEnd(code);
  return code;
}

int RunCommandLine(int argc, char** argv) {
  std::vector<std::string> arguments;
  try {
    arguments = ProcessArguments(argc, argv);
  } catch (const EInOutError& error) {
    return ReportLocalFailure(error);
  }
  return RunProgram(arguments);
}
