/*
 * Runs the DOS helper functions over small tables of inputs and expected results: wildcard
 * matching, case folding, packed date stamps, error texts, name checks and command line splitting.
 * The tables are looped over with EXPECT, so a failing row is reported with its input and the rows
 * after it still run. Splitting a stamp is the exception: there an ASSERT ends the test before an
 * empty result could be read. The tests share no fixture or global data, so one can be changed
 * without regard to the others.
 */
#include "dos/dos.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- wildcards

struct WildcardCase {
  const char* Pattern;
  const char* Name;
  bool Matches;
};

// A name without a dot counts as having an empty extension, so "*.*" matches README, and "*."
// matches README but not READ.ME. A "?" may stand for nothing at the end of the base or the
// extension, but not before another character: "AB?" matches AB, while "A?C" does not match AC.
TEST(DosWildcardMatch, FollowsTheDosRules) {
  // The long run of A's holds no B, so the matcher must arrive at a refusal although the stars can
  // split the run in many ways. A star also takes in an earlier dot, as "*.TXT" does with A.B.TXT,
  // and brackets are plain characters.
  const WildcardCase cases[] = {
      {"*", "README", true},
      {"*", "READ.ME", true},
      {"*.*", "README", true},
      {"*.*", "READ.ME", true},
      {"*.*", "A.B.C", true},
      {"*.", "README", true},
      {"*.", "READ.ME", false},
      {"*.TXT", "A.TXT", true},
      {"*.TXT", "A.TXT.BAK", false},
      {"*.TXT", "A.B.TXT", true},
      {"*.TXT", "TXT", false},
      {"NAME.*", "NAME", true},
      {"NAME.*", "NAME.X", true},
      {"NAME.*", "NAMES", false},
      {"READ??.??", "README", true},
      {"READ??.??", "READ.ME", true},
      {"READ??.??", "READMEX.ME", false},
      {"READ??.??", "READ.MEX", false},
      {"A?C", "ABC", true},
      {"A?C", "AC", false},
      {"AB?", "AB", true},
      {"AB?", "ABCD", false},
      {"A?.TXT", "A.TXT", true},
      {"A?.TXT", "AB.TXT", true},
      {"A.B", "A", false},
      {"*.txt", "NOTES.TXT", true},
      {"NOTES.TXT", "Notes.txt", true},
      {"NOTES.TXT", "NOTES.TX", false},
      {"*A*A*A*B", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
      {"", "A", false},
      {"[A]", "A", false},
  };
  for (const WildcardCase& c : cases) {
    EXPECT_EQ(DosWildcardMatch(c.Pattern, c.Name), c.Matches) << c.Pattern << " / " << c.Name;
  }
}

// ---------------------------------------------------------------- case folding

TEST(AsciiFolding, ChangesOnlyTheLettersAToZ) {
  EXPECT_EQ(AsciiUpper(std::string("/dm d:\\data\\*.txt")), "/DM D:\\DATA\\*.TXT");
  // "@" and "[" stand next to A and Z in ASCII, "`" and "{" next to a and z, so a range that is
  // off by one would change them. The two bytes beyond ASCII are letters in Latin-1, which a
  // folding that follows the locale could alter.
  EXPECT_EQ(AsciiUpper(std::string("az@[`{\xe4\xfc")), "AZ@[`{\xe4\xfc");
  EXPECT_EQ(AsciiLower(std::string("AZ@[`{\xc4\xdc")), "az@[`{\xc4\xdc");
  EXPECT_EQ(AsciiUpper('q'), 'Q');
  EXPECT_EQ(AsciiLower('Q'), 'q');
  EXPECT_EQ(AsciiLower('\\'), '\\');
}

TEST(AsciiFolding, EqualButForCase) {
  struct Case {
    const char* A;
    const char* B;
    bool Equal;
  };
  // The last three rows hold pairs that differ only in bit 0x20, as "[" (0x5B) and "{" (0x7B) do.
  // A comparison that merely ignored that bit would call them equal. A and AB stand in both
  // orders, so neither side may be taken for a prefix of the other.
  const Case cases[] = {
      {"readme.txt", "README.TXT", true},
      {"ReadMe", "rEADmE", true},
      {"", "", true},
      {"A", "AB", false},
      {"AB", "A", false},
      {"\xe4", "\xc4", false},
      {"[", "{", false},
      {"@", "`", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiEqualFolded(c.A, c.B), c.Equal) << c.A << " / " << c.B;
  }
}

// ---------------------------------------------------------------- stamps

TEST(DosStamps, SplitAndJoinTheFields) {
  struct Case {
    // From the top bit down: 7 bits of year since 1980, 4 of month, 5 of day, 5 of hour, 6 of
    // minute and 5 of seconds halved. In 0xFF9FBF7D the year field is 127, which gives 2107, and
    // the seconds field is 29, which gives 58.
    std::uint32_t Stamp;
    DosDateTime Fields;
  };
  // Packed by hand: date in the high half, time in the low half.
  const Case cases[] = {
      {0x00210000, {1980, 1, 1, 0, 0, 0}},
      {0xFF9FBF7D, {2107, 12, 31, 23, 59, 58}},
      {(44u << 25 | 2u << 21 | 29u << 16) | (13u << 11 | 45u << 5 | 15u), {2024, 2, 29, 13, 45, 30}},
      {(20u << 25 | 7u << 21 | 4u << 16) | (0u << 11 | 0u << 5 | 1u), {2000, 7, 4, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    const std::optional<DosDateTime> fields = DosStampSplit(c.Stamp);
    ASSERT_TRUE(fields.has_value()) << std::hex << c.Stamp;
    EXPECT_EQ(fields->Year, c.Fields.Year) << std::hex << c.Stamp;
    EXPECT_EQ(fields->Month, c.Fields.Month) << std::hex << c.Stamp;
    EXPECT_EQ(fields->Day, c.Fields.Day) << std::hex << c.Stamp;
    EXPECT_EQ(fields->Hour, c.Fields.Hour) << std::hex << c.Stamp;
    EXPECT_EQ(fields->Minute, c.Fields.Minute) << std::hex << c.Stamp;
    EXPECT_EQ(fields->Second, c.Fields.Second) << std::hex << c.Stamp;
    // The rows keep to even seconds because a stamp counts them in twos; an odd second could not
    // equal what DosStampSplit returns.
    EXPECT_EQ(DosStampJoin(c.Fields), c.Stamp) << std::hex << c.Stamp;
  }
}

TEST(DosStamps, JoinRoundsSecondsDownAndClampsTheYear) {
  // 3 seconds halve to a field of 1, which reads back as 2 seconds.
  EXPECT_EQ(DosStampJoin({2000, 7, 4, 0, 0, 3}), 0x28E40001u);
  EXPECT_EQ(DosStampJoin({1979, 12, 31, 23, 59, 58}), DOS_OLDEST_STAMP);
  EXPECT_EQ(DosStampJoin({1900, 1, 1, 0, 0, 0}), 0x00210000u);
  // 2108 would need a year field of 128, one more than 7 bits hold. Month, day and time are
  // replaced along with the year: the result stands for 2107-12-31 23:59:58, not for 1 January
  // 2107.
  EXPECT_EQ(DosStampJoin({2108, 1, 1, 0, 0, 0}), DOS_NEWEST_STAMP);
  EXPECT_EQ(DOS_NEWEST_STAMP, 0xFF9FBF7Du);
}

TEST(DosStamps, SplitRefusesWhatIsNoDate) {
  const std::uint32_t valid = 0x28E40001;  // 2000-07-04 00:00:02
  // The rows clear a field with a mask before they set it, except where the field is already 0 in
  // the valid stamp, as hour and minute are. The values fit their fields, so only a check of the
  // range can refuse them: a seconds field of 30 would mean second 60.
  const std::uint32_t refused[] = {
      valid & ~(0x0Fu << 21),                                         // month 0
      (valid & ~(0x0Fu << 21)) | 13u << 21,                           // month 13
      (valid & ~(0x0Fu << 21 | 0x1Fu << 16)) | 2u << 21 | 30u << 16,  // 30 February
      (20u << 25 | 2u << 21 | 29u << 16) + (100u << 25),              // 29 February 2100
      valid & ~(0x1Fu << 16),                                         // day 0
      valid | 24u << 11,                                              // hour 24
      valid | 60u << 5,                                               // minute 60
      (valid & ~0x1Fu) | 30,                                          // seconds field 30
  };
  for (const std::uint32_t stamp : refused) {
    EXPECT_EQ(DosStampSplit(stamp).has_value(), false) << std::hex << stamp;
  }
  // 2000 divides by 400 and so keeps its leap day, while 2100 in the table above does not;
  // together they pin both halves of the century rule.
  EXPECT_TRUE(DosStampSplit(20u << 25 | 2u << 21 | 29u << 16).has_value());  // 29 February 2000
}

TEST(DosStamps, TravelLeastSignificantByteFirst) {
  std::uint8_t bytes[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // Writing into the middle of the 0xEE bytes shows that exactly four bytes change. The low byte
  // 0x11 lands first, and the marks at both ends must survive.
  DosPutUint32(0x44332211, bytes + 1);
  const std::uint8_t expected[6] = {0xEE, 0x11, 0x22, 0x33, 0x44, 0xEE};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;
  // Three of these bytes are above 0x7F, so they would spoil the value if they were sign-extended
  // when put together.
  const std::uint8_t line[4] = {0x7D, 0xBF, 0x9F, 0xFF};
  EXPECT_EQ(DosGetUint32(line), 0xFF9FBF7Du);
}

// ---------------------------------------------------------------- attributes

TEST(DosAttributes, MasksOfTheCommands) {
  // Read-only, hidden, system and archive: 0x01 + 0x02 + 0x04 + 0x20.
  EXPECT_EQ(ATTR_SETTABLE, 0x27);   // what an upload carries
  // Hidden, system, volume label and directory: 0x02 + 0x04 + 0x08 + 0x10. Read-only and archive
  // are not among them, so a file with just those two still counts as plain.
  EXPECT_EQ(ATTR_NOT_PLAIN, 0x1E);  // what downloads and backups pass over
}

// ---------------------------------------------------------------- errors

TEST(DosErrors, MessagesByNumber) {
  EXPECT_EQ(DosErrorMessage(2), "File not found");
  EXPECT_EQ(DosErrorMessage(3), "Invalid filename");
  EXPECT_EQ(DosErrorMessage(4), "Too many open files");
  EXPECT_EQ(DosErrorMessage(5), "File access denied");
  EXPECT_EQ(DosErrorMessage(100), "Read beyond end of file");
  EXPECT_EQ(DosErrorMessage(101), "Disk full");
  EXPECT_EQ(DosErrorMessage(106), "Invalid numeric input");
  // A number without a text of its own falls back to the numbered form.
  EXPECT_EQ(DosErrorMessage(17), "I/O error 17");
}

TEST(DosErrors, IoErrorTextKeepsItsNumber) {
  // The same 5 gives "File access denied" from DosErrorMessage; this function does not look the
  // number up.
  EXPECT_EQ(DosIoErrorMessage(5), "I/O error 5");
  EXPECT_EQ(DosIoErrorMessage(-3), "I/O error -3");
}

TEST(DosErrors, ExceptionsCarryMessageAndCode) {
  const EInOutError local("Disk full", 101);
  EXPECT_STREQ(local.what(), "Disk full");
  EXPECT_EQ(local.errorCode(), 101);
  const EDovrelException remote(0x0C);
  EXPECT_STREQ(remote.what(), "Dovrel communications error");
  EXPECT_EQ(remote.commandCode(), 0x0C);
  EXPECT_EQ(remote.errorCode(), 12);
  // Code that takes the local error type by reference gets the remote error's code too, so one
  // handler can serve both.
  const EInOutError& asLocal = remote;
  EXPECT_EQ(asLocal.errorCode(), 12);
}

// ---------------------------------------------------------------- device names

struct DeviceNameCase {
  const char* Name;
  bool IsDevice;
};

// The part after the last backslash, slash or colon is cut at its first dot, stripped of trailing
// blanks and compared without regard to case. "E:\OUT\PRN.A.B" comes down to PRN and "NUL .TXT" to
// NUL. A device name in the middle of a path does not count, nor does ".NUL", whose base is empty.
TEST(DosIsDeviceName, TheDevicesInAnyFolderWithAnyExtension) {
  const DeviceNameCase cases[] = {
      {"CON", true},
      {"con", true},
      {"NUL", true},
      {"E:NUL", true},
      {"E:\\OUT\\NUL", true},
      {"E:/OUT/AUX", true},
      {"NUL.TXT", true},
      {"E:\\OUT\\PRN.A.B", true},
      {"NUL  ", true},
      {"NUL .TXT", true},
      {"COM1", true},
      {"COM9", true},
      {"LPT1", true},
      {"CLOCK$", true},
      {"CONIN$", true},
      {"CONOUT$", true},
      {"COM0", false},
      {"COM10", false},
      {"LPT", false},
      {"CONX", false},
      {"XCON", false},
      {"NULL", false},
      {"E:\\NUL\\A.TXT", false},
      {"E:\\OUT\\", false},
      {"", false},
      {".NUL", false},
  };
  for (const DeviceNameCase& c : cases) {
    EXPECT_EQ(DosIsDeviceName(c.Name), c.IsDevice) << c.Name;
  }
}

TEST(DosIsBareName, OneEntryWhenJoinedOntoAFolder) {
  // Only the exact names "." and ".." are refused for their dots; "..X" is an ordinary entry.
  // Separators, a drive colon, wildcards and control characters are refused because the joined
  // path could then mean something other than one entry of the folder.
  const struct {
    const char* Name;
    bool Bare;
  } cases[] = {
      {"A.TXT", true}, {"..X", true},    {"~DVRUP{}.$$$", true}, {"", false},      {".", false},
      {"..", false},   {"A\\B", false},  {"A/B", false},         {"C:X", false},   {"*.*", false},
      {"A?", false},   {"A\x01", false}, {"A\x1F", false},       {"A\x7F", false},
  };
  for (const auto& c : cases) {
    // Some names hold control characters, hence DosPrintable for the message.
    EXPECT_EQ(DosIsBareName(c.Name), c.Bare) << DosPrintable(c.Name);
  }
}

TEST(DosTempBase, DotDvrAndEightHexDigitsLowNibbleFirst) {
  // The lowest nibble, 8, is written first and the highest, 1, last. Zero still gives eight
  // digits.
  EXPECT_EQ(DosTempBase(0x12345678), ".DVR87654321");
  EXPECT_EQ(DosTempBase(0), ".DVR00000000");
  EXPECT_EQ(DosTempBase(0xFFFFFFFF), ".DVRFFFFFFFF");
}

TEST(DosIsShortName, EightThreeOfTheCharactersDosAllows) {
  // The limits are met and passed by one: 8 and 9 characters of base, 3 and 4 of extension. In a
  // new row, mind that a \x escape swallows all hex digits after it; "A\x01Z" works because Z is
  // none.
  const struct {
    const char* Name;
    bool Short;
  } cases[] = {
      {"A.TXT", true},      {"readme.txt", true},   {"ABCDEFGH.XYZ", true},
      {"NOEXT", true},      {"~DVRUP{}.$$$", true}, {"!#$%&'()", true},
      {"-@^_`{}~.1", true}, {"\xC4PFEL.TXT", true}, {"longfilename.txt", false},  // base of 12
      {"ABCDEFGHI", false}, {"A.TEXT", false},      {"my file.txt", false},
      {"a.b.c", false},     {".profile", false},    {"A.", false},
      {"", false},          {"A+B.TXT", false},     {"A,B", false},
      {"A=B", false},       {"A[1]", false},        {"A;B", false},
      {"A\"B", false},      {"NUL", false},         {"com1.txt", false},
      {"CLOCK$", false},    {"A\x01Z", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DosIsShortName(c.Name), c.Short) << c.Name;
  }
}

// ---------------------------------------------------------------- command line

struct CommandLineCase {
  const char* Line;
  std::vector<std::string> Words;
};

// Blanks and tabs split words only outside quotes, and a quote just switches that state and is
// dropped. A backslash does not escape a quote, unlike in the C runtime's rules, so a quoted
// folder may end in one and /M after it is still a word of its own.
TEST(DosCommandLineWords, SplitsAtBlanksAndDropsQuotes) {
  // A word that comes out empty is left out of the list, and a quote that is not closed runs to
  // the end of the line.
  const CommandLineCase cases[] = {
      {"", {}},
      {"   ", {}},
      {"DOVRELFILE.EXE", {"DOVRELFILE.EXE"}},
      {"a.exe /D D:\\X E:\\Y", {"a.exe", "/D", "D:\\X", "E:\\Y"}},
      {"a.exe  \t /D\t\tX  ", {"a.exe", "/D", "X"}},
      {"\"C:\\Program Files\\a.exe\" /M", {"C:\\Program Files\\a.exe", "/M"}},
      {"a.exe \"E:\\MY DOCS\\A.TXT\"", {"a.exe", "E:\\MY DOCS\\A.TXT"}},
      {"a.exe E:\\\"MY DOCS\"\\A.TXT", {"a.exe", "E:\\MY DOCS\\A.TXT"}},
      {"a.exe \"\" /M", {"a.exe", "/M"}},
      {"a.exe \"\"\"\" \"\"", {"a.exe"}},
      {"a.exe A\"\"B", {"a.exe", "AB"}},
      {"a.exe \"A B", {"a.exe", "A B"}},
      {"a.exe \"A\"\"B\"", {"a.exe", "AB"}},
      {"a.exe \\\"A B\\\"", {"a.exe", "\\A B\\"}},
      {"a.exe \"\\\\server\\x\\\" /M", {"a.exe", "\\\\server\\x\\", "/M"}},
      {"a.exe \"A\tB\"", {"a.exe", "A\tB"}},
  };
  // The wide form of each line splits into the wide form of the same words.
  const auto wide = [](const std::string& text) { return std::wstring(text.begin(), text.end()); };
  for (const CommandLineCase& c : cases) {
    EXPECT_EQ(DosCommandLineWords(std::string(c.Line)), c.Words) << c.Line;
    // Widening character by character is right only for ASCII, so the rows must stay within it.
    std::vector<std::wstring> wideWords;
    for (const std::string& word : c.Words) wideWords.push_back(wide(word));
    EXPECT_EQ(DosCommandLineWords(wide(c.Line)), wideWords) << c.Line;
  }
}

}  // namespace
