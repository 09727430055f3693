// The remote listing, "--list": one line per entry with its name, its kind
// and its attribute letters; exit 0 when something matched, 1 when nothing did.
#include <gtest/gtest.h>

#include "tests/e2e/case_names.h"
#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

struct ListCase {
  const char* Name;
  void (*Arrange)(const Sandbox& box);
  const char* Pattern;
  int ExitCode;
  Lines Out;               // after the banner
  std::size_t DotEntries;  // "." and ".." of a folder's listing, not shown
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.Name; }

class RemoteListing : public ClientTestWithParam<ListCase> {
 protected:
  Sandbox box_;
};

TEST_P(RemoteListing, ShowsEachEntryOnceWithItsKindAndAttributes) {
  const ListCase& c = GetParam();
  c.Arrange(box_);

  const RunResult run = RunWithServer(box_, {"--list", c.Pattern});

  EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.Err << run.ServerLog;
  EXPECT_EQ(Sorted(LinesAfterBanner(run.Out)), Sorted(c.Out));
  // One listing exchange per entry, and the one that ends it.
  const Lines commands = ExchangeCommands(run.ServerLog);
  EXPECT_EQ(CountOf(commands, "CMD_FIND_NEXT"), c.Out.size() + c.DotEntries + 1) << run.ServerLog;
}

const ListCase LIST_CASES[] = {
    {"EmptyFolder",
     [](const Sandbox& box) { fs::create_directories(box.RemoteD("EMPTY")); },
     "D:\\EMPTY\\*.*",
     1,
     {},
     2},
    {"FilesAndFolders",
     [](const Sandbox& box) {
       PutFile(box.RemoteD("DATA/A.TXT"), 0x20);
       PutFile(box.RemoteD("DATA/RO.TXT"), 0x21);
       PutFile(box.RemoteD("DATA/PLAIN.BIN"), 0x00);
       PutFolder(box.RemoteD("DATA/SUB"), 0x10);
     },
     "D:\\DATA\\*.*",
     0,
     {"A.TXT         file    A", "RO.TXT        file    RA", "PLAIN.BIN     file    -",
      "SUB           folder  -"},
     2},
    {"HiddenAndSystemEntriesAreShown",
     [](const Sandbox& box) {
       PutFile(box.RemoteD("DATA/H.TXT"), 0x22);
       PutFile(box.RemoteD("DATA/S.SYS"), 0x27);
     },
     "D:\\DATA\\*.*",
     0,
     {"H.TXT         file    HA", "S.SYS         file    RHSA"},
     2},
    {"Pattern",
     [](const Sandbox& box) {
       PutFile(box.RemoteD("DATA/A.TXT"), 0x20);
       PutFile(box.RemoteD("DATA/B.DOC"), 0x20);
     },
     "D:\\DATA\\*.TXT",
     0,
     {"A.TXT         file    A"},
     0},
    {"NothingMatches",
     [](const Sandbox& box) { PutFile(box.RemoteD("DATA/B.DOC"), 0x20); },
     "D:\\DATA\\*.TXT",
     1,
     {},
     0},
};

INSTANTIATE_TEST_SUITE_P(Cases, RemoteListing, testing::ValuesIn(LIST_CASES), CaseName<ListCase>);

}  // namespace
}  // namespace e2e
