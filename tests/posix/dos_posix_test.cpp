/*
 * Checks how DOS attributes, packed date stamps, error codes and the configuration folder map onto
 * a POSIX host. The attribute tests build real files in a temporary tree and compare what
 * DosGetAttr and DosSetAttr report with the mode bits and the user.DOSATTRIB extended attribute.
 * The date tests convert in both directions under a fixed time zone, because a stamp holds local
 * time. The error and configuration tests need no fixture; the latter override environment
 * variables for one scope at a time.
 */
#include "platform/posix/dos_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "tests/posix/test_support.h"

namespace {

// ---------------------------------------------------------------- attributes

class DosAttr : public ::testing::Test {
 protected:
  TempTree Tree;
};

// With nothing stored, the value is built from the host's own facts: 0x20 for a file or 0x10 for a
// folder, plus 0x02 for a leading dot and 0x01 when the write bits are gone. So .cache gives 0x10
// + 0x02 = 0x12, and the 0444 file gives 0x20 + 0x01 = 0x21.
TEST_F(DosAttr, DerivedWithoutTheExtendedAttribute) {
  WriteText(Tree / "PLAIN.TXT", "x");
  WriteText(Tree / ".profile", "x");
  ASSERT_EQ(mkdir((Tree / "SUB").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((Tree / ".cache").c_str(), 0755), 0);
  WriteText(Tree / "LOCKED.TXT", "x");
  ASSERT_EQ(chmod((Tree / "LOCKED.TXT").c_str(), 0444), 0);

  EXPECT_EQ(DosGetAttr(Tree / "PLAIN.TXT"), 0x20);
  EXPECT_EQ(DosGetAttr(Tree / ".profile"), 0x22);
  EXPECT_EQ(DosGetAttr(Tree / "SUB"), 0x10);
  EXPECT_EQ(DosGetAttr(Tree / "SUB/"), 0x10);
  EXPECT_EQ(DosGetAttr(Tree / ".cache"), 0x12);
  EXPECT_EQ(DosGetAttr(Tree / "LOCKED.TXT"), 0x21);
  EXPECT_EQ(DosGetAttr(Tree / "MISSING"), std::nullopt);
}

TEST_F(DosAttr, StoredTextWinsAndOtherFormsCountAsAbsent) {
  struct Case {
    const char* Name;
    std::string Stored;
    std::uint8_t Expected;
  };
  // Accepted text is "0x" with one or two hex digits, with or without a closing NUL; the explicit
  // length 4 keeps that NUL in the string. Binary data, no digits, bad digits, three digits or
  // plain words fall back to the derived value, which is why .binary still gets 0x22 from its dot
  // while .dot obeys its stored 0x20. A plain file never reports the directory bit, so "0x30"
  // reads as 0x20.
  const Case cases[] = {
      {"A.TXT", "0x26", 0x26},  {"B.TXT", std::string("0x4\0", 4), 0x04},
      {".dot", "0x20", 0x20},   {".binary", std::string("\0\0\x04\0", 4), 0x22},
      {"C.TXT", "0x", 0x20},    {"D.TXT", "0xZZ", 0x20},
      {"E.TXT", "0x123", 0x20}, {"F.TXT", "hidden", 0x20},
      {"G.TXT", "0x30", 0x20},
  };
  for (const Case& c : cases) {
    WriteText(Tree / c.Name, "x");
    WriteXattr(Tree / c.Name, "user.DOSATTRIB", c.Stored);
    EXPECT_EQ(DosGetAttr(Tree / c.Name), c.Expected) << c.Name;
  }
}

// The directory bit comes from the host and not from the text: stored 0x2 on a folder reads as
// 0x02 + 0x10 = 0x12.
TEST_F(DosAttr, StoredValueOnAFolderKeepsTheDirectoryBit) {
  ASSERT_EQ(mkdir((Tree / "SUB").c_str(), 0755), 0);
  WriteXattr(Tree / "SUB", "user.DOSATTRIB", "0x2");
  EXPECT_EQ(DosGetAttr(Tree / "SUB"), 0x12);
}

TEST_F(DosAttr, SettingWritesTheTextAndMapsReadOnlyOntoTheWriteBits) {
  const std::string file = Tree / "FILE.TXT";
  WriteText(file, "x");
  ASSERT_EQ(chmod(file.c_str(), 0664), 0);

  // Bit 0x01 takes away the write bits of owner, group and others alike, so 0664 becomes 0444.
  ASSERT_TRUE(DosSetAttr(file, 0x21));
  EXPECT_EQ(ReadXattr(file, "user.DOSATTRIB"), "0x21");
  EXPECT_EQ(ModeOf(file), 0444u);
  EXPECT_EQ(DosGetAttr(file), 0x21);

  // The text carries no leading zero: 0x03 is stored as "0x3".
  ASSERT_TRUE(DosSetAttr(file, 0x03));
  EXPECT_EQ(ReadXattr(file, "user.DOSATTRIB"), "0x3");
  EXPECT_EQ(DosGetAttr(file), 0x03);

  ASSERT_TRUE(DosSetAttr(file, 0x20));
  EXPECT_EQ(ReadXattr(file, "user.DOSATTRIB"), "0x20");
  // Only the owner's write bit comes back. The group's bit of the original 0664 was lost when
  // read-only was set, and nothing recorded it, so the result is 0644.
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_EQ(DosGetAttr(file), 0x20);
}

// A file that already has a write bit keeps its mode as it is, so 0660 is not turned into 0644.
// The stored zero also counts as a value: were it taken as absent, the last check would read 0x20.
TEST_F(DosAttr, ClearingReadOnlyKeepsExistingWriteBits) {
  const std::string file = Tree / "SHARED.TXT";
  WriteText(file, "x");
  ASSERT_EQ(chmod(file.c_str(), 0660), 0);
  ASSERT_TRUE(DosSetAttr(file, 0x00));
  EXPECT_EQ(ModeOf(file), 0660u);
  EXPECT_EQ(DosGetAttr(file), 0x00);
}

TEST_F(DosAttr, ExplicitValueUnhidesADotFileAndFoldersKeepTheirMode) {
  WriteText(Tree / ".visible", "x");
  ASSERT_TRUE(DosSetAttr(Tree / ".visible", 0x20));
  EXPECT_EQ(DosGetAttr(Tree / ".visible"), 0x20);

  ASSERT_EQ(mkdir((Tree / "SUB").c_str(), 0755), 0);
  // 0x13 includes read-only, but on a folder that lives in the stored text alone. The mode stays
  // 0755, so entries can still be made inside.
  ASSERT_TRUE(DosSetAttr(Tree / "SUB", 0x13));
  EXPECT_EQ(DosGetAttr(Tree / "SUB"), 0x13);
  EXPECT_EQ(ModeOf(Tree / "SUB"), 0755u);
}

TEST_F(DosAttr, MissingPathCannotBeSet) { EXPECT_FALSE(DosSetAttr(Tree / "MISSING", 0x20)); }

// ---------------------------------------------------------------- dates

class DosDates : public ::testing::Test {
 protected:
  // Berlin is one hour ahead of UTC in winter and two in summer, so the cases meet both offsets
  // and both clock changes, whatever zone the machine uses.
  ScopedZone Zone{"Europe/Berlin"};
};

TEST_F(DosDates, HostTimeToLocalStamp) {
  struct Case {
    std::time_t Time;
    std::uint32_t Expected;
  };
  // Stamps count in steps of two seconds and round down, so 10:00:59 UTC becomes 12:00:58 local.
  // Times outside the range are clamped to its ends: 0x00210000 is 1 January 1980, 00:00:00, and
  // 0xFF9FBF7D is 31 December 2107, 23:59:58. The limits apply to local time: 22:59:59 UTC on the
  // last day of 1979 is 23:59:59 in Berlin, one second too early.
  const Case cases[] = {
      {UtcTime(2021, 1, 15, 11, 0, 0), Stamp(2021, 1, 15, 12, 0, 0)},
      {UtcTime(2021, 7, 1, 10, 0, 0), Stamp(2021, 7, 1, 12, 0, 0)},
      {UtcTime(2021, 7, 1, 10, 0, 1), Stamp(2021, 7, 1, 12, 0, 0)},
      {UtcTime(2021, 7, 1, 10, 0, 59), Stamp(2021, 7, 1, 12, 0, 58)},
      // Spring forward at 01:00 UTC: 02:00 local does not exist.
      {UtcTime(2021, 3, 28, 0, 59, 58), Stamp(2021, 3, 28, 1, 59, 58)},
      {UtcTime(2021, 3, 28, 1, 0, 0), Stamp(2021, 3, 28, 3, 0, 0)},
      // Fall back at 01:00 UTC: 02:30 local happens twice.
      {UtcTime(2021, 10, 31, 0, 30, 0), Stamp(2021, 10, 31, 2, 30, 0)},
      {UtcTime(2021, 10, 31, 1, 30, 0), Stamp(2021, 10, 31, 2, 30, 0)},
      {UtcTime(1980, 1, 1, 0, 0, 0), Stamp(1980, 1, 1, 1, 0, 0)},
      {UtcTime(1979, 12, 31, 22, 59, 59), 0x00210000},
      {0, 0x00210000},
      {-1000000000, 0x00210000},
      {UtcTime(2107, 12, 31, 22, 59, 59), Stamp(2107, 12, 31, 23, 59, 58)},
      {UtcTime(2200, 6, 1, 0, 0, 0), 0xFF9FBF7D},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DosStampFromTime(c.Time), c.Expected) << "time " << c.Time;
  }
}

TEST_F(DosDates, LocalStampToHostTime) {
  struct Case {
    std::uint32_t Stamp;
    std::time_t Expected;
  };
  const Case cases[] = {
      {0x00210000, UtcTime(1979, 12, 31, 23, 0, 0)},
      {Stamp(2021, 1, 15, 12, 0, 0), UtcTime(2021, 1, 15, 11, 0, 0)},
      {Stamp(2021, 7, 1, 12, 0, 58), UtcTime(2021, 7, 1, 10, 0, 58)},
      {Stamp(2021, 3, 28, 1, 59, 58), UtcTime(2021, 3, 28, 0, 59, 58)},
      {Stamp(2021, 3, 28, 3, 0, 0), UtcTime(2021, 3, 28, 1, 0, 0)},
      {Stamp(2020, 2, 29, 0, 0, 0), UtcTime(2020, 2, 28, 23, 0, 0)},
      {Stamp(2107, 12, 31, 23, 59, 58), UtcTime(2107, 12, 31, 22, 59, 58)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DosTimeFromStamp(c.Stamp), c.Expected) << std::hex << c.Stamp;
  }
}

// The stamp has no room for a daylight saving flag, so 02:30 may mean 00:30 or 01:30 UTC. Either
// answer is right, and the test does not tie the conversion to one of them.
TEST_F(DosDates, AmbiguousAutumnHourLandsOnOneOfItsTwoTimes) {
  std::optional<std::time_t> time = DosTimeFromStamp(Stamp(2021, 10, 31, 2, 30, 0));
  ASSERT_TRUE(time.has_value());
  EXPECT_TRUE(*time == UtcTime(2021, 10, 31, 0, 30, 0) || *time == UtcTime(2021, 10, 31, 1, 30, 0)) << *time;
}

TEST_F(DosDates, StampsThatAreNoRealDateAreRefused) {
  const std::uint32_t valid = Stamp(2021, 2, 28, 23, 59, 58);
  // Each bad value still fits the bits of its field, so the conversion has to check it and must
  // not let it roll over into a later date. The seconds field counts pairs: 29 is 58 seconds,
  // while 30 and 31 would be 60 and 62.
  const std::uint32_t cases[] = {
      Stamp(2021, 0, 1, 0, 0, 0),   // month 0
      Stamp(2021, 13, 1, 0, 0, 0),  // month 13
      Stamp(2021, 1, 0, 0, 0, 0),   // day 0
      Stamp(2021, 2, 29, 0, 0, 0),  // not a leap year
      Stamp(2100, 2, 29, 0, 0, 0),  // century, not a leap year
      Stamp(2021, 2, 30, 0, 0, 0),  // no such day
      Stamp(2021, 4, 31, 0, 0, 0),  // no such day
      Stamp(2021, 1, 1, 24, 0, 0),  // hour 24
      Stamp(2021, 1, 1, 0, 60, 0),  // minute 60
      (valid & ~0x1Fu) | 30,        // seconds field 30
      (valid & ~0x1Fu) | 31,        // seconds field 31
  };
  // The unchanged stamp must be accepted; otherwise the two variants made from it could be refused
  // for some reason other than their seconds.
  EXPECT_TRUE(DosTimeFromStamp(valid).has_value());
  for (std::uint32_t stamp : cases) {
    EXPECT_EQ(DosTimeFromStamp(stamp), std::nullopt) << std::hex << stamp;
  }
}

// ---------------------------------------------------------------- errors

TEST(DosErrors, ErrnoTable) {
  struct Case {
    int Errno;
    std::int32_t Code;
    const char* Message;
  };
  // An errno without a row of its own passes through as its number, with a generic message. Codes
  // can therefore coincide: EACCES and EIO both give 5, and just the message tells them apart.
  const Case cases[] = {
      {ENOENT, 2, "File not found"},
      {ENOTDIR, 3, "Invalid filename"},
      {ENAMETOOLONG, 3, "Invalid filename"},
      {EINVAL, 3, "Invalid filename"},
      {EMFILE, 4, "Too many open files"},
      {ENFILE, 4, "Too many open files"},
      {EACCES, 5, "File access denied"},
      {EPERM, 5, "File access denied"},
      {EROFS, 5, "File access denied"},
      {EISDIR, 5, "File access denied"},
      {ETXTBSY, 5, "File access denied"},
      {EEXIST, 5, "File access denied"},
      {ENOSPC, 101, "Disk full"},
      {EDQUOT, 101, "Disk full"},
      {EFBIG, 101, "Disk full"},
      {EPIPE, 32, "I/O error 32"},
      {EIO, 5, "I/O error 5"},
      {EINTR, 4, "I/O error 4"},
  };
  for (const Case& c : cases) {
    DosError error = DosErrorFromErrno(c.Errno);
    EXPECT_EQ(error.Code, c.Code) << "errno " << c.Errno;
    EXPECT_EQ(error.Message, c.Message) << "errno " << c.Errno;
  }
}

// ---------------------------------------------------------------- configuration

TEST(DosConfig, FolderFollowsXdgThenHome) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(DosConfigFolder(), "/cfg/dovrelfile");
  }
  // Stays in force for both remaining cases: an empty XDG_CONFIG_HOME and an unset one fall back
  // to HOME alike.
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    EXPECT_EQ(DosConfigFolder(), "/home/someone/.config/dovrelfile");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(DosConfigFolder(), "/home/someone/.config/dovrelfile");
}

TEST(DosConfig, DeviceLinks) {
  TempTree tree;
  ScopedEnv xdg("XDG_CONFIG_HOME", tree.path().c_str());
  const std::string devices = tree / "dovrelfile/dosdevices";
  std::filesystem::create_directories(devices);
  // The link targets need not exist, so the lookup has to read the link itself and not follow it.
  ASSERT_EQ(symlink("/dev/pts/7", (devices + "/com1").c_str()), 0);
  ASSERT_EQ(symlink("../../drive_e", (devices + "/e:").c_str()), 0);

  EXPECT_EQ(DosDeviceTarget("com1"), "/dev/pts/7");
  // A relative target is joined to the folder that holds the link, and its ".." parts are left in
  // place.
  EXPECT_EQ(DosDeviceTarget("e:"), devices + "/../../drive_e");
  EXPECT_EQ(DosDeviceTarget("f:"), std::nullopt);
  EXPECT_EQ(DosDeviceTarget("com2"), std::nullopt);
}

}  // namespace
