// The remote file model on a temporary ROOT, request by request.
#include <unistd.h>

#include "tests/server/server_test_support.h"

namespace servertest {
namespace {

using Names = std::vector<std::string>;

// The tests prepare files directly on the disk, send requests through helpers such as Run,
// StatusOf and List, and then check the reply, the disk or both. Going round the server for one
// side of the work keeps a fault in it from hiding itself.
class Model : public Served {
 protected:
  // Takes a path in the host's form, with forward slashes and in the exact case, unlike the DOS
  // names in the requests.
  fs::path D(const std::string& relative) const { return Root / "D" / relative; }
};

// ---------------------------------------------------------------- exists

struct ExistsCase {
  const char* Name;
  std::uint8_t Status;
  // 0 for nothing, 1 for a file, 2 for a folder.
  std::uint8_t Answer;
};

TEST_F(Model, ExistsAnswersFileFolderOrNothing) {
  WriteFile(D("A.TXT"), Text("a"));
  WriteFile(D("longfilename.txt"), Text("l"));
  fs::create_directories(D("SUB"));
  // A name that cannot be found is an answer of 0 and no error, be it for a missing folder, a file
  // used as a folder, a wildcard or an unmapped drive. The long name exists on the disk but does
  // not fit 8.3, so it counts as missing too. Only the name with .. in it is refused.
  const ExistsCase cases[] = {
      {"D:\\A.TXT", SERVER_STATUS_OK, 1},
      {"d:\\a.txt", SERVER_STATUS_OK, 1},
      {"D:\\SUB", SERVER_STATUS_OK, 2},
      {"D:\\SUB\\", SERVER_STATUS_OK, 2},
      {"D:\\", SERVER_STATUS_OK, 2},
      {"D:\\NOPE.TXT", SERVER_STATUS_OK, 0},
      {"D:\\NOPE\\A.TXT", SERVER_STATUS_OK, 0},
      {"D:\\A.TXT\\B.TXT", SERVER_STATUS_OK, 0},
      {"D:\\*.TXT", SERVER_STATUS_OK, 0},
      {"D:\\LONGFILENAME.TXT", SERVER_STATUS_OK, 0},
      {"Q:\\A.TXT", SERVER_STATUS_OK, 0},
      {"D:\\..\\A.TXT", SERVER_STATUS_ACCESS_DENIED, 0},
  };
  for (const ExistsCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const Reply reply = Run({CMD_EXISTS, 0, c.Name});
    ASSERT_EQ(reply.Status, ParseStatus::Complete);
    EXPECT_EQ(reply.ReplyStatus, c.Status);
    // Read from the raw line because Reply.Answer is also true for a folder, as a listing test
    // below relies on, and so cannot tell 1 from 2. The byte is counted from the end: in a line of
    // 16 bytes it has index 10.
    EXPECT_EQ(reply.Line[reply.Line.size() - 6], c.Answer) << "answer byte";
  }
}

TEST_F(Model, NameWithoutDriveIsOnCAndDrivesMayBeMapped) {
  WriteFile(Root / "C" / "A.TXT", Text("c"));
  TempTree elsewhere;
  WriteFile(elsewhere / "X.TXT", Text("x"));
  ServerModelConfig config;
  // The table is indexed by the distance from A, so X is entry 23. The folder lies outside ROOT,
  // and the configuration takes effect through the Restart that follows.
  config.Drives['X' - 'A'] = elsewhere.path().string();
  Restart({}, config);
  EXPECT_EQ(Run({CMD_EXISTS, 0, "A.TXT"}).Answer, true);
  EXPECT_EQ(Run({CMD_EXISTS, 0, "\\A.TXT"}).Answer, true);
  EXPECT_EQ(Run({CMD_EXISTS, 0, "X:\\X.TXT"}).Answer, true);
  // A.TXT does exist on C:, so the answer shows that a mapped drive does not fall back to it.
  EXPECT_EQ(Run({CMD_EXISTS, 0, "X:\\A.TXT"}).Answer, false);
}

// Making a folder on C: or D: must first bring back the drive's own folder. E: has none and gets
// none: the request fails, and nothing appears under ROOT.
TEST_F(Model, DrivesCAndDAreMadeOnDemand) {
  fs::remove_all(Root / "C");
  fs::remove_all(Root / "D");
  EXPECT_EQ(StatusOf({CMD_MKDIR, 0, "C:\\NEW"}), SERVER_STATUS_OK);
  EXPECT_EQ(StatusOf({CMD_MKDIR, 0, "D:\\NEW"}), SERVER_STATUS_OK);
  EXPECT_EQ(StatusOf({CMD_MKDIR, 0, "E:\\NEW"}), SERVER_STATUS_NOT_FOUND);
  EXPECT_TRUE(fs::is_directory(Root / "C" / "NEW"));
  EXPECT_TRUE(fs::is_directory(Root / "D" / "NEW"));
  EXPECT_FALSE(fs::exists(Root / "E"));
}

// ---------------------------------------------------------------- listings

struct ListingCase {
  const char* Pattern;
  Names Expected;
};

TEST_F(Model, ListingsMatchDosWildcardsAndShowShortNamesUpperCase) {
  // The last three names do not fit 8.3: one is too long, one has an extension of four letters,
  // one has two dots. They appear in none of the expected listings.
  for (const char* name :
       {"A.TXT", "B.TXT", "c.txt", "README", "READ.ME", "NOEXT", "longfilename.txt", "TOO.LONG", "A.B.C"}) {
    WriteFile(D(name), Text(name));
  }
  fs::create_directories(D("SUB"));
  const ListingCase cases[] = {
      {"D:\\*.TXT", {"A.TXT", "B.TXT", "C.TXT"}},
      {"D:\\READ??.??", {"READ.ME", "README"}},
      {"D:\\*.", {"NOEXT", "README", "SUB"}},
      {"D:\\*.*", {"A.TXT", "B.TXT", "C.TXT", "NOEXT", "READ.ME", "README", "SUB"}},
      {"D:\\?.TXT", {"A.TXT", "B.TXT", "C.TXT"}},
      {"D:\\SUB", {"SUB"}},
      {"D:\\NONE.*", {}},
      {"D:\\", {}},
      {"D:\\NOPE\\*.*", {"(refused)"}},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.Pattern);
    EXPECT_EQ(List(c.Pattern), c.Expected);
  }
}

TEST_F(Model, SubfoldersListDotEntriesFirstAndDriveTopsDoNot) {
  WriteFile(D("SUB/A.TXT"), Text("a"));
  fs::create_directories(D("SUB/INNER"));
  EXPECT_EQ(List("D:\\SUB\\*.*"), Names({".", "..", "A.TXT", "INNER"}));
  // The dot entries have to match the pattern like any other name, so *.TXT leaves them out.
  EXPECT_EQ(List("D:\\SUB\\*.TXT"), Names({"A.TXT"}));
  EXPECT_EQ(List("D:\\*.*"), Names({"SUB"}));
  // List returns names only, so the listing is started again to look at the first entry's
  // attribute byte. 0x10 is the directory bit.
  EXPECT_EQ(StatusOf({CMD_FIND_FIRST, 0, "D:\\SUB\\*.*"}), SERVER_STATUS_OK);
  const Reply dot = Run({CMD_FIND_NEXT});
  EXPECT_EQ(dot.Data[0], 0x10) << "attribute of \".\"";
}

TEST_F(Model, EntryCarriesAttributeStampSizeAndPaddedName) {
  // 70000 is 0x11170 and does not fit 16 bits, so the third size byte in the entry has to be used.
  WriteFile(D("BIG.DAT"), Bytes(70000, 7));
  StoreAttr(D("BIG.DAT"), 0x21);
  // 18 October 2005, 12:01:02: date word 0x3352, time word 0x6021.
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so these stand for 2005 and October.
  tm.tm_year = 105;
  tm.tm_mon = 9;
  tm.tm_mday = 18;
  tm.tm_hour = 12;
  tm.tm_min = 1;
  tm.tm_sec = 2;
  // timegm reads the fields as UTC, which keeps the expected stamp independent of the time zone of
  // the machine.
  fs::last_write_time(
      D("BIG.DAT"), fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(timegm(&tm))));
  ASSERT_EQ(StatusOf({CMD_FIND_FIRST, 0, "D:\\*.*"}), SERVER_STATUS_OK);
  const Reply entry = Run({CMD_FIND_NEXT});
  ASSERT_EQ(entry.Status, ParseStatus::Complete);
  EXPECT_TRUE(entry.Answer);
  ASSERT_EQ(entry.Count, 22);
  // One attribute byte, two of time, two of date, four of size and thirteen of name make 22.
  // Numbers are stored low byte first, so 0x6021 appears as 21 60 and 0x11170 as 70 11 01 00. The
  // seven letters of BIG.DAT are filled up with six zeros.
  EXPECT_EQ(Hex(entry.Data.data(), 22), "21 21 60 52 33 70 11 01 00 42 49 47 2E 44 41 54 00 00 00 00 00 00");
  const Reply end = Run({CMD_FIND_NEXT});
  // Running out of entries is a complete reply with a false answer and no data, not an error.
  ASSERT_EQ(end.Status, ParseStatus::Complete);
  EXPECT_FALSE(end.Answer);
  EXPECT_EQ(end.Count, 0);
}

TEST_F(Model, ListingSurvivesOtherOperationsUntilTheNextFindFirst) {
  // Each file holds its own name as its contents, which is why the read of A.TXT below returns 5
  // bytes.
  for (const char* name : {"A.TXT", "B.TXT", "C.TXT", "D.TXT"}) WriteFile(D(name), Text(name));
  fs::create_directories(D("SUB"));
  ASSERT_EQ(StatusOf({CMD_FIND_FIRST, 0, "D:\\*.TXT"}), SERVER_STATUS_OK);
  EXPECT_EQ(EntryName(Run({CMD_FIND_NEXT})), "A.TXT");
  // What a moving download does between two entries.
  EXPECT_EQ(StatusOf({CMD_OPEN, 0, "D:\\A.TXT"}), SERVER_STATUS_OK);
  EXPECT_EQ(Run({CMD_READ, 0, "", "", {}, 2048}).Count, 5);
  EXPECT_EQ(StatusOf({CMD_GET_TIME}), SERVER_STATUS_OK);
  EXPECT_EQ(StatusOf({CMD_CLOSE}), SERVER_STATUS_OK);
  EXPECT_EQ(StatusOf({CMD_GET_ATTR, 0, "D:\\A.TXT"}), SERVER_STATUS_OK);
  // The entry just handed out is deleted, and the next one must still be B.TXT: neither skipped
  // nor repeated.
  EXPECT_EQ(StatusOf({CMD_DELETE, 0, "D:\\A.TXT"}), SERVER_STATUS_OK);
  EXPECT_EQ(StatusOf({CMD_SET_ATTR, 0, "D:\\B.TXT", "", {}, 0, 0x00}), SERVER_STATUS_OK);
  EXPECT_EQ(Run({CMD_EXISTS, 0, "D:\\SUB"}).Answer, true);
  EXPECT_EQ(EntryName(Run({CMD_FIND_NEXT})), "B.TXT");
  EXPECT_EQ(EntryName(Run({CMD_FIND_NEXT})), "C.TXT");
  // A new listing replaces the old one.
  EXPECT_EQ(List("D:\\SUB\\*.*"), Names({".", ".."}));
  // D.TXT was never fetched from the first listing. It must not turn up now, since the new listing
  // dropped what was left of the old one.
  EXPECT_FALSE(Run({CMD_FIND_NEXT}).Answer);
}

TEST_F(Model, ConnectDropsTheListingAndClosesTheFile) {
  WriteFile(D("A.TXT"), Text("a"));
  ASSERT_EQ(StatusOf({CMD_FIND_FIRST, 0, "D:\\*.*"}), SERVER_STATUS_OK);
  ASSERT_EQ(StatusOf({CMD_OPEN, 0, "D:\\A.TXT"}), SERVER_STATUS_OK);
  // A second connect starts afresh. The listing has nothing more to give, and a read gets the same
  // status as one with no file open.
  ASSERT_EQ(StatusOf({CMD_CONNECT}), SERVER_STATUS_OK);
  EXPECT_FALSE(Run({CMD_FIND_NEXT}).Answer);
  EXPECT_EQ(Run({CMD_READ, 0, "", "", {}, 10}).ReplyStatus, SERVER_STATUS_BAD_REQUEST);
}

TEST_F(Model, HostileNamesLeadEveryListingAsPlainFiles) {
  WriteFile(D("A.TXT"), Text("a"));
  ServerModelConfig config;
  config.HostileNames = {"..\\X", "C:X"};
  Restart({}, config);
  // The configured names do not match *.TXT and still come first, so the pattern applies to the
  // real files alone.
  ASSERT_EQ(StatusOf({CMD_FIND_FIRST, 0, "D:\\*.TXT"}), SERVER_STATUS_OK);
  const Reply first = Run({CMD_FIND_NEXT});
  EXPECT_EQ(EntryName(first), "..\\X");
  EXPECT_EQ(first.Data[0], 0x20);
  EXPECT_EQ(EntryName(Run({CMD_FIND_NEXT})), "C:X");
  EXPECT_EQ(EntryName(Run({CMD_FIND_NEXT})), "A.TXT");
}

TEST_F(Model, HostileFoldersAndLastPlacement) {
  WriteFile(D("A.TXT"), Text("a"));
  ServerModelConfig config;
  config.HostileNames = {"C:X"};
  config.HostileFolders = {"..\\UP"};
  // Puts the made-up entries after the real ones; among themselves, files come before folders.
  config.HostileLast = true;
  Restart({}, config);
  ASSERT_EQ(StatusOf({CMD_FIND_FIRST, 0, "D:\\*.*"}), SERVER_STATUS_OK);
  EXPECT_EQ(EntryName(Run({CMD_FIND_NEXT})), "A.TXT");
  EXPECT_EQ(EntryName(Run({CMD_FIND_NEXT})), "C:X");
  const Reply folder = Run({CMD_FIND_NEXT});
  EXPECT_EQ(EntryName(folder), "..\\UP");
  // 0x30 is the directory bit 0x10 together with the archive bit 0x20, where a made-up file has
  // 0x20 alone.
  EXPECT_EQ(folder.Data[0], 0x30);
  EXPECT_FALSE(Run({CMD_FIND_NEXT}).Answer);
}

// ---------------------------------------------------------------- files

TEST_F(Model, FileGoesUpAndComesBackInBlocksWithItsStamp) {
  Bytes contents(4096);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes first(contents.begin(), contents.begin() + 2048);
  const Bytes second(contents.begin() + 2048, contents.end());
  ASSERT_EQ(StatusOf({CMD_CREATE, 0, "D:\\NEW.BIN"}), SERVER_STATUS_OK);
  EXPECT_EQ(Run({CMD_WRITE, 0, "", "", first}).Count, 2048);
  EXPECT_EQ(Run({CMD_WRITE, 0, "", "", second}).Count, 2048);
  // An empty write is accepted, counts 0 bytes and must leave the file as it is, which the
  // comparison after the close confirms.
  EXPECT_EQ(Run({CMD_WRITE, 0, "", "", {}}).Count, 0);
  // 18 October 2005, 12:01:02.
  ASSERT_EQ(StatusOf({CMD_SET_TIME, 0, "", "", {0x21, 0x60, 0x52, 0x33}}), SERVER_STATUS_OK);
  // The stamp was set while the file was still open, so closing it must not replace it with the
  // current time.
  ASSERT_EQ(StatusOf({CMD_CLOSE}), SERVER_STATUS_OK);
  EXPECT_TRUE(ReadFile(D("NEW.BIN")) == contents);
  // The same moment in seconds since 1970: 13074 days of 86400 seconds, and 43262 seconds for
  // 12:01:02. The server therefore takes the stamp as UTC.
  EXPECT_EQ(Modified(D("NEW.BIN")), 1129636862);

  // The lower-case name must find the file created as NEW.BIN.
  ASSERT_EQ(StatusOf({CMD_OPEN, 0, "d:\\new.bin"}), SERVER_STATUS_OK);
  const Reply block1 = Run({CMD_READ, 0, "", "", {}, 2048});
  const Reply block2 = Run({CMD_READ, 0, "", "", {}, 2048});
  // The file is exactly two blocks long, so no short block marks its end. Only a third read,
  // returning 0, does.
  const Reply block3 = Run({CMD_READ, 0, "", "", {}, 2048});
  EXPECT_EQ(block1.Count, 2048);
  EXPECT_TRUE(Bytes(block1.Data.begin(), block1.Data.end()) == first);
  EXPECT_EQ(block2.Count, 2048);
  EXPECT_TRUE(Bytes(block2.Data.begin(), block2.Data.end()) == second);
  EXPECT_EQ(block3.Count, 0);
  const Reply stamp = Run({CMD_GET_TIME});
  EXPECT_EQ(Hex(stamp.Data.data(), 4), "21 60 52 33");
  EXPECT_EQ(StatusOf({CMD_CLOSE}), SERVER_STATUS_OK);
}

TEST_F(Model, CreateReplacesAnExistingFileAndSetsItsArchiveBit) {
  WriteFile(D("OLD.TXT"), Text("old contents"));
  // Clears the archive bit first, so that finding it set below is the work of the create request.
  StoreAttr(D("OLD.TXT"), 0x00);
  ASSERT_EQ(StatusOf({CMD_CREATE, 0, "D:\\OLD.TXT"}), SERVER_STATUS_OK);
  // Shorter than the old contents, so any remains of them would show behind it.
  ASSERT_EQ(Run({CMD_WRITE, 0, "", "", Text("new")}).Count, 3);
  ASSERT_EQ(StatusOf({CMD_CLOSE}), SERVER_STATUS_OK);
  EXPECT_TRUE(ReadFile(D("OLD.TXT")) == Text("new"));
  // Only the archive bit is looked at. A file with no stored attribute passes as well, since 0xFF
  // has that bit set.
  EXPECT_EQ(StoredAttr(D("OLD.TXT")).value_or(0xFF) & 0x20, 0x20);
  ASSERT_EQ(StatusOf({CMD_CREATE, 0, "D:\\FRESH.TXT"}), SERVER_STATUS_OK);
  ASSERT_EQ(StatusOf({CMD_CLOSE}), SERVER_STATUS_OK);
  EXPECT_EQ(Run({CMD_GET_ATTR, 0, "D:\\FRESH.TXT"}).Attr, 0x20);
}

TEST_F(Model, AttributesLiveOnTheServedFiles) {
  WriteFile(D("A.TXT"), Text("a"));
  fs::create_directories(D("SUB"));
  ASSERT_EQ(StatusOf({CMD_SET_ATTR, 0, "D:\\A.TXT", "", {}, 0, 0x21}), SERVER_STATUS_OK);
  EXPECT_EQ(StoredAttr(D("A.TXT")), 0x21);
  // The read-only bit 0x01 must also take the write permission on the disk from owner, group and
  // others.
  EXPECT_EQ(fs::status(D("A.TXT")).permissions() &
                (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
  EXPECT_EQ(Run({CMD_GET_ATTR, 0, "D:\\A.TXT"}).Attr, 0x21);
  // The directory and volume bits follow the entry, not the request.
  ASSERT_EQ(StatusOf({CMD_SET_ATTR, 0, "D:\\A.TXT", "", {}, 0, 0x38}), SERVER_STATUS_OK);
  // The request asked for 0x38, which is 0x20 + 0x10 + 0x08. The directory bit 0x10 and the volume
  // bit 0x08 are dropped for a file, and 0x20 remains.
  EXPECT_EQ(Run({CMD_GET_ATTR, 0, "D:\\A.TXT"}).Attr, 0x20);
  ASSERT_EQ(StatusOf({CMD_SET_ATTR, 0, "D:\\SUB", "", {}, 0, 0x02}), SERVER_STATUS_OK);
  // The folder keeps its directory bit 0x10 although the request carried only 0x02, hence 0x12.
  EXPECT_EQ(Run({CMD_GET_ATTR, 0, "D:\\SUB"}).Attr, 0x12);
  EXPECT_EQ(Run({CMD_GET_ATTR, 0, "D:\\NOPE.TXT"}).ReplyStatus, SERVER_STATUS_NOT_FOUND);
}

TEST_F(Model, FoldersAndRenamesChangeTheTree) {
  WriteFile(D("A.TXT"), Text("a"));
  EXPECT_EQ(StatusOf({CMD_MKDIR, 0, "D:\\NEW"}), SERVER_STATUS_OK);
  // A rename may also move a file to another folder on the same drive.
  EXPECT_EQ(StatusOf({CMD_RENAME, 0, "D:\\A.TXT", "D:\\NEW\\B.TXT"}), SERVER_STATUS_OK);
  EXPECT_TRUE(ReadFile(D("NEW/B.TXT")) == Text("a"));
  EXPECT_FALSE(fs::exists(D("A.TXT")));
  EXPECT_EQ(StatusOf({CMD_DELETE, 0, "D:\\NEW\\B.TXT"}), SERVER_STATUS_OK);
  // Works only after the delete above, because a folder that still holds something is refused.
  EXPECT_EQ(StatusOf({CMD_RMDIR, 0, "D:\\NEW"}), SERVER_STATUS_OK);
  EXPECT_FALSE(fs::exists(D("NEW")));
}

// ---------------------------------------------------------------- refusals

struct RefusalCase {
  const char* Label;
  std::vector<Request> Before;  // requests that set the scene, whatever they answer
  // The one request of the row whose status is checked.
  Request Refused;
  std::uint8_t Status;
};

// Each row runs as a test of its own with a new fixture, so the requests in Before cannot
// influence another row.
class Refusals : public Model, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AnswerTheirStatusAndChangeNothing) {
  const RefusalCase& c = GetParam();
  WriteFile(D("A.TXT"), Text("a"));
  WriteFile(D("RO.TXT"), Text("r"));
  WriteFile(D("FULL/IN.TXT"), Text("i"));
  fs::create_directories(D("EMPTY"));
  StoreAttr(D("RO.TXT"), 0x21);
  for (const Request& request : c.Before) Run(request);
  // The top of drive D: as prepared above, in sorted order. The requests in Before must not change
  // it either, or the comparison at the end fails.
  const auto before = Names{"A.TXT", "EMPTY", "FULL", "RO.TXT"};
  const Reply reply = Run(c.Refused);
  ASSERT_EQ(reply.Status, ParseStatus::Complete);
  EXPECT_EQ(reply.ReplyStatus, c.Status);
  Names after;
  for (const auto& entry : fs::directory_iterator(Root / "D")) after.push_back(entry.path().filename());
  // The order in which a directory is read is unspecified, so the names are sorted before they are
  // compared.
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  EXPECT_TRUE(ReadFile(D("A.TXT")) == Text("a"));
  EXPECT_TRUE(ReadFile(D("RO.TXT")) == Text("r"));
  EXPECT_TRUE(fs::exists(D("FULL/IN.TXT")));
}

// BAD_REQUEST goes to names that break the 8.3 form and to requests that do not fit the state,
// such as a read with nothing open. NOT_FOUND is for what is missing, and ACCESS_DENIED for what
// exists but may not be touched that way. Some rows sit right at a limit: LONGNAME1 has nine
// letters, and 2049 is one byte above the largest read. The zero stamp has month 0 and day 0,
// which is no date.
const RefusalCase REFUSAL_CASES[] = {
    {"OpenMissing", {}, {CMD_OPEN, 0, "D:\\NOPE.TXT"}, SERVER_STATUS_NOT_FOUND},
    {"OpenFolder", {}, {CMD_OPEN, 0, "D:\\EMPTY"}, SERVER_STATUS_ACCESS_DENIED},
    {"OpenInMissingFolder", {}, {CMD_OPEN, 0, "D:\\NOPE\\A.TXT"}, SERVER_STATUS_NOT_FOUND},
    {"CreateLongName", {}, {CMD_CREATE, 0, "D:\\LONGNAME1.TXT"}, SERVER_STATUS_BAD_REQUEST},
    {"CreateLongExtension", {}, {CMD_CREATE, 0, "D:\\A.TEXT"}, SERVER_STATUS_BAD_REQUEST},
    {"CreateWildcard", {}, {CMD_CREATE, 0, "D:\\*.TXT"}, SERVER_STATUS_BAD_REQUEST},
    {"CreateInMissingFolder", {}, {CMD_CREATE, 0, "D:\\NOPE\\A.TXT"}, SERVER_STATUS_NOT_FOUND},
    {"CreateOverReadOnly", {}, {CMD_CREATE, 0, "D:\\RO.TXT"}, SERVER_STATUS_ACCESS_DENIED},
    {"CreateOverFolder", {}, {CMD_CREATE, 0, "D:\\EMPTY"}, SERVER_STATUS_ACCESS_DENIED},
    {"CreateOnUnmappedDrive", {}, {CMD_CREATE, 0, "Q:\\A.TXT"}, SERVER_STATUS_NOT_FOUND},
    {"DeleteReadOnly", {}, {CMD_DELETE, 0, "D:\\RO.TXT"}, SERVER_STATUS_ACCESS_DENIED},
    {"DeleteFolder", {}, {CMD_DELETE, 0, "D:\\EMPTY"}, SERVER_STATUS_ACCESS_DENIED},
    {"DeleteMissing", {}, {CMD_DELETE, 0, "D:\\NOPE.TXT"}, SERVER_STATUS_NOT_FOUND},
    {"MkDirExisting", {}, {CMD_MKDIR, 0, "D:\\EMPTY"}, SERVER_STATUS_ACCESS_DENIED},
    {"MkDirOverFile", {}, {CMD_MKDIR, 0, "D:\\A.TXT"}, SERVER_STATUS_ACCESS_DENIED},
    {"MkDirLongName", {}, {CMD_MKDIR, 0, "D:\\LONGFOLDER"}, SERVER_STATUS_BAD_REQUEST},
    {"RmDirNotEmpty", {}, {CMD_RMDIR, 0, "D:\\FULL"}, SERVER_STATUS_ACCESS_DENIED},
    {"RmDirMissing", {}, {CMD_RMDIR, 0, "D:\\NOPE"}, SERVER_STATUS_NOT_FOUND},
    {"RmDirFile", {}, {CMD_RMDIR, 0, "D:\\A.TXT"}, SERVER_STATUS_NOT_FOUND},
    {"RmDirDriveTop", {}, {CMD_RMDIR, 0, "D:\\"}, SERVER_STATUS_ACCESS_DENIED},
    {"RenameOntoExisting", {}, {CMD_RENAME, 0, "D:\\A.TXT", "D:\\RO.TXT"}, SERVER_STATUS_ACCESS_DENIED},
    {"RenameMissing", {}, {CMD_RENAME, 0, "D:\\NOPE.TXT", "D:\\B.TXT"}, SERVER_STATUS_NOT_FOUND},
    {"RenameToLongName", {}, {CMD_RENAME, 0, "D:\\A.TXT", "D:\\LONGNAME1.TXT"}, SERVER_STATUS_BAD_REQUEST},
    {"RenameAcrossDrives", {}, {CMD_RENAME, 0, "D:\\A.TXT", "C:\\A.TXT"}, SERVER_STATUS_BAD_REQUEST},
    {"ReadWithNothingOpen", {}, {CMD_READ, 0, "", "", {}, 2048}, SERVER_STATUS_BAD_REQUEST},
    {"ReadOverTheLimit",
     {{CMD_OPEN, 0, "D:\\A.TXT"}},
     {CMD_READ, 0, "", "", {}, 2049},
     SERVER_STATUS_BAD_REQUEST},
    {"ReadAfterClose",
     {{CMD_OPEN, 0, "D:\\A.TXT"}, {CMD_CLOSE}},
     {CMD_READ, 0, "", "", {}, 2048},
     SERVER_STATUS_BAD_REQUEST},
    {"WriteToAFileOpenForReading",
     {{CMD_OPEN, 0, "D:\\A.TXT"}},
     {CMD_WRITE, 0, "", "", Text("x")},
     SERVER_STATUS_ACCESS_DENIED},
    {"GetTimeWithNothingOpen", {}, {CMD_GET_TIME}, SERVER_STATUS_BAD_REQUEST},
    {"SetTimeNoDate",
     {{CMD_OPEN, 0, "D:\\A.TXT"}},
     {CMD_SET_TIME, 0, "", "", {0, 0, 0, 0}},
     SERVER_STATUS_BAD_REQUEST},
    {"SetAttrMissing", {}, {CMD_SET_ATTR, 0, "D:\\NOPE.TXT", "", {}, 0, 0x20}, SERVER_STATUS_NOT_FOUND},
    {"FindFirstInMissingFolder", {}, {CMD_FIND_FIRST, 0, "D:\\NOPE\\*.*"}, SERVER_STATUS_NOT_FOUND},
    {"FindFirstInAFile", {}, {CMD_FIND_FIRST, 0, "D:\\A.TXT\\*.*"}, SERVER_STATUS_NOT_FOUND},
};

INSTANTIATE_TEST_SUITE_P(Statuses, Refusals, testing::ValuesIn(REFUSAL_CASES),
                         [](const testing::TestParamInfo<RefusalCase>& row) {
                           // The label becomes part of the test's name, so it must be unique and
                           // made of letters, digits and underscores.
                           return std::string(row.param.Label);
                         });

}  // namespace
}  // namespace servertest
