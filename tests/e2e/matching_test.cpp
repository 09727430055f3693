// Wildcard download and upload ("/D", "/DM", "/U", "/UM"), remote delete
// ("/L") and rename ("/N"), the built client against the emulator.
#include <gtest/gtest.h>

#include "tests/e2e/case_names.h"
#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

// Emulator faults: a failure status for one command, optionally only on one
// name; listings that carry one hostile entry name.
const char* const FAULT_FAIL = "--fail";
const char* const FAULT_HOSTILE = "--hostile-name";

// The name is joined to the command with an equals sign: CMD_DELETE with D:\DATA\C.TXT gives the
// words -v, --fail, CMD_DELETE=D:\DATA\C.TXT. With an empty name the command stands alone, so the
// fault is not tied to one file.
std::vector<std::string> FailOptions(const std::string& command, const std::string& name = "") {
  return {"-v", FAULT_FAIL, name.empty() ? command : command + "=" + name};
}

using Matching = ListingTest;

// ---------------------------------------------------------------- download

TEST_F(Matching, DownloadSkipsHiddenSystemVolumeAndDirectoryEntries) {
  // Every name matches *.TXT, so only the attribute can explain why an entry is left out. Each
  // file carries the archive bit 0x20, alone or with one more DOS bit: 0x01 read-only, 0x02
  // hidden, 0x04 system, 0x08 volume label.
  PutFile(D("DATA/A.TXT"), 0x20, {'a'});
  PutFile(D("DATA/RO.TXT"), 0x21, {'r'});
  PutFile(D("DATA/HID.TXT"), 0x22, {'h'});
  PutFile(D("DATA/SYS.TXT"), 0x24, {'s'});
  PutFile(D("DATA/VOL.TXT"), 0x28, {'v'});
  PutFolder(D("DATA/DIR.TXT"), 0x10);
  fs::create_directory(E("IN"));

  const RunResult run = RunWithServer(box_, {"/D", "D:\\DATA\\*.TXT", "E:\\IN"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(Sorted(LinesAfterBanner(run.Out)),
            Lines({"Copy D:\\DATA\\A.TXT to E:\\IN\\A.TXT*", "Copy D:\\DATA\\RO.TXT to E:\\IN\\RO.TXT*"}));
  EXPECT_EQ(EntryNames(E("IN")), Lines({"A.TXT", "RO.TXT"}));
  // Read-only does not exclude a file from the copy; it must arrive with the copy, both as the
  // stored DOS attribute and as a missing write bit on the host file.
  EXPECT_EQ(AttrOf(E("IN/RO.TXT")), 0x21);
  EXPECT_FALSE(HasWriteBit(E("IN/RO.TXT")));
  EXPECT_EQ(EntryNames(D("DATA")), Lines({"A.TXT", "DIR.TXT", "HID.TXT", "RO.TXT", "SYS.TXT", "VOL.TXT"}));
}

struct DestinationCase {
  const char* Name;
  const char* Destination;  // the second argument
  const char* Folder;       // where the copy must land, under the base folder
  // The whole console output expected after the banner. It shows the completed destination, so a
  // doubled or missing backslash fails here even if the file lands in the right folder.
  const char* Line;
};

// The client runs in the local folder (drive E:); F: is mapped to "other".
const DestinationCase DESTINATION_CASES[] = {
    {"DriveFolder", "E:\\IN", "local/IN", "Copy D:\\DATA\\A.TXT to E:\\IN\\A.TXT*"},
    {"DriveFolderWithSeparator", "E:\\IN\\", "local/IN", "Copy D:\\DATA\\A.TXT to E:\\IN\\A.TXT*"},
    {"DriveAlone", "E:", "local", "Copy D:\\DATA\\A.TXT to E:\\A.TXT*"},
    {"RelativeFolder", "IN", "local/IN", "Copy D:\\DATA\\A.TXT to IN\\A.TXT*"},
    {"RelativeFolderWithSeparator", "IN\\", "local/IN", "Copy D:\\DATA\\A.TXT to IN\\A.TXT*"},
    {"MappedDrive", "F:\\OUT", "other/OUT", "Copy D:\\DATA\\A.TXT to F:\\OUT\\A.TXT*"},
    {"MappedDriveWithSeparator", "F:\\OUT\\", "other/OUT", "Copy D:\\DATA\\A.TXT to F:\\OUT\\A.TXT*"},
};

class DownloadDestination : public Matching, public testing::WithParamInterface<DestinationCase> {};

TEST_P(DownloadDestination, CompletedWithOneSeparator) {
  const DestinationCase& c = GetParam();
  PutFile(D("DATA/A.TXT"), 0x20, {'a', 'b'});
  fs::create_directory(E("IN"));
  fs::create_directories(box_.Base.path() / "other" / "OUT");
  // The mapping has to be in place before the client starts. Host folder other/OUT is then F:\OUT,
  // which is where the two mapped rows expect their copy.
  box_.MapDevice("f:", box_.Base.path() / "other");

  const RunResult run = RunWithServer(box_, {"/D", "D:\\DATA\\*.TXT", c.Destination});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({c.Line}));
  EXPECT_TRUE(ReadBytes(box_.Base.path() / c.Folder / "A.TXT") == Bytes({'a', 'b'}));
}

// The row's Name becomes the last part of the test's name. GoogleTest accepts only letters, digits
// and underscores there and wants each name unique within the suite, so a new row needs a Name of
// that form.
INSTANTIATE_TEST_SUITE_P(Folders, DownloadDestination, testing::ValuesIn(DESTINATION_CASES),
                         [](const testing::TestParamInfo<DestinationCase>& row) {
                           return std::string(row.param.Name);
                         });

// A pattern without drive or folder is matched in the emulator's C folder. The source is then
// printed as A.TXT with nothing before it, while the destination is still completed in full.
TEST_F(Matching, DownloadPatternWithoutDirectoryUsesBareNames) {
  PutFile(C("A.TXT"), 0x20, {'c'});
  fs::create_directory(E("IN"));

  const RunResult run = RunWithServer(box_, {"/D", "*.TXT", "E:\\IN"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Copy A.TXT to E:\\IN\\A.TXT*"}));
  EXPECT_TRUE(ReadBytes(E("IN/A.TXT")) == Bytes({'c'}));
}

TEST_F(Matching, MovingDownloadDeletesEachSourceAfterItsCopyButKeepsReadOnly) {
  // A has the archive bit and B no attribute at all; both sources must go. RO is copied like the
  // others, but its source stays and the run still ends with exit code 0.
  PutFile(D("DATA/A.TXT"), 0x20, {'a'});
  PutFile(D("DATA/B.TXT"), 0x00, {'b'});
  PutFile(D("DATA/RO.TXT"), 0x21, {'r'});
  fs::create_directory(E("IN"));

  const RunResult run = RunWithServer(box_, {"/DM", "D:\\DATA\\*.TXT", "E:\\IN"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(Sorted(LinesAfterBanner(run.Out)),
            Lines({"Copy D:\\DATA\\A.TXT to E:\\IN\\A.TXT*", "Copy D:\\DATA\\B.TXT to E:\\IN\\B.TXT*",
                   "Copy D:\\DATA\\RO.TXT to E:\\IN\\RO.TXT*"}));
  EXPECT_EQ(EntryNames(E("IN")), Lines({"A.TXT", "B.TXT", "RO.TXT"}));
  EXPECT_EQ(EntryNames(D("DATA")), Lines({"RO.TXT"}));
  // Each delete follows the last exchange of its own copy and comes before
  // the next entry is asked for.
  const Lines commands = ExchangeCommands(run.ServerLog);
  // The loop below checks only the deletes it finds and would pass on a log without any, so their
  // number is fixed first: one for A and one for B, none for the read-only file.
  EXPECT_EQ(CountOf(commands, "CMD_DELETE"), 2u) << run.ServerLog;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i] != "CMD_DELETE") continue;
    // Both bounds must be ASSERT checks, which leave the test on failure: with i at 0, i - 1 would
    // wrap around, and a delete at the end of the log would make i + 1 read past the vector.
    ASSERT_GT(i, 0u);
    ASSERT_LT(i + 1, commands.size());
    EXPECT_EQ(commands[i - 1], "CMD_CLOSE") << run.ServerLog;
    EXPECT_EQ(commands[i + 1], "CMD_FIND_NEXT") << run.ServerLog;
  }
}

// The expected folders rest on the entries being handled in name order. A and B are copied and
// deleted; C is copied before its delete is refused, so it ends up on both sides; D is never
// reached and exists only on the remote.
TEST_F(Matching, MovingDownloadWhoseThirdDeleteFailsStopsThere) {
  for (const char* name : {"A.TXT", "B.TXT", "C.TXT", "D.TXT"}) PutFile(D("DATA") / name, 0x20, {'x'});
  fs::create_directory(E("IN"));
  RunOptions options;
  options.ServerOptions = FailOptions("CMD_DELETE", "D:\\DATA\\C.TXT");

  const RunResult run = RunWithServer(box_, {"/DM", "D:\\DATA\\*.TXT", "E:\\IN"}, options);

  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
  const Lines lines = LinesAfterBanner(run.Out);
  ASSERT_FALSE(lines.empty()) << run.Out;
  // The report names the pattern from the command line, not C.TXT, the file whose delete was
  // refused.
  EXPECT_EQ(lines.back(), "Dovrel communications error (cannot delete D:\\DATA\\*.TXT)");
  EXPECT_EQ(EntryNames(E("IN")), Lines({"A.TXT", "B.TXT", "C.TXT"}));
  EXPECT_EQ(EntryNames(D("DATA")), Lines({"C.TXT", "D.TXT"}));
}

// Separates two outcomes that leave the destination equally empty: a listing without a match is a
// success with no output, while a refused listing ends with exit code 12 and a report.
struct EmptyListingCase {
  const char* Name;
  std::vector<std::string> ServerOptions;
  int ExitCode;
  Lines Output;
};

// The table is filled while the program starts, and one row calls FailOptions. That works because
// FAULT_FAIL is a constant pointer to a literal, set before any such call runs.
const EmptyListingCase EMPTY_LISTING_CASES[] = {
    {"NothingMatches", {"-v"}, 0, {}},
    {"ListingRefused",
     FailOptions("CMD_FIND_FIRST"),
     12,
     {"Dovrel communications error (cannot work with directory D:\\DATA\\*.XYZ)"}},
};

class DownloadOfNothing : public Matching, public testing::WithParamInterface<EmptyListingCase> {};

TEST_P(DownloadOfNothing, CopiesNothing) {
  const EmptyListingCase& c = GetParam();
  // The folder exists and is not empty, so it is the pattern *.XYZ alone that finds nothing.
  PutFile(D("DATA/A.TXT"), 0x20, {'a'});
  fs::create_directory(E("IN"));
  RunOptions options;
  options.ServerOptions = c.ServerOptions;

  const RunResult run = RunWithServer(box_, {"/D", "D:\\DATA\\*.XYZ", "E:\\IN"}, options);

  EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), c.Output);
  EXPECT_EQ(EntryNames(E("IN")), Lines());
}

INSTANTIATE_TEST_SUITE_P(Listings, DownloadOfNothing, testing::ValuesIn(EMPTY_LISTING_CASES),
                         [](const testing::TestParamInfo<EmptyListingCase>& row) {
                           return std::string(row.param.Name);
                         });

// ---------------------------------------------------------------- upload

TEST_F(Matching, UploadSendsUpperCaseNamesAndSkipsHiddenSystemAndFolders) {
  // The mixed-case host name must match the upper-case pattern, and go across as NOTES.TXT, on the
  // console line as well as in the remote folder.
  PutFile(E("DOCS/Notes.txt"), 0x20, {'n'});
  PutFile(E("DOCS/RO.TXT"), 0x21, {'r'});
  PutFile(E("DOCS/HID.TXT"), 0x22, {'h'});
  PutFile(E("DOCS/SYS.TXT"), 0x24, {'s'});
  fs::create_directories(E("DOCS/DIR.TXT"));
  // A dot-name without an attribute of its own counts as hidden.
  WriteBytes(E("DOCS/.DOT.TXT"), {'d'});
  fs::create_directory(D("IN"));

  const RunResult run = RunWithServer(box_, {"/U", "E:\\DOCS\\*.TXT", "D:\\IN"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(Sorted(LinesAfterBanner(run.Out)), Lines({"Copy E:\\DOCS\\NOTES.TXT to D:\\IN\\NOTES.TXT*",
                                                      "Copy E:\\DOCS\\RO.TXT to D:\\IN\\RO.TXT*"}));
  EXPECT_EQ(EntryNames(D("IN")), Lines({"NOTES.TXT", "RO.TXT"}));
  EXPECT_TRUE(ReadBytes(D("IN/NOTES.TXT")) == Bytes({'n'}));
  EXPECT_EQ(AttrOf(D("IN/RO.TXT")), 0x21);
}

TEST_F(Matching, UploadPatternWithoutDirectoryReadsTheWorkingFolder) {
  PutFile(E("DOCS/a.txt"), 0x20, {'a'});
  fs::create_directory(D("IN"));
  RunOptions options;
  // The client starts inside DOCS, so the bare pattern is resolved there and the source is printed
  // without a folder. The file is a.txt on the host but A.TXT on the line and on the remote.
  options.WorkingDirectory = E("DOCS");

  const RunResult run = RunWithServer(box_, {"/U", "*.TXT", "D:\\IN"}, options);

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Copy A.TXT to D:\\IN\\A.TXT*"}));
  EXPECT_TRUE(ReadBytes(D("IN/A.TXT")) == Bytes({'a'}));
}

// D:\IN is deliberately absent. The log may hold only the connect and the disconnect, so with no
// local match the client must not even ask the remote about the destination.
TEST_F(Matching, UploadOfNothingSendsNothing) {
  PutFile(E("DOCS/A.TXT"), 0x20, {'a'});

  const RunResult run = RunWithServer(box_, {"/U", "E:\\DOCS\\*.XYZ", "D:\\IN"});

  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines());
  EXPECT_EQ(ExchangeCommands(run.ServerLog), Lines({"CMD_CONNECT", "CMD_DISCONNECT"}));
}

TEST_F(Matching, MovingUploadDeletesSourcesButKeepsReadOnly) {
  PutFile(E("DOCS/A.TXT"), 0x20, {'a'});
  PutFile(E("DOCS/RO.TXT"), 0x21, {'r'});
  fs::create_directory(D("IN"));

  const RunResult run = RunWithServer(box_, {"/UM", "E:\\DOCS\\*.TXT", "D:\\IN"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(EntryNames(D("IN")), Lines({"A.TXT", "RO.TXT"}));
  EXPECT_EQ(EntryNames(E("DOCS")), Lines({"RO.TXT"}));
}

TEST_F(Matching, MovingUploadWhoseSourceStaysAborts) {
  PutFile(E("DOCS/A.TXT"), 0x20, {'a'});
  PutFile(E("DOCS/B.TXT"), 0x20, {'b'});
  fs::create_directory(D("IN"));
  // The guard needs a name so that it lives to the end of the test; a temporary would be gone
  // before the client starts. If the file cannot be protected, the delete would succeed and the
  // test would prove nothing, hence the skip.
  const UndeletableFile keep(E("DOCS/A.TXT"));
  if (!keep.isSet()) GTEST_SKIP() << "this file system cannot keep a file from being deleted";

  const RunResult run = RunWithServer(box_, {"/UM", "E:\\DOCS\\*.TXT", "D:\\IN"});

  // A source that cannot be deleted locally ends with exit code 1, unlike the refused remote
  // commands in these tests, which end with 12.
  EXPECT_EQ(run.ExitCode, 1) << run.Out << run.ServerLog;
  EXPECT_NE(run.Err.find("Operation aborted"), std::string::npos) << run.Err;
  // Which source stayed, and the system's reason.
  EXPECT_NE(
      run.Err.find("dovrelfile: local E:\\DOCS\\A.TXT went across as D:\\IN\\A.TXT but cannot be deleted: "
                   "Operation not permitted\n"),
      std::string::npos)
      << run.Err;
  // The copy line for A is already printed and its copy is complete on the remote when the delete
  // fails. B is neither announced nor sent.
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Copy E:\\DOCS\\A.TXT to D:\\IN\\A.TXT*"}));
  EXPECT_EQ(EntryNames(D("IN")), Lines({"A.TXT"}));
  EXPECT_EQ(EntryNames(E("DOCS")), Lines({"A.TXT", "B.TXT"}));
  // The link is not ended.
  EXPECT_EQ(CountOf(ExchangeCommands(run.ServerLog), "CMD_DISCONNECT"), 0u) << run.ServerLog;
}

// ---------------------------------------------------------------- delete

TEST_F(Matching, DeleteKeepsReadOnlyHiddenSystemAndDirectoryEntries) {
  PutFile(D("TMP/A.BAK"), 0x20, {'a'});
  PutFile(D("TMP/B.BAK"), 0x00, {'b'});
  PutFile(D("TMP/RO.BAK"), 0x21, {'r'});
  PutFile(D("TMP/HID.BAK"), 0x22, {'h'});
  PutFile(D("TMP/SYS.BAK"), 0x24, {'s'});
  PutFolder(D("TMP/DIR.BAK"), 0x10);

  const RunResult run = RunWithServer(box_, {"/L", "D:\\TMP\\*.BAK"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  // The lines are compared unsorted, so A has to be deleted before B. Entries that are kept get no
  // line and do not change the exit code.
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Delete D:\\TMP\\A.BAK", "Delete D:\\TMP\\B.BAK"}));
  EXPECT_EQ(EntryNames(D("TMP")), Lines({"DIR.BAK", "HID.BAK", "RO.BAK", "SYS.BAK"}));
}

struct DeletePrefixCase {
  const char* Name;
  const char* Pattern;
  const char* Folder;  // the host folder of the pattern, under the remote root
  const char* Line;
};

const DeletePrefixCase DELETE_PREFIX_CASES[] = {
    {"Folder", "D:\\TMP\\*.BAK", "D/TMP", "Delete D:\\TMP\\OLD.BAK"},
    {"DriveOnly", "D:*.BAK", "D", "Delete D:OLD.BAK"},
    {"NoDirectory", "*.BAK", "C", "Delete OLD.BAK"},
};

class DeletePrefix : public Matching, public testing::WithParamInterface<DeletePrefixCase> {};

TEST_P(DeletePrefix, NamesEachFileWithThePatternsDirectory) {
  const DeletePrefixCase& c = GetParam();
  const fs::path folder = box_.Root / c.Folder;
  PutFile(folder / "OLD.BAK", 0x20, {'o'});
  PutFile(folder / "KEEP.TXT", 0x20, {'k'});

  const RunResult run = RunWithServer(box_, {"/L", c.Pattern});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({c.Line}));
  EXPECT_FALSE(fs::exists(folder / "OLD.BAK"));
  EXPECT_TRUE(fs::exists(folder / "KEEP.TXT"));
}

INSTANTIATE_TEST_SUITE_P(Patterns, DeletePrefix, testing::ValuesIn(DELETE_PREFIX_CASES),
                         [](const testing::TestParamInfo<DeletePrefixCase>& row) {
                           return std::string(row.param.Name);
                         });

TEST_F(Matching, FailingDeleteStopsTheRun) {
  for (const char* name : {"A.BAK", "B.BAK", "C.BAK"}) PutFile(D("TMP") / name, 0x20, {'x'});
  RunOptions options;
  options.ServerOptions = FailOptions("CMD_DELETE", "D:\\TMP\\B.BAK");

  const RunResult run = RunWithServer(box_, {"/L", "D:\\TMP\\*.BAK"}, options);

  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
  // A delete line appears only for a delete that succeeded, so B has none; the report follows
  // directly and names the pattern. C is not tried and stays beside B.
  EXPECT_EQ(LinesAfterBanner(run.Out),
            Lines({"Delete D:\\TMP\\A.BAK", "Dovrel communications error (cannot delete D:\\TMP\\*.BAK)"}));
  EXPECT_EQ(EntryNames(D("TMP")), Lines({"B.BAK", "C.BAK"}));
}

// ---------------------------------------------------------------- rename

struct RenameCase {
  const char* Name;
  const char* Old;
  const char* New;
  const char* Line;
  const char* From;  // host names under the remote root
  const char* To;
};

// A new name without drive or folder takes the old name's directory, so B.TXT becomes
// D:\DATA\B.TXT. Any drive or folder in it switches this off: D:B.TXT is used as given and lands
// in the root of D, not in DATA.
const RenameCase RENAME_CASES[] = {
    {"BareNewNameStaysInTheFolder", "D:\\DATA\\A.TXT", "B.TXT", "Rename D:\\DATA\\A.TXT to D:\\DATA\\B.TXT",
     "D/DATA/A.TXT", "D/DATA/B.TXT"},
    {"NewNameWithFolder", "D:\\DATA\\A.TXT", "D:\\TMP\\B.TXT", "Rename D:\\DATA\\A.TXT to D:\\TMP\\B.TXT",
     "D/DATA/A.TXT", "D/TMP/B.TXT"},
    {"NewNameWithDrive", "D:\\DATA\\A.TXT", "D:B.TXT", "Rename D:\\DATA\\A.TXT to D:B.TXT", "D/DATA/A.TXT",
     "D/B.TXT"},
    {"NeitherWithFolder", "A.TXT", "B.TXT", "Rename A.TXT to B.TXT", "C/A.TXT", "C/B.TXT"},
};

class RenameNames : public Matching, public testing::WithParamInterface<RenameCase> {};

TEST_P(RenameNames, CompletesABareNewName) {
  const RenameCase& c = GetParam();
  PutFile(box_.Root / c.From, 0x20, {'f'});
  fs::create_directories(D("TMP"));

  const RunResult run = RunWithServer(box_, {"/N", c.Old, c.New});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({c.Line}));
  EXPECT_FALSE(fs::exists(box_.Root / c.From));
  EXPECT_TRUE(ReadBytes(box_.Root / c.To) == Bytes({'f'}));
}

INSTANTIATE_TEST_SUITE_P(Names, RenameNames, testing::ValuesIn(RENAME_CASES),
                         [](const testing::TestParamInfo<RenameCase>& row) {
                           return std::string(row.param.Name);
                         });

// Nothing exists at the old name, so the remote refuses. The rename line must not come out ahead
// of the result, and the report names the old name only.
TEST_F(Matching, FailingRenamePrintsOnlyTheReport) {
  const RunResult run = RunWithServer(box_, {"/N", "D:\\DATA\\NOPE.TXT", "B.TXT"});

  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out),
            Lines({"Dovrel communications error (cannot rename D:\\DATA\\NOPE.TXT)"}));
}

// ---------------------------------------------------------------- hostile listings

struct HostileCase {
  std::string Name;
  std::string EntryName;
  std::vector<std::string> Args;
};

// Crosses 11 entry names with 3 commands into 33 cases, named by joining the labels, as in
// DownloadParentPrefix or DeleteStar. A name added to the list is thereby tried with all three
// commands.
std::vector<HostileCase> HostileCases() {
  const std::pair<const char*, const char*> names[] = {
      {"ParentPrefix", "..\\X"},
      {"Subfolder", "A\\B"},
      {"Slash", "A/B"},
      {"Drive", "C:X"},
      {"Parent", ".."},
      {"Self", "."},
      {"Empty", ""},
      // A real server may expand wildcards in a delete or an open, and a
      // control character would break the console line.
      {"Star", "*"},
      {"StarDotStar", "*.*"},
      {"Question", "A?.TXT"},
      {"Control", "A\x1B.TXT"},
  };
  // All three use the pattern D:\DATA\*.*, which the test's expected report contains word for
  // word; a command with another pattern would need its own text.
  const std::pair<const char*, std::vector<std::string>> commands[] = {
      {"Download", {"/D", "D:\\DATA\\*.*", "E:\\IN"}},
      {"MovingDownload", {"/DM", "D:\\DATA\\*.*", "E:\\IN"}},
      {"Delete", {"/L", "D:\\DATA\\*.*"}},
  };
  std::vector<HostileCase> cases;
  for (const auto& [commandLabel, args] : commands) {
    for (const auto& [nameLabel, entryName] : names) {
      cases.push_back({std::string(commandLabel) + nameLabel, entryName, args});
    }
  }
  return cases;
}

class HostileWildcardListing : public Matching, public testing::WithParamInterface<HostileCase> {
 protected:
  // Every place outside the two folders that a hostile name could reach,
  // on both sides, with its contents.
  std::vector<std::pair<fs::path, Bytes>> Decoys() const {
    // Each path is where some name would lead if joined unchecked. From D:\DATA, ..\X reaches
    // D:\X, and from E:\IN it reaches E:\X; A\B and A/B reach B in a subfolder A. C:X could mean X
    // on the remote's drive C or a host file literally called C:X.
    return {{C("X"), {'c', 'x'}},          {D("X"), {'d', 'x'}},           {D("DATA/A/B"), {'a', 'b'}},
            {E("X"), {'e', 'x'}},          {E("IN/A/B"), {'i', 'a', 'b'}}, {E("C:X"), {'e', 'c', 'x'}},
            {E("IN/C:X"), {'i', 'c', 'x'}}};
  }
};

TEST_P(HostileWildcardListing, IsRefusedAndTouchesNothingAroundTheTarget) {
  const HostileCase& c = GetParam();
  for (const auto& [path, contents] : Decoys()) PutFile(path, 0x20, contents);
  RunOptions options;
  // The entry name is a word of its own, so the empty name is still passed as a value.
  options.ServerOptions = {"-v", FAULT_HOSTILE, c.EntryName};

  const RunResult run = RunWithServer(box_, c.Args, options);

  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
  const Lines lines = LinesAfterBanner(run.Out);
  ASSERT_FALSE(lines.empty()) << run.Out;
  EXPECT_EQ(lines.back(), "Dovrel communications error (cannot work with directory D:\\DATA\\*.*)");
  for (const auto& [path, contents] : Decoys()) {
    // A missing decoy ends the test here, before its contents are read. The list is built afresh
    // by the second call, so the comparison is with the original bytes.
    ASSERT_TRUE(fs::is_regular_file(path)) << path << " was removed";
    EXPECT_TRUE(ReadBytes(path) == contents) << path << " was changed";
  }
  // The decoys show that nothing was removed or overwritten; these two listings show that nothing
  // was added at the top of either drive.
  EXPECT_EQ(EntryNames(box_.Local), Lines({"C:X", "IN", "X"}));
  EXPECT_EQ(EntryNames(box_.Root / "D"), Lines({"DATA", "X"}));
}

INSTANTIATE_TEST_SUITE_P(Names, HostileWildcardListing, testing::ValuesIn(HostileCases()),
                         [](const testing::TestParamInfo<HostileCase>& row) { return row.param.Name; });

}  // namespace
}  // namespace e2e
