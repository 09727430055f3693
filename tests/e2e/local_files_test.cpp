// What a command does to the local files it writes or reads, the built
// client against the emulator: a download keeps the permissions of the file
// it replaces, and a name that is no plain file is refused at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/e2e/case_names.h"
#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("stat " + path.string());
  return info.st_mode & 07777;
}

void SetMode(const fs::path& path, mode_t mode) {
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path.string());
}

// The client run with the given umask, under the emulator.
RunResult RunWithUmask(const Sandbox& box, const char* umask, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"-c", std::string("umask ") + umask + "; exec \"$0\" \"$@\"",
                                    CLIENT.string()};
  words.insert(words.end(), args.begin(), args.end());
  return RunWithServer(box, words, {}, "/bin/sh");
}

using LocalFiles = ListingTest;

// ---------------------------------------------------------------- modes of a download

struct ModeCase {
  const char* Name;
  const char* Switch;              // "/D" carries the remote attribute byte, "/A" does not
  std::optional<mode_t> Existing;  // the local file's mode before, none when there is none
  const char* Umask;
  std::uint8_t RemoteAttr;
  mode_t Expected;
};

const ModeCase MODE_CASES[] = {
    {"ReplacedPrivateStaysPrivate", "/D", 0600, "022", 0x20, 0600},
    {"ReplacedGroupReadableWhateverTheUmask", "/D", 0640, "077", 0x20, 0640},
    {"ReplacedExecutableStaysExecutable", "/D", 0755, "022", 0x20, 0755},
    {"ReplacedSetUidLosesOnlyThatBit", "/D", 04755, "022", 0x20, 0755},
    {"ReplacedTakesReadOnlyFromTheRemote", "/D", 0640, "022", 0x21, 0440},
    {"ReplacedByABackupKeepsItsMode", "/A", 0600, "022", 0x20, 0600},
    {"NewUnderUmask022", "/D", std::nullopt, "022", 0x20, 0644},
    {"NewUnderUmask077", "/D", std::nullopt, "077", 0x20, 0600},
    {"NewUnderUmask0222ByABackup", "/A", std::nullopt, "0222", 0x20, 0444},
    // Not read-only on the remote side: the owner may write the copy.
    {"NewUnderUmask0222TakesWritableFromTheRemote", "/D", std::nullopt, "0222", 0x20, 0644},
    {"NewTakesReadOnlyFromTheRemote", "/D", std::nullopt, "022", 0x21, 0444},
};

class DownloadMode : public ListingTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(DownloadMode, KeepsTheReplacedFilesModeOrTakesTheUmasks) {
  const ModeCase& c = GetParam();
  const Bytes contents = RandomBytes(3000, 3);
  PutFile(D("F.TXT"), c.RemoteAttr, contents);
  if (c.Existing) {
    WriteBytes(E("F.TXT"), {'o', 'l', 'd'});
    SetMode(E("F.TXT"), *c.Existing);
  }

  const RunResult run = RunWithUmask(box_, c.Umask, {c.Switch, "D:\\F.TXT", "E:\\"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(ReadBytes(E("F.TXT")), contents);
  EXPECT_EQ(ModeOf(E("F.TXT")), c.Expected) << std::oct << ModeOf(E("F.TXT"));
  EXPECT_EQ(EntryNames(box_.Local), Lines{"F.TXT"});
}

INSTANTIATE_TEST_SUITE_P(Modes, DownloadMode, testing::ValuesIn(MODE_CASES), CaseName<ModeCase>);

TEST_F(LocalFiles, DownloadKeepsTheReplacedFilesOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  constexpr uid_t OWNER = 4321;
  constexpr gid_t GROUP = 8765;
  PutFile(D("F.TXT"), 0x20, {'n', 'e', 'w'});
  WriteBytes(E("F.TXT"), {'o', 'l', 'd'});
  ASSERT_EQ(chown(E("F.TXT").c_str(), OWNER, GROUP), 0);
  SetMode(E("F.TXT"), 0640);

  const RunResult run = RunWithServer(box_, {"/D", "D:\\F.TXT", "E:\\"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  struct stat info {};
  ASSERT_EQ(stat(E("F.TXT").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, OWNER);
  EXPECT_EQ(info.st_gid, GROUP);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadBytes(E("F.TXT")), (Bytes{'n', 'e', 'w'}));
}

// ---------------------------------------------------------------- names that are no plain file

enum class Node { Fifo, DeviceLink };

struct NodeCase {
  const char* Name;
  Node Kind;
  const char* LocalName;  // in E:\, the client's working folder
  std::vector<std::string> Args;
  int ExitCode;
  Lines Output;
};

const NodeCase NODE_CASES[] = {
    {"FifoToSync", Node::Fifo, "PIPE.TXT", {"/Y", "D:\\X.TXT", "PIPE.TXT"}, 13, {"File access denied"}},
    {"DeviceToSync",
     Node::DeviceLink,
     "ZERO.BIN",
     {"/Y", "D:\\X.TXT", "ZERO.BIN"},
     13,
     {"File access denied"}},
    {"FifoAsDownloadTarget", Node::Fifo, "X.TXT", {"/D", "D:\\X.TXT", "E:\\"}, 13, {"File access denied"}},
    {"DeviceAsDownloadTarget",
     Node::DeviceLink,
     "X.TXT",
     {"/D", "D:\\X.TXT", "E:\\"},
     13,
     {"File access denied"}},
    // A listing shows plain files only: nothing matches, nothing is sent.
    {"FifoToUpload", Node::Fifo, "PIPE.TXT", {"/U", "PIPE.TXT", "D:\\"}, 0, {}},
    {"DeviceToUpload", Node::DeviceLink, "ZERO.BIN", {"/UM", "ZERO.BIN", "D:\\"}, 0, {}},
};

class NotAPlainFile : public ListingTest, public testing::WithParamInterface<NodeCase> {};

TEST_P(NotAPlainFile, IsRefusedAtOnceAndStaysWhatItWas) {
  const NodeCase& c = GetParam();
  // Older than any device node, so "/Y" would copy the local side over it.
  PutFile(D("X.TXT"), 0x20, {'x'});
  SetModified(D("X.TXT"), UtcTime(2019, 3, 4, 5, 6, 8));
  const fs::path node = E(c.LocalName);
  if (c.Kind == Node::Fifo) {
    ASSERT_EQ(mkfifo(node.c_str(), 0644), 0);
  } else {
    fs::create_symlink("/dev/zero", node);
  }

  const RunResult run = RunWithServer(box_, c.Args);

  EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.Err;
  EXPECT_EQ(LinesAfterBanner(run.Out), c.Output);
  if (c.Kind == Node::Fifo) {
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(node)));
  } else {
    EXPECT_EQ(fs::read_symlink(node), "/dev/zero");
  }
  EXPECT_EQ(EntryNames(box_.Root / "D"), Lines{"X.TXT"});
  EXPECT_EQ(ReadBytes(D("X.TXT")), Bytes{'x'});
  EXPECT_EQ(EntryNames(box_.Local), Lines{c.LocalName});
}

INSTANTIATE_TEST_SUITE_P(Nodes, NotAPlainFile, testing::ValuesIn(NODE_CASES), CaseName<NodeCase>);

// ---------------------------------------------------------------- links as destinations

// A download onto a symbolic link writes the file that the link leads to,
// as cp would: the link stays and shows the new contents. Link is the
// destination in E:\\, Target what it holds (relative to E:\\, or under the
// sandbox's base folder when it begins with "{BASE}/"), Reached the file
// under the base folder that must get the new contents.
struct LinkCase {
  const char* Name;
  std::vector<std::string> Args;
  std::vector<std::pair<std::string, std::string>> Links;  // link in E:\\, what it holds
  const char* Reached;                                     // under the base folder; nullptr: none
  int ExitCode;
  Lines Output;
};

const LinkCase LINK_CASES[] = {
    {"LinkInTheSameFolder",
     {"/D", "D:\\X.TXT", "E:\\"},
     {{"X.TXT", "REAL.TXT"}},
     "local/REAL.TXT",
     0,
     {"Copy D:\\X.TXT to E:\\X.TXT**"}},
    {"LinkToAnotherFolder",
     {"/D", "D:\\X.TXT", "E:\\"},
     {{"X.TXT", "{BASE}/elsewhere/REAL.TXT"}},
     "elsewhere/REAL.TXT",
     0,
     {"Copy D:\\X.TXT to E:\\X.TXT**"}},
    {"ChainOfLinks",
     {"/D", "D:\\X.TXT", "E:\\"},
     {{"X.TXT", "NEXT.TXT"}, {"NEXT.TXT", "{BASE}/elsewhere/REAL.TXT"}},
     "elsewhere/REAL.TXT",
     0,
     {"Copy D:\\X.TXT to E:\\X.TXT**"}},
    {"LinkUpdatedBySync",
     {"/Y", "D:\\X.TXT", "E:\\X.TXT"},
     {{"X.TXT", "{BASE}/elsewhere/REAL.TXT"}},
     "elsewhere/REAL.TXT",
     0,
     {"Copy D:\\X.TXT to E:\\X.TXT**"}},
    {"LinkLeadingNowhereIsRefused",
     {"/D", "D:\\X.TXT", "E:\\"},
     {{"X.TXT", "{BASE}/elsewhere/MISSING.TXT"}},
     nullptr,
     13,
     {"File access denied"}},
};

class DownloadOntoLink : public ListingTest, public testing::WithParamInterface<LinkCase> {
 protected:
  fs::path Base() const { return box_.Base.path(); }
  std::string Held(const std::string& target) const {
    return target.starts_with("{BASE}/") ? (Base() / target.substr(7)).string() : target;
  }
};

TEST_P(DownloadOntoLink, WritesTheFileTheLinkLeadsTo) {
  const LinkCase& c = GetParam();
  const Bytes contents = RandomBytes(3000, 9);
  PutFile(D("X.TXT"), 0x20, contents);
  // Newer on the remote side, so that "/Y" downloads.
  SetModified(D("X.TXT"), UtcTime(2024, 5, 6, 7, 8, 10));
  fs::create_directories(Base() / "elsewhere");
  const Bytes old = {'o', 'l', 'd'};
  if (c.Reached != nullptr) {
    WriteBytes(Base() / c.Reached, old);
    SetModified(Base() / c.Reached, UtcTime(2020, 1, 2, 3, 4, 6));
  }
  for (const auto& [link, target] : c.Links) fs::create_symlink(Held(target), E(link));

  const RunResult run = RunWithServer(box_, c.Args);

  EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.Err;
  EXPECT_EQ(LinesAfterBanner(run.Out), c.Output);
  for (const auto& [link, target] : c.Links) {
    ASSERT_TRUE(fs::is_symlink(E(link))) << link << " was replaced";
    EXPECT_EQ(fs::read_symlink(E(link)), Held(target));
  }
  if (c.Reached != nullptr) {
    EXPECT_EQ(ReadBytes(Base() / c.Reached), contents);
  }
  // No temporary file is left anywhere, and nothing is made where a link leads nowhere.
  Lines expectedElsewhere;
  if (c.Reached != nullptr && std::string(c.Reached).starts_with("elsewhere/"))
    expectedElsewhere = {"REAL.TXT"};
  EXPECT_EQ(EntryNames(Base() / "elsewhere"), expectedElsewhere);
  Lines expectedLocal;
  for (const auto& link : c.Links) expectedLocal.push_back(link.first);
  if (c.Reached != nullptr && std::string(c.Reached).starts_with("local/"))
    expectedLocal.push_back("REAL.TXT");
  EXPECT_EQ(EntryNames(box_.Local), Sorted(expectedLocal));
}

INSTANTIATE_TEST_SUITE_P(Links, DownloadOntoLink, testing::ValuesIn(LINK_CASES), CaseName<LinkCase>);

// A hard link is a name like any other: the download gives that name a new
// file, and the file's other names keep the old contents.
TEST_F(LocalFiles, DownloadOntoAHardLinkGivesThatNameANewFile) {
  const Bytes contents = RandomBytes(3000, 10);
  PutFile(D("X.TXT"), 0x20, contents);
  const Bytes old = {'o', 'l', 'd'};
  WriteBytes(E("OTHER.TXT"), old);
  fs::create_hard_link(E("OTHER.TXT"), E("X.TXT"));

  const RunResult run = RunWithServer(box_, {"/D", "D:\\X.TXT", "E:\\"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(ReadBytes(E("X.TXT")), contents);
  EXPECT_EQ(ReadBytes(E("OTHER.TXT")), old);
  EXPECT_EQ(fs::hard_link_count(E("OTHER.TXT")), 1u);
}

// ---------------------------------------------------------------- a destination changed under a running
// download

// At 115200 bit/s the remote file takes about three seconds, far beyond
// the test's reaction once the first block is on disk.
constexpr std::size_t PACED_SIZE = 32 * 1024;
const Bytes OLD = {'o', 'l', 'd'};
const Bytes VICTIM = {'v', 'i', 'c', 't', 'i', 'm'};

void Repoint(const fs::path& link, const char* target) {
  fs::remove(link);
  fs::create_symlink(target, link);
}

struct SwapCase {
  const char* Name;
  bool Linked;  // E:\A.TXT starts as a link to ../other/real, else as a plain file
  void (*Swap)(const fs::path& name);
  const char* Words;   // what the client says changed, on standard error
  const Bytes* Reads;  // what E:\\A.TXT reads afterwards; not read when it is a FIFO
};

const SwapCase SWAP_CASES[] = {
    {"LinkRepointedAtAReadOnlyFile", true, [](const fs::path& name) { Repoint(name, "../victim/ro"); },
     "changed during the download (the link now leads to ../victim/ro, not ../other/real)", &VICTIM},
    {"LinkRepointedAtAFifo", true, [](const fs::path& name) { Repoint(name, "../victim/fifo"); },
     "changed during the download (the link now leads to ../victim/fifo, not ../other/real)", nullptr},
    {"PlainFileSwappedForALink", false, [](const fs::path& name) { Repoint(name, "../victim/file"); },
     "changed during the download (now a link to ../victim/file)", &VICTIM},
    {"PlainFileMadeReadOnly", false, [](const fs::path& name) { SetMode(name, 0444); },
     "changed during the download (now read-only)", &OLD},
};

// A victim folder of files that a change may point the destination at, and
// the file ../other/real that a link leads to.
class ChangedDestination : public ListingTest, public testing::WithParamInterface<SwapCase> {
 protected:
  fs::path Base() const { return box_.Base.path(); }

  void MakeFiles() {
    fs::create_directories(Base() / "victim");
    fs::create_directories(Base() / "other");
    WriteBytes(Base() / "victim/ro", VICTIM);
    SetMode(Base() / "victim/ro", 0444);
    WriteBytes(Base() / "victim/file", VICTIM);
    ASSERT_EQ(mkfifo((Base() / "victim/fifo").c_str(), 0644), 0);
    WriteBytes(Base() / "other/real", OLD);
  }

  void ExpectVictimsUntouched() const {
    EXPECT_EQ(EntryNames(Base() / "victim"), (Lines{"fifo", "file", "ro"}));
    EXPECT_EQ(ReadBytes(Base() / "victim/ro"), VICTIM);
    EXPECT_EQ(ModeOf(Base() / "victim/ro"), 0444u);
    EXPECT_EQ(ReadBytes(Base() / "victim/file"), VICTIM);
    EXPECT_TRUE(fs::is_fifo(Base() / "victim/fifo"));
  }
};

// The client is held (SIGSTOP) once a block of the new copy is on disk, the
// destination is changed, and the client goes on: at the put-in-place it
// finds the name no longer what it checked, and refuses.
TEST_P(ChangedDestination, DuringAPacedDownloadIsRefusedAndNothingIsReplaced) {
  const SwapCase& c = GetParam();
  MakeFiles();
  PutFile(D("A.TXT"), 0x20, RandomBytes(PACED_SIZE, 11));
  if (c.Linked) {
    fs::create_symlink("../other/real", E("A.TXT"));
  } else {
    WriteBytes(E("A.TXT"), OLD);
  }
  const fs::path link = Base() / "line";
  ServerOnLink server(box_, link, {"-v", "--baud", "115200"});
  box_.MapDevice("com1", link);

  const StartedProgram client = StartProgram(ClientWords({"/D", "D:\\A.TXT", "E:\\"}),
                                             {"XDG_CONFIG_HOME=" + box_.Config.string()}, box_.Local);
  const fs::path tempFolder = c.Linked ? Base() / "other" : box_.Local;
  const std::optional<fs::path> temp = WaitForTempFile(tempFolder, 2048);
  kill(client.Pid, SIGSTOP);
  const bool midway = temp && fs::exists(*temp);
  if (midway) c.Swap(E("A.TXT"));
  kill(client.Pid, SIGCONT);
  const RunResult run = FinishProgram(client);

  ASSERT_TRUE(midway) << "the download was not held before its end\n" << run.Out << run.Err << server.Log();
  EXPECT_EQ(run.ExitCode, 13) << run.Out << run.Err;
  EXPECT_NE(run.Out.find("File access denied"), std::string::npos) << run.Out;
  EXPECT_NE(run.Err.find(c.Words), std::string::npos) << run.Err;
  ExpectVictimsUntouched();
  EXPECT_EQ(ReadBytes(Base() / "other/real"), OLD);
  if (c.Reads != nullptr) {
    EXPECT_EQ(ReadBytes(E("A.TXT")), *c.Reads);
  }
  EXPECT_EQ(TempFiles(box_.Local), Lines{});
  EXPECT_EQ(TempFiles(Base() / "other"), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Swaps, ChangedDestination, testing::ValuesIn(SWAP_CASES), CaseName<SwapCase>);

// A link that another user planted in a shared folder (sticky, writable by
// all, as /tmp) would lead a download run by root onto any file: it is not
// followed, and nothing is written.
TEST_F(LocalFiles, ALinkAnotherUserPlantedInASharedFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root can give a link to another user";
  constexpr uid_t OTHER_USER = 54321;
  PutFile(D("A.TXT"), 0x20, RandomBytes(3000, 12));
  fs::create_directories(box_.Base.path() / "victim");
  WriteBytes(box_.Base.path() / "victim/file", VICTIM);
  SetMode(box_.Local, 01777);
  fs::create_symlink("../victim/file", E("A.TXT"));
  ASSERT_EQ(lchown(E("A.TXT").c_str(), OTHER_USER, OTHER_USER), 0);

  const RunResult run = RunWithServer(box_, {"/D", "D:\\A.TXT", "E:\\"});

  EXPECT_EQ(run.ExitCode, 13) << run.Out << run.Err;
  EXPECT_NE(run.Err.find("a link that another user owns in a shared folder"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadBytes(box_.Base.path() / "victim/file"), VICTIM);
  EXPECT_EQ(EntryNames(box_.Base.path() / "victim"), Lines{"file"});
  EXPECT_EQ(EntryNames(box_.Local), Lines{"A.TXT"});
  EXPECT_TRUE(fs::is_symlink(E("A.TXT")));
}

}  // namespace
}  // namespace e2e
