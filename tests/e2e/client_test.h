// The fixtures of the end-to-end scenarios, which every scenario runs
// against the client under test (the Linux client, or the Windows client
// under Wine), and the table of the scenarios that only one of them runs.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.h"

namespace e2e {

// Scenarios that run against one client only, and why. Tests is a pattern
// of "Suite.Test" names, where "*" stands for any run of characters (the
// instantiation prefix of a parametrised suite included).
struct OneClientOnly {
  const char* Tests;
  ClientKind Only;
  const char* Why;
};

inline const OneClientOnly ONE_CLIENT_ONLY[] = {
    {"*StopSignal.*/Terminate", ClientKind::Linux, "POSIX only: SIGTERM (Wine makes no console event of it)"},
    {"*StopSignal.*/HangUp", ClientKind::Linux, "POSIX only: SIGHUP (Wine makes no console event of it)"},
    {"OtherSignals/StopSignal.*", ClientKind::Linux, "POSIX only: signals Wine makes no console event of"},
    {"*HeldStop.*/Terminate*", ClientKind::Linux, "POSIX only: SIGTERM (Wine makes no console event of it)"},
    {"*HeldStop.*/HangUp*", ClientKind::Linux, "POSIX only: SIGHUP (Wine makes no console event of it)"},
    {"*StoppedDownload.*", ClientKind::Linux, "POSIX only: stop signals"},
    {"*FailedDownload.*", ClientKind::Linux, "POSIX only: file modes and the umask"},
    {"*DownloadMode.*", ClientKind::Linux, "POSIX only: permission bits, owners and the umask"},
    {"*DownloadOntoLink.*", ClientKind::Linux, "POSIX only: symbolic links as destinations"},
    {"*ChangedDestination.*", ClientKind::Linux,
     "POSIX only: links and modes changed under a running download"},
    {"LocalFiles.*", ClientKind::Linux, "POSIX only: owners and groups"},
    {"*HostNames.*/AbsolutePathIsAName", ClientKind::Linux,
     "POSIX only: a host path beginning with / as a name (on Windows a word beginning with / is a switch)"},
    {"*HostNames.*/AbsolutePatternIsAName", ClientKind::Linux,
     "POSIX only: a host path beginning with / as a name"},
    {"*HostNames.*/ExistingHostFolder*", ClientKind::Linux,
     "POSIX only: a host path beginning with / as a name"},
    {"SwitchForms/HostNames.*", ClientKind::Linux,
     "POSIX only: a command word that is not one of its forms is a name (on Windows the letter decides)"},
    {"TypedSpelling/HostNames.*", ClientKind::Linux,
     "POSIX only: local folders whose names differ only in case (Wine opens one of them)"},
    {"*HostNames.*OfTwoSpellingsIsRefused", ClientKind::Linux,
     "POSIX only: local folders whose names differ only in case (Wine opens one of them)"},

    {"Upload.HostNameThatIsNoDosNameIsRefusedBeforeAnythingOfItIsSent", ClientKind::Linux,
     "POSIX only: a host name that is no DOS name (the Windows program sends the short name Windows gives)"},
    {"LocalFailure/Diagnostics.*", ClientKind::Linux,
     "POSIX only: the host paths and the system's reasons of local failures"},
    {"CopyTest.UploadOfAMissingLocalFileSendsNothing", ClientKind::Linux,
     "the copy driver is a Linux program"},
    {"CopyTest.DownloadOfAMissingRemoteFileCreatesNoLocalFile", ClientKind::Linux,
     "the copy driver is a Linux program"},
    {"CopyTest.DownloadWithoutAttributesLeavesANewFilesOwn", ClientKind::Linux,
     "the copy driver is a Linux program"},
    {"KeepsPrevious.DiskFullReportsAndKeepsTheDestination", ClientKind::Linux,
     "POSIX only: a file size limit (RLIMIT_FSIZE) stands for a full disk"},
    {"*InterruptedRun.*", ClientKind::Linux, "POSIX only: the run is ended by a signal"},
    {"Console/ClosedOutput.*", ClientKind::Linux, "the shell redirects the Linux client's output"},
    {"*Diagnostics.*/UnquotedPatternMatchingNothing", ClientKind::Linux,
     "POSIX only: a shell that drops the backslashes of a word not quoted"},
    {"CommandLineSlip.*", ClientKind::Linux,
     "POSIX only: a word that begins with - is an option (on Windows it is a name, as ever)"},
    {"TerminalProgress.*", ClientKind::Linux,
     "POSIX only: a pseudo-terminal as the client's standard error (to Wine it is no Windows console)"},
    {"*ConnectReport.*", ClientKind::Linux, "POSIX only: the reasons of a failed connect on standard error"},
    {"Matching.MovingUploadWhoseSourceStaysAborts", ClientKind::Linux,
     "Wine reports a delete as done before the host refuses to unlink an immutable file"},
    {"AbortedRun.*", ClientKind::Linux, "POSIX only: the port's termios settings and exclusive mark"},
    {"*LocalDates.*/*1995*", ClientKind::Linux,
     "Wine keeps zone rules from 2000 on only (none for W. Europe): the Windows client dates 1995 by the "
     "earliest rule it has"},
    {"*SameResult.*", ClientKind::Windows, "compares the Windows client with the Linux one"},
    {"ConsoleControl.*", ClientKind::Windows, "Windows only: the console's Ctrl+C event"},
    {"WinePlumbing.*", ClientKind::Windows, "the Wine set-up of the Windows client"},
};

// An expectation that differs by client: the Linux one, then the Windows one.
template <class T>
T ForClient(T linux, T windows) {
  return WindowsClient() ? windows : linux;
}

// Whether a name matches a pattern in which "*" stands for any run.
inline bool MatchesPattern(const std::string& name, const std::string& pattern) {
  const std::size_t star = pattern.find('*');
  if (star == std::string::npos) return name == pattern;
  if (name.compare(0, star, pattern, 0, star) != 0) return false;
  const std::string rest = pattern.substr(star + 1);
  for (std::size_t from = star; from <= name.size(); ++from) {
    if (MatchesPattern(name.substr(from), rest)) return true;
  }
  return false;
}

// The reason the client under test does not run this test; empty when it does.
inline std::string WhyNotForThisClient(const std::string& test) {
  for (const OneClientOnly& rule : ONE_CLIENT_ONLY) {
    if (MatchesPattern(test, rule.Tests) && rule.Only != ClientUnderTest()) return rule.Why;
  }
  return {};
}

// Every scenario's fixture: a scenario that the client under test does not
// run is skipped with the table's reason, never left out silently.
class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string why = WhyNotForThisClient(std::string(test->test_suite_name()) + "." + test->name());
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

template <class Param>
class ClientTestWithParam : public ClientTest, public testing::WithParamInterface<Param> {};

}  // namespace e2e
