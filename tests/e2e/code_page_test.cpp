// A name with a character beyond ASCII, typed in a UTF-8 terminal: the
// Linux client sends the bytes of the command line as they are (the UTF-8
// sequence); the Windows client reads its command line in the ANSI code
// page (1252 under Wine), into which Wine converts the UTF-8 words, so the
// name travels as that code page's single byte. Local files keep the host's
// spelling either way.
#include <gtest/gtest.h>

#include "tests/e2e/case_names.h"
#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

// "é" as a UTF-8 terminal types it, and as code page 1252 holds it.
const std::string E_ACUTE_UTF8 = "\xC3\xA9";
const std::string E_ACUTE_1252 = "\xE9";

// The log's spelling of a name byte beyond ASCII.
const std::string E_ACUTE_1252_LOGGED = "\\xE9";
const std::string E_ACUTE_UTF8_LOGGED = "\\xC3\\xA9";

const Bytes CONTENTS = {'c', 'a', 'f', 'e'};
const Bytes OLD_CONTENTS = {'o', 'l', 'd'};
const std::time_t OLDER = UtcTime(2020, 1, 2, 3, 4, 6);
const std::time_t NEWER = UtcTime(2022, 5, 6, 7, 8, 10);

enum class Direction { Download, Upload };

struct CodePageCase {
  const char* Name;
  Direction Way;
};

// A download names the remote source; an upload ("/Y" of a newer local
// E:\NEW.TXT) names the remote destination. An upload by "/U" would send
// the local file's short name instead, which Wine makes up for a name
// beyond ASCII.
const CodePageCase CODE_PAGE_CASES[] = {
    {"Download", Direction::Download},
    {"Upload", Direction::Upload},
};

class CodePage : public ClientTestWithParam<CodePageCase> {
 protected:
  static void SetUpTestSuite() { UseUtc(); }

  Sandbox box_;
};

TEST_P(CodePage, NameBeyondAsciiTravelsInTheClientsCharacterSet) {
  const bool download = GetParam().Way == Direction::Download;
  const std::string typed = "CAF" + E_ACUTE_UTF8 + ".TXT";
  // The bytes of the name on the line, and so of the remote file's name.
  const fs::path remote = box_.RemoteD("CAF" + ForClient(E_ACUTE_UTF8, E_ACUTE_1252) + ".TXT");
  const fs::path local = download ? box_.LocalE("IN/" + typed) : box_.LocalE("NEW.TXT");
  fs::create_directories(box_.Local / "IN");
  if (download) {
    WriteBytes(remote, CONTENTS);
  } else {
    WriteBytes(remote, OLD_CONTENTS);
    SetModified(remote, OLDER);
    WriteBytes(local, CONTENTS);
    SetModified(local, NEWER);
  }
  RunOptions options;
  options.Environment = {"LC_ALL=C.UTF-8"};
  const std::vector<std::string> args = download
                                            ? std::vector<std::string>{"/D", "D:\\" + typed, "E:\\IN"}
                                            : std::vector<std::string>{"/Y", "E:\\NEW.TXT", "D:\\" + typed};

  const RunResult run = RunWithServer(box_, args, options);

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err << run.ServerLog;
  const std::string logged = "D:\\CAF" + ForClient(E_ACUTE_UTF8_LOGGED, E_ACUTE_1252_LOGGED) + ".TXT";
  EXPECT_NE(run.ServerLog.find(logged), std::string::npos)
      << "the name is not " << logged << " on the line:\n"
      << run.ServerLog;
  EXPECT_TRUE(ReadBytes(download ? local : remote) == CONTENTS)
      << "not copied: " << (download ? local : remote) << "\n"
      << run.Out << run.ServerLog;
  // A download's local file has the host's spelling of the name: UTF-8.
  if (download) {
    EXPECT_EQ(EntryNames(box_.Local / "IN"), Lines({typed}));
  }
  EXPECT_EQ(EntryNames(box_.Root / "D"), Lines({remote.filename().string()}));
}

INSTANTIATE_TEST_SUITE_P(Ways, CodePage, testing::ValuesIn(CODE_PAGE_CASES), CaseName<CodePageCase>);

// A name holding characters that code page 1252 cannot hold: the Windows
// client would read them as their best-fit stand-ins, "?" (a wildcard) or
// a look-alike letter, and delete other files by them. It refuses the word
// before it connects; the Linux client sends the bytes, which name nothing.
struct UnheldCase {
  const char* Name;
  const char* Typed;  // the word's file name, as a UTF-8 terminal passes it
};

const UnheldCase UNHELD_CASES[] = {
    {"BytesThatAreNoUtf8", "\xFF\xFE.TXT"},
    {"GreekLetter",
     "\xCE\xA9"
     "B.TXT"},
    {"DoubleAcute",
     "\xC5\x91"
     "B.TXT"},
};

class UnheldName : public ClientTestWithParam<UnheldCase> {
 protected:
  Sandbox box_;
};

TEST_P(UnheldName, DeletesNothing) {
  const fs::path data = box_.Root / "C" / "DATA";
  const Lines served = {"12.TXT", "AB.TXT", "OB.TXT", "XY.TXT"};
  fs::create_directories(data);
  for (const std::string& name : served) WriteBytes(data / name, CONTENTS);
  RunOptions options;
  options.Environment = {"LC_ALL=C.UTF-8"};

  const RunResult run = RunWithServer(box_, {"/L", std::string("C:\\DATA\\") + GetParam().Typed}, options);

  EXPECT_EQ(EntryNames(data), served) << run.Out << run.Err << run.ServerLog;
  EXPECT_EQ(run.ExitCode, ForClient(0, 13)) << run.Out << run.Err;
  if (WindowsClient()) {
    EXPECT_NE(run.Out.find("Invalid filename"), std::string::npos) << run.Out;
    EXPECT_NE(run.Err.find("argument 2 (C:\\DATA\\"), std::string::npos) << run.Err;
    EXPECT_EQ(ExchangeCount(run.ServerLog), 0u) << "sent before the refusal:\n" << run.ServerLog;
  }
}

INSTANTIATE_TEST_SUITE_P(Names, UnheldName, testing::ValuesIn(UNHELD_CASES), CaseName<UnheldCase>);

}  // namespace
}  // namespace e2e
