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
// Creates a new, empty temporary file in the folder of target, for writing;
// tempName receives its local name (the form LocalReplace and
// LocalDiscardTemp take). It has the permissions that target will keep: an
// existing target's, or a new file's. A target that exists and is read-only,
// a folder or anything but a plain file is refused with "File access
// denied" before anything is created. A target that is a symbolic link
// stands for the file it leads to (POSIX): the temporary file goes beside
// that file, and a link that leads nowhere is refused with "File access
// denied". Until LocalReplace or LocalDiscardTemp, an interrupting signal
// removes the temporary file.
LocalFile LocalCreateBeside(const std::string& target, std::string& tempName);
// Renames tempName over target (over the file a link leads to), replacing it.
void LocalReplace(const std::string& tempName, const std::string& target);
// Removes the temporary file, whatever its permissions; never raises.
void LocalDiscardTemp(const std::string& tempName);
// Opens an existing plain file for reading only (read-only files open too);
// a FIFO or a device is refused at once with "File access denied".
LocalFile LocalOpenRead(const std::string& name);
// Reads up to count bytes; fewer only at the end of the file.
std::size_t LocalRead(LocalFile& file, std::uint8_t* buffer, std::size_t count);
// Writes all count bytes; a short write is "Disk full".
void LocalWrite(LocalFile& file, const std::uint8_t* buffer, std::size_t count);
// Closes the file; the file is complete and released. Raises on failure.
void LocalClose(LocalFile& file);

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
// Deletes a file; false on failure. A read-only file is not deleted, as on DOS.
bool LocalDelete(const std::string& name);
// Raises "Invalid filename" (3), the error of a local name that stands for
// no single host file or cannot be sent, with detail saying why.
[[noreturn]] void LocalRaiseInvalidName(const std::string& detail);
// Makes a folder. Raises on failure.
void LocalMkDir(const std::string& name);
// Runs steps with the stop signals (console control events on Windows)
// held: one that arrives meanwhile takes effect once steps has returned or
// raised, so that nothing cuts a pair of steps that must not be parted.
void LocalWithStopsHeld(const std::function<void()>& steps);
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
// not exist.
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
// Prepares the process: console writes to a closed pipe raise instead of
// ending the process; every signal that would end it (POSIX: SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and the like) first removes an
// unfinished download's temporary file and releases the port, then ends the
// process by that signal.
void ProcessInit();
