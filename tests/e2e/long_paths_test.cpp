// Local names at the length limit of the Windows file functions (259
// characters): one beyond it is refused with "Invalid filename", named on
// standard error, before anything is copied, never taken for a missing file
// or an empty folder. The Linux client has no such limit and copies.
#include <gtest/gtest.h>

#include "tests/e2e/case_names.h"
#include "tests/e2e/client_test.h"
#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

enum class Kind {
  Upload,         // "/U" of one local file into D:\IN
  UploadPattern,  // "/U" of "*.*" in a local folder into D:\IN
  Sync,           // "/Y" of a newer local file and D:\F.TXT
  Download,       // "/D" of D:\F.TXT into a local folder
};

struct LongPathCase {
  const char* Name;
  Kind What;
  // The length of the local name on the command line: the file's, the
  // pattern's, or (for a download) the destination folder's with its
  // closing backslash.
  std::size_t Length;
  bool WindowsRefuses;
};

const LongPathCase LONG_PATH_CASES[] = {
    {"UploadOf259", Kind::Upload, 259, false},
    {"UploadOf260", Kind::Upload, 260, true},
    {"UploadOf261", Kind::Upload, 261, true},
    // "*.*" is two characters shorter than the F.TXT it finds.
    {"UploadPatternFindingAFileOf259", Kind::UploadPattern, 257, false},
    {"UploadPatternFindingAFileOf261", Kind::UploadPattern, 259, true},
    {"UploadPatternOf261", Kind::UploadPattern, 261, true},
    {"SyncOf259", Kind::Sync, 259, false},
    {"SyncOf261", Kind::Sync, 261, true},
    // The temporary name must fit beside the destination: 247 + 12 = 259.
    {"DownloadIntoFolderOf247", Kind::Download, 247, false},
    {"DownloadIntoFolderOf248", Kind::Download, 248, true},
};

const std::time_t OLDER = UtcTime(2020, 1, 2, 3, 4, 6);
const std::time_t NEWER = UtcTime(2022, 5, 6, 7, 8, 10);
const Bytes CONTENTS = {'l', 'o', 'n', 'g'};

// A local folder under E:\ whose DOS name, with its closing backslash and
// then the given tail, is length characters long.
std::string FolderFor(std::size_t length, const std::string& tail) {
  const std::size_t folder = length - std::string("E:\\").size() - std::string("\\").size() - tail.size();
  return std::string(folder, 'L');
}

class LongPaths : public ClientTestWithParam<LongPathCase> {
 protected:
  static void SetUpTestSuite() { UseUtc(); }

  Sandbox box_;
};

TEST_P(LongPaths, BeyondTheWindowsLimitAreRefusedByName) {
  const LongPathCase& c = GetParam();
  const bool download = c.What == Kind::Download;
  const std::string tail = download ? "" : c.What == Kind::UploadPattern ? "*.*" : "F.TXT";
  const std::string folder = FolderFor(c.Length, tail);
  const std::string local = "E:\\" + folder + "\\" + tail;
  ASSERT_EQ(local.size(), c.Length);
  fs::create_directories(box_.Local / folder);
  const fs::path remote = download || c.What == Kind::Sync ? box_.RemoteD("F.TXT") : box_.RemoteD("IN/F.TXT");
  fs::create_directories(box_.RemoteD("IN"));
  const fs::path localFile = box_.Local / folder / "F.TXT";
  if (download) {
    WriteBytes(remote, CONTENTS);
  } else {
    WriteBytes(localFile, CONTENTS);
    SetModified(localFile, NEWER);
  }
  if (c.What == Kind::Sync) {
    WriteBytes(remote, {'o', 'l', 'd'});
    SetModified(remote, OLDER);
  }
  std::vector<std::string> args;
  switch (c.What) {
    case Kind::Upload:
    case Kind::UploadPattern:
      args = {"/U", local, "D:\\IN"};
      break;
    case Kind::Sync:
      args = {"/Y", local, "D:\\F.TXT"};
      break;
    case Kind::Download:
      args = {"/D", "D:\\F.TXT", local};
      break;
  }

  const RunResult run = RunWithServer(box_, args);

  const bool refused = WindowsClient() && c.WindowsRefuses;
  const fs::path copy = download ? localFile : remote;
  if (!refused) {
    EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err << run.ServerLog;
    EXPECT_TRUE(ReadBytes(copy) == CONTENTS) << "not copied: " << copy;
    return;
  }
  EXPECT_EQ(run.ExitCode, 13) << run.Out << run.Err << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Invalid filename"})) << run.Out;
  // The refused path: the name given, the file the pattern found, or the
  // download's temporary file.
  const std::string named = "E:\\" + folder + "\\" + (download ? ".DVR" : "");
  EXPECT_NE(run.Err.find(named), std::string::npos) << "the path is not named: " << run.Err;
  EXPECT_FALSE(fs::exists(download ? localFile : box_.RemoteD("IN/F.TXT")));
  if (c.What == Kind::Sync) {
    EXPECT_TRUE(ReadBytes(remote) == Bytes({'o', 'l', 'd'})) << "the remote file changed";
  }
  EXPECT_EQ(EntryNames(box_.Local / folder), download ? Lines{} : Lines{"F.TXT"})
      << "a temporary file stayed";
  const Lines commands = ExchangeCommands(run.ServerLog);
  EXPECT_EQ(CountOf(commands, "CMD_CREATE") + CountOf(commands, "CMD_WRITE") + CountOf(commands, "CMD_READ"),
            0u)
      << run.ServerLog;
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongPaths, testing::ValuesIn(LONG_PATH_CASES), CaseName<LongPathCase>);

}  // namespace
}  // namespace e2e
