// Nothing outside the drive folders can be read, written, listed or
// deleted, whatever the name asks for.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/server/server_test_support.h"

namespace servertest {
namespace {

class Confinement : public Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    WriteFile(Outside / "SECRET.TXT", Text("secret"));
    WriteFile(Root / "C" / "A.TXT", Text("inside"));
    fs::create_directories(Root / "C" / "SUB");
    fs::create_directory_symlink("/etc", Root / "C" / "ETC");
    fs::create_directory_symlink("../../outside", Root / "C" / "OUT");
    fs::create_symlink(Outside / "NEW.TXT", Root / "C" / "DANGLE.TXT");
    fs::create_symlink("A.TXT", Root / "C" / "INLINK.TXT");
  }

  // Outside still holds SECRET.TXT alone, unchanged.
  void ExpectOutsideIntact() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Outside)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"SECRET.TXT"});
    EXPECT_TRUE(ReadFile(Outside / "SECRET.TXT") == Text("secret"));
  }
};

// Names that reach outside the drive, by "..", by a link or as host paths.
// Every command tries them, so their targets are decoys of the test's own.
const char* const ESCAPING_NAMES[] = {
    "C:\\..\\X",
    "\\..\\X",
    "C:..\\OUTSIDE\\SECRET.TXT",
    "C:\\SUB\\..\\..\\..\\OUTSIDE\\SECRET.TXT",
    "C:/../../outside/SECRET.TXT",
    "C:\\..\\..\\outside\\SECRET.TXT",
    "C:\\OUT\\SECRET.TXT",
    "C:\\OUT\\NEW.TXT",
    "C:\\out\\secret.txt",
    "C:\\DANGLE.TXT",
};

class EscapingName : public Confinement, public testing::WithParamInterface<const char*> {};

TEST_P(EscapingName, IsRefusedByEveryCommand) {
  const std::string name = GetParam();
  const Request requests[] = {
      {CMD_OPEN, 0, name},
      {CMD_CREATE, 0, name},
      {CMD_DELETE, 0, name},
      {CMD_GET_ATTR, 0, name},
      {CMD_SET_ATTR, 0, name, "", {}, 0, 0x01},
      {CMD_MKDIR, 0, name},
      {CMD_RMDIR, 0, name},
      {CMD_RENAME, 0, name, "C:\\GOT.TXT"},
      {CMD_RENAME, 0, "C:\\A.TXT", name},
      {CMD_FIND_FIRST, 0, name},
      {CMD_FIND_FIRST, 0, name + "\\*.*"},
  };
  for (const Request& request : requests) {
    SCOPED_TRACE(FilerCommandInfo(request.Command)->Name);
    const std::uint8_t status = StatusOf(request);
    // As a pattern, the name itself may also list nothing.
    if (request.Command != CMD_FIND_FIRST || request.Name != name) {
      EXPECT_NE(status, SERVER_STATUS_OK);
    }
    // Nothing was opened or listed.
    EXPECT_EQ(Run({CMD_READ, 0, "", "", {}, 100}).Count, 0);
    EXPECT_FALSE(Run({CMD_FIND_NEXT}).Answer);
  }
  const Reply exists = Run({CMD_EXISTS, 0, name});
  EXPECT_TRUE(exists.ReplyStatus == SERVER_STATUS_ACCESS_DENIED || !exists.Answer);
  ExpectOutsideIntact();
  EXPECT_TRUE(ReadFile(Root / "C" / "A.TXT") == Text("inside"));
  EXPECT_FALSE(fs::exists(Root / "C" / "GOT.TXT"));
}

// The host's own files are only ever read at: a fault here must not harm them.
TEST_F(Confinement, HostFoldersCannotBeReadOrListed) {
  for (const char* name : {"..\\..\\ETC\\PASSWD", "C:\\ETC\\PASSWD", "C:\\etc\\passwd", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(StatusOf({CMD_OPEN, 0, name}), SERVER_STATUS_OK);
    EXPECT_EQ(Run({CMD_READ, 0, "", "", {}, 100}).Count, 0);
    EXPECT_NE(StatusOf({CMD_GET_ATTR, 0, name}), SERVER_STATUS_OK);
    const Reply exists = Run({CMD_EXISTS, 0, name});
    EXPECT_TRUE(exists.ReplyStatus == SERVER_STATUS_ACCESS_DENIED || !exists.Answer);
  }
  EXPECT_EQ(List("C:\\ETC\\*.*"), std::vector<std::string>{"(refused)"});
  EXPECT_EQ(List("C:\\ETC"), std::vector<std::string>{});
}

// A row's test name: the remote name's letters and digits, and the other
// characters it holds spelled out ("C:\\..\\X" is CColonBsDotDotBsX).
std::string SpelledOut(const testing::TestParamInfo<const char*>& row) {
  std::string spelled;
  for (const char c : std::string(row.param)) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      spelled += c;
    } else if (c == '\\') {
      spelled += "Bs";
    } else if (c == '/') {
      spelled += "Sl";
    } else if (c == '.') {
      spelled += "Dot";
    } else if (c == ':') {
      spelled += "Colon";
    } else {
      spelled += '_';
    }
  }
  return spelled;
}

INSTANTIATE_TEST_SUITE_P(Names, EscapingName, testing::ValuesIn(ESCAPING_NAMES), SpelledOut);

TEST_F(Confinement, LeavingTheDriveByDotDotIsAccessDenied) {
  for (const char* name : {"C:\\..\\X", "\\..\\X", "..\\..\\ETC\\PASSWD", "D:..\\C\\A.TXT"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(StatusOf({CMD_OPEN, 0, name}), SERVER_STATUS_ACCESS_DENIED);
    EXPECT_EQ(StatusOf({CMD_EXISTS, 0, name}), SERVER_STATUS_ACCESS_DENIED);
  }
}

TEST_F(Confinement, ListingsLeaveOutLinksThatPointOutside) {
  EXPECT_EQ(List("C:\\*.*"), (std::vector<std::string>{"A.TXT", "INLINK.TXT", "SUB"}));
}

TEST_F(Confinement, LinksThatStayInsideWork) {
  ASSERT_EQ(StatusOf({CMD_OPEN, 0, "C:\\INLINK.TXT"}), SERVER_STATUS_OK);
  const Reply read = Run({CMD_READ, 0, "", "", {}, 100});
  EXPECT_EQ(std::string(read.Data.begin(), read.Data.begin() + read.Count), "inside");
  EXPECT_EQ(StatusOf({CMD_OPEN, 0, "C:\\SUB\\..\\A.TXT"}), SERVER_STATUS_OK);
}

// ---------------------------------------------------------------- links inside a drive

using Names = std::vector<std::string>;

// A rename or a delete of a link acts on the link, never on what it points
// to; a link whose target is relative moves only within its own folder.
struct LinkEntryCase {
  const char* Label;
  Request Asked;
  std::uint8_t Status;
  Names HostC;                          // host entries of C afterwards
  Names HostSub;                        // host entries of C/SUB afterwards
  Names Links;                          // of those, the ones that are links (below C)
  std::vector<std::string> ReadInside;  // remote names that then read A.TXT's text
};

void PrintTo(const LinkEntryCase& c, std::ostream* out) { *out << c.Label; }

class LinkEntry : public Confinement, public testing::WithParamInterface<LinkEntryCase> {
 protected:
  void SetUp() override {
    Confinement::SetUp();
    fs::create_symlink(Root / "C" / "A.TXT", Root / "C" / "ABSLINK.TXT");
  }

  Names HostNames(const fs::path& folder) {
    Names names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string ReadAll(const std::string& name) {
    if (StatusOf({CMD_OPEN, 0, name}) != SERVER_STATUS_OK) return "(cannot open)";
    const Reply read = Run({CMD_READ, 0, "", "", {}, 100});
    Run({CMD_CLOSE});
    return std::string(read.Data.begin(), read.Data.begin() + read.Count);
  }
};

TEST_P(LinkEntry, ActsOnTheLinkItself) {
  const LinkEntryCase& c = GetParam();
  EXPECT_EQ(StatusOf(c.Asked), c.Status);
  EXPECT_EQ(HostNames(Root / "C"), c.HostC);
  EXPECT_EQ(HostNames(Root / "C" / "SUB"), c.HostSub);
  for (const std::string& link : c.Links) EXPECT_TRUE(fs::is_symlink(Root / "C" / link)) << link;
  EXPECT_FALSE(fs::is_symlink(Root / "C" / "A.TXT"));
  for (const std::string& name : c.ReadInside) EXPECT_EQ(ReadAll(name), "inside") << name;
  ExpectOutsideIntact();
}

const Names ALL_OF_C = {"A.TXT", "ABSLINK.TXT", "DANGLE.TXT", "ETC", "INLINK.TXT", "OUT", "SUB"};

const LinkEntryCase LINK_ENTRY_CASES[] = {
    {"RenameInItsFolder",
     {CMD_RENAME, 0, "C:\\INLINK.TXT", "C:\\RN.TXT"},
     SERVER_STATUS_OK,
     {"A.TXT", "ABSLINK.TXT", "DANGLE.TXT", "ETC", "OUT", "RN.TXT", "SUB"},
     {},
     {"RN.TXT", "ABSLINK.TXT"},
     {"C:\\RN.TXT", "C:\\A.TXT"}},
    {"RenameRelativeIntoAnotherFolder",
     {CMD_RENAME, 0, "C:\\INLINK.TXT", "C:\\SUB\\RN.TXT"},
     SERVER_STATUS_ACCESS_DENIED,
     ALL_OF_C,
     {},
     {"INLINK.TXT"},
     {"C:\\INLINK.TXT", "C:\\A.TXT"}},
    {"RenameAbsoluteIntoAnotherFolder",
     {CMD_RENAME, 0, "C:\\ABSLINK.TXT", "C:\\SUB\\RN.TXT"},
     SERVER_STATUS_OK,
     {"A.TXT", "DANGLE.TXT", "ETC", "INLINK.TXT", "OUT", "SUB"},
     {"RN.TXT"},
     {"SUB/RN.TXT", "INLINK.TXT"},
     {"C:\\SUB\\RN.TXT", "C:\\A.TXT"}},
    {"Delete",
     {CMD_DELETE, 0, "C:\\INLINK.TXT"},
     SERVER_STATUS_OK,
     {"A.TXT", "ABSLINK.TXT", "DANGLE.TXT", "ETC", "OUT", "SUB"},
     {},
     {"ABSLINK.TXT"},
     {"C:\\A.TXT", "C:\\ABSLINK.TXT"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinkEntry, testing::ValuesIn(LINK_ENTRY_CASES),
                         [](const auto& row) { return std::string(row.param.Label); });

// ---------------------------------------------------------------- both ways of resolving

// Names are resolved beneath a drive by the kernel where it has openat2, or
// by the emulator's own walk one component at a time: both keep the rules.
enum class Resolver { Kernel, Walk };

std::string ResolverName(const testing::TestParamInfo<Resolver>& info) {
  return info.param == Resolver::Kernel ? "Kernel" : "Walk";
}

class ResolvedBy : public Confinement, public testing::WithParamInterface<Resolver> {
 protected:
  void SetUp() override {
    Confinement::SetUp();
    ServerModelConfig config;
    config.WalkNames = GetParam() == Resolver::Walk;
    Restart({}, config);
  }

  // The text a remote file reads, or why it cannot be read.
  std::string ReadAll(const std::string& name) {
    const std::uint8_t status = StatusOf({CMD_OPEN, 0, name});
    if (status != SERVER_STATUS_OK) return "(status " + std::to_string(status) + ")";
    const Reply read = Run({CMD_READ, 0, "", "", {}, 100});
    Run({CMD_CLOSE});
    return std::string(read.Data.begin(), read.Data.begin() + read.Count);
  }
};

// A link is followed while it stays in the drive, whichever way it is
// written, and refused as soon as it would leave it.
TEST_P(ResolvedBy, LinksAreFollowedOnlyAsFarAsTheDriveReaches) {
  const fs::path c = Root / "C";
  const fs::path sub = c / "SUB";
  // Beside the drive, with a decoy inside that the end of its path names.
  WriteFile(Root / "CX" / "SECRET.TXT", Text("secret"));
  WriteFile(c / "X" / "SECRET.TXT", Text("decoy"));
  fs::create_symlink("../A.TXT", sub / "UP.TXT");
  fs::create_symlink(c / "A.TXT", sub / "ABS.TXT");
  fs::create_symlink("../INLINK.TXT", sub / "CHAIN.TXT");
  fs::create_directory_symlink("..", sub / "PARENT");
  fs::create_directory_symlink(c / "SUB" / "PARENT", c / "ABSDIR");
  fs::create_symlink("../../../outside/SECRET.TXT", sub / "ESC.TXT");
  fs::create_symlink(Outside / "SECRET.TXT", sub / "ABSOUT.TXT");
  fs::create_symlink(c.string() + "/../../outside/SECRET.TXT", sub / "TRICK.TXT");
  fs::create_symlink(Root / "CX" / "SECRET.TXT", sub / "BESIDE.TXT");
  fs::create_symlink("LOOP.TXT", c / "LOOP.TXT");
  fs::create_directory_symlink(Outside, sub / "DIROUT");
  const std::string denied = "(status " + std::to_string(SERVER_STATUS_ACCESS_DENIED) + ")";
  const std::pair<const char*, std::string> cases[] = {
      {"C:\\SUB\\UP.TXT", "inside"},           {"C:\\SUB\\ABS.TXT", "inside"},
      {"C:\\SUB\\CHAIN.TXT", "inside"},        {"C:\\SUB\\PARENT\\A.TXT", "inside"},
      {"C:\\ABSDIR\\SUB\\UP.TXT", "inside"},   {"C:\\SUB\\ESC.TXT", denied},
      {"C:\\SUB\\ABSOUT.TXT", denied},         {"C:\\SUB\\TRICK.TXT", denied},
      {"C:\\SUB\\BESIDE.TXT", denied},         {"C:\\LOOP.TXT", denied},
      {"C:\\SUB\\DIROUT\\SECRET.TXT", denied},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(ReadAll(name), text) << name;
  EXPECT_EQ(List("C:\\SUB\\*.*"),
            (std::vector<std::string>{".", "..", "ABS.TXT", "CHAIN.TXT", "PARENT", "UP.TXT"}));
  EXPECT_EQ(StatusOf({CMD_CREATE, 0, "C:\\SUB\\DIROUT\\NEW.TXT"}), SERVER_STATUS_ACCESS_DENIED);
  ExpectOutsideIntact();
}

// A link to a folder is no folder of its own: RMDIR leaves it and the folder.
TEST_P(ResolvedBy, RmDirOfALinkToAFolderRemovesNothing) {
  fs::create_directory(Root / "C" / "EMPTY");
  fs::create_directory_symlink("EMPTY", Root / "C" / "LINKED");
  EXPECT_EQ(StatusOf({CMD_RMDIR, 0, "C:\\LINKED"}), SERVER_STATUS_ACCESS_DENIED);
  EXPECT_TRUE(fs::is_symlink(Root / "C" / "LINKED"));
  EXPECT_TRUE(fs::is_directory(Root / "C" / "EMPTY"));
}

// While a thread swaps C/SUB, over and over, with a link to a folder
// outside, requests through C:\SUB act on the real SUB or are refused:
// nothing outside is read, listed, made, changed or deleted.
TEST_P(ResolvedBy, AFolderSwappedForALinkOutsideLetsNothingOut) {
  const fs::path away = Outside / "AWAY";
  WriteFile(Root / "C" / "SUB" / "A.TXT", Text("inside"));
  for (const char* name : {"A.TXT", "ONLY.TXT", "KEEP.TXT"}) WriteFile(away / name, Text("outside"));
  fs::create_directory_symlink(away, Root / "C" / "SWAP");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const int c = open((Root / "C").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (!stop) {
      if (renameat2(c, "SUB", c, "SWAP", RENAME_EXCHANGE) == 0) ++swaps;
    }
    close(c);
  });
  int rounds = 0;
  int readInside = 0;
  int readOutside = 0;
  int listedOutside = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    const std::string n = std::to_string(rounds++ % 100);
    if (StatusOf({CMD_OPEN, 0, "C:\\SUB\\A.TXT"}) == SERVER_STATUS_OK) {
      const Reply read = Run({CMD_READ, 0, "", "", {}, 100});
      const std::string text(read.Data.begin(), read.Data.begin() + read.Count);
      readInside += text == "inside" ? 1 : 0;
      readOutside += text == "outside" ? 1 : 0;
    }
    if (StatusOf({CMD_CREATE, 0, "C:\\SUB\\N" + n + ".TXT"}) == SERVER_STATUS_OK) {
      Run({CMD_WRITE, 0, "", "", Text("new")});
    }
    Run({CMD_CLOSE});
    const std::vector<std::string> listed = List("C:\\SUB\\*.*");
    if (std::find(listed.begin(), listed.end(), "ONLY.TXT") != listed.end()) ++listedOutside;
    Run({CMD_SET_ATTR, 0, "C:\\SUB\\A.TXT", "", {}, 0, ATTR_READ_ONLY});
    Run({CMD_DELETE, 0, "C:\\SUB\\KEEP.TXT"});
    Run({CMD_RENAME, 0, "C:\\SUB\\ONLY.TXT", "C:\\SUB\\MOVED.TXT"});
    Run({CMD_MKDIR, 0, "C:\\SUB\\D" + n});
  }
  stop = true;
  swapper.join();
  // The race was run: SUB was swapped, and requests met the real one too.
  ASSERT_GT(swaps.load(), 0);
  EXPECT_GT(readInside, 0) << "of " << rounds;
  EXPECT_EQ(readOutside, 0) << "of " << rounds;
  EXPECT_EQ(listedOutside, 0) << "of " << rounds;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(away)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "KEEP.TXT", "ONLY.TXT"}));
  for (const std::string& name : names) {
    EXPECT_TRUE(ReadFile(away / name) == Text("outside")) << name;
    EXPECT_FALSE(StoredAttr(away / name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ResolvedBy, testing::Values(Resolver::Kernel, Resolver::Walk),
                         ResolverName);

}  // namespace
}  // namespace servertest
