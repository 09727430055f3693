// Local files and console on Windows.
//
// Local names arrive in DOS form, upper-cased by the command line, and go to
// the system as they are: Windows resolves drives, folders and case itself.
// What this file adds:
//   - a DOS device name (CON, NUL, COM1 ...) or a name in the device
//     namespace ("\\.\") is no file: it is refused before it is opened, and
//     anything that opens as other than a disk file is refused after;
//   - a name whose full path is longer than the system's file functions
//     take is refused with "Invalid filename" and named on standard error;
//   - a download is written into a temporary file beside its destination
//     and moved over it only when complete; a console control event removes
//     the unfinished one;
//   - a listing shows only names that can travel as DOS names, and matches
//     them with the DOS wildcard rules rather than the system's (which also
//     match the short names);
//   - the system's error numbers become the DOS numbers and messages.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>

#include "app/local.h"
#include "platform/win32/interrupt_win32.h"

namespace {

constexpr int TEMP_NAME_ATTEMPTS = 100;
// GetShortPathNameA's answer may hold at most this many characters.
constexpr DWORD SHORT_NAME_LIMIT = 255;
// The attribute bits that a DOS attribute byte carries.
constexpr DWORD DOS_ATTRIBUTE_BITS = 0x3F;
// The longest full path the ANSI file functions take: MAX_PATH counts the
// closing null. (Wine takes one character more; Windows does not.)
constexpr std::size_t PATH_LIMIT = MAX_PATH - 1;

// The unfinished download's temporary file, for the control handler:
// written only under InterruptHold.
struct PendingTemp {
  std::string Path;
  bool Set = false;
};

PendingTemp pendingTemp;

// The file is open for writing with delete sharing, so the delete succeeds
// and takes effect as the ending process closes the file.
void RemoveTempOnStop() {
  if (pendingTemp.Set) DeleteFileA(pendingTemp.Path.c_str());
}

// The line of LocalSetStopNote, its line end included: written only under
// InterruptHold, so that the handler never meets it half made.
std::string stopNote;

void WriteStopNoteOnStop() {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), stopNote.data(), static_cast<DWORD>(stopNote.size()), &written,
            nullptr);
}

struct ErrorRow {
  DWORD Error;
  std::int32_t Code;
};

// The system's numbers that have a DOS meaning; 2 to 5 are the DOS numbers
// themselves. Any other number is reported as "I/O error <number>".
constexpr ErrorRow ERROR_TABLE[] = {
    {ERROR_FILE_NOT_FOUND, DOS_FILE_NOT_FOUND}, {ERROR_PATH_NOT_FOUND, DOS_INVALID_FILENAME},
    {ERROR_INVALID_NAME, DOS_INVALID_FILENAME}, {ERROR_INVALID_DRIVE, DOS_INVALID_FILENAME},
    {ERROR_BAD_PATHNAME, DOS_INVALID_FILENAME}, {ERROR_FILENAME_EXCED_RANGE, DOS_INVALID_FILENAME},
    {ERROR_DIRECTORY, DOS_INVALID_FILENAME},    {ERROR_TOO_MANY_OPEN_FILES, DOS_TOO_MANY_OPEN_FILES},
    {ERROR_ACCESS_DENIED, DOS_ACCESS_DENIED},   {ERROR_SHARING_VIOLATION, DOS_ACCESS_DENIED},
    {ERROR_LOCK_VIOLATION, DOS_ACCESS_DENIED},  {ERROR_WRITE_PROTECT, DOS_ACCESS_DENIED},
    {ERROR_DISK_FULL, DOS_DISK_FULL},           {ERROR_HANDLE_DISK_FULL, DOS_DISK_FULL},
};

// The words of a failure for the user: the side, the name and why.
std::string LocalDetail(const std::string& name, const std::string& reason) {
  return "local " + name + ": " + reason;
}

// The system's own words for an error code, without the line end.
std::string SystemReason(DWORD error) {
  char text[256] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                      error, 0, text, sizeof text, nullptr);
  std::string reason(text, length);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
    reason.pop_back();
  }
  return reason.empty() ? "error " + std::to_string(error) : reason;
}

[[noreturn]] void RaiseDosError(std::int32_t code, const std::string& name, const std::string& reason) {
  throw EInOutError(DosErrorMessage(code), code, LocalDetail(name, reason));
}

[[noreturn]] void RaiseSystemError(DWORD error, const std::string& name) {
  for (const ErrorRow& row : ERROR_TABLE) {
    if (row.Error == error) RaiseDosError(row.Code, name, SystemReason(error));
  }
  const auto number = static_cast<std::int32_t>(error);
  throw EInOutError(DosIoErrorMessage(number), number, LocalDetail(name, SystemReason(error)));
}

[[noreturn]] void RaiseLastError(const std::string& name) { RaiseSystemError(GetLastError(), name); }

HANDLE FileHandle(const LocalFile& file) { return reinterpret_cast<HANDLE>(file.Handle); }

// The name an open file goes by, for the words of a failure.
std::string OpenFileName(HANDLE handle) {
  char path[MAX_PATH + 8] = {};
  const DWORD length = GetFinalPathNameByHandleA(handle, path, sizeof path, FILE_NAME_NORMALIZED);
  return length > 0 && length < sizeof path ? std::string(path, length) : "the open file";
}

LocalFile Owned(HANDLE handle) { return LocalFile(reinterpret_cast<std::intptr_t>(handle)); }

// A device is no file to copy: its data never end, or never come, and
// opening some of them (a port, a pipe) already acts on them.
bool IsDevice(const std::string& name) { return DosIsDeviceName(name) || name.rfind("\\\\.\\", 0) == 0; }

void RefuseDevice(const std::string& name) {
  if (IsDevice(name)) RaiseDosError(DOS_ACCESS_DENIED, name, "a device, not a file");
}

// The length of the name as a full path, the current folder's prepended
// to a relative one; its own length when the system cannot resolve it.
std::size_t FullPathLength(const std::string& name) {
  const DWORD size = GetFullPathNameA(name.c_str(), 0, nullptr, nullptr);
  return size == 0 ? name.size() : size - 1;
}

// Beyond the limit each call fails in a way of its own (a file not found,
// an empty listing), so a longer path is refused before any call, by name.
void RefuseLongPath(const std::string& path, const std::string& what = "path") {
  if (FullPathLength(path) <= PATH_LIMIT) return;
  throw EInOutError(DosErrorMessage(DOS_INVALID_FILENAME), DOS_INVALID_FILENAME,
                    "local " + what + " longer than " + std::to_string(PATH_LIMIT) + " characters: " + path);
}

// What opened by a file's name may still be another thing (a pipe, the
// console): only a disk file is kept.
LocalFile KeepDiskFile(HANDLE handle, const std::string& name) {
  if (handle == INVALID_HANDLE_VALUE) RaiseLastError(name);
  LocalFile file = Owned(handle);
  if (GetFileType(handle) != FILE_TYPE_DISK) RaiseDosError(DOS_ACCESS_DENIED, name, "not a disk file");
  return file;
}

std::optional<DWORD> Attributes(const std::string& name) {
  if (IsDevice(name)) return std::nullopt;
  const DWORD attributes = GetFileAttributesA(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return attributes;
}

enum class Node { Missing, PlainFile, Folder, Other };

struct NodeInfo {
  Node Kind = Node::Missing;
  DWORD Attributes = 0;
};

// Errors that say nothing stands under the name, or that the name itself
// is wrong: the call that uses the name reports them.
bool MeansMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
         error == ERROR_BAD_PATHNAME || error == ERROR_INVALID_DRIVE || error == ERROR_FILENAME_EXCED_RANGE;
}

// What stands under a name, found by opening it without access: a listing
// shows a FIFO or a device node of the host (under Wine) like a file, and
// its attributes cannot be read, but its handle is no disk file.
NodeInfo NodeAt(const std::string& name) {
  if (IsDevice(name)) return {Node::Other, 0};
  const HANDLE handle = CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {MeansMissing(GetLastError()) ? Node::Missing : Node::Other, 0};
  const LocalFile owner = Owned(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK || GetFileInformationByHandle(handle, &info) == 0) {
    return {Node::Other, 0};
  }
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return {folder ? Node::Folder : Node::PlainFile, info.dwFileAttributes};
}

// What a download may replace: nothing yet, or a plain file that is not
// read-only. Renaming over anything else would put a file in its place.
void RefuseUnreplaceable(const std::string& target) {
  const NodeInfo node = NodeAt(target);
  if (node.Kind == Node::Missing) return;
  if (node.Kind != Node::PlainFile) RaiseDosError(DOS_ACCESS_DENIED, target, "not a plain file");
  if ((node.Attributes & FILE_ATTRIBUTE_READONLY) != 0) RaiseDosError(DOS_ACCESS_DENIED, target, "read-only");
}

// Makes the temporary file and records it for the handler in one step, so
// that a control event never finds it made and not recorded.
HANDLE CreateRecordedTemp(const std::string& path) {
  InterruptHold hold;
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    pendingTemp.Path = path;
    pendingTemp.Set = true;
  }
  return handle;
}

void WriteAll(HANDLE handle, const std::uint8_t* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    DWORD written = 0;
    if (WriteFile(handle, buffer + done, static_cast<DWORD>(count - done), &written, nullptr) == 0) {
      RaiseLastError(OpenFileName(handle));
    }
    if (written == 0) {
      RaiseDosError(DOS_DISK_FULL, OpenFileName(handle),
                    "took " + std::to_string(done) + " of " + std::to_string(count) + " bytes");
    }
    done += written;
  }
}

// What the listing's own attributes already leave out. They count beside
// the file's: Wine marks a dot-name hidden in a listing and by name, but
// not in what an open handle reports.
bool IsPassedOver(const WIN32_FIND_DATAA& found, ListFilter filter) {
  if ((found.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) return true;
  return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && filter == ListFilter::FilesOnly;
}

bool IsListed(const NodeInfo& node, ListFilter filter) {
  if ((node.Attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) return false;
  if (node.Kind == Node::PlainFile) return true;
  return node.Kind == Node::Folder && filter == ListFilter::FilesAndDirectories;
}

// Owns one open search.
struct FindCloser {
  HANDLE Handle;
  explicit FindCloser(HANDLE handle) : Handle(handle) {}
  FindCloser(const FindCloser&) = delete;
  FindCloser& operator=(const FindCloser&) = delete;
  ~FindCloser() { FindClose(Handle); }
};

// A local calendar time as its DOS stamp, clamped to the DOS range.
std::optional<std::uint32_t> StampOfLocalTime(const SYSTEMTIME& local) {
  if (local.wYear < 1980) return DOS_OLDEST_STAMP;
  if (local.wYear > 2107) return DOS_NEWEST_STAMP;
  FILETIME localFile{};
  WORD date = 0;
  WORD time = 0;
  if (SystemTimeToFileTime(&local, &localFile) == 0 || FileTimeToDosDateTime(&localFile, &date, &time) == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(date) << 16 | time;
}

// The zone's rule in one year. The system keeps the rules of past years
// (from some year on, and for some zones only: a year before the first it
// keeps takes the first one's); converting without naming the year would
// apply this year's rule to every date.
std::optional<TIME_ZONE_INFORMATION> ZoneInYear(WORD year) {
  TIME_ZONE_INFORMATION zone{};
  if (GetTimeZoneInformationForYear(year, nullptr, &zone) == 0) return std::nullopt;
  return zone;
}

std::optional<SYSTEMTIME> LocalTimeByRuleOf(WORD year, const SYSTEMTIME& universal) {
  const std::optional<TIME_ZONE_INFORMATION> zone = ZoneInYear(year);
  SYSTEMTIME local{};
  if (!zone || SystemTimeToTzSpecificLocalTime(&*zone, &universal, &local) == 0) return std::nullopt;
  return local;
}

// The rule is the local date's year's: near the turn of a year the
// universal year may be the other one.
std::optional<SYSTEMTIME> LocalTimeOf(const SYSTEMTIME& universal) {
  const std::optional<SYSTEMTIME> local = LocalTimeByRuleOf(universal.wYear, universal);
  if (!local || local->wYear == universal.wYear) return local;
  return LocalTimeByRuleOf(local->wYear, universal);
}

std::optional<SYSTEMTIME> UniversalTimeOf(const SYSTEMTIME& local) {
  const std::optional<TIME_ZONE_INFORMATION> zone = ZoneInYear(local.wYear);
  SYSTEMTIME universal{};
  if (!zone || TzSpecificLocalTimeToSystemTime(&*zone, &local, &universal) == 0) return std::nullopt;
  return universal;
}

}  // namespace

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    if (isOpen()) CloseHandle(FileHandle(*this));
    Handle = other.release();
  }
  return *this;
}

LocalFile::~LocalFile() {
  if (isOpen()) CloseHandle(FileHandle(*this));
}

// ---------------------------------------------------------------- files

LocalFile LocalCreate(const std::string& name) {
  RefuseDevice(name);
  RefuseLongPath(name);
  // Windows refuses CREATE_ALWAYS on a read-only file, but Wine run by root
  // opens it all the same: the attribute is tested first.
  RefuseUnreplaceable(name);
  return KeepDiskFile(CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr),
                      name);
}

// Windows goes by names: the temporary file's and the target's as given.
struct LocalPlace {
  std::string Target;
};

LocalFile LocalCreateBeside(const std::string& target, LocalTemp& temp) {
  LocalDiscardTemp(temp);
  RefuseLongPath(target);
  RefuseUnreplaceable(target);
  const std::string folder = DosFolderPart(target);
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    const std::string path = folder + DosTempBase(std::random_device{}());
    RefuseLongPath(path, "path of the temporary name beside " + target);
    const HANDLE handle = CreateRecordedTemp(path);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) continue;
    // Named by its folder: the temporary name means nothing to the user.
    if (handle == INVALID_HANDLE_VALUE) RaiseLastError(folder.empty() ? "." : folder);
    LocalFile file = Owned(handle);
    temp.Name = path;
    temp.Place = std::make_unique<LocalPlace>(LocalPlace{target});
    return file;
  }
  RaiseSystemError(ERROR_FILE_EXISTS, folder.empty() ? "." : folder);
}

void LocalReplace(LocalTemp& temp) {
  if (!temp.Place) RaiseSystemError(ERROR_FILE_NOT_FOUND, temp.Name);
  const std::string& target = temp.Place->Target;
  // A target made read-only or a folder meanwhile is not replaced; Wine run
  // by root would rename over a read-only file.
  try {
    RefuseUnreplaceable(target);
  } catch (const EInOutError& error) {
    throw EInOutError(error.what(), error.errorCode(),
                      error.detail() + " (changed during the download); the new copy is not put in place");
  }
  {
    InterruptHold hold;
    if (MoveFileExA(temp.Name.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) == 0)
      RaiseLastError(target);
    pendingTemp.Set = false;
  }
  temp.Place.reset();
}

// Set while LocalWithStopsHeld holds: the hold is a lock that its own
// thread cannot take twice.
bool stopsHeld = false;

void LocalWithStopsHeld(const std::function<void()>& steps) {
  InterruptHold hold;
  stopsHeld = true;
  struct Release {
    ~Release() { stopsHeld = false; }
  } release;
  steps();
}

void LocalSetStopNote(const std::string& text) {
  std::string line = text.empty() ? std::string() : text + "\r\n";
  if (stopsHeld) {
    stopNote.swap(line);
    return;
  }
  InterruptHold hold;
  stopNote.swap(line);
}

void LocalDiscardTemp(LocalTemp& temp) {
  if (!temp.Place) return;
  {
    InterruptHold hold;
    SetFileAttributesA(temp.Name.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(temp.Name.c_str());
    pendingTemp.Set = false;
  }
  temp.Place.reset();
}

LocalTemp::LocalTemp() = default;

LocalTemp::~LocalTemp() { LocalDiscardTemp(*this); }

LocalFile LocalOpenRead(const std::string& name) {
  RefuseDevice(name);
  RefuseLongPath(name);
  // A folder does not open without backup semantics: "access denied".
  return KeepDiskFile(CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr),
                      name);
}

std::size_t LocalRead(LocalFile& file, std::uint8_t* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    DWORD got = 0;
    if (ReadFile(FileHandle(file), buffer + done, static_cast<DWORD>(count - done), &got, nullptr) == 0) {
      RaiseLastError(OpenFileName(FileHandle(file)));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

void LocalWrite(LocalFile& file, const std::uint8_t* buffer, std::size_t count) {
  WriteAll(FileHandle(file), buffer, count);
}

void LocalClose(LocalFile& file) {
  if (!file.isOpen()) return;
  const HANDLE handle = reinterpret_cast<HANDLE>(file.release());
  const std::string name = OpenFileName(handle);
  if (CloseHandle(handle) == 0) RaiseLastError(name);
}

std::optional<std::uint64_t> LocalFileSize(LocalFile& file) {
  LARGE_INTEGER size{};
  if (GetFileSizeEx(FileHandle(file), &size) == 0 || size.QuadPart < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

// The local time of the file's own date, by the daylight-saving rule of
// that date's year, as the POSIX build reads it.
std::optional<std::uint32_t> LocalGetStamp(LocalFile& file) {
  FILETIME written{};
  SYSTEMTIME universal{};
  if (GetFileTime(FileHandle(file), nullptr, nullptr, &written) == 0 ||
      FileTimeToSystemTime(&written, &universal) == 0) {
    return std::nullopt;
  }
  const std::optional<SYSTEMTIME> local = LocalTimeOf(universal);
  if (!local) return std::nullopt;
  return StampOfLocalTime(*local);
}

bool LocalSetStamp(LocalFile& file, std::uint32_t stamp) {
  if (!DosStampSplit(stamp)) return false;
  FILETIME localFile{};
  SYSTEMTIME local{};
  FILETIME written{};
  if (DosDateTimeToFileTime(static_cast<WORD>(stamp >> 16), static_cast<WORD>(stamp), &localFile) == 0 ||
      FileTimeToSystemTime(&localFile, &local) == 0) {
    return false;
  }
  const std::optional<SYSTEMTIME> universal = UniversalTimeOf(local);
  return universal && SystemTimeToFileTime(&*universal, &written) != 0 &&
         SetFileTime(FileHandle(file), nullptr, nullptr, &written) != 0;
}

std::optional<std::uint8_t> LocalGetAttr(const std::string& name) {
  const std::optional<DWORD> attributes = Attributes(name);
  if (!attributes) return std::nullopt;
  return static_cast<std::uint8_t>(*attributes & DOS_ATTRIBUTE_BITS);
}

// Only the owner's bits can be set; a file without any is "normal".
bool LocalSetAttr(const std::string& name, std::uint8_t attr) {
  if (IsDevice(name)) return false;
  const DWORD settable = attr & ATTR_SETTABLE;
  return SetFileAttributesA(name.c_str(), settable != 0 ? settable : FILE_ATTRIBUTE_NORMAL) != 0;
}

// A name too long to test would pass for a missing file, and "/Y" would
// then take it for the remote one.
bool LocalFileExists(const std::string& name) {
  RefuseLongPath(name);
  return NodeAt(name).Kind == Node::PlainFile;
}

// DeleteFileA refuses a read-only file, as DOS does.
bool LocalDelete(const std::string& name, std::string* reason) {
  if (!IsDevice(name) && DeleteFileA(name.c_str()) != 0) return true;
  if (reason != nullptr) *reason = IsDevice(name) ? "a device" : SystemReason(GetLastError());
  return false;
}

void LocalRaiseInvalidName(const std::string& detail) {
  throw EInOutError(DosErrorMessage(DOS_INVALID_FILENAME), DOS_INVALID_FILENAME, detail);
}

void LocalMkDir(const std::string& name) {
  RefuseLongPath(name);
  if (CreateDirectoryA(name.c_str(), nullptr) == 0) RaiseLastError(name);
}

std::optional<std::string> LocalShortName(const std::string& name) {
  if (IsDevice(name)) return std::nullopt;
  char buffer[SHORT_NAME_LIMIT + 1] = {};
  const DWORD length = GetShortPathNameA(name.c_str(), buffer, sizeof buffer);
  if (length == 0 || length > SHORT_NAME_LIMIT) return std::nullopt;
  return std::string(buffer, length);
}

// ---------------------------------------------------------------- listings

std::vector<LocalEntry> LocalList(const std::string& pattern, ListFilter filter) {
  const std::string folder = DosFolderPart(pattern);
  const std::string mask = pattern.substr(folder.size());
  RefuseLongPath(pattern);
  std::vector<LocalEntry> entries;
  WIN32_FIND_DATAA found{};
  const HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // A folder that is not there holds nothing that matches; one that cannot
    // be read, or a drive that is not there, is a failure.
    const DWORD error = GetLastError();
    const bool noDrive =
        folder.size() >= 2 && folder[1] == ':' &&
        GetFileAttributesA(folder.substr(0, 2).append("\\").c_str()) == INVALID_FILE_ATTRIBUTES;
    if (noDrive) RaiseSystemError(ERROR_INVALID_DRIVE, folder);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return entries;
    RaiseSystemError(error, folder);
  }
  FindCloser closer(search);
  do {
    const std::string name = found.cFileName;
    // A name that a DOS name cannot carry would, joined onto a folder,
    // reach elsewhere, act as a wildcard or break the console line: it is
    // not seen, as hidden entries are not.
    if (!DosIsBareName(name) || !DosWildcardMatch(mask, name) || IsPassedOver(found, filter)) continue;
    // A matching file that the file functions cannot reach is no file to
    // leave out without a word.
    RefuseLongPath(folder + name);
    const NodeInfo node = NodeAt(folder + name);
    if (IsListed(node, filter))
      entries.push_back({name, static_cast<std::uint8_t>(node.Attributes & DOS_ATTRIBUTE_BITS)});
  } while (FindNextFileA(search, &found) != 0);
  std::sort(entries.begin(), entries.end(),
            [](const LocalEntry& a, const LocalEntry& b) { return a.Name < b.Name; });
  return entries;
}

// ---------------------------------------------------------------- process and console

namespace {

// A word of the wide command line in the ANSI code page (the program's
// 8-bit character set, in which names travel and local files are named),
// and whether the code page holds it exactly. Without best fit a character
// the code page lacks becomes the default character and is told; with it,
// it would become "?" (a wildcard) or a look-alike letter ("O" for "Ω"),
// and the word would name other files.
struct AnsiWord {
  std::string Text;
  bool Exact = false;
};

AnsiWord AnsiWordOf(const std::wstring& word) {
  // The UTF-8 code page holds every character and takes neither the flag
  // nor the question; only a broken surrogate fails it.
  const bool utf8 = GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* const askDefault = utf8 ? nullptr : &usedDefault;
  const int length = static_cast<int>(word.size());
  const int size = WideCharToMultiByte(CP_ACP, flags, word.data(), length, nullptr, 0, nullptr, askDefault);
  AnsiWord ansi;
  if (size <= 0) return ansi;
  ansi.Text.resize(static_cast<std::size_t>(size));
  const int done =
      WideCharToMultiByte(CP_ACP, flags, word.data(), length, ansi.Text.data(), size, nullptr, askDefault);
  ansi.Exact = done == size && !usedDefault;
  return ansi;
}

}  // namespace

// The wide command line, split by the DOS rule rather than the C
// run-time's (which treats backslashes before a quote as escapes); the
// ANSI one holds best-fit stand-ins that cannot be told from typed ones.
std::vector<std::string> ProcessArguments(int, char**) {
  const std::vector<std::wstring> wide = DosCommandLineWords(std::wstring(GetCommandLineW()));
  std::vector<std::string> words;
  for (std::size_t i = 1; i < wide.size(); ++i) {
    const AnsiWord word = AnsiWordOf(wide[i]);
    if (!word.Exact) {
      LocalRaiseInvalidName("argument " + std::to_string(i) + " (" + word.Text +
                            ") holds a character that code page " + std::to_string(GetACP()) +
                            " cannot hold");
    }
    words.push_back(word.Text);
  }
  return words;
}

// On Windows a "/" always starts a switch.
bool LocalNamesHostEntry(const std::string&) { return false; }

bool LocalSwitchesExact() { return false; }

// The command line reaches the program as typed: no shell eats a "\", and
// a word that begins with "-" is a name like any other.
bool LocalShellCommandLine() { return false; }

// Windows looks names up regardless of case: the typed spelling changes nothing.
void LocalUseTypedNames(const std::vector<std::string>&) {}

void ConsoleWrite(const std::string& text) {
  WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void ConsoleLineEnd() { ConsoleWrite("\r\n"); }

void ConsoleErrorWrite(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void ConsoleErrorLine(const std::string& text) { ConsoleErrorWrite(text + "\r\n"); }

namespace {

// A process has one console: every handle on it is on the same one.
bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

ConsoleFacts ConsoleLook() {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  ConsoleFacts facts;
  facts.OutputTerminal = IsConsole(GetStdHandle(STD_OUTPUT_HANDLE));
  facts.ErrorTerminal = IsConsole(error);
  facts.SameTerminal = facts.OutputTerminal && facts.ErrorTerminal;
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (facts.ErrorTerminal && GetConsoleScreenBufferInfo(error, &screen) != 0) {
    const int columns = screen.srWindow.Right - screen.srWindow.Left + 1;
    if (columns > 0) facts.ErrorColumns = static_cast<unsigned>(columns);
  }
  return facts;
}

std::uint64_t LocalClockMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void ProcessInit() {
  // A drive without a medium fails the call instead of asking the user.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // A control event removes an unfinished download and gives the port back.
  InterruptAddCleanup(RemoveTempOnStop);
  InterruptAddCleanup(WriteStopNoteOnStop);
  InterruptInstall();
}
