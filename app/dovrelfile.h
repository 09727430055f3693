// The main module of dovrelfile: the front end (command line, dispatch,
// error report, exit code), the run settings, the owners of the run's local
// file and connection, and the command procedures behind the switches.
//
// Calls go strictly downwards: front end -> command procedures -> remote
// operations (filer/filer.h) and local services (app/local.h). No command
// procedure catches anything: a failed remote operation raises
// EDovrelException, a failed local one EInOutError, and the front end
// reports them (exit codes 12 and 13).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/local.h"
#include "filer/filer.h"

// ---------------------------------------------------------------- errors the front end does not catch

// A moving upload could not delete a local source file: "Operation aborted".
class EAbort : public std::runtime_error {
 public:
  EAbort() : std::runtime_error("Operation aborted") {}
};

// An "/S" value that is not a non-negative integer: "'X' is not a valid integer value".
class EConvertError : public std::runtime_error {
 public:
  explicit EConvertError(const std::string& text)
      : std::runtime_error("'" + text + "' is not a valid integer value") {}
};

// ---------------------------------------------------------------- exit codes

enum ExitCode : int {
  EXIT_DONE = 0,
  EXIT_NOT_FOUND_OR_UNCAUGHT = 1,
  EXIT_SYNTAX = 10,
  EXIT_NO_CONNECTION = 11,
  EXIT_REMOTE_FAILED = 12,
  EXIT_LOCAL_FAILED = 13,
};

// ---------------------------------------------------------------- run settings

// Whether a run shows a progress line for each file it copies.
enum class ProgressChoice {
  Auto,    // when standard error is a terminal
  Shown,   // "--progress": wherever standard error goes
  Hidden,  // "--no-progress", "-q"
};

struct RunSettings {
  std::string FirstArg;           // first positional argument, upper case
  std::string SecondArg;          // last of the later positional arguments
  std::string FirstTyped;         // FirstArg as typed, before upper-casing
  std::string SecondTyped;        // SecondArg as typed
  char CommandLetter = '\0';      // '\0': no command switch
  std::string PortName = "COM1";  // "/Pn", or the device itself ("--device PATH")
  std::uint32_t BaudRate = 115200;
  bool MoveFiles = false;    // "/DM", "/UM"
  bool WithSubdirs = false;  // "/AS"
  bool DryRun = false;       // "--dry-run": list what the command would do, change nothing
  ProgressChoice Progress = ProgressChoice::Auto;
  // Why the command line is a slip even when it names a command: "unknown
  // option -v". Empty: none.
  std::string Refusal;
  // The "/" words read as local names only because a host entry of that
  // name exists ("/r" where a folder /r exists), for the words a syntax
  // error tells.
  std::vector<std::string> HostNamedWords;
};

// ---------------------------------------------------------------- owners

// The one local file of a copy, owned by the copy that opens it, so that at
// most one is open at a time. A download writes into a temporary file beside
// its destination and renames it over the destination only when complete;
// Temp owns that file until then. When the owner goes, after a success or
// on any error, it closes the file, ignoring any error of that close, and
// then Temp removes an unfinished temporary file.
struct TransferFile {
  LocalFile File;
  LocalTemp Temp;

  TransferFile() = default;
  TransferFile(const TransferFile&) = delete;
  TransferFile& operator=(const TransferFile&) = delete;
  ~TransferFile();
};

// Owns the connection from a successful FilerConnect to the end of the run.
// disconnect() ends it with the disconnect exchange, once. An owner that goes
// without it, as on an error that the front end does not take, closes the
// port without the exchange: the remote side is not told, and the device is
// given back as it was found.
struct RemoteConnection {
  RemoteConnection() = default;
  RemoteConnection(RemoteConnection&& other) noexcept : Open(other.Open) { other.Open = false; }
  RemoteConnection& operator=(RemoteConnection&& other) noexcept;
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;
  ~RemoteConnection();

  bool isOpen() const { return Open; }
  // Runs the disconnect exchange and closes the port; true when the exchange
  // succeeded, and also when nothing is held (a second call does nothing).
  bool disconnect();

 private:
  friend RemoteConnection ConnectRemote(const RunSettings& settings);
  bool Open = false;
};

// Connects to the port and speed of the settings (FilerConnect); the owner
// holds nothing when the connect failed.
RemoteConnection ConnectRemote(const RunSettings& settings);

// ---------------------------------------------------------------- front end

// One row of the command table: a command switch, what the scan and the
// validation need to know of it, what the dispatch runs, and its line of the
// usage summary.
// Which of a command's names are local names (CommandEntry::LocalNames).
enum LocalNameArgs : unsigned {
  NO_LOCAL_NAME = 0,
  FIRST_IS_LOCAL = 1,
  SECOND_IS_LOCAL = 2,
};

struct CommandEntry {
  char Letter = '\0';
  bool RunSettings::*Flag = nullptr;  // the flag the switch sets from its modifier, or nullptr
  char FlagModifier = '\0';           // the modifier that sets Flag true ("/DM", "/AS")
  bool NeedsSecondArg = false;
  unsigned LocalNames = NO_LOCAL_NAME;  // LocalNameArgs: the names the local side looks up as typed
  int (*Run)(const RunSettings& settings) = nullptr;  // the exit code of a command that ran to its end
  const char* Arguments = "";                         // "REMOTE-PATTERN LOCAL-DIR"
  const char* Summary = "";
  bool TakesDryRun = false;  // "--dry-run" may go with it: it lists, or changes nothing anyway
};

// ---------------------------------------------------------------- the console of a run

// Every line for the user goes through these, so that the standard output
// stays what scripts read, a line on standard error always begins on a
// line of its own, and the progress line is drawn and cleared in one place.
// Standard output that is a file or a pipe gets the bytes of today's
// lines: "Copy S to D", a star per block, the line end. Standard output on
// a terminal shows control and 8-bit bytes escaped ("\x9B"), as "--list"
// does, and, while a progress line is shown, each Copy line whole at once
// in place of the stars.

// Looks at the console (ConsoleLook), decides whether progress is shown,
// and routes the link's words for the user through TellUser.
void ConsoleStartRun(ProgressChoice choice);
// Writes a whole line to the standard output, clearing a progress line on
// the same terminal first.
void PrintLine(const std::string& text);
// "dovrelfile: TEXT" on the standard error stream, on a line of its own: a
// progress line is cleared first, and a star line on the same terminal
// ended; the progress line comes back at the next block.
void TellUser(const std::string& text);
// A copy begins: its line "Copy S to D" on the standard output, and its
// progress line; total is the size where it is known (an upload).
void CopyStart(const std::string& source, const std::string& destination, std::optional<std::uint64_t> total);
// A block of bytes went across: a star, and the progress line drawn again
// at most five times a second on a terminal, once a second elsewhere (a
// clock read a block).
void CopyBlock(std::size_t bytes);
// The copy's blocks are over: the Copy line ends, and the progress line is
// cleared (when the Copy line is on the same terminal) or finished.
void CopyEnd();
// True when the run shows progress lines.
bool ProgressShown();
// Ends the run's console: a progress line left open by a failure is
// cleared, and where progress was shown and a copy began, one summary line
// goes to the standard error stream: "3 files, 1048576 bytes in 94.2 s,
// 11.1 kB/s".
void ConsoleEndRun();

// ---------------------------------------------------------------- front end, continued

// The row of a command letter; nullptr for a letter that names no command.
const CommandEntry* FindCommand(char letter);
// Runs the command on the settings inside the error trap, then ends the
// connection; returns the exit code: the command's own, or that of the
// failure reported. The copies have closed their local files and removed
// their unfinished temporary files by then. The trap reports
// EDovrelException (12) and EInOutError (13); every other error passes
// through without the disconnect exchange, and the connection's owner gives
// the port back.
int RunCommand(const CommandEntry& command, const RunSettings& settings, RemoteConnection& connection);

// Reads the arguments into the settings, left to right. An option
// ("--list", "--progress", "--no-progress", "-q", as typed) sets what it
// names; where LocalShellCommandLine, any other word that begins with "-"
// makes the line a slip (Refusal). An argument is a
// switch when it begins with "/", holds no further "/", names no existing
// host entry (LocalNamesHostEntry; such a word is kept in HostNamedWords
// when it has a switch's form) and, where LocalSwitchesExact, is one of
// its command's forms when its letter names a command; "--" ends the
// options and switches; "--device PATH" names the port's device, and
// "--dry-run" asks for a dry run. Raises
// EConvertError for an "/S" value that is not a non-negative integer.
void ScanArguments(const std::vector<std::string>& arguments, RunSettings& settings);
// True when the settings name a command with the arguments it needs and
// the line is no slip.
bool ValidateSettings(const RunSettings& settings);
// The report line of a failed remote operation, without its line end:
// "Dovrel communications error (cannot read from file D:\DATA\*.TXT)".
std::string RemoteFailureReport(const EDovrelException& error, const std::string& firstArg);
// The whole run: banner, scan, validation, connect, dispatch inside the
// error trap, disconnect. Returns the process exit code; a console that
// fails (a closed pipe, a full disk) is a local failure, 13, wherever it
// fails, and the report it could not show goes to the standard error stream.
int RunProgram(const std::vector<std::string>& arguments);
// The run on the process's own command line: a word the program cannot
// read exactly (on Windows, a character the ANSI code page cannot hold) is
// a local failure, 13 "Invalid filename", before anything is sent.
int RunCommandLine(int argc, char** argv);

// ---------------------------------------------------------------- names

// The rest of the name after its folder part (DosFolderPart, dos/dos.h).
std::string FileNamePart(const std::string& name);
// The name with a trailing "\" added unless it ends with "\" or "/".
std::string CompleteDirectory(const std::string& name);

// ---------------------------------------------------------------- command procedures

// Every procedure that takes dryRun then prints each line it would print,
// and copies, moves, deletes and changes nothing: it sends only listing and
// lookup requests, and refuses what the real run would refuse before it
// changed anything (a listing that is not made of bare names, a target that
// cannot be replaced).

// "Copy S to D": the start of the line of each copy, without its stars.
std::string CopyLine(const std::string& source, const std::string& destination);

// The attribute byte a download gives its local copy.
struct CopyAttr {
  bool Copy = false;                   // false: the copy keeps what the platform gives a new file
  std::optional<std::uint8_t> Listed;  // the byte of the file's listing entry; none: the remote is asked
};
// The backup's copies keep their own; a single-file copy, which has no
// listing entry, asks CMD_GET_ATTR after the copy.
inline constexpr CopyAttr KEEP_LOCAL_ATTR{false, std::nullopt};
inline constexpr CopyAttr ASK_REMOTE_ATTR{true, std::nullopt};
// Copies one remote file to a local file with its date, and its attribute
// byte when attr.Copy. Prints "Copy R to L" and a star per block.
void DownloadFile(const std::string& remoteName, const std::string& localName, CopyAttr attr);
// What the uploads of one run know of the remote folders they write into:
// per folder (by its spelling), the temporary name an upload of the run
// renamed its file away from. The run holds the only connection to the
// remote, so nothing takes that name back before the next upload there.
struct UploadRun {
  std::map<std::string, std::string> FreeTemporary;  // folder part -> temporary name in it
};
// Copies one local file to a remote file with its date and its attribute
// byte masked with 0x27. Prints "Copy S to R" with shownName as S: a listed
// file is opened by its host spelling and shown by its DOS name. The data
// goes into a temporary file in the target's folder, which replaces the
// target once complete; every exchange is asked so that none is refused: a
// target that is read-only or a folder is refused as its create would be,
// before anything is written, and a name of the temporary files is refused
// as an invalid local name. The temporary name is checked once per folder
// and run: one that run holds as free is used without asking. With dryRun,
// only the copy line once the target has been checked.
void UploadFile(const std::string& localName, const std::string& shownName, const std::string& remoteName,
                UploadRun& run, bool dryRun);
// The short (8.3) form of a local file name, or the name unchanged.
std::string ShortLocalName(const std::string& name);
// The remote name an upload writes: the short (8.3) form of the local
// source's file name when the platform has one that differs from the long
// name; otherwise remoteName as the caller built it.
std::string UploadRemoteName(const std::string& localName, const std::string& remoteName);
// True for a file name (any case) that an upload uses for its temporary
// remote file; such a name is never sent as a file of the user's.
bool IsUploadTemporaryName(const std::string& name);
// Copies the newer of a local and a remote file over the older ("/Y").
void SyncFile(const std::string& first, const std::string& second, bool dryRun);

// "/D", "/DM": every remote file matching the pattern into a local folder;
// with moveFiles, each remote file that is not read-only is deleted after
// its copy.
void DownloadMatching(const std::string& pattern, const std::string& localDirectory, bool moveFiles,
                      bool dryRun);
// "/U", "/UM": every local file matching the pattern into a remote folder;
// with moveFiles, each local file that is not read-only is deleted after its
// copy, and one that cannot be deleted raises EAbort.
void UploadMatching(const std::string& pattern, const std::string& remoteDirectory, bool moveFiles,
                    bool dryRun);
// "/L": deletes every plain remote file matching the pattern.
void DeleteMatching(const std::string& pattern, bool dryRun);
// "--list": one line per entry of the remote listing of the pattern, "."
// and ".." aside: its name, whether it is a file, a folder or a label, and
// its attribute letters (R, H, S, A; "-" for none). Returns the count. An
// entry that is not a bare name is refused as CheckEntryName refuses it.
int ListRemote(const std::string& pattern);
// "/N": renames one remote file; a bare new name stays in the old name's folder.
void RenameRemote(const std::string& oldName, const std::string& newName);
// What a listing command passed over, for the notice after it: a command
// that did nothing of what it was asked says so on standard error.
struct PassedOver {
  int Listed = 0;          // entries of the listing, "." and ".." aside
  int Folders = 0;         // folders
  int Labels = 0;          // volume labels
  int HiddenOrSystem = 0;  // hidden or system files
  int ReadOnly = 0;        // read-only files kept by a delete
};
// Counts a listing entry that the command passes over by its attributes;
// true when it is passed over. keepReadOnly: read-only files are too.
bool PassOver(PassedOver& passed, const std::string& name, std::uint8_t attr, bool keepReadOnly);
// One standard-error line per cause of entries passed over, with its count,
// and one when the pattern matched nothing at all.
void TellPassedOver(const PassedOver& passed, const std::string& pattern);
// Refuses a remote listing entry that is not a bare name: it must hold no
// "\", "/", ":", "*", "?" or control character, and must not be empty, "."
// or "..". Raises
// EDovrelException(CMD_FIND_NEXT) for such an entry.
void CheckEntryName(const std::string& name);

// "/A", "/AS": backs up every remote file with the archive bit, then clears
// it; withSubdirs descends into the folders below as well.
void ArchiveTree(const std::string& pattern, const std::string& localDirectory, bool withSubdirs,
                 bool dryRun);
