// DOS facts that hold on every platform, shared by the protocol module, both
// realisations of the platform interfaces and the server emulator:
//   - the attribute byte's bits and the masks the commands use;
//   - DOS date-time stamps: their fields, their range, their bytes on the line;
//   - the DOS error numbers and their messages, and the two exceptions that
//     carry them;
//   - ASCII case folding and DOS wildcard matching;
//   - the words of a command line.
// Nothing here calls the operating system.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// ---------------------------------------------------------------- attribute byte

// The bits of a DOS attribute byte, on remote and local files alike.
inline constexpr std::uint8_t ATTR_READ_ONLY = 0x01;
inline constexpr std::uint8_t ATTR_HIDDEN = 0x02;
inline constexpr std::uint8_t ATTR_SYSTEM = 0x04;
inline constexpr std::uint8_t ATTR_VOLUME = 0x08;
inline constexpr std::uint8_t ATTR_DIRECTORY = 0x10;
inline constexpr std::uint8_t ATTR_ARCHIVE = 0x20;
// An entry with any of these bits (hidden, system, volume label, directory)
// is not a plain file: downloads and backups pass it over.
inline constexpr std::uint8_t ATTR_NOT_PLAIN = ATTR_HIDDEN | ATTR_SYSTEM | ATTR_VOLUME | ATTR_DIRECTORY;
// The bits a file's owner may set (read-only, hidden, system, archive): what
// an upload carries across, and all a remote file keeps of a set attribute.
inline constexpr std::uint8_t ATTR_SETTABLE = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;

// ---------------------------------------------------------------- date-time stamps

// 1980-01-01 00:00:00 and 2107-12-31 23:59:58, the ends of the DOS range.
// The oldest also stands for a file whose date cannot be read.
inline constexpr std::uint32_t DOS_OLDEST_STAMP = 0x00210000;
inline constexpr std::uint32_t DOS_NEWEST_STAMP = 0xFF9FBF7D;

// The fields of a stamp, as a calendar shows them (Month 1 to 12, Second 0
// to 58 and even).
struct DosDateTime {
  unsigned Year = 1980;
  unsigned Month = 1;
  unsigned Day = 1;
  unsigned Hour = 0;
  unsigned Minute = 0;
  unsigned Second = 0;
};

// The fields of a stamp; none when the stamp is not a real date and time
// (month 0 or 13, 30 February, hour 24, seconds field above 29).
std::optional<DosDateTime> DosStampSplit(std::uint32_t stamp);
// The stamp of the fields, seconds rounded down to even; a year before 1980
// gives the oldest stamp and one after 2107 the newest. The other fields are
// taken as they are (a calendar's ranges).
std::uint32_t DosStampJoin(const DosDateTime& fields);

// A 32-bit value as it travels (a stamp, a size): least significant byte first.
void DosPutUint32(std::uint32_t value, std::uint8_t* four);
std::uint32_t DosGetUint32(const std::uint8_t* four);

// ---------------------------------------------------------------- errors

// DOS error numbers that the realisations raise by name.
inline constexpr std::int32_t DOS_FILE_NOT_FOUND = 2;
inline constexpr std::int32_t DOS_INVALID_FILENAME = 3;
inline constexpr std::int32_t DOS_TOO_MANY_OPEN_FILES = 4;
inline constexpr std::int32_t DOS_ACCESS_DENIED = 5;
inline constexpr std::int32_t DOS_DISK_FULL = 101;

// The message of a DOS error number ("Disk full" for 101; a number without
// a message of its own: "I/O error <number>").
std::string DosErrorMessage(std::int32_t code);
// "I/O error <number>", for a number that has no message of its own or
// whose meaning on the host differs from the DOS one.
std::string DosIoErrorMessage(std::int32_t number);

// A failed local file, directory or console operation: the platform's
// message ("File not found") and its error number (2), and for the user the
// side, the file and the reason in words ("local /home/me/in/A.TXT (E:\IN\A.TXT):
// No such file or directory"), or nothing where none is known.
class EInOutError : public std::runtime_error {
 public:
  EInOutError(const std::string& message, std::int32_t errorCode, std::string detail = {})
      : std::runtime_error(message), code_(errorCode), detail_(std::move(detail)) {}
  std::int32_t errorCode() const { return code_; }
  const std::string& detail() const { return detail_; }

 private:
  std::int32_t code_;
  std::string detail_;
};

// A failed remote operation; the error code is the command code (0 to 255).
class EDovrelException : public EInOutError {
 public:
  explicit EDovrelException(std::uint8_t commandCode, std::string detail = {})
      : EInOutError("Dovrel communications error", commandCode, std::move(detail)) {}
  std::uint8_t commandCode() const { return static_cast<std::uint8_t>(errorCode()); }
};

// ---------------------------------------------------------------- names

// ASCII case folding: only A to Z and a to z change, every other byte (a
// "\", an 8-bit character) stays as it is.
char AsciiUpper(char c);
char AsciiLower(char c);
std::string AsciiUpper(std::string text);
std::string AsciiLower(std::string text);
// The text with every byte outside printable ASCII written as "\xNN", so
// that a name from elsewhere cannot put control sequences on a console.
std::string DosPrintable(const std::string& text);
// True when the two texts are equal but for ASCII case.
bool AsciiEqualFolded(const std::string& a, const std::string& b);

// Everything up to and including the last "\\", "/" or ":" (the folder part
// of a name; DOS reads "/" as a separator too); empty when there is none.
std::string DosFolderPart(const std::string& name);
// The base of a temporary file beside a destination: ".DVR" and the eight
// hexadecimal digits of value, a name no user types.
std::string DosTempBase(std::uint32_t value);

// DOS wildcard match, case-insensitive (ASCII): "*" any run, "?" one
// character or nothing at the end or before a ".", "." also matches the end
// of a name without extension, "*." names without extension.
bool DosWildcardMatch(const std::string& pattern, const std::string& name);
// True when the last component of a name ("E:\\OUT\\NUL.TXT") is a DOS
// device: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, CLOCK$, CONIN$ or
// CONOUT$, in any case, with or without an extension, trailing blanks
// ignored. DOS and Windows reach the device by such a name in every folder.
bool DosIsDeviceName(const std::string& name);
// True for a name that stands for exactly one entry when it is joined onto
// a folder, on either side of the link: not empty, "." or "..", and without
// "\\", "/", ":", the wildcards "*" and "?", or a control character.
bool DosIsBareName(const std::string& name);
// True when a file name (no folder part) is one DOS can hold: a base of 1 to
// 8 and an optional extension of 1 to 3 characters after one ".", each a
// letter, a digit, one of ! # $ % & ' ( ) - @ ^ _ ` { } ~ or a byte above
// 0x7F, and not a device name. Letters count in either case.
bool DosIsShortName(const std::string& name);

// ---------------------------------------------------------------- command line

// The words of a whole command line, the program's name first: words are
// separated by blanks (spaces and tabs); a stretch in double quotes belongs
// to one word, blanks included, and the quotes are dropped (an unclosed
// quote runs to the end); a word that is left empty ("") is no word.
// Backslashes are plain characters, as in a DOS path. Line is a string of
// 8-bit or of wide characters (a Windows program's own wide command line):
// the rule looks only at blanks and quotes, which both hold alike.
template <typename Line>
std::vector<Line> DosCommandLineWords(const Line& line) {
  std::vector<Line> words;
  Line word;
  bool quoted = false;
  for (const auto c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}
