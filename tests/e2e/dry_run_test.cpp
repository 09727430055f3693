// "--dry-run" against the emulator: each command lists what the real run of
// it prints, changes nothing on either side, sends only listing and lookup
// requests, and ends with the real run's exit code.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/e2e/case_names.h"
#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

struct DryRunCase {
  const char* Name;
  void (*Arrange)(const Sandbox& box);
  std::vector<std::string> Args;  // the real run's; the dry run adds "--dry-run" ahead of them
  std::vector<std::string> ServerOptions;
  bool Changes;  // the real run changes something
};

void PrintTo(const DryRunCase& c, std::ostream* out) { *out << c.Name; }

// The requests that read and change nothing: the session, the listings and
// the lookups of names, and the open, date and close by which "/Y" reads
// the remote file's date.
const std::set<std::string> LOOKUPS = {"CMD_CONNECT",   "CMD_DISCONNECT", "CMD_FIND_FIRST",
                                       "CMD_FIND_NEXT", "CMD_EXISTS",     "CMD_GET_ATTR",
                                       "CMD_OPEN",      "CMD_GET_TIME",   "CMD_CLOSE"};

// Everything under a folder: each entry's kind, bytes, date, mode and DOS
// attributes, by its path.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const fs::path& path = entry.path();
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat " + path.string());
    std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                        std::to_string(info.st_mtim.tv_nsec);
    const std::optional<std::uint8_t> attr = StoredDosAttr(path);
    if (attr) state += " attr " + std::to_string(*attr);
    if (S_ISREG(info.st_mode)) {
      const Bytes bytes = ReadBytes(path);
      state += " " + std::string(bytes.begin(), bytes.end());
    }
    entries[fs::relative(path, folder).string()] = state;
  }
  return entries;
}

// The snapshot after a run, without the run's own output files.
std::map<std::string, std::string> SnapshotAfterRun(const Sandbox& box) {
  std::map<std::string, std::string> entries = Snapshot(box.Base.path());
  for (const char* own : {"client.out", "client.err"}) entries.erase(own);
  return entries;
}

// A copy line without the stars that follow it, one a block.
Lines WithoutStars(Lines lines) {
  for (std::string& line : lines) {
    if (line.rfind("Copy ", 0) != 0) continue;
    while (!line.empty() && line.back() == '*') line.pop_back();
  }
  return lines;
}

class DryRun : public ClientTestWithParam<DryRunCase> {
 protected:
  static void SetUpTestSuite() { UseUtc(); }

  RunResult Run(const Sandbox& box, std::vector<std::string> args) const {
    RunOptions options;
    options.ServerOptions = {"-v"};
    const DryRunCase& c = GetParam();
    options.ServerOptions.insert(options.ServerOptions.end(), c.ServerOptions.begin(), c.ServerOptions.end());
    return RunWithServer(box, args, options);
  }
};

TEST_P(DryRun, ListsWhatTheRealRunDoesAndChangesNothing) {
  const DryRunCase& c = GetParam();
  const Sandbox dry;
  const Sandbox real;
  c.Arrange(dry);
  c.Arrange(real);
  const std::map<std::string, std::string> before = Snapshot(dry.Base.path());
  const std::map<std::string, std::string> realBefore = Snapshot(real.Base.path());

  std::vector<std::string> dryArgs = {"--dry-run"};
  dryArgs.insert(dryArgs.end(), c.Args.begin(), c.Args.end());
  const RunResult listed = Run(dry, dryArgs);
  const RunResult done = Run(real, c.Args);

  EXPECT_EQ(listed.ExitCode, done.ExitCode) << listed.Out << listed.Err << done.Out << done.Err;
  EXPECT_EQ(LinesAfterBanner(listed.Out), WithoutStars(LinesAfterBanner(done.Out))) << listed.Out << done.Out;
  EXPECT_EQ(SnapshotAfterRun(dry), before) << "the dry run changed something";
  EXPECT_EQ(SnapshotAfterRun(real) != realBefore, c.Changes)
      << "the real run did not do what the dry run was to list, or did what it was to refuse";
  for (const std::string& command : ExchangeCommands(listed.ServerLog)) {
    EXPECT_TRUE(LOOKUPS.contains(command)) << command << " went across in a dry run\n" << listed.ServerLog;
  }
  EXPECT_NE(listed.Err.find("dovrelfile: a dry run: nothing was copied, moved or deleted"), std::string::npos)
      << listed.Err;
}

void TwoRemoteFiles(const Sandbox& box) {
  PutFile(box.RemoteD("DATA/A.TXT"), 0x20, {'a'});
  PutFile(box.RemoteD("DATA/B.TXT"), 0x21, RandomBytes(5000, 3));
  PutFile(box.RemoteD("DATA/C.BIN"), 0x20, {'c'});
  PutFile(box.LocalE("B.TXT"), 0x20, {'o', 'l', 'd'});
}

void TwoLocalFiles(const Sandbox& box) {
  PutFile(box.LocalE("OUT/U1.TXT"), 0x20, RandomBytes(3000, 4));
  PutFile(box.LocalE("OUT/U2.TXT"), 0x21, {'u'});
  PutFile(box.RemoteD("U1.TXT"), 0x20, {'o', 'l', 'd'});
}

void ArchivedTree(const Sandbox& box) {
  PutFile(box.RemoteD("TOP.TXT"), 0x20, {'t'});
  PutFile(box.RemoteD("SAME.TXT"), 0x00, {'s'});
  PutFile(box.RemoteD("SUB/LOW.TXT"), 0x20, {'l'});
  fs::create_directories(box.LocalE("BAK"));
}

// The pair's dates are apart by a day; newer is the side that is newer.
void SyncPair(const Sandbox& box, bool remoteNewer) {
  PutFile(box.RemoteD("S.TXT"), 0x20, {'r'});
  PutFile(box.LocalE("S.TXT"), 0x20, {'l'});
  const std::time_t day = 86400;
  SetModified(box.RemoteD("S.TXT"), UtcTime(2020, 5, 1, 12, 0, 0) + (remoteNewer ? day : 0));
  SetModified(box.LocalE("S.TXT"), UtcTime(2020, 5, 1, 12, 0, 0) + (remoteNewer ? 0 : day));
}

const DryRunCase CASES[] = {
    {"Download", TwoRemoteFiles, {"/D", "D:\\DATA\\*.TXT", "E:\\"}, {}, true},
    {"MovingDownload", TwoRemoteFiles, {"/DM", "D:\\DATA\\*.TXT", "E:\\"}, {}, true},
    {"Upload", TwoLocalFiles, {"/U", "E:\\OUT\\*.TXT", "D:\\"}, {}, true},
    {"MovingUpload", TwoLocalFiles, {"/UM", "E:\\OUT\\*.TXT", "D:\\"}, {}, true},
    {"Delete", TwoRemoteFiles, {"/L", "D:\\DATA\\*.*"}, {}, true},
    {"Archive", ArchivedTree, {"/A", "D:\\*.*", "E:\\BAK"}, {}, true},
    {"ArchiveTree", ArchivedTree, {"/AS", "D:\\*.*", "E:\\BAK"}, {}, true},
    {"SyncFromTheRemote",
     [](const Sandbox& box) { SyncPair(box, true); },
     {"/Y", "E:\\S.TXT", "D:\\S.TXT"},
     {},
     true},
    {"SyncToTheRemote",
     [](const Sandbox& box) { SyncPair(box, false); },
     {"/Y", "E:\\S.TXT", "D:\\S.TXT"},
     {},
     true},
    // Refused before anything changes, the same way.
    {"NothingMatches", TwoRemoteFiles, {"/D", "D:\\NONE\\*.TXT", "E:\\"}, {}, false},
    {"HostileListing", TwoRemoteFiles, {"/L", "D:\\DATA\\*.*"}, {"--hostile-name", "..\\X"}, false},
    {"BlockedUploadTarget",
     [](const Sandbox& box) {
       PutFile(box.LocalE("U.TXT"), 0x20, {'n'});
       PutFile(box.RemoteD("U.TXT"), 0x21, {'o'});
     },
     {"/U", "E:\\U.TXT", "D:\\"},
     {},
     false},
};

INSTANTIATE_TEST_SUITE_P(Commands, DryRun, testing::ValuesIn(CASES), CaseName<DryRunCase>);

// The commands that change something and cannot list it refuse the option.
TEST(DryRunRefused, ByTheCommandsThatCannotListWhatTheyDo) {
  const Sandbox box;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--dry-run", "/M", "D:\\NEW"},
                                             {"--dry-run", "/R", "D:\\OLD"},
                                             {"--dry-run", "/N", "D:\\A", "B"}}) {
    const RunResult run = RunWithServer(box, args);
    EXPECT_EQ(run.ExitCode, 10) << run.Out << run.Err;
    EXPECT_EQ(ExchangeCount(run.ServerLog), 0u) << run.ServerLog;
  }
}

}  // namespace
}  // namespace e2e
