// What each transfer command asks the remote, exchange by exchange, as the
// emulator's log records it: the built client against the emulator. A run
// asks nothing whose answer it already holds, and still every question a
// safety rule needs.
#include <gtest/gtest.h>

#include <set>

#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

const std::time_t OLDER = UtcTime(2023, 1, 1, 0, 0, 0);
const std::time_t NEWER = UtcTime(2024, 1, 1, 0, 0, 0);

// The commands whose request carries a name (or two) that the line shows.
const std::set<std::string> NAMED = {"CMD_FIND_FIRST", "CMD_OPEN",   "CMD_EXISTS", "CMD_GET_ATTR",
                                     "CMD_SET_ATTR",   "CMD_CREATE", "CMD_DELETE", "CMD_RENAME"};

// Each exchange as "CMD_X" or, for a named request, "CMD_X NAME": the text
// between the request's number ("#N ") and its bytes.
Lines Exchanges(const std::string& log) {
  Lines exchanges;
  const Lines commands = ExchangeCommands(log);
  const Lines lines = ExchangeLines(log);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string exchange = commands[i];
    const std::size_t number = lines[i].find(" #");
    const std::size_t bytes = lines[i].find(" bytes ");
    const std::size_t name = lines[i].find(' ', number + 1);
    if (NAMED.contains(commands[i]) && number != std::string::npos && bytes != std::string::npos &&
        name < bytes) {
      exchange += lines[i].substr(name, bytes - name);
    }
    exchanges.push_back(exchange);
  }
  return exchanges;
}

struct WireCase {
  const char* Name;
  Lines Args;
  Lines Exchanges;  // between the connect and the disconnect
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.Name; }

const std::string TEMPORARY = "D:\\IN\\~DVRUP{}.$$$";

// A of two blocks and a short one, B of one short block.
const Lines DOWNLOAD_A = {"CMD_OPEN D:\\DATA\\A.TXT", "CMD_READ", "CMD_READ", "CMD_GET_TIME", "CMD_CLOSE"};
const Lines DOWNLOAD_B = {"CMD_OPEN D:\\DATA\\B.TXT", "CMD_READ", "CMD_GET_TIME", "CMD_CLOSE"};

Lines Join(const std::vector<Lines>& parts) {
  Lines joined;
  for (const Lines& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// The upload into D:\IN of A, a new file, then of B over an old copy.
const Lines UPLOAD_INTO_IN = {
    "CMD_EXISTS D:\\IN\\A.TXT",
    "CMD_EXISTS " + TEMPORARY,
    "CMD_CREATE " + TEMPORARY,
    "CMD_WRITE",
    "CMD_WRITE",
    "CMD_SET_TIME",
    "CMD_CLOSE",
    "CMD_RENAME " + TEMPORARY + " -> D:\\IN\\A.TXT",
    "CMD_SET_ATTR D:\\IN\\A.TXT attr 0x20",
    // The first file's rename left the temporary name free: not asked again.
    "CMD_EXISTS D:\\IN\\B.TXT",
    "CMD_GET_ATTR D:\\IN\\B.TXT",
    "CMD_CREATE " + TEMPORARY,
    "CMD_WRITE",
    "CMD_SET_TIME",
    "CMD_CLOSE",
    "CMD_DELETE D:\\IN\\B.TXT",
    "CMD_RENAME " + TEMPORARY + " -> D:\\IN\\B.TXT",
    "CMD_SET_ATTR D:\\IN\\B.TXT attr 0x20",
};

const WireCase WIRE_CASES[] = {
    // The listing entry holds each file's attribute byte: no CMD_GET_ATTR.
    {"Download",
     {"/D", "D:\\DATA\\*.TXT", "E:\\IN"},
     Join({{"CMD_FIND_FIRST D:\\DATA\\*.TXT", "CMD_FIND_NEXT"},
           DOWNLOAD_A,
           {"CMD_FIND_NEXT"},
           DOWNLOAD_B,
           {"CMD_FIND_NEXT"}})},
    {"MovingDownload",
     {"/DM", "D:\\DATA\\*.TXT", "E:\\IN"},
     Join({{"CMD_FIND_FIRST D:\\DATA\\*.TXT", "CMD_FIND_NEXT"},
           DOWNLOAD_A,
           {"CMD_DELETE D:\\DATA\\A.TXT", "CMD_FIND_NEXT"},
           DOWNLOAD_B,
           {"CMD_DELETE D:\\DATA\\B.TXT", "CMD_FIND_NEXT"}})},
    {"Archive",
     {"/A", "D:\\DATA\\*.TXT", "E:\\BAK"},
     Join({{"CMD_FIND_FIRST D:\\DATA\\*.TXT", "CMD_FIND_NEXT", "CMD_FIND_NEXT", "CMD_FIND_NEXT"},
           DOWNLOAD_A,
           {"CMD_SET_ATTR D:\\DATA\\A.TXT attr 0x00"},
           DOWNLOAD_B,
           {"CMD_SET_ATTR D:\\DATA\\B.TXT attr 0x00"}})},
    // A single-file copy has no entry: it asks.
    {"SyncDownload",
     {"/Y", "E:\\OUT\\A.TXT", "D:\\DATA\\A.TXT"},
     Join({{"CMD_OPEN D:\\DATA\\A.TXT", "CMD_GET_TIME", "CMD_CLOSE"},
           DOWNLOAD_A,
           {"CMD_GET_ATTR D:\\DATA\\A.TXT"}})},
    {"Upload", {"/U", "E:\\OUT\\*.TXT", "D:\\IN"}, UPLOAD_INTO_IN},
    {"MovingUpload", {"/UM", "E:\\OUT\\*.TXT", "D:\\IN"}, UPLOAD_INTO_IN},
    {"SyncUpload",
     {"/Y", "E:\\OUT\\B.TXT", "D:\\IN\\B.TXT"},
     {"CMD_OPEN D:\\IN\\B.TXT", "CMD_GET_TIME", "CMD_CLOSE", "CMD_EXISTS D:\\IN\\B.TXT",
      "CMD_GET_ATTR D:\\IN\\B.TXT", "CMD_EXISTS " + TEMPORARY, "CMD_CREATE " + TEMPORARY, "CMD_WRITE",
      "CMD_SET_TIME", "CMD_CLOSE", "CMD_DELETE D:\\IN\\B.TXT",
      "CMD_RENAME " + TEMPORARY + " -> D:\\IN\\B.TXT", "CMD_SET_ATTR D:\\IN\\B.TXT attr 0x20"}},
};

class Wire : public ListingTest, public testing::WithParamInterface<WireCase> {
 protected:
  // Remote D:\DATA newer than the local E:\OUT for A, older for B; D:\IN
  // holds an old copy of B.
  void PutSides() {
    Put(D("DATA/A.TXT"), RandomBytes(2500, 1), NEWER);
    Put(D("DATA/B.TXT"), RandomBytes(2, 2), OLDER);
    Put(D("IN/B.TXT"), RandomBytes(3, 3), OLDER);
    Put(E("OUT/A.TXT"), RandomBytes(2500, 4), OLDER);
    Put(E("OUT/B.TXT"), RandomBytes(2, 5), NEWER);
    for (const char* folder : {"IN", "BAK"}) fs::create_directories(E(folder));
  }

  static void Put(const fs::path& path, const Bytes& contents, std::time_t time) {
    PutFile(path, 0x20, contents);
    SetModified(path, time);
  }
};

TEST_P(Wire, AsksOnlyWhatTheRunDoesNotHold) {
  const WireCase& c = GetParam();
  PutSides();

  const RunResult run = RunWithServer(box_, c.Args);

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err << run.ServerLog;
  EXPECT_EQ(Exchanges(run.ServerLog), Join({{"CMD_CONNECT"}, c.Exchanges, {"CMD_DISCONNECT"}}))
      << run.ServerLog;
}

INSTANTIATE_TEST_SUITE_P(Commands, Wire, testing::ValuesIn(WIRE_CASES),
                         [](const testing::TestParamInfo<WireCase>& row) {
                           return std::string(row.param.Name);
                         });

}  // namespace
}  // namespace e2e
