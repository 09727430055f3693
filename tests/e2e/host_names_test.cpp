// Names on a POSIX host, the built client against the emulator: host paths
// on the command line, "/" as a folder separator, names that differ only in
// case, and host names that are not DOS names. The Windows client under
// Wine runs the cases that a Windows program can meet there.
#include <gtest/gtest.h>

#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

// A file under the sandbox's base folder ("root/D/A.TXT", "local/IN/B.TXT").
struct PlacedFile {
  std::string Path;
  std::string Contents;
};

// One run with the files it starts from and the files it must leave. In
// Args, "{BASE}" stands for the sandbox's base folder as typed; in Lines,
// for the same folder upper-cased, as the client prints it.
struct RunCase {
  std::string Name;
  std::vector<PlacedFile> Put;
  std::vector<std::string> Args;
  int ExitCode = 0;
  Lines Output;
  std::vector<PlacedFile> Kept;  // must be there with these contents afterwards
  std::vector<std::string> Gone;
  std::string WorkingFolder = "local";  // under the base folder
  std::string NeedsHostPath;            // the case is skipped when this is absent
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.Name; }

RunCase Case(std::string name, std::vector<PlacedFile> put, std::vector<std::string> args, Lines output,
             std::vector<PlacedFile> kept, std::vector<std::string> gone = {}) {
  RunCase c;
  c.Name = std::move(name);
  c.Put = std::move(put);
  c.Args = std::move(args);
  c.Output = std::move(output);
  c.Kept = std::move(kept);
  c.Gone = std::move(gone);
  return c;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string Replaced(std::string text, const std::string& marker, const std::string& value) {
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

std::string Substituted(const std::string& text, const std::string& base) {
  return Replaced(text, "{BASE}", base);
}

// In Args, "{UNIQUE}" makes a name of the host's root folder that no other
// run uses, which the test requires absent before and after the run.
const std::string UNIQUE = "{UNIQUE}";

std::string UniqueRootName(const std::string& arg) {
  return Replaced(arg, UNIQUE, "-dovrel-" + std::to_string(getpid()));
}

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

class HostNames : public ListingTest, public testing::WithParamInterface<RunCase> {
 protected:
  fs::path Base() const { return box_.Base.path(); }

  RunResult RunCaseOf(const RunCase& c) {
    for (const PlacedFile& file : c.Put) PutFile(Base() / file.Path, 0x20, BytesOf(file.Contents));
    std::vector<std::string> args;
    for (const std::string& arg : c.Args) args.push_back(UniqueRootName(Substituted(arg, Base().string())));
    RunOptions options;
    options.WorkingDirectory = Base() / c.WorkingFolder;
    return RunWithServer(box_, args, options);
  }

  void ExpectOutcome(const RunCase& c, const RunResult& run) const {
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.Err << run.ServerLog;
    Lines expected;
    for (const std::string& line : c.Output) expected.push_back(Substituted(line, Upper(Base().string())));
    EXPECT_EQ(LinesAfterBanner(run.Out), expected);
    for (const PlacedFile& file : c.Kept) {
      const fs::path path = Base() / file.Path;
      ASSERT_TRUE(fs::is_regular_file(path)) << file.Path << " is missing";
      EXPECT_TRUE(ReadBytes(path) == BytesOf(file.Contents)) << file.Path << " was changed";
    }
    for (const std::string& path : c.Gone)
      EXPECT_FALSE(fs::exists(Base() / path)) << path << " is still there";
  }
};

TEST_P(HostNames, TouchOnlyWhatTheyName) {
  const RunCase& c = GetParam();
  if (!c.NeedsHostPath.empty() && !fs::exists(c.NeedsHostPath))
    GTEST_SKIP() << c.NeedsHostPath << " is absent";
  std::vector<fs::path> absent;
  for (const std::string& arg : c.Args) {
    if (arg.find(UNIQUE) != std::string::npos) absent.emplace_back(UniqueRootName(arg));
  }
  for (const fs::path& path : absent) ASSERT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  const RunResult run = RunCaseOf(c);
  ExpectOutcome(c, run);
  for (const fs::path& path : absent)
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " was made";
}

RunCase Failing(RunCase c, int exitCode) {
  c.ExitCode = exitCode;
  return c;
}

std::string TestNameOf(const testing::TestParamInfo<RunCase>& row) { return row.param.Name; }

// ---------------------------------------------------------------- host paths on the command line

// An existing host folder named as the ignored second name of "/E": read as
// a switch it would delete ("/lib"), upload ("/usr"), make or remove a
// folder ("/mnt", "/run"), pick a port ("/proc") or a speed ("/sys").
std::vector<RunCase> HostFolderCases() {
  const std::pair<const char*, const char*> folders[] = {
      {"Lib", "/lib"}, {"Usr", "/usr"},   {"Dev", "/dev"}, {"Mnt", "/mnt"},
      {"Run", "/run"}, {"Proc", "/proc"}, {"Sys", "/sys"},
  };
  std::vector<RunCase> cases;
  for (const auto& [label, folder] : folders) {
    RunCase c;
    c.Name = std::string("ExistingHostFolder") + label + "IsAName";
    c.Put = {{"root/D/A.TXT", "a"}};
    c.Args = {"/E", "D:\\A.TXT", folder};
    c.Output = {"Check file D:\\A.TXT"};
    c.Kept = c.Put;
    c.NeedsHostPath = folder;
    cases.push_back(c);
  }
  return cases;
}

std::vector<RunCase> CommandLineCases() {
  std::vector<RunCase> cases = HostFolderCases();
  cases.push_back(Case("DoubleDashEndsTheSwitches", {{"root/D/A.TXT", "a"}}, {"/E", "--", "D:\\A.TXT", "/L"},
                       {"Check file D:\\A.TXT"}, {{"root/D/A.TXT", "a"}}));
  cases.push_back(Case("AbsolutePathIsAName", {{"root/D/DATA/A.TXT", "a"}, {"local/IN/OLD.TXT", "o"}},
                       {"/D", "D:\\DATA\\*.TXT", "{BASE}/local/IN"},
                       {"Copy D:\\DATA\\A.TXT to {BASE}/LOCAL/IN\\A.TXT*"},
                       {{"local/IN/A.TXT", "a"}, {"root/D/DATA/A.TXT", "a"}}));
  cases.push_back(
      Case("AbsolutePathWithTrailingSlashIsAName", {{"root/D/DATA/A.TXT", "a"}, {"local/IN/OLD.TXT", "o"}},
           {"/DM", "D:\\DATA\\*.TXT", "{BASE}/local/IN/"}, {"Copy D:\\DATA\\A.TXT to {BASE}/LOCAL/IN/A.TXT*"},
           {{"local/IN/A.TXT", "a"}}, {"root/D/DATA/A.TXT"}));
  cases.push_back(Case("AbsolutePatternIsAName", {{"local/DOCS/A.TXT", "a"}, {"root/D/IN/OLD.TXT", "o"}},
                       {"/U", "{BASE}/local/DOCS/*.TXT", "D:\\IN"},
                       {"Copy {BASE}/LOCAL/DOCS/A.TXT to D:\\IN\\A.TXT*"},
                       {{"root/D/IN/A.TXT", "a"}, {"local/DOCS/A.TXT", "a"}}));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(CommandLine, HostNames, testing::ValuesIn(CommandLineCases()), TestNameOf);

// ---------------------------------------------------------------- command forms on POSIX

// A word whose letter names a command is a switch only in one of the
// command's forms; any other is a local name. Read by its letter, each of
// these would delete the remote files ("/L") that it was to receive.
std::vector<RunCase> SwitchFormCases() {
  const PlacedFile source = {"root/C/DATA/A.TXT", "a"};
  std::vector<RunCase> cases = {
      Failing(Case("MissingRootFolderOfADownload", {source}, {"/D", "C:\\DATA\\*.*", "/lost{UNIQUE}"},
                   {"File not found"}, {source}),
              13),
      Failing(Case("MissingRootFolderOfAMovingDownload", {source}, {"/DM", "C:\\DATA\\*.*", "/lost{UNIQUE}"},
                   {"File not found"}, {source}),
              13),
      Failing(Case("MissingRootFolderOfABackup", {source}, {"/A", "C:\\DATA\\*.*", "/lost{UNIQUE}"},
                   {"Reading directory C:\\DATA\\", "File not found"}, {source}),
              13),
      Failing(Case("MissingRootFolderOfATreeBackup", {source}, {"/AS", "C:\\DATA\\*.*", "/lost{UNIQUE}"},
                   {"Reading directory C:\\DATA\\", "File not found"}, {source}),
              13),
      Failing(Case("MissingRootFileOfASync", {source}, {"/Y", "C:\\DATA\\A.TXT", "/lA{UNIQUE}.TXT"},
                   {"File not found"}, {source}),
              13),
      Failing(Case("MissingRootFolderAfterDownloadWord", {source},
                   {"/E", "C:\\DATA\\A.TXT", "/data-in{UNIQUE}"}, {"Check file C:\\DATA\\A.TXT"}, {source}),
              0),
  };
  RunCase upper = Case("ExistingRootFolderInUpperCase", {source}, {"/E", "C:\\DATA\\A.TXT", "/LIB"},
                       {"Check file C:\\DATA\\A.TXT"}, {source});
  upper.NeedsHostPath = "/lib";
  cases.push_back(upper);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(SwitchForms, HostNames, testing::ValuesIn(SwitchFormCases()), TestNameOf);

// ---------------------------------------------------------------- "/" separates folders

std::vector<RunCase> SeparatorCases() {
  return {
      Case("DeleteInTheNamedFolder", {{"root/C/README.TXT", "root"}, {"root/C/DATA/README.TXT", "data"}},
           {"/L", "C:/DATA/*.TXT"}, {"Delete C:/DATA/README.TXT"}, {{"root/C/README.TXT", "root"}},
           {"root/C/DATA/README.TXT"}),
      Case("MovingDownloadFromTheNamedFolder",
           {{"root/D/A.TXT", "top"}, {"root/D/DATA/A.TXT", "data"}, {"local/IN/OLD.TXT", "o"}},
           {"/DM", "D:/DATA/*.TXT", "E:\\IN"}, {"Copy D:/DATA/A.TXT to E:\\IN\\A.TXT*"},
           {{"root/D/A.TXT", "top"}, {"local/IN/A.TXT", "data"}}, {"root/D/DATA/A.TXT"}),
      Case("MovingUploadFromTheNamedFolder",
           {{"local/NOTES.TXT", "top"}, {"local/SUB/NOTES.TXT", "sub"}, {"root/C/DATA/OLD.TXT", "o"}},
           {"/UM", "SUB/*.TXT", "C:\\DATA"}, {"Copy SUB/NOTES.TXT to C:\\DATA\\NOTES.TXT*"},
           {{"local/NOTES.TXT", "top"}, {"root/C/DATA/NOTES.TXT", "sub"}}, {"local/SUB/NOTES.TXT"}),
      Case("RenameStaysInTheFolder", {{"root/D/DATA/A.TXT", "a"}}, {"/N", "D:/DATA/A.TXT", "B.TXT"},
           {"Rename D:/DATA/A.TXT to D:/DATA/B.TXT"}, {{"root/D/DATA/B.TXT", "a"}},
           {"root/D/DATA/A.TXT", "root/D/B.TXT"}),
      Case("UploadIntoAFolderEndingInSlash", {{"local/A.TXT", "a"}, {"root/D/IN/OLD.TXT", "o"}},
           {"/U", "A.TXT", "D:/IN/"}, {"Copy A.TXT to D:/IN/A.TXT*"}, {{"root/D/IN/A.TXT", "a"}}),
  };
}

INSTANTIATE_TEST_SUITE_P(Separators, HostNames, testing::ValuesIn(SeparatorCases()), TestNameOf);

// ---------------------------------------------------------------- names that differ only in case

// Locally, the listed file itself is read and deleted; a later name that
// folds to one already sent is refused (exit 13) before anything of it goes;
// a name that stands for several host entries is refused. The emulator
// serves one file per DOS name: the upper-case spelling, else the first in
// byte order.
std::vector<RunCase> CaseCases() {
  return {
      Failing(Case("UploadSendsTheFirstSpellingAndRefusesTheSecond",
                   {{"local/Notes.txt", "first"}, {"local/notes.txt", "second"}, {"root/C/UP/OLD.TXT", "o"}},
                   {"/UM", "*.TXT", "C:\\UP"}, {"Copy NOTES.TXT to C:\\UP\\NOTES.TXT*", "Invalid filename"},
                   {{"root/C/UP/NOTES.TXT", "first"}, {"local/notes.txt", "second"}}, {"local/Notes.txt"}),
              13),
      Failing(Case("UploadReadsTheListedSpelling",
                   {{"local/NOTES.TXT", "upper"}, {"local/Notes.txt", "mixed"}, {"root/C/UP/OLD.TXT", "o"}},
                   {"/UM", "*.TXT", "C:\\UP"}, {"Copy NOTES.TXT to C:\\UP\\NOTES.TXT*", "Invalid filename"},
                   {{"root/C/UP/NOTES.TXT", "upper"}, {"local/Notes.txt", "mixed"}}, {"local/NOTES.TXT"}),
              13),
      Failing(Case("UploadFromAFolderOfTwoSpellingsIsRefused",
                   {{"local/docs/A.TXT", "lower"}, {"local/Docs/A.TXT", "mixed"}, {"root/D/IN/OLD.TXT", "o"}},
                   {"/UM", "E:\\DOCS\\*.TXT", "D:\\IN"}, {"Invalid filename"},
                   {{"local/docs/A.TXT", "lower"}, {"local/Docs/A.TXT", "mixed"}}, {"root/D/IN/A.TXT"}),
              13),
      Failing(Case("DownloadIntoAFolderOfTwoSpellingsIsRefused",
                   {{"root/D/DATA/A.TXT", "a"}, {"local/in/OLD.TXT", "o"}, {"local/In/OLD.TXT", "o"}},
                   {"/DM", "D:\\DATA\\*.TXT", "E:\\IN"}, {"Invalid filename"}, {{"root/D/DATA/A.TXT", "a"}},
                   {"local/in/A.TXT", "local/In/A.TXT"}),
              13),
      Case("MovingDownloadTakesTheUpperCaseRemoteSpelling",
           {{"root/D/DATA/A.TXT", "upper"}, {"root/D/DATA/a.txt", "lower"}, {"local/IN/OLD.TXT", "o"}},
           {"/DM", "D:\\DATA\\*.TXT", "E:\\IN"}, {"Copy D:\\DATA\\A.TXT to E:\\IN\\A.TXT*"},
           {{"local/IN/A.TXT", "upper"}, {"root/D/DATA/a.txt", "lower"}}, {"root/D/DATA/A.TXT"}),
      Case("MovingDownloadTakesTheFirstRemoteSpelling",
           {{"root/D/DATA/a.txt", "lower"}, {"root/D/DATA/A.txt", "mixed"}, {"local/IN/OLD.TXT", "o"}},
           {"/DM", "D:\\DATA\\*.TXT", "E:\\IN"}, {"Copy D:\\DATA\\A.TXT to E:\\IN\\A.TXT*"},
           {{"local/IN/A.TXT", "mixed"}, {"root/D/DATA/a.txt", "lower"}}, {"root/D/DATA/A.txt"}),
      Case("DeleteRemovesOneRemoteSpelling", {{"root/D/DATA/A.TXT", "upper"}, {"root/D/DATA/a.txt", "lower"}},
           {"/L", "D:\\DATA\\*.TXT"}, {"Delete D:\\DATA\\A.TXT"}, {{"root/D/DATA/a.txt", "lower"}},
           {"root/D/DATA/A.TXT"}),
  };
}

INSTANTIATE_TEST_SUITE_P(Case, HostNames, testing::ValuesIn(CaseCases()), TestNameOf);

// A local folder is looked up as typed first; only when that spelling does
// not exist may its one twin in another case stand for it.
std::vector<RunCase> TypedSpellingCases() {
  return {
      Case("DownloadGoesToTheTypedSpelling",
           {{"root/D/DATA/REPORT.TXT", "new"},
            {"local/in/REPORT.TXT", "lower"},
            {"local/IN/REPORT.TXT", "upper"}},
           {"/D", "D:\\DATA\\REPORT.TXT", "in"}, {"Copy D:\\DATA\\REPORT.TXT to IN\\REPORT.TXT*"},
           {{"local/in/REPORT.TXT", "new"}, {"local/IN/REPORT.TXT", "upper"}}),
      Case("MovingUploadTakesTheTypedSpelling",
           {{"local/loc/in/a.txt", "lower"}, {"local/loc/IN/b.txt", "upper"}, {"root/C/IN/OLD.TXT", "o"}},
           {"/UM", "loc/in/*.txt", "C:\\IN"}, {"Copy LOC/IN/A.TXT to C:\\IN\\A.TXT*"},
           {{"root/C/IN/A.TXT", "lower"}, {"local/loc/IN/b.txt", "upper"}},
           {"local/loc/in/a.txt", "root/C/IN/B.TXT"}),
      Case("AbsoluteFolderGoesToTheTypedSpelling",
           {{"root/D/DATA/REPORT.TXT", "new"},
            {"local/in/REPORT.TXT", "lower"},
            {"local/IN/REPORT.TXT", "upper"}},
           {"/D", "D:\\DATA\\*.TXT", "{BASE}/local/in"},
           {"Copy D:\\DATA\\REPORT.TXT to {BASE}/LOCAL/IN\\REPORT.TXT*"},
           {{"local/in/REPORT.TXT", "new"}, {"local/IN/REPORT.TXT", "upper"}}),
      Case("UploadReadsTheTypedSpelling",
           {{"root/D/DATA/OLD.TXT", "o"}, {"local/in/report.txt", "lower"}, {"local/IN/REPORT.TXT", "upper"}},
           {"/U", "in/report.txt", "D:\\DATA"}, {"Copy IN/REPORT.TXT to D:\\DATA\\REPORT.TXT*"},
           {{"root/D/DATA/REPORT.TXT", "lower"}, {"local/IN/REPORT.TXT", "upper"}}),
      Case("MissingTypedSpellingTakesTheOneTwin",
           {{"root/D/DATA/REPORT.TXT", "new"}, {"local/IN/OLD.TXT", "o"}},
           {"/D", "D:\\DATA\\REPORT.TXT", "in"}, {"Copy D:\\DATA\\REPORT.TXT to IN\\REPORT.TXT*"},
           {{"local/IN/REPORT.TXT", "new"}}, {"local/in"}),
      Failing(Case("MissingTypedSpellingOfTwoTwinsIsRefused",
                   {{"root/D/DATA/REPORT.TXT", "new"}, {"local/In/OLD.TXT", "o"}, {"local/IN/OLD.TXT", "o"}},
                   {"/D", "D:\\DATA\\REPORT.TXT", "in"}, {"Invalid filename"},
                   {{"root/D/DATA/REPORT.TXT", "new"}},
                   {"local/In/REPORT.TXT", "local/IN/REPORT.TXT", "local/in"}),
              13),
  };
}

INSTANTIATE_TEST_SUITE_P(TypedSpelling, HostNames, testing::ValuesIn(TypedSpellingCases()), TestNameOf);

// ---------------------------------------------------------------- host names that are not DOS names

// A moving upload of everything in SRC: a host name that no DOS name can
// carry is not seen, so it stays where it is and nothing it points at moves.
std::vector<RunCase> NotDosNameCases() {
  const std::pair<const char*, const char*> names[] = {
      {"ParentPath", "X\\..\\..\\PARENT.TXT"},
      {"Star", "A*.TXT"},
      {"Question", "A?.TXT"},
      {"Colon", "A:B.TXT"},
      {"Control", "A\x01.TXT"},
      {"LineEnd", "A\nB.TXT"},
      {"Delete", "A\x7F.TXT"},
  };
  std::vector<RunCase> cases;
  for (const auto& [label, name] : names) {
    const std::string hostile = std::string("local/SRC/") + name;
    cases.push_back(Case(std::string(label) + "IsNotSeen",
                         {{"local/SRC/A.TXT", "a"},
                          {hostile, "hostile"},
                          {"local/SRC/X/KEEP.TXT", "k"},
                          {"local/PARENT.TXT", "parent"},
                          {"root/D/DEST/OLD.TXT", "o"}},
                         {"/UM", "E:\\SRC\\*.TXT", "D:\\DEST"}, {"Copy E:\\SRC\\A.TXT to D:\\DEST\\A.TXT*"},
                         {{hostile, "hostile"},
                          {"local/PARENT.TXT", "parent"},
                          {"local/SRC/X/KEEP.TXT", "k"},
                          {"root/D/DEST/A.TXT", "a"}},
                         {"local/SRC/A.TXT", "root/D/PARENT.TXT"}));
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(NotDosNames, HostNames, testing::ValuesIn(NotDosNameCases()), TestNameOf);

}  // namespace
}  // namespace e2e
