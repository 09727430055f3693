#include "dos/dos.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

constexpr unsigned FIRST_YEAR = 1980;
// The year field has seven bits: 1980 + 127 = 2107.
constexpr unsigned LAST_YEAR = 2107;

struct MessageRow {
  std::int32_t Code;
  const char* Message;
};

constexpr std::array<MessageRow, 7> MESSAGE_TABLE = {{
    {DOS_FILE_NOT_FOUND, "File not found"},
    {DOS_INVALID_FILENAME, "Invalid filename"},
    {DOS_TOO_MANY_OPEN_FILES, "Too many open files"},
    {DOS_ACCESS_DENIED, "File access denied"},
    {100, "Read beyond end of file"},
    {DOS_DISK_FULL, "Disk full"},
    {106, "Invalid numeric input"},
}};

bool IsRealDate(unsigned year, unsigned month, unsigned day) {
  constexpr std::array<unsigned, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes DAYS; month 0 would wrap round to a huge index.
  if (month < 1 || month > 12 || day < 1) return false;
  // The century rule matters inside the DOS range: 2000 is a leap year, 2100 is not, so 29
  // February 2100 is refused.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  unsigned last = DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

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
  // Position n means that the first n characters of the name are used up, so there are length + 1
  // positions.
  const std::size_t length = name.size();
  const bool nameHasDot = name.find('.') != std::string::npos;
  std::vector<bool> next(length + 1, false);
  const char p = pattern[at];
  for (std::size_t n = 0; n <= length; ++n) {
    if (!reached[n]) continue;
    if (p == '*') {
      // The lowest reached position already opens all later ones, so the loop can stop here.
      for (std::size_t rest = n; rest <= length; ++rest) next[rest] = true;
      break;
    }
    if (p == '?') {
      if (n < length) next[n + 1] = true;
      if (QuestionMayBeEmpty(pattern, at)) next[n] = true;
    } else if (p == '.') {
      if (n < length && name[n] == '.') next[n + 1] = true;
      // The pattern's "." uses up nothing here. For "*." and "README", "*" reaches 0 to 6 and "."
      // keeps only 6, a match; for "A.TXT" it leaves only 2, short of the end at 5.
      if (n == length && !nameHasDot) next[n] = true;
    } else if (n < length && AsciiLower(name[n]) == AsciiLower(p)) {
      next[n + 1] = true;
    }
  }
  return next;
}

// Entries must be upper case, because the base is folded to upper case before the lookup.
constexpr std::array<const char*, 7> DEVICE_NAMES = {"CON",    "PRN",    "AUX",    "NUL",
                                                     "CLOCK$", "CONIN$", "CONOUT$"};

// COM1 to COM9 and LPT1 to LPT9 (COM0 and LPT0 are no devices).
bool IsNumberedDevice(const std::string& base) {
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

}  // namespace

std::optional<DosDateTime> DosStampSplit(std::uint32_t stamp) {
  DosDateTime fields;
  fields.Year = FIRST_YEAR + (stamp >> 25);
  fields.Month = (stamp >> 21) & 0x0F;
  fields.Day = (stamp >> 16) & 0x1F;
  fields.Hour = (stamp >> 11) & 0x1F;
  fields.Minute = (stamp >> 5) & 0x3F;
  const unsigned halfSeconds = stamp & 0x1F;
  fields.Second = halfSeconds * 2;
  // The bit fields can hold more than a clock shows: 30 and 31 half-seconds would be 60 and 62
  // seconds.
  if (!IsRealDate(fields.Year, fields.Month, fields.Day) || fields.Hour > 23 || fields.Minute > 59 ||
      halfSeconds > 29) {
    return std::nullopt;
  }
  return fields;
}

std::uint32_t DosStampJoin(const DosDateTime& fields) {
  if (fields.Year < FIRST_YEAR) return DOS_OLDEST_STAMP;
  if (fields.Year > LAST_YEAR) return DOS_NEWEST_STAMP;
  // Year, month and day take 7, 4 and 5 bits; a larger month or day would spill into its
  // neighbour. 2024-02-29 gives 44, 2 and 29, packed as 0x585D.
  const unsigned date = (fields.Year - FIRST_YEAR) << 9 | fields.Month << 5 | fields.Day;
  const unsigned clock = fields.Hour << 11 | fields.Minute << 5 | fields.Second / 2;
  return static_cast<std::uint32_t>(date << 16 | clock);
}

void DosPutUint32(std::uint32_t value, std::uint8_t* four) {
  // Shifting makes the result independent of the host's byte order: 0x00210000 becomes 00 00 21
  // 00. The caller provides room for four bytes.
  for (int i = 0; i < 4; ++i) four[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t DosGetUint32(const std::uint8_t* four) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | four[i];
  return value;
}

std::string DosErrorMessage(std::int32_t code) {
  for (const MessageRow& row : MESSAGE_TABLE) {
    if (row.Code == code) return row.Message;
  }
  return DosIoErrorMessage(code);
}

std::string DosIoErrorMessage(std::int32_t number) { return "I/O error " + std::to_string(number); }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiUpper(std::string text) {
  for (char& c : text) c = AsciiUpper(c);
  return text;
}

std::string AsciiLower(std::string text) {
  for (char& c : text) c = AsciiLower(c);
  return text;
}

bool AsciiEqualFolded(const std::string& a, const std::string& b) {
  // With both ends given, texts of different length compare unequal instead of being read past the
  // shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// Tracks all reachable name positions at once, one pattern character at a time, so a "*" needs no
// backtracking. The name matches if its end is reachable after the last pattern character; an
// empty pattern therefore matches only an empty name.
bool DosWildcardMatch(const std::string& pattern, const std::string& name) {
  std::vector<bool> reached(name.size() + 1, false);
  reached[0] = true;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    reached = StepWildcard(pattern, at, name, reached);
  }
  return reached[name.size()];
}

bool DosIsDeviceName(const std::string& name) {
  const std::size_t separator = name.find_last_of("\\/:");
  std::string base = name.substr(separator == std::string::npos ? 0 : separator + 1);
  // The extension goes first, so that blanks before the dot become trailing ones: "nul .txt"
  // becomes "NUL " and then "NUL".
  base = AsciiUpper(base.substr(0, base.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (IsNumberedDevice(base)) return true;
  return std::find(DEVICE_NAMES.begin(), DEVICE_NAMES.end(), base) != DEVICE_NAMES.end();
}

namespace {

bool IsShortNameCharacter(char c) {
  // Plain char may be signed; without the cast, bytes above 0x7F could compare as negative.
  const auto byte = static_cast<unsigned char>(c);
  if (byte > 0x7F) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

bool IsShortNamePart(const std::string& part, std::size_t longest) {
  return !part.empty() && part.size() <= longest &&
         std::all_of(part.begin(), part.end(), IsShortNameCharacter);
}

}  // namespace

std::string DosFolderPart(const std::string& name) {
  const std::size_t end = name.find_last_of("\\/:");
  return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

std::string DosTempBase(std::uint32_t value) {
  constexpr const char* DIGITS = "0123456789ABCDEF";
  std::string base = ".DVR";
  // Digits come out lowest first: 0x1234ABCD gives ".DVRDCBA4321".
  for (int digit = 0; digit < 8; ++digit, value >>= 4) base += DIGITS[value & 0x0F];
  return base;
}

std::string DosPrintable(const std::string& text) {
  std::string printable;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      printable += c;
      continue;
    }
    constexpr char DIGITS[] = "0123456789ABCDEF";
    // The unsigned byte keeps both indexes within 0 to 15; 0x1B is written as "\x1B".
    printable += {'\\', 'x', DIGITS[byte >> 4], DIGITS[byte & 0x0F]};
  }
  return printable;
}

bool DosIsBareName(const std::string& name) {
  // The cast keeps 8-bit characters from counting as control characters where char is signed.
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:*?") == std::string::npos &&
         std::none_of(name.begin(), name.end(), control);
}

bool DosIsShortName(const std::string& name) {
  // Splitting at the first dot leaves a second one in the extension, where it is no allowed
  // character: "A.B.C" fails although "B.C" has three characters. "A." fails on its empty
  // extension, ".TXT" on its empty base.
  const std::size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const bool extensionFits = dot == std::string::npos || IsShortNamePart(name.substr(dot + 1), 3);
  return IsShortNamePart(base, 8) && extensionFits && !DosIsDeviceName(name);
}
