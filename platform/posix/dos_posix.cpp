#include "platform/posix/dos_posix.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "filer/filer.h"

namespace {

constexpr const char* DOSATTRIB_XATTR = "user.DOSATTRIB";
constexpr mode_t ALL_WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;

// 1980-01-01 00:00:00 and 2107-12-31 23:59:58, the ends of the DOS range.
constexpr std::uint32_t FIRST_STAMP = 0x00210000;
constexpr std::uint32_t LAST_STAMP = 0xFF9FBF7D;
constexpr int FIRST_TM_YEAR = 80;
constexpr int LAST_TM_YEAR = 207;

struct ErrnoRow {
  int Errno;
  std::int32_t Code;
};

// EEXIST stands with the access errors because DOS answers "File access
// denied" when a folder to be made is already there.
constexpr std::array<ErrnoRow, 15> ERRNO_TABLE = {{
    {ENOENT, 2},
    {ENOTDIR, 3},
    {ENAMETOOLONG, 3},
    {EINVAL, 3},
    {EMFILE, 4},
    {ENFILE, 4},
    {EACCES, 5},
    {EPERM, 5},
    {EROFS, 5},
    {EISDIR, 5},
    {ETXTBSY, 5},
    {EEXIST, 5},
    {ENOSPC, 101},
    {EDQUOT, 101},
    {EFBIG, 101},
}};

struct MessageRow {
  std::int32_t Code;
  const char* Message;
};

constexpr std::array<MessageRow, 7> MESSAGE_TABLE = {{
    {2, "File not found"},
    {3, "Invalid filename"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {100, "Read beyond end of file"},
    {101, "Disk full"},
    {106, "Invalid numeric input"},
}};

std::string IoErrorText(std::int32_t number) { return "I/O error " + std::to_string(number); }

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

std::optional<std::string> ReadLink(const std::string& path) {
  std::vector<char> buffer(PATH_MAX);
  ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
  if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A "?" may match nothing when only more "?" stand between it and the end of
// the pattern or a ".": that is how "READ??.??" takes both "README" and "READ.ME".
bool QuestionMayBeEmpty(const std::string& pattern, std::size_t at) {
  std::size_t next = at + 1;
  while (next < pattern.size() && pattern[next] == '?') ++next;
  return next == pattern.size() || pattern[next] == '.';
}

// The name positions reachable after one more pattern character, given the
// positions reachable before it.
std::vector<bool> StepWildcard(const std::string& pattern, std::size_t at, const std::string& name,
                               const std::vector<bool>& reached) {
  const std::size_t length = name.size();
  const bool nameHasDot = name.find('.') != std::string::npos;
  std::vector<bool> next(length + 1, false);
  const char p = pattern[at];
  for (std::size_t n = 0; n <= length; ++n) {
    if (!reached[n]) continue;
    if (p == '*') {
      for (std::size_t rest = n; rest <= length; ++rest) next[rest] = true;
      break;
    }
    if (p == '?') {
      if (n < length) next[n + 1] = true;
      if (QuestionMayBeEmpty(pattern, at)) next[n] = true;
    } else if (p == '.') {
      if (n < length && name[n] == '.') next[n + 1] = true;
      if (n == length && !nameHasDot) next[n] = true;
    } else if (n < length && AsciiLower(name[n]) == AsciiLower(p)) {
      next[n + 1] = true;
    }
  }
  return next;
}

std::string BaseName(const std::string& path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  std::size_t slash = path.rfind('/', end);
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end + 1 - start);
}

bool IsDotName(const std::string& name) { return name.size() > 1 && name[0] == '.' && name != ".."; }

bool NoAttributeStore(int error) { return error == ENOTSUP || error == ENODATA || error == EPERM; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x" and one or two hex digits, optionally NUL-terminated; any other value
// (such as a binary form) counts as absent.
std::optional<std::uint8_t> ParseAttrText(const std::string& text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  unsigned value = 0;
  std::size_t at = 2;
  for (; at < text.size() && at < 4 && HexDigit(text[at]) >= 0; ++at) {
    value = value * 16 + static_cast<unsigned>(HexDigit(text[at]));
  }
  if (at == 2) return std::nullopt;
  for (; at < text.size(); ++at) {
    if (text[at] != '\0') return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<std::uint8_t> StoredAttr(const std::string& path) {
  std::array<char, 64> buffer{};
  ssize_t length = getxattr(path.c_str(), DOSATTRIB_XATTR, buffer.data(), buffer.size());
  if (length <= 0) return std::nullopt;
  return ParseAttrText(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

std::string AttrText(std::uint8_t attr) {
  constexpr const char* DIGITS = "0123456789abcdef";
  std::string text = "0x";
  if (attr >= 16) text += DIGITS[attr / 16];
  text += DIGITS[attr % 16];
  return text;
}

bool StoreAttr(const std::string& path, std::uint8_t attr) {
  std::string text = AttrText(attr);
  if (setxattr(path.c_str(), DOSATTRIB_XATTR, text.data(), text.size(), 0) == 0) return true;
  return NoAttributeStore(errno);
}

bool ClearWriteBits(const std::string& path, mode_t mode) {
  return chmod(path.c_str(), mode & ~ALL_WRITE_BITS) == 0;
}

bool IsRealDate(unsigned year, unsigned month, unsigned day) {
  constexpr std::array<unsigned, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  unsigned last = DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

}  // namespace

std::string DosConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/dovrelfile";
  return HomeFolder() + "/.config/dovrelfile";
}

std::optional<std::string> DosDeviceTarget(const std::string& entry) {
  const std::string folder = DosConfigFolder() + "/dosdevices";
  const std::string path = folder + "/" + entry;
  std::optional<std::string> target = ReadLink(path);
  if (!target) {
    struct stat info {};
    // A real folder or device node placed there stands for itself.
    if (lstat(path.c_str(), &info) == 0) return path;
    return std::nullopt;
  }
  if (target->empty() || (*target)[0] == '/') return target;
  return folder + "/" + *target;
}

bool DosWildcardMatch(const std::string& pattern, const std::string& name) {
  std::vector<bool> reached(name.size() + 1, false);
  reached[0] = true;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    reached = StepWildcard(pattern, at, name, reached);
  }
  return reached[name.size()];
}

std::optional<std::uint8_t> DosGetAttr(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  const bool isDir = S_ISDIR(info.st_mode);
  std::uint8_t attr = 0;
  if (std::optional<std::uint8_t> stored = StoredAttr(path)) {
    attr = *stored;
  } else {
    attr = isDir ? 0 : ATTR_ARCHIVE;
    if (IsDotName(BaseName(path))) attr |= ATTR_HIDDEN;
  }
  // The kind of entry always comes from the file system, never from the store.
  attr = isDir ? static_cast<std::uint8_t>(attr | ATTR_DIRECTORY)
               : static_cast<std::uint8_t>(attr & ~ATTR_DIRECTORY);
  if (!isDir && (info.st_mode & ALL_WRITE_BITS) == 0) attr |= ATTR_READ_ONLY;
  return attr;
}

bool DosSetAttr(const std::string& path, std::uint8_t attr) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  const bool isDir = S_ISDIR(info.st_mode);
  mode_t mode = info.st_mode & 07777;
  // Read-only lives in the write bits, where other programs look for it.
  // A file without any takes no attribute from its owner, so the owner's
  // write bit comes back first and goes again after the store if the byte
  // says read-only. A folder keeps its mode: DOS still makes files in a
  // read-only folder.
  if (!isDir && (mode & ALL_WRITE_BITS) == 0) {
    if (chmod(path.c_str(), mode | S_IWUSR) != 0) return false;
    mode |= S_IWUSR;
  }
  const bool stored = StoreAttr(path, attr);
  const bool applied = isDir || (attr & ATTR_READ_ONLY) == 0 || ClearWriteBits(path, mode);
  return stored && applied;
}

std::uint32_t DosStampFromTime(std::time_t time) {
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return time < 0 ? FIRST_STAMP : LAST_STAMP;
  if (local.tm_year < FIRST_TM_YEAR) return FIRST_STAMP;
  if (local.tm_year > LAST_TM_YEAR) return LAST_STAMP;
  // A leap second (60) keeps to the last even second of the minute.
  const unsigned seconds = local.tm_sec > 59 ? 59u : static_cast<unsigned>(local.tm_sec);
  const unsigned date = static_cast<unsigned>(local.tm_year - FIRST_TM_YEAR) << 9 |
                        static_cast<unsigned>(local.tm_mon + 1) << 5 | static_cast<unsigned>(local.tm_mday);
  const unsigned clock =
      static_cast<unsigned>(local.tm_hour) << 11 | static_cast<unsigned>(local.tm_min) << 5 | seconds / 2;
  return static_cast<std::uint32_t>(date << 16 | clock);
}

std::optional<std::time_t> DosTimeFromStamp(std::uint32_t stamp) {
  const unsigned year = 1980 + (stamp >> 25);
  const unsigned month = (stamp >> 21) & 0x0F;
  const unsigned day = (stamp >> 16) & 0x1F;
  const unsigned hour = (stamp >> 11) & 0x1F;
  const unsigned minute = (stamp >> 5) & 0x3F;
  const unsigned halfSeconds = stamp & 0x1F;
  if (!IsRealDate(year, month, day) || hour > 23 || minute > 59 || halfSeconds > 29) return std::nullopt;
  std::tm local{};
  local.tm_year = static_cast<int>(year) - 1900;
  local.tm_mon = static_cast<int>(month) - 1;
  local.tm_mday = static_cast<int>(day);
  local.tm_hour = static_cast<int>(hour);
  local.tm_min = static_cast<int>(minute);
  local.tm_sec = static_cast<int>(halfSeconds * 2);
  local.tm_isdst = -1;
  std::time_t time = mktime(&local);
  if (time == static_cast<std::time_t>(-1)) return std::nullopt;
  return time;
}

DosError DosErrorFromErrno(int error) {
  for (const ErrnoRow& row : ERRNO_TABLE) {
    if (row.Errno == error) return {row.Code, DosErrorMessage(row.Code)};
  }
  // An unmapped errno is reported by its own number, even where that number
  // is also a DOS code with another meaning (EIO is 5).
  return {static_cast<std::int32_t>(error), IoErrorText(error)};
}

std::string DosErrorMessage(std::int32_t code) {
  for (const MessageRow& row : MESSAGE_TABLE) {
    if (row.Code == code) return row.Message;
  }
  return IoErrorText(code);
}
