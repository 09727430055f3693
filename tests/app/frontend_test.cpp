#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/dovrelfile.h"

namespace {

// ---------------------------------------------------------------- remote failure report

struct ReportCase {
  // The command code carried by the exception; it alone selects the wording.
  std::uint8_t Code;
  const char* Report;
};

// Some codes name the first argument in their text and others give a fixed phrase: 0x0B yields
// "cannot open D:\DATA\*.TXT", 0x05 just "cannot open file". 0x09 and 0x12 share one wording.
const ReportCase REPORT_CASES[] = {
    {0x01, "Dovrel communications error (cannot close file)"},
    {0x04, "Dovrel communications error (cannot delete D:\\DATA\\*.TXT)"},
    {0x05, "Dovrel communications error (cannot open file)"},
    {0x08, "Dovrel communications error (cannot check D:\\DATA\\*.TXT)"},
    {0x09, "Dovrel communications error (cannot work with directory D:\\DATA\\*.TXT)"},
    {0x0A, "Dovrel communications error (cannot make directory D:\\DATA\\*.TXT)"},
    {0x0B, "Dovrel communications error (cannot open D:\\DATA\\*.TXT)"},
    {0x0C, "Dovrel communications error (cannot read from file D:\\DATA\\*.TXT)"},
    {0x0D, "Dovrel communications error (cannot rename D:\\DATA\\*.TXT)"},
    {0x0E, "Dovrel communications error (cannot remove directory D:\\DATA\\*.TXT)"},
    {0x12, "Dovrel communications error (cannot work with directory D:\\DATA\\*.TXT)"},
    {0x15, "Dovrel communications error (cannot write to file)"},
    {0x17, "Dovrel communications error (cannot read time)"},
    {0x18, "Dovrel communications error (cannot write time)"},
    {0x19, "Dovrel communications error (cannot read attribute)"},
    {0x1A, "Dovrel communications error (cannot write attribute)"},
    // Codes outside the table add no text.
    {0x40, "Dovrel communications error (cannot )"},
    {0x99, "Dovrel communications error (cannot )"},
};

TEST(RemoteFailureReport, TextByCommandCode) {
  for (const ReportCase& c : REPORT_CASES) {
    // Cast to int because a uint8_t would stream as a character, leaving the trace of a failed row
    // unreadable.
    SCOPED_TRACE(static_cast<int>(c.Code));
    EXPECT_EQ(RemoteFailureReport(EDovrelException(c.Code), "D:\\DATA\\*.TXT"), c.Report);
  }
}

// ---------------------------------------------------------------- error trap and the owners

FilerLinkStatus Connected() {
  FilerLinkStatus status;
  status.Connected = true;
  return status;
}

// Runs each test in a fresh temporary folder, the current directory, so that
// bare local names land there.
class Trap : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the XXXXXX in place.
    char pattern[] = "/tmp/dovrel-trap-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Must be read before the directory changes, or TearDown would have nowhere to return to.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
    settings_.FirstArg = "D:\\DATA\\*.TXT";
    // A link that counts as connected without a port: the connect holds it
    // at once, the disconnect then fails at once, and Connected shows
    // whether it ran.
    FilerReset(Connected());
  }

  void TearDown() override {
    FilerReset();
    // Leave the folder before deleting it; otherwise the process would sit in a directory that no
    // longer exists and the next SetUp could not read its current path.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(folder_);
  }

  std::size_t FilesInFolder() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_)) ++count;
    return count;
  }

  RunSettings settings_;
  std::filesystem::path folder_;
  std::filesystem::path previous_;
};

// A download that had written two blocks into its temporary file.
void StartDownload(TransferFile& transfer) {
  // The bare name resolves against the current directory, so the temporary file lands where
  // FilesInFolder counts it.
  transfer.File = LocalCreateBeside("DEST.TXT", transfer.Temp);
  // No newline at the end: the tests expect the failure report to continue this very line.
  ConsoleWrite("Copy D:\\DATA\\A.TXT to DEST.TXT**");
}

int FailRemotely(const RunSettings&) {
  // The transfer is a local of the command, so the throw destroys it during unwinding; that is
  // what has to remove the temporary file.
  TransferFile transfer;
  StartDownload(transfer);
  throw EDovrelException(CMD_READ);
}

int FailLocally(const RunSettings&) {
  TransferFile transfer;
  StartDownload(transfer);
  // The 101 belongs to the exception only; the run is expected to print the message and give exit
  // code 13.
  throw EInOutError("Disk full", 101);
}

int FailUnexpectedly(const RunSettings&) {
  TransferFile transfer;
  StartDownload(transfer);
  throw std::logic_error("unexpected");
}

// A command that ran to its end with an exit code of its own.
int Succeed(const RunSettings&) { return EXIT_NOT_FOUND_OR_UNCAUGHT; }

CommandEntry Command(int (*run)(const RunSettings&)) { return CommandEntry{.Letter = 'X', .Run = run}; }

TEST_F(Trap, RemoteFailureReportsOnTheProgressLineAndGives12) {
  RemoteConnection connection = ConnectRemote(settings_);
  testing::internal::CaptureStdout();
  const int code = RunCommand(Command(FailRemotely), settings_, connection);
  // The report names the argument as typed, *.TXT, not the file A.TXT that was being copied.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Copy D:\\DATA\\A.TXT to DEST.TXT**"
            "Dovrel communications error (cannot read from file D:\\DATA\\*.TXT)\n");
  EXPECT_EQ(code, 12);
}

TEST_F(Trap, LocalFailureReportsItsMessageAndGives13) {
  RemoteConnection connection = ConnectRemote(settings_);
  testing::internal::CaptureStdout();
  const int code = RunCommand(Command(FailLocally), settings_, connection);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Copy D:\\DATA\\A.TXT to DEST.TXT**Disk full\n");
  EXPECT_EQ(code, 13);
}

TEST_F(Trap, ClosingStepsRunAfterAReportedFailure) {
  for (auto run : {FailRemotely, FailLocally}) {
    // The disconnect of the first pass clears the link state, so the second pass needs it set
    // again.
    FilerReset(Connected());
    RemoteConnection connection = ConnectRemote(settings_);
    testing::internal::CaptureStdout();
    RunCommand(Command(run), settings_, connection);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(FilesInFolder(), 0u) << "the unfinished temporary file stays";
    // Checked while the connection is still in scope, so it was RunCommand that closed it and not
    // the owner's destructor.
    EXPECT_FALSE(connection.isOpen());
    EXPECT_FALSE(FilerLinkNow().Connected) << "no disconnect";
  }
}

// The owners clean up all the same: the temporary file goes, and the
// connection's owner gives the port back once it goes.
TEST_F(Trap, OtherErrorsPassThroughAndTheOwnersCleanUp) {
  {
    // The inner block ends the connection's life before the last check, which separates what
    // RunCommand leaves open from what the destructor gives back.
    RemoteConnection connection = ConnectRemote(settings_);
    testing::internal::CaptureStdout();
    EXPECT_THROW(RunCommand(Command(FailUnexpectedly), settings_, connection), std::logic_error);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(FilesInFolder(), 0u) << "the unfinished temporary file stays";
    EXPECT_TRUE(connection.isOpen()) << "the disconnect ran";
    EXPECT_TRUE(FilerLinkNow().Connected);
  }
  EXPECT_FALSE(FilerLinkNow().Connected) << "the port was not given back";
}

TEST_F(Trap, SuccessKeepsTheCommandsExitCodeAndDisconnects) {
  RemoteConnection connection = ConnectRemote(settings_);
  // Succeed returns a nonzero code, so a result of 1 shows that the command's value is passed on
  // and not replaced by 0.
  EXPECT_EQ(RunCommand(Command(Succeed), settings_, connection), 1);
  EXPECT_FALSE(FilerLinkNow().Connected);
}

// ---------------------------------------------------------------- the run before the connect

TEST(RunProgram, SyntaxErrorPrintsBannerErrorAndUsage) {
  testing::internal::CaptureStdout();
  const int code = RunProgram({"/Q", "D:\\A.TXT"});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 10);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind("Dovrel file ver. 2.0", 0), 0u) << out;
  EXPECT_NE(out.find("\nSyntax error in command line\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/Y"), std::string::npos) << "usage summary missing: " << out;
  // Asked after RunProgram has returned, so raising must still hold once a run has ended in a
  // syntax error.
  EXPECT_THROW(FilerClose(), EDovrelException) << "a failed remote operation must raise";
}

TEST(RunProgram, ConversionErrorLeavesTheRunAfterTheBanner) {
  testing::internal::CaptureStdout();
  // Unlike the syntax error above, which becomes exit code 10, this exception leaves RunProgram
  // and there is no code to compare.
  EXPECT_THROW(RunProgram({"/E", "D:\\A.TXT", "/SFAST"}), EConvertError);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Dovrel file ver. 2.0", 0), 0u) << out;
  // The first newline must also be the last character, so exactly one line was printed. Empty
  // output would pass here, as both sides wrap to the same value, but the prefix check above
  // catches it.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "more than the banner: " << out;
}

}  // namespace
