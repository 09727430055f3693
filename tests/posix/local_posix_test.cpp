/*
 * Drives the local file, listing and console services with DOS-style names and checks the outcome
 * on the host with plain file calls. A fixture builds a temporary tree, links a folder in it as
 * drive E: and moves into a current directory of its own; a derived one adds files that a changed
 * name may be pointed at. The downloads go through a fixed order: create a temporary file beside
 * the target, write, close, then replace or discard. The environment, the current directory, the
 * list of typed names and the standard streams belong to the whole process, so tests that change
 * them put them back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

#include "app/local.h"
#include "tests/posix/test_support.h"

namespace {

// A drive E: linked to a temporary folder, and a current directory of its own.
class LocalServices : public ::testing::Test {
 protected:
  // The members are already initialised here, so XDG_CONFIG_HOME names the config folder before it
  // exists. The three folders must be made before the link, whose own folder is among them. A
  // failure throws because gtest's ASSERT macros cannot be used in a constructor.
  LocalServices() {
    std::filesystem::create_directories(Tree / "config/dovrelfile/dosdevices");
    std::filesystem::create_directories(Tree / "e");
    std::filesystem::create_directories(Tree / "cwd");
    if (symlink(Drive.c_str(), (Tree / "config/dovrelfile/dosdevices/e:").c_str()) != 0) {
      throw std::runtime_error("cannot link drive e:");
    }
    // The old directory is read before the move into cwd, since relative names in the tests are
    // resolved from there.
    SavedDir = std::filesystem::current_path();
    std::filesystem::current_path(Tree / "cwd");
  }
  // Leaves the temporary tree while it still exists: the members, Tree among them, are destroyed
  // after this body has run.
  ~LocalServices() override { std::filesystem::current_path(SavedDir); }

  // The host path with its spelling untouched. Checks go through it so that they do not depend on
  // the name lookup under test.
  std::string OnE(const std::string& relative) const { return Drive + "/" + relative; }

  // Host files of drive E:, folders made as needed.
  void Put(const std::string& relative, const std::string& text) const {
    // A name without a folder part gives the root of the drive, which exists already, and the call
    // then does nothing.
    std::filesystem::create_directories(std::filesystem::path(OnE(relative)).parent_path());
    WriteText(OnE(relative), text);
  }

  // Tree comes first because Drive and Config are initialised from it in order of declaration;
  // moving it below them would have them read an object not yet built.
  TempTree Tree;
  const std::string Drive = Tree / "e";
  ScopedEnv Config{"XDG_CONFIG_HOME", (Tree / "config").c_str()};
  std::filesystem::path SavedDir;
};

// Opens by the DOS-style name, so a failed lookup surfaces as the exception of LocalOpenRead. One
// read of at most 4096 bytes is made and the text is cut to what came, which suits the few bytes
// these tests store; longer contents would come back shortened.
std::string ReadWhole(const std::string& name) {
  LocalFile file = LocalOpenRead(name);
  std::string text(4096, '\0');
  std::size_t got = LocalRead(file, reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  text.resize(got);
  LocalClose(file);
  return text;
}

// Returns nothing to check: a failed write shows as an EInOutError, as the full device test relies
// on.
void WriteWhole(LocalFile& file, const std::string& text) {
  LocalWrite(file, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Checks both the code and the exact message. A missing error is a non-fatal failure, so the
// caller's later checks still run; an exception of another type is not caught here and fails the
// whole test.
void ExpectDosError(const std::function<void()>& action, std::int32_t code, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no EInOutError, expected " << message;
  } catch (const EInOutError& error) {
    EXPECT_EQ(error.errorCode(), code);
    EXPECT_EQ(std::string(error.what()), message);
  }
}

// A directory iterator gives no fixed order, hence the sort. It compares bytes, so capitals come
// before small letters: NEW.TXT, NEWDIR, Notes.txt. Names with a leading dot are included, which
// is how a left-over temporary file would show.
std::vector<std::string> HostNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- names

TEST_F(LocalServices, NamesMapOntoTheHost) {
  // ABC and abc lie side by side to show that an exact spelling wins over a match that ignores
  // case. This needs a host file system that tells the two apart.
  Put("IN/A.TXT", "upper");
  Put("docs/Notes.txt", "notes");
  Put("exact/ABC", "exact");
  Put("exact/abc", "lower");
  WriteText(Tree / "cwd/REL.TXT", "rel");
  // Z: has no link in dosdevices here and stands for the host's root. A drive folder /tmp/t/e
  // would give the name Z:\tmp\t\e\IN\A.TXT.
  std::string zPath = Drive + "/IN/A.TXT";
  std::replace(zPath.begin(), zPath.end(), '/', '\\');

  struct Case {
    std::string Name;
    const char* Contents;
  };
  // Both slashes, mixed and doubled, name the same file. E:IN\A.TXT, without a slash after the
  // colon, is read from the root of the drive. ..\E\IN\A.TXT starts in cwd, climbs to the tree and
  // finds the folder e although it is asked for as E.
  const Case cases[] = {
      {"E:\\IN\\A.TXT", "upper"},
      {"E:/IN/A.TXT", "upper"},
      {"E:\\IN/A.TXT", "upper"},
      {"e:\\in\\a.txt", "upper"},
      {"E:IN\\A.TXT", "upper"},
      {"E:\\\\IN\\\\A.TXT", "upper"},
      {"E:\\DOCS\\NOTES.TXT", "notes"},
      {"E:\\EXACT\\ABC", "exact"},
      {"E:\\EXACT\\abc", "lower"},
      {"REL.TXT", "rel"},
      {".\\rel.txt", "rel"},
      {"..\\E\\IN\\A.TXT", "upper"},
      {"Z:" + zPath, "upper"},
      {Drive + "/IN/A.TXT", "upper"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadWhole(c.Name), c.Contents) << c.Name;
  }
}

// A typed name gives its spelling to the leading components of the names
// that begin with it, whole components only; the longest match wins.
TEST_F(LocalServices, TypedNamesSpellTheFoldersTheyBegin) {
  // Three pairs of folders that differ in case alone, each file holding a different word, so the
  // contents tell which folder was taken.
  Put("loc/in/A.TXT", "lower");
  Put("loc/IN/A.TXT", "upper");
  Put("loc/inbox/A.TXT", "inbox");
  Put("loc/INBOX/A.TXT", "INBOX");
  Put("loc/in/sub/A.TXT", "sub");
  Put("loc/in/SUB/A.TXT", "SUB");
  struct Case {
    std::vector<std::string> Typed;
    std::string Name;
    const char* Contents;
  };
  // Without typed names LOC/IN takes the exact IN and reads upper. Typing loc/in turns that into
  // in and reads lower, also with a slash or a pattern after it. It leaves INBOX alone, and
  // loc/inbox leaves IN alone, since a part of a component does not count. With loc/in and
  // loc/in/sub typed, the longer one also settles the last folder and sub is read.
  const Case cases[] = {
      {{}, "LOC/IN/A.TXT", "upper"},
      {{"loc/in"}, "LOC/IN\\A.TXT", "lower"},
      {{"loc/in/"}, "LOC/IN/A.TXT", "lower"},
      {{"loc/in/*.txt"}, "LOC/IN/A.TXT", "lower"},
      {{"loc/in"}, "LOC/INBOX/A.TXT", "INBOX"},
      {{"loc/inbox"}, "LOC/IN/A.TXT", "upper"},
      {{"loc/in", "loc/in/sub"}, "LOC/IN/SUB/A.TXT", "sub"},
      {{"loc/in", "loc/in/SUB"}, "LOC/IN/SUB/A.TXT", "SUB"},
      {{"elsewhere", "LOC/IN"}, "LOC/IN/A.TXT", "upper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> typed;
    for (const std::string& name : c.Typed) typed.push_back(Drive + "/" + name);
    // The new list replaces the one before: after the case that typed loc/in, the case with
    // loc/inbox must read upper again.
    LocalUseTypedNames(typed);
    EXPECT_EQ(ReadWhole(Drive + "/" + c.Name), c.Contents);
  }
  // The list outlives the test, so it is emptied for the tests that run after it in the same
  // process.
  LocalUseTypedNames({});
}

// Several entries that differ only in case, none spelled as given: the name
// stands for no single file, in the last part and in a folder part alike.
TEST_F(LocalServices, NameOfSeveralEntriesDifferingInCaseIsAnInvalidFilename) {
  Put("mixed/aBc", "second");
  Put("mixed/AbC", "first");
  Put("twice/x.txt", "lower");
  Put("Twice/x.txt", "upper");
  for (const std::string name : {"E:\\MIXED\\ABC", "E:\\TWICE\\X.TXT"}) {
    SCOPED_TRACE(name);
    // Opening and creating raise, while the questions and the deletion below answer false or
    // nothing. A caller that gets false from LocalFileExists therefore cannot conclude that a
    // create would succeed.
    ExpectDosError([&] { LocalOpenRead(name); }, 3, "Invalid filename");
    ExpectDosError([&] { LocalCreate(name); }, 3, "Invalid filename");
    EXPECT_FALSE(LocalFileExists(name));
    EXPECT_EQ(LocalGetAttr(name), std::nullopt);
    EXPECT_FALSE(LocalDelete(name));
  }
  ExpectDosError([] { LocalList("E:\\TWICE\\*.*", ListFilter::FilesOnly); }, 3, "Invalid filename");
  // An exact spelling ends the doubt. In the last line it is needed for the folder alone: once
  // twice is chosen, X.TXT has a single match, x.txt.
  EXPECT_EQ(ReadWhole("E:\\MIXED\\AbC"), "first");
  EXPECT_EQ(ReadWhole("E:\\MIXED\\aBc"), "second");
  EXPECT_EQ(ReadWhole("E:\\twice\\X.TXT"), "lower");
}

// The config folder holds no link for q:, so the drive itself is unknown. Listing it raises,
// unlike listing a missing folder on a known drive, which gives an empty result.
TEST_F(LocalServices, UnmappedDriveIsAnInvalidFilename) {
  ExpectDosError([] { LocalCreate("Q:\\A.TXT"); }, 3, "Invalid filename");
  ExpectDosError([] { LocalOpenRead("Q:\\A.TXT"); }, 3, "Invalid filename");
  ExpectDosError([] { LocalMkDir("Q:\\DIR"); }, 3, "Invalid filename");
  EXPECT_FALSE(LocalFileExists("Q:\\A.TXT"));
  EXPECT_EQ(LocalGetAttr("Q:\\A.TXT"), std::nullopt);
  ExpectDosError([] { LocalList("Q:\\*.*", ListFilter::FilesAndDirectories); }, 3, "Invalid filename");
}

// A folder that is not there holds nothing; one that cannot be read is a
// failure with the system's reason, not an empty folder.
TEST_F(LocalServices, AListingOfAFolderThatCannotBeReadRaises) {
  // A link to itself can never be resolved, so the system answers ELOOP. That gives an unreadable
  // folder without using permissions, which would not stop root.
  ASSERT_EQ(symlink("LOOP", OnE("LOOP").c_str()), 0);
  EXPECT_TRUE(LocalList("E:\\NODIR\\*.*", ListFilter::FilesOnly).empty());
  try {
    LocalList("E:\\LOOP\\*.*", ListFilter::FilesOnly);
    ADD_FAILURE() << "no EInOutError";
  } catch (const EInOutError& error) {
    // The detail carries the host path, not the DOS name that was asked for, followed by the
    // system's own words for the error.
    EXPECT_EQ(error.detail(), "local " + OnE("LOOP") + ": " + std::strerror(ELOOP));
  }
}

// A link named z: takes the place of the host's root: without it, Z:\IN\A.TXT would be looked for
// at /IN/A.TXT.
TEST_F(LocalServices, DriveZCanBeLinkedElsewhere) {
  Put("IN/A.TXT", "upper");
  ASSERT_EQ(symlink(Drive.c_str(), (Tree / "config/dovrelfile/dosdevices/z:").c_str()), 0);
  EXPECT_EQ(ReadWhole("Z:\\IN\\A.TXT"), "upper");
}

// DOCS finds the existing docs, and a last part with no match is made in the spelling given.
// NOTES.TXT does have a match, so Notes.txt is emptied and keeps its name instead of gaining a
// neighbour in capitals.
TEST_F(LocalServices, NewNamesAreSpelledAsGiven) {
  Put("docs/Notes.txt", "notes");
  LocalFile created = LocalCreate("E:\\DOCS\\NEW.TXT");
  LocalClose(created);
  LocalMkDir("E:\\DOCS\\NEWDIR");
  LocalFile truncated = LocalCreate("E:\\DOCS\\NOTES.TXT");
  LocalClose(truncated);

  EXPECT_EQ(HostNames(OnE("docs")), (std::vector<std::string>{"NEW.TXT", "NEWDIR", "Notes.txt"}));
  EXPECT_TRUE(std::filesystem::is_directory(OnE("docs/NEWDIR")));
  EXPECT_EQ(ReadText(OnE("docs/Notes.txt")), "");
}

// A missing folder gives 2, a folder where a file is wanted gives 5, and a path that runs through
// a file, as A.TXT\X does, gives 3. Making E:\in is refused with 5 because IN is there, although
// the host itself would accept both names.
TEST_F(LocalServices, OpenAndCreateFailuresCarryTheDosError) {
  Put("IN/A.TXT", "upper");
  ExpectDosError([] { LocalOpenRead("E:\\NODIR\\X.TXT"); }, 2, "File not found");
  ExpectDosError([] { LocalCreate("E:\\NODIR\\X.TXT"); }, 2, "File not found");
  ExpectDosError([] { LocalOpenRead("E:\\IN"); }, 5, "File access denied");
  ExpectDosError([] { LocalCreate("E:\\IN"); }, 5, "File access denied");
  ExpectDosError([] { LocalCreate("E:\\IN\\A.TXT\\X"); }, 3, "Invalid filename");
  ExpectDosError([] { LocalMkDir("E:\\in"); }, 5, "File access denied");
  ExpectDosError([] { LocalMkDir("E:\\NODIR\\SUB"); }, 2, "File not found");
}

// ---------------------------------------------------------------- contents, dates, attributes

TEST_F(LocalServices, WriteToAFullDeviceIsDiskFull) {
  // Z: leads to the host's root, so this is /dev/full, which opens normally and fails each write
  // for lack of space. The error must therefore come out of the write, not the create.
  LocalFile full = LocalCreate("Z:\\dev\\full");
  ExpectDosError([&] { WriteWhole(full, "x"); }, 101, "Disk full");
}

// A stamp is the host file's modification time in local time; one from
// before the DOS dates reads as their first day.
TEST_F(LocalServices, StampsAreTheModificationTimeInLocalTime) {
  // Berlin is two hours ahead of UTC in July, so 12:00:58 in the stamp must be 10:00:58 in the
  // host's time. The seconds are even because a DOS time counts in steps of two.
  ScopedZone zone("Europe/Berlin");
  LocalFile file = LocalCreate("E:\\DATED.TXT");
  // Set while the file is open; the stat below follows the close, so closing must leave the stamp
  // as it was.
  ASSERT_TRUE(LocalSetStamp(file, Stamp(2021, 7, 1, 12, 0, 58)));
  LocalClose(file);
  struct stat info {};
  ASSERT_EQ(stat(OnE("DATED.TXT").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, UtcTime(2021, 7, 1, 10, 0, 58));

  struct Case {
    const char* Name;
    time_t HostTime;
    std::uint32_t Stamp;
  };
  // The high word holds the date and the low word the time. 0x0021 is year 0 from 1980, month 1,
  // day 1, and the time is midnight.
  const Case cases[] = {
      {"Summer", UtcTime(2021, 7, 1, 10, 0, 58), Stamp(2021, 7, 1, 12, 0, 58)},
      {"Before1980", UtcTime(1975, 5, 5, 0, 0, 0), 0x00210000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // UTIME_OMIT leaves the access time alone; the second entry sets the modification time, the
    // one under test.
    const timespec times[2] = {{0, UTIME_OMIT}, {c.HostTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, OnE("DATED.TXT").c_str(), times, 0), 0);
    LocalFile again = LocalOpenRead("E:\\DATED.TXT");
    EXPECT_EQ(LocalGetStamp(again), c.Stamp);
  }
}

// Read-only is marked as Wine and Samba read it, the write bits cleared
// too; a replacement is refused before anything is made beside it. (The
// refusals of the file itself are the contract's.)
TEST_F(LocalServices, ReadOnlyIsMarkedForWineAndSambaAndRefusesAReplacement) {
  Put("docs/Notes.txt", "keep");
  // 0x21 is read-only (0x01) with archive (0x20). The name is given in capitals, so the attribute
  // must land on the existing Notes.txt.
  ASSERT_TRUE(LocalSetAttr("E:\\DOCS\\NOTES.TXT", 0x21));
  EXPECT_EQ(ReadXattr(OnE("docs/Notes.txt"), "user.DOSATTRIB"), "0x21");
  EXPECT_EQ(ModeOf(OnE("docs/Notes.txt")) & 0222, 0u);

  LocalTemp temp;
  // The folder is listed right after the refusal, so a temporary file made before the check would
  // show up there as a second name.
  ExpectDosError([&] { LocalCreateBeside("E:\\DOCS\\NOTES.TXT", temp); }, 5, "File access denied");
  EXPECT_EQ(HostNames(OnE("docs")), std::vector<std::string>{"Notes.txt"});
  EXPECT_EQ(ReadText(OnE("docs/Notes.txt")), "keep");
}

// No DOS attribute is written here, so the mode must be enough. Root passes the kernel's
// permission check for such a file, so in a run as root the refusal has to come from looking at
// the mode bits.
TEST_F(LocalServices, ReadOnlyByModeAloneIsRefusedToo) {
  Put("RO.TXT", "keep");
  ASSERT_EQ(chmod(OnE("RO.TXT").c_str(), 0444), 0);
  ExpectDosError([] { LocalCreate("E:\\RO.TXT"); }, 5, "File access denied");
  EXPECT_EQ(ReadText(OnE("RO.TXT")), "keep");
}

// Whatever the case of the host's names; and no name has a short form of
// its own here. (Folders and missing files are the contract's.)
TEST_F(LocalServices, ExistsInAnyCaseAndNoNameIsShortened) {
  Put("IN/A.TXT", "x");
  EXPECT_TRUE(LocalFileExists("E:\\IN\\A.TXT"));
  EXPECT_TRUE(LocalFileExists("e:\\in\\a.txt"));
  EXPECT_EQ(LocalShortName("E:\\IN\\A.TXT"), std::nullopt);
}

// ---------------------------------------------------------------- temporary file beside the target

TEST_F(LocalServices, TemporaryFileReplacesTheTargetWhenComplete) {
  Put("docs/Notes.txt", "old");
  LocalTemp temp;
  LocalFile file = LocalCreateBeside("E:\\DOCS\\NOTES.TXT", temp);
  // The temporary file is in the target's own folder, so that the final rename stays within one
  // file system, and its name is in DOS form and can be handed back to the other calls.
  EXPECT_EQ(temp.Name.rfind("E:\\DOCS\\", 0), 0u) << temp.Name;
  EXPECT_EQ(LocalGetAttr(temp.Name).value_or(0) & ATTR_HIDDEN, ATTR_HIDDEN);
  WriteWhole(file, "new");
  LocalClose(file);
  // Up to the replacement a reader of the target still gets the old contents, although the new
  // ones are complete. The two names are the target and the temporary file.
  EXPECT_EQ(ReadText(OnE("docs/Notes.txt")), "old");
  EXPECT_EQ(HostNames(OnE("docs")).size(), 2u);

  // Called after the close, so that the whole contents are written. The target keeps its host
  // spelling, Notes.txt, although it was asked for as NOTES.TXT.
  LocalReplace(temp);
  EXPECT_EQ(HostNames(OnE("docs")), std::vector<std::string>{"Notes.txt"});
  EXPECT_EQ(ReadText(OnE("docs/Notes.txt")), "new");
}

// Two temporary files for the same target must not collide, and neither creates B.TXT itself: that
// name appears with the replacement. Deleting the second by its name leaves the first one usable.
TEST_F(LocalServices, TemporaryFileForANewTargetAndItsRemoval) {
  std::filesystem::create_directories(OnE("in"));
  LocalTemp first;
  LocalTemp second;
  LocalFile a = LocalCreateBeside("E:\\IN\\B.TXT", first);
  LocalFile b = LocalCreateBeside("E:\\IN\\B.TXT", second);
  EXPECT_NE(first.Name, second.Name);
  LocalClose(a);
  LocalClose(b);
  EXPECT_TRUE(LocalDelete(second.Name));
  LocalReplace(first);
  EXPECT_EQ(HostNames(OnE("in")), std::vector<std::string>{"B.TXT"});

  // A refused start must leave nothing behind, so the folder is listed once more after a missing
  // folder and after a target that is itself a folder.
  LocalTemp none;
  ExpectDosError([&] { LocalCreateBeside("E:\\NODIR\\B.TXT", none); }, 2, "File not found");
  ExpectDosError([&] { LocalCreateBeside("E:\\IN", none); }, 5, "File access denied");
  EXPECT_EQ(HostNames(OnE("in")), std::vector<std::string>{"B.TXT"});
}

TEST_F(LocalServices, TemporaryFileIsDiscardedWhateverItsMode) {
  std::filesystem::create_directories(OnE("in"));
  LocalTemp temp;
  LocalFile file = LocalCreateBeside("E:\\IN\\B.TXT", temp);
  LocalClose(file);
  // The temporary file is the one entry in the folder, which gives its host name for the chmod.
  const std::vector<std::string> made = HostNames(OnE("in"));
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(chmod(OnE("in/" + made.front()).c_str(), 0444), 0);

  // The file now has no write bits, the state in which the other calls refuse to touch a file. The
  // discard must get past that, or the temporary file would stay in the folder.
  LocalDiscardTemp(temp);
  EXPECT_EQ(HostNames(OnE("in")), std::vector<std::string>{});
}

// A FIFO would block the open; a device would never end. Neither is opened
// for its data nor replaced.
TEST_F(LocalServices, NoPlainFileIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo(OnE("PIPE.TXT").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", OnE("ZERO.BIN").c_str()), 0);
  for (const char* name : {"E:\\PIPE.TXT", "E:\\ZERO.BIN"}) {
    SCOPED_TRACE(name);
    LocalTemp temp;
    ExpectDosError([&] { LocalOpenRead(name); }, 5, "File access denied");
    ExpectDosError([&] { LocalCreateBeside(name, temp); }, 5, "File access denied");
  }
  EXPECT_EQ(HostNames(Drive), (std::vector<std::string>{"PIPE.TXT", "ZERO.BIN"}));
}

// ---------------------------------------------------------------- a destination that changes meanwhile

// The words of the local error that an action raises; empty when it raises none.
std::string RefusalDetail(const std::function<void()>& action) {
  try {
    action();
  } catch (const EInOutError& error) {
    EXPECT_EQ(error.errorCode(), 5);
    EXPECT_EQ(std::string(error.what()), "File access denied");
    return error.detail();
  }
  // Reached when the action raised nothing. The empty text then also fails the caller's search for
  // its words.
  ADD_FAILURE() << "no EInOutError, expected File access denied";
  return {};
}

// loc/A.TXT on drive E:, a link to ../other/real or a plain file of its own,
// and a victim folder of files that a change may point the name at.
class ChangedDestination : public LocalServices {
 protected:
  // Runs after the base constructor, so the drive is already linked. The three victims are a
  // read-only file, a plain file and a FIFO; loc stays empty for the test to fill.
  void SetUp() override {
    Put("other/real", "old");
    Put("victim/ro", "victim");
    ASSERT_EQ(chmod(OnE("victim/ro").c_str(), 0444), 0);
    Put("victim/file", "victim");
    ASSERT_EQ(mkfifo(OnE("victim/fifo").c_str(), 0644), 0);
    std::filesystem::create_directories(OnE("loc"));
  }

  // The victims as they were made: contents and modes, and nothing beside them.
  void ExpectVictimsUntouched() const {
    EXPECT_EQ(HostNames(OnE("victim")), (std::vector<std::string>{"fifo", "file", "ro"}));
    EXPECT_EQ(ReadText(OnE("victim/ro")), "victim");
    EXPECT_EQ(ModeOf(OnE("victim/ro")) & 07777, 0444u);
    EXPECT_EQ(ReadText(OnE("victim/file")), "victim");
    // lstat looks at the entry without opening it, since opening a FIFO could block the test.
    struct stat info {};
    EXPECT_EQ(lstat(OnE("victim/fifo").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
  }
};

// One change made between the writing of the new copy and its replacement. Change is a plain
// function pointer, so its lambdas cannot capture and are handed the drive's host folder instead.
// Name becomes part of the test's name and must be unique, made of letters, digits and
// underscores.
struct ChangeCase {
  const char* Name;
  bool Linked;  // loc/A.TXT starts as a link to ../other/real, else as a plain file
  void (*Change)(const std::string& drive);
  const char* Words;    // what the refusal says changed
  const char* Reached;  // where the file would have gone, relative to the drive
};

// The old entry goes first because create_symlink fails on a name that exists. Removing a missing
// name is no error, so this also makes the very first link. The target is relative to loc, where
// the link lies.
void Repoint(const std::string& drive, const char* target) {
  std::filesystem::remove(drive + "/loc/A.TXT");
  std::filesystem::create_symlink(target, drive + "/loc/A.TXT");
}

// Words is searched for within the detail, so an entry may hold any stretch of it, such as the end
// of the host path together with the reason.
const ChangeCase CHANGE_CASES[] = {
    {"LinkRepointedAtAReadOnlyFile", true, [](const std::string& d) { Repoint(d, "../victim/ro"); },
     "changed during the download (the link now leads to ../victim/ro, not ../other/real)", "other/real"},
    {"LinkRepointedAtAFifo", true, [](const std::string& d) { Repoint(d, "../victim/fifo"); },
     "the link now leads to ../victim/fifo, not ../other/real", "other/real"},
    {"PlainFileSwappedForALink", false, [](const std::string& d) { Repoint(d, "../victim/file"); },
     "changed during the download (now a link to ../victim/file)", "loc/A.TXT"},
    {"PlainFileMadeReadOnly", false,
     [](const std::string& d) {
       std::filesystem::permissions(d + "/loc/A.TXT", std::filesystem::perms(0444));
     },
     "changed during the download (now read-only)", "loc/A.TXT"},
    {"LinkTargetMadeReadOnly", true,
     [](const std::string& d) {
       // The link itself stays the same and still leads to the same path; what changes is the file
       // at its end, so comparing the link alone would miss it.
       std::filesystem::permissions(d + "/other/real", std::filesystem::perms(0444));
     },
     "/loc/../other/real: changed during the download (now read-only)", "other/real"},
    {"PlainFileSwappedForAFolder", false,
     [](const std::string& d) {
       std::filesystem::remove(d + "/loc/A.TXT");
       std::filesystem::create_directory(d + "/loc/A.TXT");
     },
     "changed during the download (now a folder)", "loc/A.TXT"},
    {"LinkMadeAPlainFile", true,
     [](const std::string& d) {
       std::filesystem::remove(d + "/loc/A.TXT");
       WriteText(d + "/loc/A.TXT", "new plain");
     },
     "changed during the download (no longer a link to ../other/real)", "other/real"},
    {"LinkTargetFolderSwappedForAnother", true,
     [](const std::string& d) {
       // The link's text and the path it gives are the same as before, and a writable plain file
       // is there again. The folder's identity is what differs, so a comparison of paths would let
       // this pass.
       std::filesystem::rename(d + "/other", d + "/other.moved");
       std::filesystem::create_directory(d + "/other");
       WriteText(d + "/other/real", "another");
     },
     "changed during the download (its folder is now another one)", "other/real"},
};

class DestinationChange : public ChangedDestination, public testing::WithParamInterface<ChangeCase> {};

// The name is looked at again just before the rename: a link that now
// leads elsewhere, or a name that now stands for something that cannot be
// replaced, is refused, and nothing is renamed anywhere.
TEST_P(DestinationChange, IsRefusedAtThePutInPlaceAndNothingIsReplaced) {
  const ChangeCase& c = GetParam();
  if (c.Linked) {
    Repoint(Drive, "../other/real");
  } else {
    Put("loc/A.TXT", "old");
  }
  const std::string reached = OnE(c.Reached);
  const std::string before = c.Linked ? "" : ReadText(OnE("loc/A.TXT"));
  {
    // The block lets temp and file go out of scope before the folders are searched for left-overs.
    LocalTemp temp;
    LocalFile file = LocalCreateBeside("E:\\LOC\\A.TXT", temp);
    WriteWhole(file, "new");
    LocalClose(file);
    // The change comes after the close and before the replacement, when the earlier look at the
    // name is already out of date.
    c.Change(Drive);
    const std::string detail = RefusalDetail([&] { LocalReplace(temp); });
    EXPECT_NE(detail.find(c.Words), std::string::npos) << detail;
    EXPECT_NE(detail.find("the new copy is not put in place"), std::string::npos) << detail;
  }
  ExpectVictimsUntouched();
  // What the name stood for stays as the change left it, without a
  // temporary file beside it.
  for (const char* folder : {"loc", "other"}) {
    // Finding .DVR at position 0 means that the name begins with it, the mark of a temporary file.
    for (const std::string& name : HostNames(OnE(folder))) EXPECT_NE(name.rfind(".DVR", 0), 0u) << name;
  }
  // The change may have put a folder at this path, which has no text to read. A link is followed
  // here, so after the swap for a link this reads the victim's text.
  if (std::filesystem::is_regular_file(reached)) {
    EXPECT_NE(ReadText(reached), "new");
  }
}

// Failures are reported under the case's own name instead of its number in the table.
INSTANTIATE_TEST_SUITE_P(Swaps, DestinationChange, testing::ValuesIn(CHANGE_CASES),
                         [](const testing::TestParamInfo<ChangeCase>& param) { return param.param.Name; });

// A folder renamed under a running download does not move the download:
// the temporary file is made, written and renamed in the folder that was
// found at the start.
TEST_F(ChangedDestination, TheFolderFoundAtTheStartIsTheOneWrittenIn) {
  Put("loc/A.TXT", "old");
  LocalTemp temp;
  LocalFile file = LocalCreateBeside("E:\\LOC\\A.TXT", temp);
  std::filesystem::rename(OnE("loc"), OnE("loc.moved"));
  // A second loc takes the old path, so a step that looked the folder up again by name would put
  // the file there. No link is involved, so the replacement goes through, unlike in the case where
  // the folder of a link's target is swapped.
  std::filesystem::create_directory(OnE("loc"));
  WriteWhole(file, "new");
  LocalClose(file);
  LocalReplace(temp);
  EXPECT_EQ(ReadText(OnE("loc.moved/A.TXT")), "new");
  EXPECT_EQ(HostNames(OnE("loc")), std::vector<std::string>{});
}

struct PlantedCase {
  const char* Name;
  mode_t FolderMode;
  bool FolderOfTheLinksOwner;  // the folder is the link owner's, not root's
  bool LinkOfRoot;             // the link is root's own, the follower's
  bool Followed;
};

// A number other than root's. chown takes numeric ids, so no account with this number has to
// exist.
constexpr uid_t OTHER_USER = 54321;

// The first row meets all the conditions of the refusal: sticky, writable by all, and a link owned
// by neither the follower nor the folder's owner. The later rows each break the rule at one point:
// the folder's owner, the link's owner, the sticky bit, and write permission for others, where
// 01775 lacks the last 2 of 01777.
const PlantedCase PLANTED_CASES[] = {
    {"OtherUsersLinkInASharedFolder", 01777, false, false, false},
    {"OtherUsersLinkInTheirOwnSharedFolder", 01777, true, false, true},
    {"OwnLinkInASharedFolder", 01777, false, true, true},
    {"OtherUsersLinkInAFolderThatIsNotSticky", 0777, false, false, true},
    {"OtherUsersLinkInAStickyFolderNotAllMayWrite", 01775, false, false, true},
};

// The rule of the kernel's protected_symlinks, applied whatever the
// machine's setting: in a sticky folder that all may write to, a link is
// followed only for its owner or when the folder's owner owns it.
TEST_F(ChangedDestination, ALinkInASharedFolderIsFollowedOnlyForItsOwnerOrTheFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root can give a link to another user";
  for (const PlantedCase& c : PLANTED_CASES) {
    SCOPED_TRACE(c.Name);
    const std::string folder = std::string("shared-") + c.Name;
    std::filesystem::create_directories(OnE(folder));
    // Set by chmod because the mode of a newly made folder is narrowed by the process's umask.
    ASSERT_EQ(chmod(OnE(folder).c_str(), c.FolderMode), 0);
    if (c.FolderOfTheLinksOwner) {
      ASSERT_EQ(chown(OnE(folder).c_str(), OTHER_USER, OTHER_USER), 0);
    }
    ASSERT_EQ(symlink("../victim/file", OnE(folder + "/A.TXT").c_str()), 0);
    if (!c.LinkOfRoot) {
      // lchown changes the link itself; chown would follow it and give victim/file to the other
      // user.
      ASSERT_EQ(lchown(OnE(folder + "/A.TXT").c_str(), OTHER_USER, OTHER_USER), 0);
    }
    const std::string name = "E:\\" + folder + "\\A.TXT";
    LocalTemp temp;
    if (c.Followed) {
      LocalFile file = LocalCreateBeside(name, temp);
      LocalClose(file);
      // Four names are the three victims and the temporary file, which lies beside the file the
      // link leads to and not beside the link.
      EXPECT_EQ(HostNames(OnE("victim")).size(), 4u);
      // Brings the victim folder back to three names, which the count in the next followed case
      // depends on.
      LocalDiscardTemp(temp);
      continue;
    }
    const std::string detail = RefusalDetail([&] { LocalCreateBeside(name, temp); });
    EXPECT_NE(detail.find("a link that another user owns in a shared folder"), std::string::npos) << detail;
    ExpectVictimsUntouched();
    EXPECT_EQ(HostNames(OnE(folder)), std::vector<std::string>{"A.TXT"});
  }
}

// ---------------------------------------------------------------- listings

TEST_F(LocalServices, ListingsFilterAndSort) {
  for (const char* name : {"A.TXT", "b.txt", "C.DAT", ".hidden.txt", ".SHOWN.TXT", "SYS.TXT", "HID.TXT",
                           "VOL.TXT", "RO.TXT", "NOEXT"}) {
    Put(std::string("list/") + name, "x");
  }
  // Host names that no DOS name can carry are never listed.
  for (const char* name : {"X\\..\\A.TXT", "A*.TXT", "A?.TXT", "A:B.TXT", "A\x01.TXT", "A\x7F.TXT"}) {
    // A backslash is an ordinary character in a host name, so X\..\A.TXT is one file in list.
    // Offered as a DOS name, it would read as a path to another file.
    Put(std::string("list/") + name, "x");
  }
  // A leading dot hides a name unless the attribute says otherwise: .SHOWN.TXT carries 0x20 and is
  // listed, .hidden.txt carries nothing and is not. 0x04 marks system, 0x02 hidden and 0x08 a
  // volume label, and those three files are left out.
  WriteXattr(OnE("list/.SHOWN.TXT"), "user.DOSATTRIB", "0x20");
  WriteXattr(OnE("list/SYS.TXT"), "user.DOSATTRIB", "0x24");
  WriteXattr(OnE("list/HID.TXT"), "user.DOSATTRIB", "0x22");
  WriteXattr(OnE("list/VOL.TXT"), "user.DOSATTRIB", "0x08");
  ASSERT_EQ(chmod(OnE("list/RO.TXT").c_str(), 0444), 0);
  // A link to a plain file is listed like a file, while the FIFO must not appear.
  ASSERT_EQ(symlink("A.TXT", OnE("list/LINK.TXT").c_str()), 0);
  ASSERT_EQ(mkfifo(OnE("list/PIPE.TXT").c_str(), 0644), 0);
  std::filesystem::create_directories(OnE("list/SUBDIR"));
  std::filesystem::create_directories(OnE("list/.git"));
  std::filesystem::create_directories(OnE("list/HIDDIR"));
  WriteXattr(OnE("list/HIDDIR"), "user.DOSATTRIB", "0x12");

  struct Case {
    const char* Pattern;
    ListFilter Filter;
    std::vector<std::string> Names;
  };
  // *.* also takes NOEXT, which has no dot, while *. takes names without an extension alone. The
  // order is by byte: the dot, then capitals, then small letters, so b.txt comes last. A pattern
  // that names a folder does not list what is inside it, and a hidden folder is left out even when
  // named in full.
  const Case cases[] = {
      {"E:\\LIST\\*.TXT", ListFilter::FilesOnly, {".SHOWN.TXT", "A.TXT", "LINK.TXT", "RO.TXT", "b.txt"}},
      {"e:/list/*.txt", ListFilter::FilesOnly, {".SHOWN.TXT", "A.TXT", "LINK.TXT", "RO.TXT", "b.txt"}},
      {"E:\\LIST\\*.*",
       ListFilter::FilesOnly,
       {".SHOWN.TXT", "A.TXT", "C.DAT", "LINK.TXT", "NOEXT", "RO.TXT", "b.txt"}},
      {"E:\\LIST\\*.*",
       ListFilter::FilesAndDirectories,
       {".SHOWN.TXT", "A.TXT", "C.DAT", "LINK.TXT", "NOEXT", "RO.TXT", "SUBDIR", "b.txt"}},
      {"E:\\LIST\\*.", ListFilter::FilesAndDirectories, {"NOEXT", "SUBDIR"}},
      {"E:\\LIST\\SUBDIR", ListFilter::FilesOnly, {}},
      {"E:\\LIST\\.GIT", ListFilter::FilesAndDirectories, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const LocalEntry& entry : LocalList(c.Pattern, c.Filter)) names.push_back(entry.Name);
    EXPECT_EQ(names, c.Names) << c.Pattern;
  }

  std::vector<LocalEntry> all = LocalList("E:\\LIST\\*.*", ListFilter::FilesAndDirectories);
  // A name that is not listed gives -1, which matches no expected attribute and so fails the
  // check.
  auto attrOf = [&](const std::string& name) {
    auto found = std::find_if(all.begin(), all.end(), [&](const LocalEntry& e) { return e.Name == name; });
    return found == all.end() ? -1 : found->Attr;
  };
  // A file without a stored attribute counts as archive, 0x20; a mode without write bits adds
  // 0x01, which makes 0x21.
  EXPECT_EQ(attrOf("A.TXT"), 0x20);
  EXPECT_EQ(attrOf("RO.TXT"), 0x21);
}

// The fixture's current directory is cwd, so a bare pattern must find REL.TXT there and pass over
// OTHER.DAT.
TEST_F(LocalServices, PatternWithoutFolderListsTheCurrentDirectory) {
  WriteText(Tree / "cwd/REL.TXT", "x");
  WriteText(Tree / "cwd/OTHER.DAT", "x");
  std::vector<LocalEntry> entries = LocalList("*.TXT", ListFilter::FilesOnly);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Name, "REL.TXT");
}

// ---------------------------------------------------------------- process and console

TEST(LocalProcess, ArgumentsDropEmptyWords) {
  // The words are std::string objects because argv needs writable characters. The count of 5
  // leaves out the closing null pointer. The program's name is dropped with the empty word, and A
  // B stays one word.
  std::string words[] = {"dovrelfile", "/D", "", "A B", "E:\\IN"};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(),
                  words[3].data(), words[4].data(), nullptr};
  EXPECT_EQ(ProcessArguments(5, argv), (std::vector<std::string>{"/D", "A B", "E:\\IN"}));
}

// Points a standard stream at another descriptor for one scope.
struct ScopedRedirect {
  int Target;
  int Saved;

  // The stream's descriptor is duplicated before dup2 overwrites it, or the way back would be
  // lost. The flush sends text still buffered to the old place, not into the replacement.
  ScopedRedirect(int target, int replacement) : Target(target), Saved(dup(target)) {
    std::fflush(nullptr);
    dup2(replacement, target);
  }
  // A copy would restore the stream and close Saved a second time.
  ScopedRedirect(const ScopedRedirect&) = delete;
  ScopedRedirect& operator=(const ScopedRedirect&) = delete;
  ~ScopedRedirect() {
    dup2(Saved, Target);
    close(Saved);
  }
};

// Owns both ends. -1 marks an end already closed, so the destructor does not close a number that
// may by then belong to another file.
struct Pipe {
  int Read = -1;
  int Write = -1;

  Pipe() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    Read = fds[0];
    Write = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (Read >= 0) close(Read);
    if (Write >= 0) close(Write);
  }
  void CloseRead() {
    close(Read);
    Read = -1;
  }
  // Closes the write end first, since read reports the end only when no writer is left.
  // Redirections onto the pipe must be over by then, as they hold duplicates of that end. Nothing
  // is read while the test writes, so the text must fit into the pipe's buffer.
  std::string Drain() {
    close(Write);
    Write = -1;
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(Read, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }
};

TEST(LocalConsole, WritesReachTheStreams) {
  Pipe out;
  Pipe err;
  {
    ScopedRedirect toOut(STDOUT_FILENO, out.Write);
    ScopedRedirect toErr(STDERR_FILENO, err.Write);
    ConsoleWrite("Copy A to B");
    ConsoleWrite("*");
    ConsoleLineEnd();
    ConsoleErrorLine("dovrelfile: Operation aborted");
  }
  EXPECT_EQ(out.Drain(), "Copy A to B*\n");
  EXPECT_EQ(err.Drain(), "dovrelfile: Operation aborted\n");
}

TEST(LocalConsole, ClosedPipeRaisesInsteadOfEndingTheProcess) {
  // Writing to a pipe without a reader sends SIGPIPE, which by default ends the process, so this
  // comes before the first write. The write then returns with error 32, EPIPE.
  ProcessInit();
  Pipe out;
  out.CloseRead();
  ScopedRedirect toOut(STDOUT_FILENO, out.Write);
  ScopedRedirect toErr(STDERR_FILENO, out.Write);
  ExpectDosError([] { ConsoleWrite("*"); }, 32, "I/O error 32");
  // A lost error line is passed over in silence: the error stream is where failures are reported,
  // so there is nowhere left to report this one.
  EXPECT_NO_THROW(ConsoleErrorLine("lost"));
}

TEST(LocalConsole, FullOutputIsDiskFull) {
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  {
    ScopedRedirect toOut(STDOUT_FILENO, full);
    // The error must come from this very call, so a line end has to reach the descriptor at once
    // and not wait in a buffer.
    ExpectDosError([] { ConsoleLineEnd(); }, 101, "Disk full");
  }
  close(full);
}

TEST(LocalFileOwner, MoveAssignmentClosesTheOldDescriptor) {
  int first = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    LocalFile owner(first);
    // The assignment must close first and take second over from the temporary, which ends with
    // this statement. fcntl answers -1 for a number that is not open, which shows the closing here
    // and again after the block.
    owner = LocalFile(second);
    EXPECT_EQ(fcntl(first, F_GETFD), -1);
    EXPECT_EQ(owner.Handle, second);
  }
  EXPECT_EQ(fcntl(second, F_GETFD), -1);
}

}  // namespace
