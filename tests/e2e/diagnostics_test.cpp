// Every failure says what, where and why on standard error, and a command
// that did nothing of what it was asked says so; standard output and the
// exit codes stay as scripts know them.
#include <gtest/gtest.h>

#include "tests/e2e/case_names.h"
#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

// Each entry is one run of the client, read by the single test body below: arrange the sandbox,
// run under the emulator, then compare exit code, standard output and standard error in turn. The
// defaults let an entry name just the fields that matter to it. Designated initializers must
// follow the declaration order, so moving a field here breaks the tables.
struct DiagnosticCase {
  const char* Name = "";
  // A plain function pointer, so a lambda given here cannot capture; all it needs comes through
  // the box. Null leaves the sandbox as constructed, with empty drives.
  void (*Arrange)(const Sandbox& box) = nullptr;
  // An entry that sets this replaces the whole list, so it has to repeat "-v". RunWithServer
  // checks the sequence numbers from that log, and without it there would be no exchanges to
  // check.
  std::vector<std::string> ServerOptions = {"-v"};
  // These reach the client through "$@" in the shell step, so no shell expands a pattern or drops
  // a backslash. That is why the unquoted case spells out the already stripped form, D:DATA*.TXT.
  std::vector<std::string> Args{};
  // Zero also fits entries that expect error lines: a command that found nothing to do explains
  // itself but still succeeds. In the tables, 12 goes with a communications error and 13 with a
  // local one.
  int ExitCode = 0;
  Lines Out{};  // the lines after the banner, as before
  // Each line of standard error, in order, after "dovrelfile: "; "*" stands
  // for any run of characters.
  std::vector<std::string> Errors{};
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would print the raw bytes of the case.
void PrintTo(const DiagnosticCase& c, std::ostream* out) { *out << c.Name; }

class Diagnostics : public ClientTestWithParam<DiagnosticCase> {
 protected:
  // Runs once before the first case, so that every child inherits the zone when it is started.
  static void SetUpTestSuite() { UseUtc(); }
  // googletest builds a new fixture for each case, so no case sees the files of another.
  Sandbox box_;
};

// The lines of standard error, each without "dovrelfile: " and the line end.
Lines ErrorLines(const std::string& err) {
  Lines lines;
  std::size_t start = 0;
  // A last line without a line end still counts, and a final line end adds no empty line: both
  // "a\nb" and "a\nb\n" give two lines. When no line end is left, start becomes size + 1, which
  // ends the loop.
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    // The Windows client ends lines with CR LF, and the cut at LF leaves the CR behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string prefix = "dovrelfile: ";
    // rfind with position 0 tests the start of the line only. A line without the prefix, even a
    // blank one, is kept and marked, so it upsets the count or the match instead of vanishing.
    lines.push_back(line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "<no prefix> " + line);
    start = end + 1;
  }
  return lines;
}

TEST_P(Diagnostics, ExplainsOnStandardErrorAndKeepsStandardOutput) {
  const DiagnosticCase& c = GetParam();
  // Must come before the run, since the client starts and ends within RunWithServer.
  if (c.Arrange != nullptr) c.Arrange(box_);
  RunOptions options;
  options.ServerOptions = c.ServerOptions;

  // This can fail the case by itself: it reports each break of the sequence rule found in the
  // emulator's log, even when all the output matches.
  const RunResult run = RunWithServer(box_, c.Args, options);

  EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.Err << run.ServerLog;
  // An exact comparison, with no wildcards. The star in "Copy D:\A.TXT to E:\A.TXT*" is the
  // client's own mark for a copied block, unlike a star in Errors.
  EXPECT_EQ(LinesAfterBanner(run.Out), c.Out) << run.Out;
  const Lines errors = ErrorLines(run.Err);
  // Has to stop the test, not just record a failure: the loop runs to the size of errors and would
  // read past the end of c.Errors if the client wrote more lines than expected.
  ASSERT_EQ(errors.size(), c.Errors.size()) << run.Err;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    std::string expected = c.Errors[i];
    // The temporary folder is known only at run time, so the tables hold a placeholder of 7
    // characters. In "local {LOCAL}/A.TXT: read-only" it is found at 6 and replaced by the
    // folder's path. Only the first one in a line is replaced.
    const std::size_t at = expected.find("{LOCAL}");
    if (at != std::string::npos) expected.replace(at, 7, box_.Local.string());
    // Expected lines that quote a mask such as D:\*.TXT hold a star too, so they match loosely at
    // that point.
    EXPECT_TRUE(MatchesPattern(errors[i], expected)) << errors[i] << "\nis not\n" << expected;
  }
}

// "--fail" alone makes the emulator answer 0x85, and a missing file gives 0x82. StatusAsReceived
// therefore asks for 0x9C, which shows that the client prints the byte it got and not a fixed one.
const DiagnosticCase REMOTE_CASES[] = {
    {.Name = "MissingRemoteFile",
     .Args = {"/Y", "D:\\NOPE.TXT", "E:\\NOPE.TXT"},
     .ExitCode = 12,
     .Out = {"Dovrel communications error (cannot open D:\\NOPE.TXT)"},
     .Errors = {"remote CMD_OPEN D:\\NOPE.TXT: status 0x82 came back"}},
    // The report names the first name, as it always has; the explanation
    // names the file that is missing.
    {.Name = "SyncNamesTheFileThatIsMissing",
     .Arrange = [](const Sandbox& box) { WriteBytes(box.LocalE("HERE.TXT"), {'h'}); },
     .Args = {"/Y", "HERE.TXT", "D:\\GONE.TXT"},
     .ExitCode = 12,
     .Out = {"Dovrel communications error (cannot open HERE.TXT)"},
     .Errors = {"remote CMD_OPEN D:\\GONE.TXT: status 0x82 came back"}},
    {.Name = "StatusAsReceived",
     .Arrange = [](const Sandbox& box) { WriteBytes(box.RemoteD("A.TXT"), {'a'}); },
     .ServerOptions = {"-v", "--fail", "CMD_OPEN", "--fail-status", "0x9C"},
     .Args = {"/D", "D:\\A.TXT", "E:\\"},
     .ExitCode = 12,
     .Out = {"Dovrel communications error (cannot open D:\\A.TXT)"},
     .Errors = {"remote CMD_OPEN D:\\A.TXT: status 0x9C came back"}},
    {.Name = "NoReply",
     .ServerOptions = {"-v", "--silent-after", "1"},
     .Args = {"/E", "D:\\A.TXT"},
     .ExitCode = 12,
     .Out = {"Dovrel communications error (cannot check D:\\A.TXT)"},
     // Each repeat is told as it starts, so that the wait does not look like a hang.
     .Errors = {"no reply to CMD_EXISTS, trying again: attempt 2 of 3",
                "no reply to CMD_EXISTS, trying again: attempt 3 of 3",
                "remote CMD_EXISTS D:\\A.TXT: no whole reply after 3 attempts"}},
    {.Name = "ReadOnlyUploadTarget",
     .Arrange =
         [](const Sandbox& box) {
           WriteBytes(box.LocalE("F.BIN"), {'n'});
           // 0x21 is archive (0x20) plus read-only (0x01); the read-only bit is what makes the
           // upload refuse this target.
           PutFile(box.RemoteD("F.BIN"), 0x21);
         },
     .Args = {"/U", "F.BIN", "D:\\"},
     .ExitCode = 12,
     .Out = {"Dovrel communications error (cannot open file)"},
     .Errors = {"remote D:\\F.BIN: read-only or a folder, which an upload does not replace"}},
    {.Name = "PatternMatchingNothing",
     .Args = {"/D", "D:\\*.TXT", "E:\\"},
     .Errors = {"nothing on the remote matches D:\\*.TXT"}},
    // The shell took the backslashes of D:\DATA\*.TXT typed without quotes.
    {.Name = "UnquotedPatternMatchingNothing",
     .Args = {"/D", "D:DATA*.TXT", "E:\\"},
     .Errors = {"nothing on the remote matches D:DATA*.TXT (a shell drops the \\ of names not quoted: quote "
                "them, as "
                "in "
                "'D:\\DATA\\*.TXT')"}},
    {.Name = "DownloadOfAFolderName",
     .Arrange = [](const Sandbox& box) { PutFolder(box.RemoteD("DATA"), 0x10); },
     .Args = {"/D", "D:\\DATA", "E:\\"},
     .Errors = {"passed over 1 folder matching D:\\DATA"}},
    {.Name = "DeleteKeepsSomeAndSaysHowMany",
     .Arrange =
         [](const Sandbox& box) {
           // The only one of the four files that may be deleted, hence the single Delete line.
           PutFile(box.RemoteD("A.TXT"), 0x20);
           // Two read-only files, so that the message has to count and use the plural.
           PutFile(box.RemoteD("R1.TXT"), 0x21);
           PutFile(box.RemoteD("R2.TXT"), 0x21);
           // 0x22 is archive plus hidden (0x02). Hidden files are counted apart from the read-only
           // ones: 1 deleted, 2 kept and 1 passed over make up the four.
           PutFile(box.RemoteD("H.TXT"), 0x22);
         },
     .Args = {"/L", "D:\\*.TXT"},
     .Out = {"Delete D:\\A.TXT"},
     .Errors = {"passed over 1 hidden or system file matching D:\\*.TXT",
                "kept 2 read-only files matching D:\\*.TXT"}},
    {.Name = "BackupOfNothing",
     .Args = {"/A", "D:\\*.*", "E:\\"},
     .Out = {"Reading directory D:\\"},
     .Errors = {"nothing on the remote matches D:\\*.*"}},
    // The exchanges that carry no name say which file or listing they were for.
    {.Name = "ReadNamesTheFile",
     .Arrange = [](const Sandbox& box) { WriteBytes(box.RemoteD("A.TXT"), {'a'}); },
     .ServerOptions = {"-v", "--fail", "CMD_READ"},
     .Args = {"/D", "D:\\*.TXT", "E:\\"},
     .ExitCode = 12,
     .Out = {"Copy D:\\A.TXT to E:\\A.TXTDovrel communications error (cannot read from file D:\\*.TXT)"},
     .Errors = {"remote CMD_READ: status 0x85 came back (for D:\\A.TXT)"}},
    {.Name = "TimeNamesTheFile",
     .Arrange = [](const Sandbox& box) { WriteBytes(box.RemoteD("A.TXT"), {'a'}); },
     .ServerOptions = {"-v", "--fail", "CMD_GET_TIME"},
     .Args = {"/D", "D:\\A.TXT", "E:\\"},
     .ExitCode = 12,
     .Out = {"Copy D:\\A.TXT to E:\\A.TXT*", "Dovrel communications error (cannot read time)"},
     .Errors = {"remote CMD_GET_TIME: status 0x85 came back (for D:\\A.TXT)"}},
    {.Name = "CloseNamesTheFile",
     .Arrange = [](const Sandbox& box) { WriteBytes(box.RemoteD("A.TXT"), {'a'}); },
     .ServerOptions = {"-v", "--fail", "CMD_CLOSE"},
     .Args = {"/D", "D:\\A.TXT", "E:\\"},
     .ExitCode = 12,
     .Out = {"Copy D:\\A.TXT to E:\\A.TXT*", "Dovrel communications error (cannot close file)"},
     .Errors = {"remote CMD_CLOSE: status 0x85 came back (for D:\\A.TXT)"}},
    // An upload writes into its temporary file, which the failure names.
    {.Name = "WriteNamesTheFile",
     .Arrange = [](const Sandbox& box) { WriteBytes(box.LocalE("U.TXT"), {'u'}); },
     .ServerOptions = {"-v", "--fail", "CMD_WRITE"},
     .Args = {"/U", "U.TXT", "D:\\"},
     .ExitCode = 12,
     .Out = {"Copy U.TXT to D:\\U.TXTDovrel communications error (cannot write to file)"},
     .Errors = {"remote CMD_WRITE: status 0x85 came back (for D:\\~DVRUP{}.$$$)"}},
    {.Name = "SetTimeNamesTheFile",
     .Arrange = [](const Sandbox& box) { WriteBytes(box.LocalE("U.TXT"), {'u'}); },
     .ServerOptions = {"-v", "--fail", "CMD_SET_TIME"},
     .Args = {"/U", "U.TXT", "D:\\"},
     .ExitCode = 12,
     .Out = {"Copy U.TXT to D:\\U.TXT*", "Dovrel communications error (cannot write time)"},
     .Errors = {"remote CMD_SET_TIME: status 0x85 came back (for D:\\~DVRUP{}.$$$)"}},
    {.Name = "FindNextNamesTheListing",
     .Arrange = [](const Sandbox& box) { WriteBytes(box.RemoteD("A.TXT"), {'a'}); },
     .ServerOptions = {"-v", "--fail", "CMD_FIND_NEXT"},
     .Args = {"/L", "D:\\*.TXT"},
     .ExitCode = 12,
     .Out = {"Dovrel communications error (cannot work with directory D:\\*.TXT)"},
     .Errors = {"remote CMD_FIND_NEXT: status 0x85 came back (for the listing of D:\\*.TXT)"}},
    // The listing is refused as every other command refuses it: a script
    // would take its lines for names to act on.
    {.Name = "ListOfHostileNamesIsRefused",
     .ServerOptions = {"-v", "--hostile-name", "..\\X"},
     .Args = {"--list", "D:\\*.*"},
     .ExitCode = 12,
     .Out = {"Dovrel communications error (cannot work with directory D:\\*.*)"},
     .Errors = {"remote listing entry \"..\\X\" is not a bare file name; the listing is refused"}},
    {.Name = "UploadOfNothing",
     .Args = {"/U", "E:\\*.TXT", "D:\\"},
     .Errors = {"no local file matches E:\\*.TXT (hidden and system files are passed over)"}},
};

INSTANTIATE_TEST_SUITE_P(RemoteFailure, Diagnostics, testing::ValuesIn(REMOTE_CASES),
                         CaseName<DiagnosticCase>);

// Most of these fail on the client's side and end with 13. MissingLocalSource has neither file,
// and the remote open is what gets reported, so it ends with 12. The downloads put A.TXT on the
// remote first, or they would fail there before reaching the local fault.
const DiagnosticCase LOCAL_CASES[] = {
    {.Name = "MissingLocalFolder",
     .Arrange = [](const Sandbox& box) { WriteBytes(box.RemoteD("A.TXT"), {'a'}); },
     .Args = {"/D", "D:\\A.TXT", "E:\\NODIR"},
     .ExitCode = 13,
     .Out = {"File not found"},
     .Errors = {"local {LOCAL}/NODIR/: No such file or directory"}},
    {.Name = "UnmappedDrive",
     .Arrange = [](const Sandbox& box) { WriteBytes(box.RemoteD("A.TXT"), {'a'}); },
     .Args = {"/D", "D:\\A.TXT", "Q:\\IN"},
     .ExitCode = 13,
     .Out = {"Invalid filename"},
     // The one-shot emulator gives the client a configuration folder of its own.
     .Errors =
         {"local Q:\\IN\\A.TXT: drive Q: has no mapping; link /*/dovrelfile/dosdevices/q: to its folder"}},
    {.Name = "MissingLocalSource",
     .Args = {"/Y", "D:\\A.TXT", "E:\\A.TXT"},
     .ExitCode = 12,
     .Out = {"Dovrel communications error (cannot open D:\\A.TXT)"},
     .Errors = {"remote CMD_OPEN D:\\A.TXT: status 0x82 came back"}},
    {.Name = "UploadFromAFolderThatCannotBeRead",
     .Arrange = [](const Sandbox& box) { fs::create_directory_symlink("LOOP", box.LocalE("LOOP")); },
     .Args = {"/U", "LOOP/*.*", "D:\\"},
     .ExitCode = 13,
     .Out = {"I/O error 40"},
     .Errors = {"local LOOP: Too many levels of symbolic links"}},
    {.Name = "UploadFromAnUnmappedDrive",
     .Args = {"/U", "Q:\\X\\*", "D:\\"},
     .ExitCode = 13,
     .Out = {"Invalid filename"},
     .Errors = {"local Q:\\X\\: drive Q: has no mapping; link /*/dovrelfile/dosdevices/q: to its folder"}},
    {.Name = "ReadOnlyLocalDestination",
     .Arrange =
         [](const Sandbox& box) {
           WriteBytes(box.RemoteD("A.TXT"), {'a'});
           WriteBytes(box.LocalE("A.TXT"), {'o'});
           // Comes after the write: the attribute needs an existing file, and read-only also takes
           // away the write bits that WriteBytes relies on.
           SetDosAttr(box.LocalE("A.TXT"), 0x21);
         },
     .Args = {"/D", "D:\\A.TXT", "E:\\"},
     .ExitCode = 13,
     .Out = {"File access denied"},
     .Errors = {"local {LOCAL}/A.TXT: read-only"}},
};

// The same test body over the second table; the prefix keeps the two sets of test names apart, so
// either can be filtered alone.
INSTANTIATE_TEST_SUITE_P(LocalFailure, Diagnostics, testing::ValuesIn(LOCAL_CASES), CaseName<DiagnosticCase>);

}  // namespace
}  // namespace e2e
