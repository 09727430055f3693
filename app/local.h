// Local files and console: the narrow platform interface of the main module,
// realised once per platform (platform/posix/local_posix.cpp,
// platform/win32/local_win32.cpp).
//
// Names are local names in DOS form as the command line gives them ("E:\IN\A.TXT",
// upper case); each realisation maps them onto its file system. Every
// function that can fail raises EInOutError with the DOS error number and
// message ("File not found", 2; "File access denied", 5; "Disk full", 101),
// unless its comment says that it reports by its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dos/dos.h"

// Owns one open local file; closing in the destructor ignores errors.
struct LocalFile {
  std::intptr_t Handle = -1;

  LocalFile() = default;
  explicit LocalFile(std::intptr_t handle) : Handle(handle) {}
  LocalFile(LocalFile&& other) noexcept : Handle(other.release()) {}
  LocalFile& operator=(LocalFile&& other) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile();

  bool isOpen() const { return Handle != -1; }
  std::intptr_t release() {
    std::intptr_t handle = Handle;
    Handle = -1;
    return handle;
  }
};

// ---------------------------------------------------------------- files

// Creates the file, or truncates an existing one, for writing. An existing
// read-only file is refused with "File access denied".
LocalFile LocalCreate(const std::string& name);
// What the platform holds of a download's temporary file and the place it
// is to take (POSIX: the destination's folder held open, the names in it,
// and the links that led there as they were read).
struct LocalPlace;

// Owns a download's temporary file from LocalCreateBeside until LocalReplace
// puts it in place; going before that, it removes the file as
// LocalDiscardTemp does.
struct LocalTemp {
  // The temporary file's local name, for the words of a failure.
  std::string Name;
  std::unique_ptr<LocalPlace> Place;

  LocalTemp();
  LocalTemp(const LocalTemp&) = delete;
  LocalTemp& operator=(const LocalTemp&) = delete;
  ~LocalTemp();
};

// Creates a new, empty temporary file in the folder of target, for writing,
// and records in temp where it is and what target was found to be. The
// target's name is resolved here once: every later step goes to the same
// folder, whatever happens meanwhile to the names that led to it. The file
// has the permissions that target will keep: an existing target's, or a
// new file's. A target that exists and is read-only, a folder or anything
// but a plain file is refused with "File access denied" before anything is
// created. A target that is a symbolic link stands for the file it leads
// to (POSIX): the temporary file goes beside that file, and a link that
// leads nowhere is refused with "File access denied", as is a link that
// another user owns in a shared folder (sticky and writable by all) unless
// that user owns the folder too: such a link may have been planted there.
// Until LocalReplace or LocalDiscardTemp, an interrupting signal removes
// the temporary file.
LocalFile LocalCreateBeside(const std::string& target, LocalTemp& temp);
// Renames the temporary file over the target it was made for (over the
// file a link led to), replacing it. Just before, it looks at the target's
// name again without following it, and when that is no longer what
// LocalCreateBeside found (a link that now leads elsewhere, or is gone; a
// folder, a link or anything but a plain file where a plain file or nothing
// was; a file now read-only) it renames nothing and raises "File access
// denied", its words saying what changed; the temporary file is then left
// to temp's owner to remove.
void LocalReplace(LocalTemp& temp);
// Removes the temporary file, whatever its permissions, unless it was put
// in place; never raises.
void LocalDiscardTemp(LocalTemp& temp);
// Opens an existing plain file for reading only (read-only files open too);
// a FIFO or a device is refused at once with "File access denied".
LocalFile LocalOpenRead(const std::string& name);
// Reads up to count bytes; fewer only at the end of the file.
std::size_t LocalRead(LocalFile& file, std::uint8_t* buffer, std::size_t count);
// Writes all count bytes; a short write is "Disk full".
void LocalWrite(LocalFile& file, const std::uint8_t* buffer, std::size_t count);
// Closes the file; the file is complete and released. Raises on failure.
void LocalClose(LocalFile& file);
// The size in bytes of the open file; none when it cannot be read.
std::optional<std::uint64_t> LocalFileSize(LocalFile& file);

// Last-modification time of the open file as a DOS stamp in local time;
// none when it cannot be read. Times before 1980 give 1980-01-01 00:00:00,
// times after 2107 the last stamp.
std::optional<std::uint32_t> LocalGetStamp(LocalFile& file);
// Sets the last-modification time of the open file; false when the stamp is
// not a real date or the time cannot be set.
bool LocalSetStamp(LocalFile& file, std::uint32_t stamp);

// DOS attribute byte of a named file or folder; none when it cannot be read.
std::optional<std::uint8_t> LocalGetAttr(const std::string& name);
// Sets the whole attribute byte; false on failure.
bool LocalSetAttr(const std::string& name, std::uint8_t attr);

// True only for an existing file, not a folder.
bool LocalFileExists(const std::string& name);
// Deletes a file; false on failure, and then, when reason is given, it
// receives why in the system's words. A read-only file is not deleted, as
// on DOS.
bool LocalDelete(const std::string& name, std::string* reason = nullptr);
// Raises "Invalid filename" (3), the error of a local name that stands for
// no single host file or cannot be sent, with detail saying why.
[[noreturn]] void LocalRaiseInvalidName(const std::string& detail);
// Makes a folder. Raises on failure.
void LocalMkDir(const std::string& name);
// Runs steps with the stop signals (console control events on Windows)
// held: one that arrives meanwhile takes effect once steps has returned or
// raised, so that nothing cuts a pair of steps that must not be parted.
void LocalWithStopsHeld(const std::function<void()>& steps);
// Sets the line a stop signal writes to the standard error stream ahead of
// its own, as ConsoleErrorLine writes it: what the user must learn of a
// failure inside held steps, which a stop held meanwhile overtakes before
// the failure can be reported. An empty text writes nothing. Called inside
// the steps of LocalWithStopsHeld or outside them.
void LocalSetStopNote(const std::string& text);
// The short (8.3) form of a file's name, at most 255 characters; none where
// the platform has no short form of it.
std::optional<std::string> LocalShortName(const std::string& name);

// ---------------------------------------------------------------- listings

enum class ListFilter {
  FilesOnly,            // plain files
  FilesAndDirectories,  // plain files and folders
};

struct LocalEntry {
  // The entry's own name, as the file system spells it. The pattern's folder
  // part followed by this name reaches exactly this entry.
  std::string Name;
  std::uint8_t Attr = 0;
};

// The entries of the pattern's folder whose names match its last component
// (DOS wildcards, case-insensitive), never hidden, system or volume entries,
// nor names a DOS name cannot carry ("\", "/", ":", "*", "?", control
// characters), in a fixed order. An empty result when nothing matches or the folder does
// not exist; a folder that cannot be read, or a drive with no mapping,
// raises with the system's reason.
std::vector<LocalEntry> LocalList(const std::string& pattern, ListFilter filter);

// ---------------------------------------------------------------- process and console

// The command line's local names as typed, before upper-casing. A local
// name that begins with one of them, folder by folder and but for case,
// looks those folders up in the typed spelling first ("loc/in" is "in", not
// its twin "IN"); only where that spelling does not exist may the one
// entry that differs only in case stand for it. Replaces any earlier list.
// A platform whose names ignore case needs nothing of it.
void LocalUseTypedNames(const std::vector<std::string>& typed);

// True when a command-line argument, exactly as typed (before upper-casing),
// names an existing host file or folder by the host's own spelling, so that
// the scan takes it as a name and never as a switch. POSIX: an absolute
// path that exists (lstat). A platform whose switches cannot be host names
// answers false.
bool LocalNamesHostEntry(const std::string& argument);
// True where a word whose letter names a command is a switch only in one of
// that command's own forms ("/D", "/DM"), and any other such word is a local
// name: a host path may begin with "/", and "/lost" must not turn into "/L".
// POSIX: true. A platform whose switches cannot be host names answers false,
// and there the letter alone decides ("/EXTRA" is "/E").
bool LocalSwitchesExact();

// True where the command line comes through a POSIX shell: a word that
// begins with "-" is an option, so that one the program does not know is a
// slip to refuse, and a "\" that was not quoted never reaches the program.
// POSIX: true. Windows: false ("-" words are names, "\" arrives as typed).
bool LocalShellCommandLine();

// The command-line words after the program's name: blank-separated, double
// quotes group a word and are dropped (on POSIX the shell has done this), an
// empty argument ("") is no argument. Windows: the words of the wide
// command line in the ANSI code page, without best fit; a word that holds a
// character the code page cannot hold exactly raises "Invalid filename" (3)
// naming it, since its stand-in ("?", a look-alike letter) names other files.
std::vector<std::string> ProcessArguments(int argc, char** argv);
// Writes text to the standard output and flushes it at once.
void ConsoleWrite(const std::string& text);
// Ends the current line (the platform's line end) and flushes.
void ConsoleLineEnd();
// Writes a whole line to the standard error stream; never raises.
void ConsoleErrorLine(const std::string& text);
// Writes text to the standard error stream as it is, without a line end
// (a progress line redrawn in place after "\r"); never raises.
void ConsoleErrorWrite(const std::string& text);

// What the two output streams of the console are.
struct ConsoleFacts {
  bool OutputTerminal = false;  // standard output is a terminal
  bool ErrorTerminal = false;   // standard error is a terminal
  bool SameTerminal = false;    // both are, and the same one: their lines meet
  unsigned ErrorColumns = 80;   // the width of standard error's terminal
};
// Looks at the standard output and error streams.
ConsoleFacts ConsoleLook();
// Milliseconds since some fixed point before the run; never goes back.
std::uint64_t LocalClockMs();
// Prepares the process: console writes to a closed pipe raise instead of
// ending the process; every signal that would end it (POSIX: SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and the like) first removes an
// unfinished download's temporary file, releases the port and writes the
// stop note (LocalSetStopNote), then ends the process by that signal.
void ProcessInit();
