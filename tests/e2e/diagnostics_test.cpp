// Every failure says what, where and why on standard error, and a command
// that did nothing of what it was asked says so; standard output and the
// exit codes stay as scripts know them.
#include <gtest/gtest.h>

#include "tests/e2e/case_names.h"
#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

struct DiagnosticCase {
  const char* Name;
  void (*Arrange)(const Sandbox& box);
  std::vector<std::string> ServerOptions;
  std::vector<std::string> Args;
  int ExitCode;
  Lines Out;  // the lines after the banner, as before
  // Each line of standard error, in order, after "dovrelfile: "; "*" stands
  // for any run of characters.
  std::vector<std::string> Errors;
};

void PrintTo(const DiagnosticCase& c, std::ostream* out) { *out << c.Name; }

class Diagnostics : public ClientTestWithParam<DiagnosticCase> {
 protected:
  static void SetUpTestSuite() { UseUtc(); }
  Sandbox box_;
};

// The lines of standard error, each without "dovrelfile: " and the line end.
Lines ErrorLines(const std::string& err) {
  Lines lines;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string prefix = "dovrelfile: ";
    lines.push_back(line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "<no prefix> " + line);
    start = end + 1;
  }
  return lines;
}

TEST_P(Diagnostics, ExplainsOnStandardErrorAndKeepsStandardOutput) {
  const DiagnosticCase& c = GetParam();
  if (c.Arrange != nullptr) c.Arrange(box_);
  RunOptions options;
  options.ServerOptions = c.ServerOptions;

  const RunResult run = RunWithServer(box_, c.Args, options);

  EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.Err << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), c.Out) << run.Out;
  const Lines errors = ErrorLines(run.Err);
  ASSERT_EQ(errors.size(), c.Errors.size()) << run.Err;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    std::string expected = c.Errors[i];
    const std::size_t at = expected.find("{LOCAL}");
    if (at != std::string::npos) expected.replace(at, 7, box_.Local.string());
    EXPECT_TRUE(MatchesPattern(errors[i], expected)) << errors[i] << "\nis not\n" << expected;
  }
}

const DiagnosticCase REMOTE_CASES[] = {
    {"MissingRemoteFile",
     nullptr,
     {"-v"},
     {"/Y", "D:\\NOPE.TXT", "E:\\NOPE.TXT"},
     12,
     {"Dovrel communications error (cannot open D:\\NOPE.TXT)"},
     {"remote CMD_OPEN D:\\NOPE.TXT: status 0x82 came back"}},
    // The report names the first name, as it always has; the explanation
    // names the file that is missing.
    {"SyncNamesTheFileThatIsMissing",
     [](const Sandbox& box) { WriteBytes(box.LocalE("HERE.TXT"), {'h'}); },
     {"-v"},
     {"/Y", "HERE.TXT", "D:\\GONE.TXT"},
     12,
     {"Dovrel communications error (cannot open HERE.TXT)"},
     {"remote CMD_OPEN D:\\GONE.TXT: status 0x82 came back"}},
    {"StatusAsReceived",
     [](const Sandbox& box) { WriteBytes(box.RemoteD("A.TXT"), {'a'}); },
     {"-v", "--fail", "CMD_OPEN", "--fail-status", "0x9C"},
     {"/D", "D:\\A.TXT", "E:\\"},
     12,
     {"Dovrel communications error (cannot open D:\\A.TXT)"},
     {"remote CMD_OPEN D:\\A.TXT: status 0x9C came back"}},
    {"NoReply",
     nullptr,
     {"-v", "--silent-after", "1"},
     {"/E", "D:\\A.TXT"},
     12,
     {"Dovrel communications error (cannot check D:\\A.TXT)"},
     // Each repeat is told as it starts, so that the wait does not look like a hang.
     {"no reply to CMD_EXISTS, trying again: attempt 2 of 3",
      "no reply to CMD_EXISTS, trying again: attempt 3 of 3",
      "remote CMD_EXISTS D:\\A.TXT: no whole reply after 3 attempts"}},
    {"ReadOnlyUploadTarget",
     [](const Sandbox& box) {
       WriteBytes(box.LocalE("F.BIN"), {'n'});
       PutFile(box.RemoteD("F.BIN"), 0x21);
     },
     {"-v"},
     {"/U", "F.BIN", "D:\\"},
     12,
     {"Dovrel communications error (cannot open file)"},
     {"remote D:\\F.BIN: read-only or a folder, which an upload does not replace"}},
    {"PatternMatchingNothing",
     nullptr,
     {"-v"},
     {"/D", "D:\\*.TXT", "E:\\"},
     0,
     {},
     {"nothing on the remote matches D:\\*.TXT"}},
    // The shell took the backslashes of D:\DATA\*.TXT typed without quotes.
    {"UnquotedPatternMatchingNothing",
     nullptr,
     {"-v"},
     {"/D", "D:DATA*.TXT", "E:\\"},
     0,
     {},
     {"nothing on the remote matches D:DATA*.TXT (a shell drops the \\ of names not quoted: quote them, as "
      "in "
      "'D:\\DATA\\*.TXT')"}},
    {"DownloadOfAFolderName",
     [](const Sandbox& box) { PutFolder(box.RemoteD("DATA"), 0x10); },
     {"-v"},
     {"/D", "D:\\DATA", "E:\\"},
     0,
     {},
     {"passed over 1 folder matching D:\\DATA"}},
    {"DeleteKeepsSomeAndSaysHowMany",
     [](const Sandbox& box) {
       PutFile(box.RemoteD("A.TXT"), 0x20);
       PutFile(box.RemoteD("R1.TXT"), 0x21);
       PutFile(box.RemoteD("R2.TXT"), 0x21);
       PutFile(box.RemoteD("H.TXT"), 0x22);
     },
     {"-v"},
     {"/L", "D:\\*.TXT"},
     0,
     {"Delete D:\\A.TXT"},
     {"passed over 1 hidden or system file matching D:\\*.TXT", "kept 2 read-only files matching D:\\*.TXT"}},
    {"BackupOfNothing",
     nullptr,
     {"-v"},
     {"/A", "D:\\*.*", "E:\\"},
     0,
     {"Reading directory D:\\"},
     {"nothing on the remote matches D:\\*.*"}},
    // The exchanges that carry no name say which file or listing they were for.
    {"ReadNamesTheFile",
     [](const Sandbox& box) { WriteBytes(box.RemoteD("A.TXT"), {'a'}); },
     {"-v", "--fail", "CMD_READ"},
     {"/D", "D:\\*.TXT", "E:\\"},
     12,
     {"Copy D:\\A.TXT to E:\\A.TXTDovrel communications error (cannot read from file D:\\*.TXT)"},
     {"remote CMD_READ: status 0x85 came back (for D:\\A.TXT)"}},
    {"TimeNamesTheFile",
     [](const Sandbox& box) { WriteBytes(box.RemoteD("A.TXT"), {'a'}); },
     {"-v", "--fail", "CMD_GET_TIME"},
     {"/D", "D:\\A.TXT", "E:\\"},
     12,
     {"Copy D:\\A.TXT to E:\\A.TXT*", "Dovrel communications error (cannot read time)"},
     {"remote CMD_GET_TIME: status 0x85 came back (for D:\\A.TXT)"}},
    {"CloseNamesTheFile",
     [](const Sandbox& box) { WriteBytes(box.RemoteD("A.TXT"), {'a'}); },
     {"-v", "--fail", "CMD_CLOSE"},
     {"/D", "D:\\A.TXT", "E:\\"},
     12,
     {"Copy D:\\A.TXT to E:\\A.TXT*", "Dovrel communications error (cannot close file)"},
     {"remote CMD_CLOSE: status 0x85 came back (for D:\\A.TXT)"}},
    // An upload writes into its temporary file, which the failure names.
    {"WriteNamesTheFile",
     [](const Sandbox& box) { WriteBytes(box.LocalE("U.TXT"), {'u'}); },
     {"-v", "--fail", "CMD_WRITE"},
     {"/U", "U.TXT", "D:\\"},
     12,
     {"Copy U.TXT to D:\\U.TXTDovrel communications error (cannot write to file)"},
     {"remote CMD_WRITE: status 0x85 came back (for D:\\~DVRUP{}.$$$)"}},
    {"SetTimeNamesTheFile",
     [](const Sandbox& box) { WriteBytes(box.LocalE("U.TXT"), {'u'}); },
     {"-v", "--fail", "CMD_SET_TIME"},
     {"/U", "U.TXT", "D:\\"},
     12,
     {"Copy U.TXT to D:\\U.TXT*", "Dovrel communications error (cannot write time)"},
     {"remote CMD_SET_TIME: status 0x85 came back (for D:\\~DVRUP{}.$$$)"}},
    {"FindNextNamesTheListing",
     [](const Sandbox& box) { WriteBytes(box.RemoteD("A.TXT"), {'a'}); },
     {"-v", "--fail", "CMD_FIND_NEXT"},
     {"/L", "D:\\*.TXT"},
     12,
     {"Dovrel communications error (cannot work with directory D:\\*.TXT)"},
     {"remote CMD_FIND_NEXT: status 0x85 came back (for the listing of D:\\*.TXT)"}},
    // The listing is refused as every other command refuses it: a script
    // would take its lines for names to act on.
    {"ListOfHostileNamesIsRefused",
     nullptr,
     {"-v", "--hostile-name", "..\\X"},
     {"--list", "D:\\*.*"},
     12,
     {"Dovrel communications error (cannot work with directory D:\\*.*)"},
     {"remote listing entry \"..\\X\" is not a bare file name; the listing is refused"}},
    {"UploadOfNothing",
     nullptr,
     {"-v"},
     {"/U", "E:\\*.TXT", "D:\\"},
     0,
     {},
     {"no local file matches E:\\*.TXT (hidden and system files are passed over)"}},
};

INSTANTIATE_TEST_SUITE_P(RemoteFailure, Diagnostics, testing::ValuesIn(REMOTE_CASES),
                         CaseName<DiagnosticCase>);

const DiagnosticCase LOCAL_CASES[] = {
    {"MissingLocalFolder",
     [](const Sandbox& box) { WriteBytes(box.RemoteD("A.TXT"), {'a'}); },
     {"-v"},
     {"/D", "D:\\A.TXT", "E:\\NODIR"},
     13,
     {"File not found"},
     {"local {LOCAL}/NODIR/: No such file or directory"}},
    {"UnmappedDrive",
     [](const Sandbox& box) { WriteBytes(box.RemoteD("A.TXT"), {'a'}); },
     {"-v"},
     {"/D", "D:\\A.TXT", "Q:\\IN"},
     13,
     {"Invalid filename"},
     // The one-shot emulator gives the client a configuration folder of its own.
     {"local Q:\\IN\\A.TXT: drive Q: has no mapping; link /*/dovrelfile/dosdevices/q: to its folder"}},
    {"MissingLocalSource",
     nullptr,
     {"-v"},
     {"/Y", "D:\\A.TXT", "E:\\A.TXT"},
     12,
     {"Dovrel communications error (cannot open D:\\A.TXT)"},
     {"remote CMD_OPEN D:\\A.TXT: status 0x82 came back"}},
    {"UploadFromAFolderThatCannotBeRead",
     [](const Sandbox& box) { fs::create_directory_symlink("LOOP", box.LocalE("LOOP")); },
     {"-v"},
     {"/U", "LOOP/*.*", "D:\\"},
     13,
     {"I/O error 40"},
     {"local LOOP: Too many levels of symbolic links"}},
    {"UploadFromAnUnmappedDrive",
     nullptr,
     {"-v"},
     {"/U", "Q:\\X\\*", "D:\\"},
     13,
     {"Invalid filename"},
     {"local Q:\\X\\: drive Q: has no mapping; link /*/dovrelfile/dosdevices/q: to its folder"}},
    {"ReadOnlyLocalDestination",
     [](const Sandbox& box) {
       WriteBytes(box.RemoteD("A.TXT"), {'a'});
       WriteBytes(box.LocalE("A.TXT"), {'o'});
       SetDosAttr(box.LocalE("A.TXT"), 0x21);
     },
     {"-v"},
     {"/D", "D:\\A.TXT", "E:\\"},
     13,
     {"File access denied"},
     {"local {LOCAL}/A.TXT: read-only"}},
};

INSTANTIATE_TEST_SUITE_P(LocalFailure, Diagnostics, testing::ValuesIn(LOCAL_CASES), CaseName<DiagnosticCase>);

}  // namespace
}  // namespace e2e
