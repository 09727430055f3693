// Archive backup ("/A", "/AS"), the built client against the emulator,
// whose writes set the archive bit as the remote machine's do.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "tests/e2e/case_names.h"
#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

// Emulator faults: no reply at all after N exchanges; listings that carry
// one hostile entry name.
const char* const FAULT_SILENT_AFTER = "--silent-after";
const char* const FAULT_HOSTILE = "--hostile-name";

using Archive = ListingTest;

// The copy lines of a run's output, without the others.
Lines CopyLines(const Lines& lines) {
  Lines copies;
  for (const std::string& line : lines) {
    // The blank after "Copy" belongs to the prefix. Lines are kept whole and in order, including
    // the closing stars that show progress, so callers can compare them exactly.
    if (line.starts_with("Copy ")) copies.push_back(line);
  }
  return copies;
}

// ---------------------------------------------------------------- which entries, in which order

// Under D:\DATA: files with every combination that matters, a directory
// with the archive bit, a hidden and a system directory; the emulator lists
// "." and ".." in each of them.
void MakeMixedTree(const fs::path& data) {
  // Archive alone is 0x20. The next rows add read-only (0x01), hidden (0x02) and system (0x04),
  // and the OLD pair lacks the archive bit. The one-letter contents differ, so a copy that took
  // the wrong file can be told apart.
  PutFile(data / "A.TXT", 0x20, {'a'});
  PutFile(data / "RO.TXT", 0x21, {'r'});
  PutFile(data / "HID.TXT", 0x22);
  PutFile(data / "SYS.TXT", 0x24);
  PutFile(data / "OLD.TXT", 0x00);
  PutFile(data / "ROOLD.TXT", 0x01);
  PutFolder(data / "SUB", 0x30);
  PutFile(data / "SUB/B.TXT", 0x20, {'b'});
  // The files in the hidden and system folders are themselves plain, so whether they get copied
  // depends only on the client entering such a folder.
  PutFolder(data / "HIDDIR", 0x12);
  PutFile(data / "HIDDIR/C.TXT", 0x20, {'c'});
  PutFolder(data / "SYSDIR", 0x14);
  PutFile(data / "SYSDIR/D.TXT", 0x20, {'d'});
}

struct MixedTreeCase {
  const char* Name;
  const char* Switch;
  Lines Output;
  Lines LocalFiles;  // every file under E:\BAK afterwards, "/"-separated
  // Keys are relative to D:\DATA with "/" as separator. Entries that must keep their attributes
  // are listed as well as those that lose the archive bit.
  std::map<std::string, std::uint8_t> RemoteAttrs;
};

// Subfolders are handled where they stand in the listing, so HIDDIR is finished before RO.TXT is
// copied. HID.TXT and SYS.TXT are skipped although they are marked, yet hidden and system folders
// are entered. A folder keeps its own archive bit: SUB stays 0x30. With "/A" the files in the
// subfolders must still be marked afterwards.
const MixedTreeCase MIXED_TREE_CASES[] = {
    {"WholeTree",
     "/AS",
     {"Reading directory D:\\DATA\\", "Copy D:\\DATA\\A.TXT to E:\\BAK\\A.TXT*",
      "Reading directory D:\\DATA\\HIDDIR\\", "Copy D:\\DATA\\HIDDIR\\C.TXT to E:\\BAK\\HIDDIR\\C.TXT*",
      "Copy D:\\DATA\\RO.TXT to E:\\BAK\\RO.TXT*", "Reading directory D:\\DATA\\SUB\\",
      "Copy D:\\DATA\\SUB\\B.TXT to E:\\BAK\\SUB\\B.TXT*", "Reading directory D:\\DATA\\SYSDIR\\",
      "Copy D:\\DATA\\SYSDIR\\D.TXT to E:\\BAK\\SYSDIR\\D.TXT*"},
     {"A.TXT", "HIDDIR/C.TXT", "RO.TXT", "SUB/B.TXT", "SYSDIR/D.TXT"},
     {{"A.TXT", 0x00},
      {"RO.TXT", 0x01},
      {"HID.TXT", 0x22},
      {"SYS.TXT", 0x24},
      {"OLD.TXT", 0x00},
      {"ROOLD.TXT", 0x01},
      {"SUB", 0x30},
      {"SUB/B.TXT", 0x00},
      {"HIDDIR", 0x12},
      {"HIDDIR/C.TXT", 0x00},
      {"SYSDIR", 0x14},
      {"SYSDIR/D.TXT", 0x00}}},
    {"OneDirectory",
     "/A",
     {"Reading directory D:\\DATA\\", "Copy D:\\DATA\\A.TXT to E:\\BAK\\A.TXT*",
      "Copy D:\\DATA\\RO.TXT to E:\\BAK\\RO.TXT*"},
     {"A.TXT", "RO.TXT"},
     {{"A.TXT", 0x00},
      {"RO.TXT", 0x01},
      {"HID.TXT", 0x22},
      {"SYS.TXT", 0x24},
      {"SUB", 0x30},
      {"SUB/B.TXT", 0x20},
      {"HIDDIR/C.TXT", 0x20},
      {"SYSDIR/D.TXT", 0x20}}},
};

// Every file under a folder, "/"-separated and sorted.
Lines FilesUnder(const fs::path& folder) {
  Lines files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders are left out, so an empty local folder would not be noticed here. The generic form
    // gives "/" on every platform, and the sort is needed because the iterator promises no order.
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// One fixture class per parameter type, because a GoogleTest suite takes all its parameters from a
// single type.
class MixedTree : public Archive, public testing::WithParamInterface<MixedTreeCase> {};

TEST_P(MixedTree, CopiesChangedFilesAndClearsOnlyTheirArchiveBit) {
  const MixedTreeCase& c = GetParam();
  MakeMixedTree(D("DATA"));
  // The target folder has to exist before the run, since the client does not make it; the
  // LocalFolders cases show the failure with 13.
  fs::create_directory(E("BAK"));

  const RunResult run = RunWithServer(box_, {c.Switch, "D:\\DATA\\*.*", "E:\\BAK"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), c.Output);
  EXPECT_EQ(FilesUnder(E("BAK")), c.LocalFiles);
  // This looks at the emulator's side after the run: RO.TXT goes from 0x21 to 0x01, so only the
  // archive bit is cleared and read-only survives.
  for (const auto& [name, attr] : c.RemoteAttrs) EXPECT_EQ(AttrOf(D("DATA/" + name)), attr) << name;
  // The copy does not carry the remote attribute byte.
  EXPECT_TRUE(HasWriteBit(E("BAK/RO.TXT")));
  EXPECT_TRUE(ReadBytes(E("BAK/A.TXT")) == Bytes({'a'}));
}

INSTANTIATE_TEST_SUITE_P(Switches, MixedTree, testing::ValuesIn(MIXED_TREE_CASES),
                         [](const testing::TestParamInfo<MixedTreeCase>& row) {
                           // The name becomes part of the test's name, so it must be unique within
                           // its table and made of letters and digits only.
                           return std::string(row.param.Name);
                         });

TEST_F(Archive, MaskIsCarriedIntoSubdirectories) {
  PutFile(D("DATA/A.TXT"), 0x20);
  PutFile(D("DATA/A.DOC"), 0x20);
  // The folder's own name fits the mask, so "*.TXT" finds it. The same mask then applies inside
  // it, where B.TXT is copied and B.DOC is not.
  PutFolder(D("DATA/SUB.TXT"), 0x10);
  PutFile(D("DATA/SUB.TXT/B.TXT"), 0x20);
  PutFile(D("DATA/SUB.TXT/B.DOC"), 0x20);
  fs::create_directory(E("BAK"));

  const RunResult run = RunWithServer(box_, {"/AS", "D:\\DATA\\*.TXT", "E:\\BAK"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out),
            Lines({"Reading directory D:\\DATA\\", "Copy D:\\DATA\\A.TXT to E:\\BAK\\A.TXT*",
                   "Reading directory D:\\DATA\\SUB.TXT\\",
                   "Copy D:\\DATA\\SUB.TXT\\B.TXT to E:\\BAK\\SUB.TXT\\B.TXT*"}));
  EXPECT_EQ(AttrOf(D("DATA/SUB.TXT/B.DOC")), 0x20);
}

// ---------------------------------------------------------------- the local folders

enum class LocalSub { Missing, Folder, PlainFile, HiddenFolder, SystemFolder };

struct LocalFolderCase {
  const char* Name;
  bool TopExists;
  LocalSub Sub;
  bool TopFile;  // the remote folder holds a changed file of its own
  // 13 is the exit code for trouble on the local side, 12 the one for a failed exchange with the
  // remote machine.
  int ExitCode;
};

// A subfolder is made when it is missing and reused when it is an ordinary folder; the other
// states end the run. The last two rows differ in TopFile, so that the missing top folder is first
// met by a file copy in one and by a subfolder in the other.
const LocalFolderCase LOCAL_FOLDER_CASES[] = {
    {"SubfolderMissing", true, LocalSub::Missing, true, 0},
    {"SubfolderExists", true, LocalSub::Folder, true, 0},
    {"SubfolderIsAPlainFile", true, LocalSub::PlainFile, true, 13},
    {"SubfolderIsHidden", true, LocalSub::HiddenFolder, true, 13},
    {"SubfolderIsSystem", true, LocalSub::SystemFolder, true, 13},
    {"TopMissingAtTheFirstCopy", false, LocalSub::Missing, true, 13},
    {"TopMissingAtTheFirstSubfolder", false, LocalSub::Missing, false, 13},
};

class LocalFolders : public Archive, public testing::WithParamInterface<LocalFolderCase> {
 protected:
  // The rows without a top folder must use Missing, because each of the other kinds puts something
  // under E:\BAK and would create what the test expects to be absent.
  void MakeLocalSub(LocalSub kind) {
    switch (kind) {
      case LocalSub::Missing:
        break;
      case LocalSub::Folder:
        // The file inside serves twice: it makes SUB an existing folder, and its content shows
        // later that the backup left other files there alone.
        PutFile(E("BAK/SUB/OTHER"), 0x20, {'o'});
        break;
      case LocalSub::PlainFile:
        PutFile(E("BAK/SUB"), 0x20, {'p'});
        break;
      case LocalSub::HiddenFolder:
        PutFolder(E("BAK/SUB"), 0x12);
        break;
      case LocalSub::SystemFolder:
        PutFolder(E("BAK/SUB"), 0x14);
        break;
    }
  }
};

TEST_P(LocalFolders, AreMadeOnlyWhereTheSearchSeesNothing) {
  const LocalFolderCase& c = GetParam();
  if (c.TopFile) PutFile(D("DATA/A.TXT"), 0x20, {'a'});
  PutFile(D("DATA/SUB/B.TXT"), 0x20, {'b'});
  if (c.TopExists) fs::create_directory(E("BAK"));
  MakeLocalSub(c.Sub);

  const RunResult run = RunWithServer(box_, {"/AS", "D:\\DATA\\*.*", "E:\\BAK"});

  EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.ServerLog;
  if (c.ExitCode == 0) {
    EXPECT_TRUE(ReadBytes(E("BAK/SUB/B.TXT")) == Bytes({'b'}));
    EXPECT_EQ(AttrOf(D("DATA/SUB/B.TXT")), 0x00);
    if (c.Sub == LocalSub::Folder) {
      EXPECT_TRUE(ReadBytes(E("BAK/SUB/OTHER")) == Bytes({'o'}));
    }
    return;
  }
  // The central rule of the backup: the remote bit may be cleared only once the local copy is
  // complete. Otherwise the next run would pass over a file that was never saved.
  EXPECT_EQ(AttrOf(D("DATA/SUB/B.TXT")), 0x20) << "a file not copied lost its archive bit";
  EXPECT_FALSE(fs::exists(E("BAK/SUB/B.TXT")));
  if (!c.TopExists) {
    EXPECT_FALSE(fs::exists(E("BAK"))) << "the top folder was made";
  }
  if (c.Sub == LocalSub::PlainFile) {
    EXPECT_TRUE(ReadBytes(E("BAK/SUB")) == Bytes({'p'}));
  }
}

INSTANTIATE_TEST_SUITE_P(States, LocalFolders, testing::ValuesIn(LOCAL_FOLDER_CASES),
                         [](const testing::TestParamInfo<LocalFolderCase>& row) {
                           return std::string(row.param.Name);
                         });

// ---------------------------------------------------------------- the table of one listing

std::string NumberedName(int number) {
  char name[16];
  // The fill to four digits makes name order equal number order, so the expected lists below need
  // no sorting. F0001.TXT and its like also stay within the 8.3 form.
  std::snprintf(name, sizeof name, "F%04d.TXT", number);
  return name;
}

struct ListingSizeCase {
  const char* Name;
  const char* Folder;  // under D:, "" for the drive's root
  int Files;
  // For a folder of 1100 files this is 1100 plus the two dot entries plus the empty answer that
  // ends the listing, 1103 in all.
  std::size_t FindNexts;  // the entries listed, "." and ".." included, and the closing empty one
};

// The drive's root lists no "." and ".."; a folder lists them first.
const ListingSizeCase LISTING_SIZES[] = {
    {"Root1024", "", 1024, 1025},
    {"Root1100", "", 1100, 1101},
    {"Folder1100", "DATA", 1100, 1103},
};

class ListingCapacity : public Archive, public testing::WithParamInterface<ListingSizeCase> {};

TEST_P(ListingCapacity, BacksUpEveryEntryAndTheNextRunCopiesNothing) {
  const ListingSizeCase& c = GetParam();
  const fs::path remote = D(c.Folder);
  fs::create_directories(remote);
  // No attribute is given here, and the test relies on such a file counting as changed: the first
  // run is expected to copy every one.
  for (int number = 1; number <= c.Files; ++number) WriteBytes(remote / NumberedName(number), {});
  fs::create_directory(E("BAK"));
  // The root already ends in a backslash, so a second one is added only after a folder name: "D:\"
  // for the root, "D:\DATA\" for DATA.
  const std::string folder = std::string("D:\\") + c.Folder + (*c.Folder != '\0' ? "\\" : "");

  const RunResult first = RunWithServer(box_, {"/A", folder + "*.*", "E:\\BAK"});

  ASSERT_EQ(first.ExitCode, 0) << first.Out;
  EXPECT_EQ(CopyLines(LinesAfterBanner(first.Out)).size(), static_cast<std::size_t>(c.Files));
  Lines expected;
  for (int number = 1; number <= c.Files; ++number) expected.push_back(NumberedName(number));
  EXPECT_EQ(EntryNames(E("BAK")), expected);
  // The names are gathered first, so a failure prints one list instead of up to 1100 separate
  // messages.
  Lines stillMarked;
  for (const std::string& name : expected) {
    if (AttrOf(remote / name) != 0x00) stillMarked.push_back(name);
  }
  EXPECT_EQ(stillMarked, Lines{});
  // Counts the exchanges in the emulator's log. Fewer would mean a listing cut short, more would
  // mean entries asked for again.
  EXPECT_EQ(CountOf(ExchangeCommands(first.ServerLog), "CMD_FIND_NEXT"), c.FindNexts);

  // The first run cleared the marks, so the same command now reads the folder and copies nothing.
  // The target still holds all the files, which shows that the mark decides, not a comparison of
  // the two sides.
  const RunResult second = RunWithServer(box_, {"/A", folder + "*.*", "E:\\BAK"});

  ASSERT_EQ(second.ExitCode, 0) << second.Out;
  EXPECT_EQ(LinesAfterBanner(second.Out), Lines{"Reading directory " + folder});
}

INSTANTIATE_TEST_SUITE_P(Sizes, ListingCapacity, testing::ValuesIn(LISTING_SIZES),
                         [](const testing::TestParamInfo<ListingSizeCase>& row) {
                           return std::string(row.param.Name);
                         });

// ---------------------------------------------------------------- runs that stop, runs that follow

TEST_F(Archive, InterruptedBackupRunAgainCopiesWhatIsStillMarked) {
  const Lines names = {"A.TXT", "B.TXT", "SUB/C.TXT", "SUB/D.TXT", "SUB/E.TXT", "F.TXT"};
  // Two blocks each.
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Length and seed both depend on the index, so no two files are alike and a mix-up between
    // them would show in the byte comparison at the end.
    PutFile(D("DATA/" + names[i]), 0x20, RandomBytes(3000 + i, static_cast<std::uint32_t>(i)));
  }
  fs::create_directory(E("BAK"));
  // The limit of 43 depends on the tree: four finished copies use 24 exchanges, and the two
  // listings and the start of the fifth copy use the rest. It has to be worked out again when
  // files are added, their block count changes or the protocol needs another number of exchanges
  // per file.
  RunOptions broken;
  // Six exchanges per file, after the listings: the line goes quiet in the
  // middle of the subfolder's second copy.
  broken.ServerOptions = {"-v", FAULT_SILENT_AFTER, "43"};

  const RunResult first = RunWithServer(box_, {"/AS", "D:\\DATA\\*.*", "E:\\BAK"}, broken);
  ASSERT_EQ(first.ExitCode, 12) << first.Out << first.ServerLog;

  Lines done;
  Lines marked;
  // The archive bit is the only record of progress: a file that still has 0x20 was not finished
  // and belongs to the second run.
  for (const std::string& name : names) (AttrOf(D("DATA/" + name)) == 0x20 ? marked : done).push_back(name);
  // Both lists must hold something, or the break came before the first copy or after the last and
  // the second run would prove nothing.
  ASSERT_FALSE(done.empty()) << first.Out;
  ASSERT_FALSE(marked.empty()) << first.Out;

  const RunResult second = RunWithServer(box_, {"/AS", "D:\\DATA\\*.*", "E:\\BAK"});

  ASSERT_EQ(second.ExitCode, 0) << second.Out << second.ServerLog;
  Lines expected;
  for (const std::string& name : marked) {
    std::string dosName = name;
    std::replace(dosName.begin(), dosName.end(), '/', '\\');
    expected.push_back("Copy D:\\DATA\\" + dosName + " to E:\\BAK\\" + dosName + "**");
  }
  // Both sides are sorted because the names above put F.TXT after the subfolder, while the client
  // follows the order of the listing. The two stars stand for the two blocks of each file.
  EXPECT_EQ(Sorted(CopyLines(LinesAfterBanner(second.Out))), Sorted(expected));
  for (const std::string& name : names) {
    EXPECT_EQ(AttrOf(D("DATA/" + name)), 0x00) << name;
    // Includes the file whose copy was cut off: whatever the first run left of it locally must
    // have been replaced by the full content.
    EXPECT_TRUE(ReadBytes(E("BAK/" + name)) == ReadBytes(D("DATA/" + name))) << name;
  }
}

TEST_F(Archive, FileChangedRemotelyIsTheOnlyOneCopiedNext) {
  PutFile(D("DATA/A.TXT"), 0x20, {'a'});
  PutFile(D("DATA/SUB/B.TXT"), 0x20, {'b'});
  fs::create_directory(E("BAK"));
  const RunResult full = RunWithServer(box_, {"/AS", "D:\\DATA\\*.*", "E:\\BAK"});
  ASSERT_EQ(full.ExitCode, 0) << full.Out << full.ServerLog;
  // Makes sure that both files were saved and their marks cleared, so that the single copy further
  // down can only come from the upload.
  ASSERT_EQ(CopyLines(LinesAfterBanner(full.Out)).size(), 2u) << full.Out;

  // A new version goes across through the emulator, marked changed.
  PutFile(E("NEW/B.TXT"), 0x20, {'b', '2'});
  const RunResult upload = RunWithServer(box_, {"/U", "E:\\NEW\\B.TXT", "D:\\DATA\\SUB"});
  ASSERT_EQ(upload.ExitCode, 0) << upload.Out << upload.ServerLog;

  const RunResult changed = RunWithServer(box_, {"/AS", "D:\\DATA\\*.*", "E:\\BAK"});
  ASSERT_EQ(changed.ExitCode, 0) << changed.Out << changed.ServerLog;
  EXPECT_EQ(CopyLines(LinesAfterBanner(changed.Out)),
            Lines({"Copy D:\\DATA\\SUB\\B.TXT to E:\\BAK\\SUB\\B.TXT*"}));
  // The local B.TXT from the first run already exists here, so this also shows that a backup
  // overwrites an older copy.
  EXPECT_TRUE(ReadBytes(E("BAK/SUB/B.TXT")) == Bytes({'b', '2'}));

  // The third backup finds no marks, since the second cleared the one set by the upload. Both
  // folders are still read, because the client has to list them to know that.
  const RunResult again = RunWithServer(box_, {"/AS", "D:\\DATA\\*.*", "E:\\BAK"});
  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.ServerLog;
  EXPECT_EQ(LinesAfterBanner(again.Out),
            Lines({"Reading directory D:\\DATA\\", "Reading directory D:\\DATA\\SUB\\"}));
}

// ---------------------------------------------------------------- deep trees

struct DeepTreeCase {
  const char* Name;
  int Depth;
  // Must take exactly one int, and the result has to fit the 16-byte buffer of LevelName,
  // including the closing zero.
  const char* Format;      // printf form of the folder name of a level
  bool BeyondWindowsPath;  // the local path passes the 260 characters of a Windows path
};

// Every level's table stays alive while the levels below are handled; 400
// of them hold about 9 MB, more than a thread's stack.
const DeepTreeCase DEEP_TREE_CASES[] = {
    {"FortyLevels", 40, "D%d", false},
    {"FourHundredLevels", 400, "D%d", true},
};

std::string LevelName(const char* format, int level) {
  char name[16];
  std::snprintf(name, sizeof name, format, level);
  return name;
}

class DeepTree : public Archive, public testing::WithParamInterface<DeepTreeCase> {};

TEST_P(DeepTree, IsBackedUpToTheBottom) {
  const DeepTreeCase& c = GetParam();
  // Two spellings of the same path grow together, one for the host's file system and one for the
  // client's output. After two levels they are "T/D1/D2" and "D:\T\D1\D2".
  std::string relative = "T";
  std::string dosPath = "D:\\T";
  for (int level = 1; level <= c.Depth; ++level) {
    relative += "/" + LevelName(c.Format, level);
    dosPath += "\\" + LevelName(c.Format, level);
  }
  // The only file lies at the very bottom, so every level above has to be listed and entered
  // before anything is copied.
  PutFile(D(relative + "/L.TXT"), 0x20, {'l'});
  fs::create_directory(E("BAK"));

  const RunResult run = RunWithServer(box_, {"/AS", "D:\\T\\*.*", "E:\\BAK"});

  if (WindowsClient() && c.BeyondWindowsPath) {
    // The Windows program stops at the first local folder it cannot name.
    EXPECT_EQ(run.ExitCode, 13) << run.Out.substr(run.Out.size() > 2000 ? run.Out.size() - 2000 : 0);
    const Lines lines = LinesAfterBanner(run.Out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Invalid filename");
    // The file was never reached, so it must still be marked for a later run.
    EXPECT_EQ(AttrOf(D(relative + "/L.TXT")), 0x20);
    return;
  }
  ASSERT_EQ(run.ExitCode, 0) << run.Out.substr(run.Out.size() > 2000 ? run.Out.size() - 2000 : 0);
  const Lines lines = LinesAfterBanner(run.Out);
  // One reading line for T and one for each level below it, plus the single copy line: 42 lines
  // for 40 levels. The copy comes last, which is why the deepest folder's reading line is the last
  // but one.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.Depth) + 2);
  EXPECT_EQ(lines[lines.size() - 2], "Reading directory " + dosPath + "\\");
  // Dropping the first two characters removes "T/", because the content of T goes directly into
  // E:\BAK without a folder named T.
  EXPECT_TRUE(ReadBytes(E("BAK/" + relative.substr(2) + "/L.TXT")) == Bytes({'l'}));
  EXPECT_EQ(AttrOf(D(relative + "/L.TXT")), 0x00);
}

INSTANTIATE_TEST_SUITE_P(Depths, DeepTree, testing::ValuesIn(DEEP_TREE_CASES),
                         [](const testing::TestParamInfo<DeepTreeCase>& row) {
                           return std::string(row.param.Name);
                         });

// Levels of nine bytes each ("LEVEL001\") pass the 2048-byte name limit
// after about 226 levels: that level's listing is refused before anything
// is sent, and the backup stops with what it finished. The Windows program
// stops earlier, where the local path passes 260 characters.
TEST_F(Archive, TreeBeyondTheNameLimitStopsAtTheRefusedListing) {
  const int depth = 240;
  std::string relative = "T";
  for (int level = 1; level <= depth; ++level) {
    relative.append("/").append(LevelName("LEVEL%03d", level));
    // Each level gets a marked file, so the levels passed before the stop leave a trace that can
    // be checked at both ends of the tree.
    PutFile(D(relative + "/F.TXT"), 0x20);
  }
  PutFile(D("T/F.TXT"), 0x20);
  fs::create_directory(E("BAK"));

  const RunResult run = RunWithServer(box_, {"/AS", "D:\\T\\*.*", "E:\\BAK"});

  EXPECT_EQ(run.ExitCode, ForClient(12, 13));
  const Lines lines = LinesAfterBanner(run.Out);
  ASSERT_FALSE(lines.empty());
  // The message names the folder and mask given on the command line, not the level whose listing
  // was refused.
  EXPECT_EQ(lines.back(),
            ForClient<std::string>("Dovrel communications error (cannot work with directory D:\\T\\*.*)",
                                   "Invalid filename"));
  EXPECT_TRUE(fs::exists(E("BAK/F.TXT")));
  EXPECT_TRUE(fs::exists(E("BAK/LEVEL001/F.TXT")));
  // What was finished before the stop counts as backed up and has lost its mark, while the file at
  // level 240 keeps it. A later run therefore still knows what is missing.
  EXPECT_EQ(AttrOf(D("T/LEVEL001/F.TXT")), 0x00);
  EXPECT_EQ(AttrOf(D(relative + "/F.TXT")), 0x20);
}

// ---------------------------------------------------------------- hostile listings

struct HostileEntry {
  const char* Name;
  const char* EntryName;
};

// Joined onto a folder, each of these would name something other than one new entry in it: a place
// above or below, another drive, or the folder itself.
const HostileEntry HOSTILE_ENTRIES[] = {
    {"ParentPrefix", "..\\X"}, {"Subfolder", "A\\B"}, {"Slash", "A/B"}, {"Drive", "C:X"},
    {"Parent", ".."},          {"Self", "."},         {"Empty", ""},
};

class HostileTreeListing : public Archive, public testing::WithParamInterface<HostileEntry> {};

// The emulator lists the hostile name as a changed plain file.
TEST_P(HostileTreeListing, IsRefusedAndTouchesNothingAroundTheTarget) {
  // Decoys stand where the joined names would lead: "..\X" from D:\DATA is D:\X, and from E:\BAK
  // it is E:\X. Their contents all differ, so an overwrite by any other file can be seen.
  PutFile(D("X"), 0x20, {'d', 'x'});
  PutFile(E("X"), 0x20, {'e', 'x'});
  PutFile(E("BAK/A/B"), 0x20, {'a', 'b'});
  PutFile(E("BAK/C:X"), 0x20, {'c', 'x'});
  fs::create_directory(D("DATA"));
  RunOptions options;
  options.ServerOptions = {"-v", FAULT_HOSTILE, GetParam().EntryName};

  const RunResult run = RunWithServer(box_, {"/AS", "D:\\DATA\\*.*", "E:\\BAK"}, options);

  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
  // There is no copy line before the error, so the name is refused before the client starts on the
  // file.
  EXPECT_EQ(LinesAfterBanner(run.Out),
            Lines({"Reading directory D:\\DATA\\",
                   "Dovrel communications error (cannot work with directory D:\\DATA\\*.*)"}));
  EXPECT_TRUE(ReadBytes(D("X")) == Bytes({'d', 'x'}));
  EXPECT_EQ(AttrOf(D("X")), 0x20);
  EXPECT_TRUE(ReadBytes(E("X")) == Bytes({'e', 'x'}));
  EXPECT_TRUE(ReadBytes(E("BAK/A/B")) == Bytes({'a', 'b'}));
  EXPECT_TRUE(ReadBytes(E("BAK/C:X")) == Bytes({'c', 'x'}));
  // Lists the top of the local drive and then the target folder. Nothing may have been added
  // beside the decoys, not even an empty file.
  EXPECT_EQ(EntryNames(box_.Local), Lines({"BAK", "X"}));
  EXPECT_EQ(EntryNames(E("BAK")), Lines({"A", "C:X"}));
}

INSTANTIATE_TEST_SUITE_P(Names, HostileTreeListing, testing::ValuesIn(HOSTILE_ENTRIES),
                         [](const testing::TestParamInfo<HostileEntry>& row) {
                           return std::string(row.param.Name);
                         });

struct HostileFolderCase {
  const char* Name;
  const char* EntryName;
  int ExitCode;
  Lines Output;
};

// Two different outcomes for folders. A name starting with a dot is passed over and the backup
// goes on to A.TXT, while another name with a separator or a colon ends the run with 12.
// "SUB\..\..\UP" belongs to the second group, as its dots come later. As a plain file, "..\X" is
// refused instead of skipped.
const HostileFolderCase HOSTILE_FOLDERS[] = {
    {"Climbing",
     "SUB\\..\\..\\UP",
     12,
     {"Reading directory D:\\DATA\\",
      "Dovrel communications error (cannot work with directory D:\\DATA\\*.*)"}},
    {"Subfolder",
     "A\\B",
     12,
     {"Reading directory D:\\DATA\\",
      "Dovrel communications error (cannot work with directory D:\\DATA\\*.*)"}},
    {"Drive",
     "C:X",
     12,
     {"Reading directory D:\\DATA\\",
      "Dovrel communications error (cannot work with directory D:\\DATA\\*.*)"}},
    // Dot-names are never descended into, whatever the listing says.
    {"ParentPrefix",
     "..\\UP",
     0,
     {"Reading directory D:\\DATA\\", "Copy D:\\DATA\\A.TXT to E:\\BAK\\A.TXT*"}},
    {"Parent", "..", 0, {"Reading directory D:\\DATA\\", "Copy D:\\DATA\\A.TXT to E:\\BAK\\A.TXT*"}},
    {"Self", ".", 0, {"Reading directory D:\\DATA\\", "Copy D:\\DATA\\A.TXT to E:\\BAK\\A.TXT*"}},
};

class HostileFolderListing : public Archive, public testing::WithParamInterface<HostileFolderCase> {};

// The emulator lists the hostile name first, as a changed folder. Had the
// client descended into D:\DATA\..\UP, it would have backed up D:\UP into
// E:\UP, beside the target.
TEST_P(HostileFolderListing, IsNeverDescendedInto) {
  const HostileFolderCase& c = GetParam();
  PutFile(D("DATA/A.TXT"), 0x20, {'a'});
  PutFile(D("UP/F.TXT"), 0x20, {'f'});
  fs::create_directory(E("BAK"));
  RunOptions options;
  options.ServerOptions = {"-v", "--hostile-folder", c.EntryName};

  const RunResult run = RunWithServer(box_, {"/AS", "D:\\DATA\\*.*", "E:\\BAK"}, options);

  EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), c.Output);
  EXPECT_EQ(EntryNames(box_.Local), Lines({"BAK"}));
  // D:\UP lies outside the folder being backed up; a cleared bit here would mean that the client
  // had copied from it.
  EXPECT_EQ(AttrOf(D("UP/F.TXT")), 0x20);
}

INSTANTIATE_TEST_SUITE_P(Names, HostileFolderListing, testing::ValuesIn(HOSTILE_FOLDERS),
                         [](const testing::TestParamInfo<HostileFolderCase>& row) {
                           return std::string(row.param.Name);
                         });

// A hostile entry after real ones: the files before it stay backed up.
TEST_F(Archive, FilesBeforeAHostileEntryStayBackedUp) {
  PutFile(D("DATA/A.TXT"), 0x20, {'a'});
  PutFile(D("DATA/B.TXT"), 0x20, {'b'});
  fs::create_directory(E("BAK"));
  RunOptions options;
  // The last option puts the hostile entry behind the real ones. Both copy lines then precede the
  // error, so names are checked as their turn comes and not for the whole listing beforehand.
  options.ServerOptions = {"-v", "--hostile-name", "..\\X", "--hostile-last"};

  const RunResult run = RunWithServer(box_, {"/A", "D:\\DATA\\*.*", "E:\\BAK"}, options);

  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out),
            Lines({"Reading directory D:\\DATA\\", "Copy D:\\DATA\\A.TXT to E:\\BAK\\A.TXT*",
                   "Copy D:\\DATA\\B.TXT to E:\\BAK\\B.TXT*",
                   "Dovrel communications error (cannot work with directory D:\\DATA\\*.*)"}));
  EXPECT_EQ(EntryNames(E("BAK")), Lines({"A.TXT", "B.TXT"}));
  // The error must not undo finished work: the copies stay, and the cleared marks keep the next
  // run from copying them again.
  EXPECT_EQ(AttrOf(D("DATA/A.TXT")), 0x00);
  EXPECT_EQ(AttrOf(D("DATA/B.TXT")), 0x00);
}

}  // namespace
}  // namespace e2e
