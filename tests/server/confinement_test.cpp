// Nothing outside the drive folders can be read, written, listed or
// deleted, whatever the name asks for.
#include <unistd.h>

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

}  // namespace
}  // namespace servertest
