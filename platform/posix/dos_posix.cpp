#include "platform/posix/dos_posix.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "dos/dos.h"

namespace {

constexpr const char* DOSATTRIB_XATTR = "user.DOSATTRIB";
constexpr mode_t ALL_WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;

struct ErrnoRow {
  int Errno;
  std::int32_t Code;
};

// EEXIST stands with the access errors because DOS answers "File access
// denied" when a folder to be made is already there.
constexpr std::array<ErrnoRow, 15> ERRNO_TABLE = {{
    {ENOENT, DOS_FILE_NOT_FOUND},
    {ENOTDIR, DOS_INVALID_FILENAME},
    {ENAMETOOLONG, DOS_INVALID_FILENAME},
    {EINVAL, DOS_INVALID_FILENAME},
    {EMFILE, DOS_TOO_MANY_OPEN_FILES},
    {ENFILE, DOS_TOO_MANY_OPEN_FILES},
    {EACCES, DOS_ACCESS_DENIED},
    {EPERM, DOS_ACCESS_DENIED},
    {EROFS, DOS_ACCESS_DENIED},
    {EISDIR, DOS_ACCESS_DENIED},
    {ETXTBSY, DOS_ACCESS_DENIED},
    {EEXIST, DOS_ACCESS_DENIED},
    {ENOSPC, DOS_DISK_FULL},
    {EDQUOT, DOS_DISK_FULL},
    {EFBIG, DOS_DISK_FULL},
}};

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
  if (localtime_r(&time, &local) == nullptr) return time < 0 ? DOS_OLDEST_STAMP : DOS_NEWEST_STAMP;
  DosDateTime fields;
  fields.Year = static_cast<unsigned>(std::clamp(local.tm_year, 0, 1000) + 1900);
  fields.Month = static_cast<unsigned>(local.tm_mon + 1);
  fields.Day = static_cast<unsigned>(local.tm_mday);
  fields.Hour = static_cast<unsigned>(local.tm_hour);
  fields.Minute = static_cast<unsigned>(local.tm_min);
  // A leap second (60) keeps to the last even second of the minute.
  fields.Second = local.tm_sec > 59 ? 59u : static_cast<unsigned>(local.tm_sec);
  return DosStampJoin(fields);
}

std::optional<std::time_t> DosTimeFromStamp(std::uint32_t stamp) {
  const std::optional<DosDateTime> fields = DosStampSplit(stamp);
  if (!fields) return std::nullopt;
  std::tm local{};
  local.tm_year = static_cast<int>(fields->Year) - 1900;
  local.tm_mon = static_cast<int>(fields->Month) - 1;
  local.tm_mday = static_cast<int>(fields->Day);
  local.tm_hour = static_cast<int>(fields->Hour);
  local.tm_min = static_cast<int>(fields->Minute);
  local.tm_sec = static_cast<int>(fields->Second);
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
  return {static_cast<std::int32_t>(error), DosIoErrorMessage(error)};
}
