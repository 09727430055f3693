// The contract of the local-files interface (app/local.h), run against the
// realisation of the platform it is built for: the POSIX one here, the
// Windows one under Wine. Only what the interface promises is checked, and
// only through the interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/local.h"
#include "tests/contract/scratch.h"

namespace {

// 2021-06-15 10:20:30 as a DOS stamp: date (41 << 9 | 6 << 5 | 15), time
// (10 << 11 | 20 << 5 | 30 / 2).
constexpr std::uint32_t STAMP = 0x52CF528F;
// Month 13 of 2021: no date at all.
constexpr std::uint32_t NO_DATE = 41u << 25 | 13u << 21 | 1u << 16;

// SetUp gives every test a new scratch folder and TearDown removes it, so tests can reuse names
// such as F.TXT without meeting each other's files.
class LocalContract : public testing::Test {
 protected:
  void SetUp() override { folder_ = ScratchFolderMake(); }
  void TearDown() override { ScratchFolderRemove(); }

  // The folder's name already ends in "\", so the relative name is simply appended: "E:\" and
  // "F.BIN" give "E:\F.BIN".
  std::string Name(const std::string& relative) const { return folder_ + relative; }

  void Put(const std::string& relative, std::size_t size) {
    LocalFile file = LocalCreate(Name(relative));
    const std::vector<std::uint8_t> bytes(size, 0x5A);
    // A size of 0 skips the write, since the data pointer of an empty vector may be null.
    if (size > 0) LocalWrite(file, bytes.data(), bytes.size());
    LocalClose(file);
  }

  std::vector<std::string> Listed(const std::string& pattern, ListFilter filter) const {
    std::vector<std::string> names;
    for (const LocalEntry& entry : LocalList(Name(pattern), filter)) names.push_back(entry.Name);
    // Sorted so that the expectations do not depend on the order in which LocalList gives the
    // entries.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string folder_;
};

// Every read is whole but the last, and a read after the end gives nothing.
TEST_F(LocalContract, BlocksWrittenAreReadBackShortOnlyAtTheEnd) {
  std::vector<std::uint8_t> data(5000);
  // Seven shares no factor with 256, so a full run of 256 bytes holds every value once; byte 37 is
  // 259 mod 256 = 3.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  LocalFile out = LocalCreate(Name("F.BIN"));
  LocalWrite(out, data.data(), data.size());
  LocalClose(out);
  EXPECT_FALSE(out.isOpen());

  LocalFile in = LocalOpenRead(Name("F.BIN"));
  std::vector<std::uint8_t> back;
  std::vector<std::size_t> counts;
  std::uint8_t block[2048];
  // 5000 bytes in blocks of 2048 take three reads, 2048 + 2048 + 904; the fourth round starts at
  // the end of the file and must give 0.
  for (int round = 0; round < 4; ++round) {
    const std::size_t count = LocalRead(in, block, sizeof block);
    counts.push_back(count);
    back.insert(back.end(), block, block + count);
  }
  LocalClose(in);
  EXPECT_EQ(counts, (std::vector<std::size_t>{2048, 2048, 904, 0}));
  EXPECT_TRUE(back == data);
}

// On the open file and after it; a stamp that is no date is refused and
// changes nothing.
TEST_F(LocalContract, StampSetOnTheOpenFileIsTheStampReadLater) {
  LocalFile out = LocalCreate(Name("F.BIN"));
  LocalWrite(out, reinterpret_cast<const std::uint8_t*>("x"), 1);
  // Set after the write, because writing to a file moves its modification time.
  EXPECT_TRUE(LocalSetStamp(out, STAMP));
  EXPECT_EQ(LocalGetStamp(out), std::optional<std::uint32_t>(STAMP));
  // The refusal must leave STAMP in place, which the check after reopening the file proves.
  EXPECT_FALSE(LocalSetStamp(out, NO_DATE));
  LocalClose(out);
  LocalFile in = LocalOpenRead(Name("F.BIN"));
  EXPECT_EQ(LocalGetStamp(in), std::optional<std::uint32_t>(STAMP));
  LocalClose(in);
}

struct AttrCase {
  const char* Name;
  std::uint8_t Set;
  std::uint8_t Read;
};

// Each value holds the archive bit 0x20, alone or with one other bit: 0x21 is 0x20 | 0x01, archive
// and read-only.
const AttrCase ATTR_CASES[] = {
    {"ReadOnly", 0x21, 0x21},
    {"Archive", 0x20, 0x20},
    {"HiddenArchive", 0x22, 0x22},
    {"SystemArchive", 0x24, 0x24},
};

TEST_F(LocalContract, AttributesSetAreAttributesRead) {
  for (const AttrCase& c : ATTR_CASES) {
    SCOPED_TRACE(c.Name);
    Put("F.TXT", 1);
    EXPECT_TRUE(LocalSetAttr(Name("F.TXT"), c.Set));
    EXPECT_EQ(LocalGetAttr(Name("F.TXT")), std::optional<std::uint8_t>(c.Read));
    // Back to the archive bit alone first: LocalDelete refuses a read-only file, and the next case
    // creates F.TXT anew.
    EXPECT_TRUE(LocalSetAttr(Name("F.TXT"), 0x20));
    EXPECT_TRUE(LocalDelete(Name("F.TXT")));
  }
}

// Refused to every user, root among them, until the attribute goes.
TEST_F(LocalContract, AReadOnlyFileOpensForReadingButIsNeitherTruncatedNorDeleted) {
  Put("RO.TXT", 3);
  ASSERT_TRUE(LocalSetAttr(Name("RO.TXT"), 0x21));
  // Caught by hand so that both the code and the message can be checked; ADD_FAILURE is reached
  // only if the create does not throw.
  try {
    LocalCreate(Name("RO.TXT"));
    ADD_FAILURE() << "a read-only file was opened for writing";
  } catch (const EInOutError& error) {
    EXPECT_EQ(error.errorCode(), 5);
    EXPECT_STREQ(error.what(), "File access denied");
  }
  EXPECT_FALSE(LocalDelete(Name("RO.TXT")));
  LocalFile in = LocalOpenRead(Name("RO.TXT"));
  std::uint8_t back[8] = {};
  // All 3 bytes are still there, so the refused create did not truncate; the buffer of 8 would
  // also show a longer file.
  EXPECT_EQ(LocalRead(in, back, sizeof back), 3u);
  LocalClose(in);

  ASSERT_TRUE(LocalSetAttr(Name("RO.TXT"), 0x20));
  LocalFile again = LocalCreate(Name("RO.TXT"));
  LocalClose(again);
  EXPECT_TRUE(LocalDelete(Name("RO.TXT")));
  EXPECT_FALSE(LocalFileExists(Name("RO.TXT")));
}

// A download's temporary file replaces its target only while the target
// can still be replaced: one made read-only or a folder meanwhile keeps
// what it was, and the temporary file goes with its owner.
TEST_F(LocalContract, ATargetChangedMeanwhileIsNotReplaced) {
  struct Case {
    const char* Name;
    void (*Change)(const std::string& target);
    std::uint8_t Attr;  // the target's attributes after the refused replace
  };
  const Case cases[] = {
      {"MadeReadOnly", [](const std::string& target) { ASSERT_TRUE(LocalSetAttr(target, 0x21)); }, 0x21},
      {"MadeAFolder",
       [](const std::string& target) {
         ASSERT_TRUE(LocalDelete(target));
         LocalMkDir(target);
       },
       0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Put("F.TXT", 3);
    std::string tempName;
    {
      LocalTemp temp;
      LocalFile out = LocalCreateBeside(Name("F.TXT"), temp);
      tempName = temp.Name;
      const std::vector<std::uint8_t> bytes(5, 0x33);
      LocalWrite(out, bytes.data(), bytes.size());
      LocalClose(out);
      c.Change(Name("F.TXT"));
      try {
        LocalReplace(temp);
        ADD_FAILURE() << "the target was replaced";
      } catch (const EInOutError& error) {
        EXPECT_EQ(error.errorCode(), 5);
        EXPECT_STREQ(error.what(), "File access denied");
      }
    }
    EXPECT_FALSE(LocalFileExists(tempName));
    EXPECT_EQ(LocalGetAttr(Name("F.TXT")).value_or(0) & 0x11, c.Attr & 0x11);
    if ((c.Attr & 0x10) == 0) {
      LocalFile in = LocalOpenRead(Name("F.TXT"));
      std::uint8_t back[8] = {};
      EXPECT_EQ(LocalRead(in, back, sizeof back), 3u);
      LocalClose(in);
      ASSERT_TRUE(LocalSetAttr(Name("F.TXT"), 0x20));
      EXPECT_TRUE(LocalDelete(Name("F.TXT")));
    }
  }
}

TEST_F(LocalContract, AMissingFileIsNotFound) {
  try {
    LocalOpenRead(Name("NOPE.TXT"));
    ADD_FAILURE() << "a missing file opened";
  } catch (const EInOutError& error) {
    EXPECT_EQ(error.errorCode(), 2);
    EXPECT_STREQ(error.what(), "File not found");
  }
}

TEST_F(LocalContract, ExistsAndDeleteAnswerForFilesOnly) {
  Put("F.TXT", 1);
  LocalMkDir(Name("SUB"));
  EXPECT_TRUE(LocalFileExists(Name("F.TXT")));
  EXPECT_FALSE(LocalFileExists(Name("SUB")));
  EXPECT_FALSE(LocalFileExists(Name("NOPE.TXT")));
  EXPECT_TRUE(LocalDelete(Name("F.TXT")));
  EXPECT_FALSE(LocalFileExists(Name("F.TXT")));
  EXPECT_FALSE(LocalDelete(Name("F.TXT")));
}

TEST_F(LocalContract, ListingsShowPlainFilesAndFoldersButNeverHiddenOrSystemOnes) {
  Put("A.TXT", 1);
  Put("B.TXT", 1);
  Put("C.TXT", 1);
  Put("D.BIN", 1);
  ASSERT_TRUE(LocalSetAttr(Name("B.TXT"), 0x22));
  ASSERT_TRUE(LocalSetAttr(Name("C.TXT"), 0x24));
  LocalMkDir(Name("SUB.TXT"));

  // B.TXT is hidden and C.TXT is system, so both stay out under either filter; SUB.TXT matches the
  // pattern but is a folder, which only FilesAndDirectories lets in.
  EXPECT_EQ(Listed("*.TXT", ListFilter::FilesOnly), (std::vector<std::string>{"A.TXT"}));
  EXPECT_EQ(Listed("*.TXT", ListFilter::FilesAndDirectories), (std::vector<std::string>{"A.TXT", "SUB.TXT"}));
  EXPECT_EQ(Listed("*.*", ListFilter::FilesOnly), (std::vector<std::string>{"A.TXT", "D.BIN"}));
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_EQ(Listed("NOPE\\*.*", ListFilter::FilesOnly), std::vector<std::string>{});
  // Without a wildcard the pattern names the folder itself, so the answer is its own entry, with
  // the directory attribute 0x10, not its contents.
  const std::vector<LocalEntry> folder = LocalList(Name("SUB.TXT"), ListFilter::FilesAndDirectories);
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_EQ(folder[0].Name, "SUB.TXT");
  EXPECT_EQ(folder[0].Attr, 0x10);
}

// The stop note is set inside held steps (a failure there is what it tells
// of) and cleared outside them; neither waits for a hold of its own thread,
// and holds are taken again afterwards.
TEST(StopNote, IsSetInsideHeldStepsAndClearedOutsideThem) {
  bool setInside = false;
  LocalWithStopsHeld([&] {
    LocalSetStopNote("dovrelfile: a note for the stop");
    setInside = true;
  });
  LocalSetStopNote("");
  bool heldAgain = false;
  LocalWithStopsHeld([&] { heldAgain = true; });
  EXPECT_TRUE(setInside);
  EXPECT_TRUE(heldAgain);
}

}  // namespace
