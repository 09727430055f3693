// The Windows client under Wine and the Linux client, each in a sandbox of
// its own laid out alike, leave the same files, dates and attributes behind
// a download, an upload and an archive backup of a small tree.
#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "tests/e2e/client_test.h"
#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

// What a command leaves at one path: a folder, or a file's contents, date
// and attribute byte as the DOS conventions read them on this host.
struct Entry {
  bool Folder = false;
  Bytes Contents;
  std::time_t Modified = 0;
  std::uint8_t Attr = 0;

  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& entry, std::ostream* out) {
  if (entry.Folder) {
    *out << "folder";
  } else {
    *out << entry.Contents.size() << " bytes, modified " << entry.Modified << ", attr " << int(entry.Attr);
  }
}

using Tree = std::map<std::string, Entry>;

Tree TreeOf(const fs::path& top) {
  Tree tree;
  for (const auto& item : fs::recursive_directory_iterator(top)) {
    const std::string relative = fs::relative(item.path(), top).string();
    Entry entry;
    entry.Folder = item.is_directory();
    if (!entry.Folder) {
      entry.Contents = ReadBytes(item.path());
      entry.Modified = Modified(item.path());
      entry.Attr = AttrOf(item.path());
    }
    tree[relative] = entry;
  }
  return tree;
}

const std::time_t ODD_SECOND = UtcTime(2021, 6, 15, 10, 20, 31);
const std::time_t EVEN_SECOND = UtcTime(2003, 1, 2, 3, 4, 6);

// A file laid out with its attribute byte and date.
struct File {
  const char* Path;  // below the sandbox's ROOT ("D/...") or its local folder ("E/...")
  std::uint8_t Attr;
  std::size_t Size;
  std::time_t Modified;
};

struct SameResultCase {
  const char* Name;
  std::vector<File> Files;
  std::vector<std::string> Args;
  std::vector<const char*> Compared;  // the folders whose trees must agree; the destination first
  std::vector<std::string> Copied;    // what the destination then holds
};

const SameResultCase SAME_RESULT_CASES[] = {
    {"Download",
     {{"D/DATA/A.TXT", 0x20, 10, ODD_SECOND},
      {"D/DATA/RO.TXT", 0x21, 0, EVEN_SECOND},
      {"D/DATA/BIG.BIN", 0x20, 5000, EVEN_SECOND},
      {"D/DATA/HID.TXT", 0x22, 3, EVEN_SECOND}},
     {"/D", "D:\\DATA\\*.*", "E:\\IN"},
     {"E/IN", "D/DATA"},
     {"A.TXT", "BIG.BIN", "RO.TXT"}},
    {"Upload",
     {{"E/OUT/A.TXT", 0x20, 10, ODD_SECOND},
      {"E/OUT/RO.TXT", 0x21, 1, EVEN_SECOND},
      {"E/OUT/BIG.BIN", 0x20, 5000, EVEN_SECOND},
      {"E/OUT/SYS.TXT", 0x24, 3, EVEN_SECOND}},
     {"/U", "E:\\OUT\\*.*", "D:\\IN"},
     {"D/IN", "E/OUT"},
     {"A.TXT", "BIG.BIN", "RO.TXT"}},
    {"ArchiveBackupOfATree",
     {{"D/TREE/A.TXT", 0x20, 10, ODD_SECOND},
      {"D/TREE/OLD.TXT", 0x00, 4, EVEN_SECOND},
      {"D/TREE/SUB/B.TXT", 0x21, 2049, EVEN_SECOND},
      {"D/TREE/SUB/DEEP/C.BIN", 0x20, 4096, ODD_SECOND},
      {"D/TREE/SUB/DEEP/D.BIN", 0x00, 7, ODD_SECOND}},
     {"/AS", "D:\\TREE\\*.*", "E:\\BAK"},
     {"E/BAK", "D/TREE"},
     {"A.TXT", "SUB", "SUB/B.TXT", "SUB/DEEP", "SUB/DEEP/C.BIN"}},
};

void PrintTo(const SameResultCase& c, std::ostream* out) { *out << c.Name; }

class SameResult : public ClientTestWithParam<SameResultCase> {
 protected:
  static void SetUpTestSuite() { UseUtc(); }

  // The case's files in a sandbox, and the empty destination folder.
  static void LayOut(const Sandbox& box, const SameResultCase& c) {
    std::uint32_t seed = 1;
    for (const File& file : c.Files) {
      const std::string path = file.Path;
      const fs::path host = (path[0] == 'E' ? box.Local : box.Root / "D") / path.substr(2);
      PutFile(host, file.Attr, RandomBytes(file.Size, seed++));
      SetModified(host, file.Modified);
    }
    fs::create_directories(box.Local / "IN");
    fs::create_directories(box.Local / "BAK");
    fs::create_directories(box.Root / "D" / "IN");
  }

  static fs::path HostFolder(const Sandbox& box, const std::string& folder) {
    return (folder[0] == 'E' ? box.Local : box.Root / "D") / folder.substr(2);
  }

  Sandbox linuxBox_;
  Sandbox windowsBox_;
};

TEST_P(SameResult, AsTheLinuxClient) {
  const SameResultCase& c = GetParam();
  LayOut(linuxBox_, c);
  LayOut(windowsBox_, c);

  const RunResult linuxRun = RunWithServer(linuxBox_, c.Args, {}, CLIENT);
  const RunResult windowsRun = RunWithServer(windowsBox_, c.Args);

  ASSERT_EQ(linuxRun.ExitCode, 0) << linuxRun.Out << linuxRun.ServerLog;
  ASSERT_EQ(windowsRun.ExitCode, 0) << windowsRun.Out << windowsRun.ServerLog;
  std::vector<std::string> copied;
  for (const auto& [name, entry] : TreeOf(HostFolder(linuxBox_, c.Compared.front()))) copied.push_back(name);
  EXPECT_EQ(copied, c.Copied);
  for (const std::string folder : c.Compared) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(TreeOf(HostFolder(windowsBox_, folder)), TreeOf(HostFolder(linuxBox_, folder)));
  }
  EXPECT_EQ(ExchangeCommands(windowsRun.ServerLog), ExchangeCommands(linuxRun.ServerLog));
}

INSTANTIATE_TEST_SUITE_P(Commands, SameResult, testing::ValuesIn(SAME_RESULT_CASES),
                         [](const testing::TestParamInfo<SameResultCase>& row) {
                           return std::string(row.param.Name);
                         });

}  // namespace
}  // namespace e2e
