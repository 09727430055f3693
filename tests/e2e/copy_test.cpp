// One file across the link with its date and attributes, through "/Y" and
// through the copy driver, against the emulator.
#include <gtest/gtest.h>

#include <tuple>

#include "tests/e2e/client_test.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

const fs::path COPY_DRIVER = DOVREL_COPY_DRIVER;

// Emulator faults: no reply to the Nth request; only the start of its reply.
const char* const FAULT_DROP_REPLY = "--drop-reply";
const char* const FAULT_CUT_REPLY = "--cut-reply";

// Two stamps apart by far more than the 2-second step; NEWER has an odd
// second, which a DOS stamp cannot hold, so a copy gets the even second below.
const std::time_t OLDER = UtcTime(2019, 3, 4, 5, 6, 8);
const std::time_t NEWER = UtcTime(2021, 6, 15, 10, 20, 31);
// A DOS stamp counts seconds in steps of two, so 10:20:31 is held as 15 steps and comes back as
// 10:20:30.
const std::time_t NEWER_AS_STAMP = NEWER - 1;

// One star stands for each block of 2048 bytes, plus one for the block that ends the file, even
// when that one is empty. Sizes 0 and 2047 give one star, 2048 and 2049 give two, and 4096 gives
// three.
std::string Stars(std::size_t size) { return std::string(size / 2048 + 1, '*'); }

// The commands of the exchanges in an emulator log, in order.
std::vector<std::string> ExchangeCommands(const std::string& log) {
  std::vector<std::string> commands;
  for (const std::string& line : ExchangeLines(log)) {
    const std::size_t start = line.find("CMD_");
    const std::size_t end = line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", start);
    // The name runs from "CMD_" to the first character that is neither a capital nor an
    // underscore, or to the line's end. Each exchange line must hold "CMD_": without it start is
    // npos and substr throws std::out_of_range.
    commands.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  return commands;
}

// Whole names are compared, so a longer command that begins with the same letters is not counted.
std::size_t CountOf(const std::vector<std::string>& commands, const std::string& command) {
  return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
}

class CopyTest : public ClientTest {
 protected:
  // DOS stamps carry no time zone. Working in UTC lets the tests compare file times with UtcTime
  // values directly, wherever they run. The suites derived from this fixture inherit the call.
  static void SetUpTestSuite() { UseUtc(); }

  // The remote file D:\F.BIN and the local file E:\F.BIN with their dates.
  void MakePair(const Bytes& remote, std::time_t remoteTime, const Bytes& local, std::time_t localTime) {
    WriteBytes(box_.RemoteD("F.BIN"), remote);
    // The date is set after the contents, because writing a file moves its modification time to
    // the present.
    SetModified(box_.RemoteD("F.BIN"), remoteTime);
    WriteBytes(box_.LocalE("F.BIN"), local);
    SetModified(box_.LocalE("F.BIN"), localTime);
  }

  Sandbox box_;
};

// ---------------------------------------------------------------- sizes, data and directions

enum class Data { Random, AllDle };
enum class Direction { Download, Upload };

using CopyParam = std::tuple<std::size_t, Data, Direction>;

// With AllDle a full block of 2048 bytes takes 4096 on the line, yet the expected stars and
// requests stay the same, since they count bytes of the file.
Bytes Contents(std::size_t size, Data kind) {
  // 0x10 is the frame's escape byte: every one of them travels doubled.
  return kind == Data::Random ? RandomBytes(size, static_cast<std::uint32_t>(size) + 1) : Bytes(size, 0x10);
}

// CopyTest and the parameter interface are joined here directly, because ClientTestWithParam
// derives from ClientTest and would bring neither the sandbox nor MakePair.
class CopyBySize : public CopyTest, public testing::WithParamInterface<CopyParam> {};

TEST_P(CopyBySize, ContentsDateStarsAndAttributes) {
  const auto [size, kind, direction] = GetParam();
  const Bytes contents = Contents(size, kind);
  // At 3000 bytes the old destination is longer than some of the sources and shorter than others,
  // so leftovers of it after a shorter copy would show in the contents check.
  const Bytes previous = RandomBytes(3000, 99);
  const bool download = direction == Direction::Download;
  // The command is the same for both directions; the dates alone decide which file is the source.
  if (download) {
    MakePair(contents, NEWER, previous, OLDER);
  } else {
    MakePair(previous, OLDER, contents, NEWER);
  }
  const fs::path source = download ? box_.RemoteD("F.BIN") : box_.LocalE("F.BIN");
  const fs::path destination = download ? box_.LocalE("F.BIN") : box_.RemoteD("F.BIN");
  // Read-only travels both ways; directory and volume bits never do.
  SetDosAttr(source, download ? 0x21 : 0x39);

  const RunResult run = RunWithServer(box_, {"/Y", "E:\\F.BIN", "D:\\F.BIN"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  const std::string line = download ? "Copy D:\\F.BIN to E:\\F.BIN" : "Copy E:\\F.BIN to D:\\F.BIN";
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({line + Stars(size)}));
  EXPECT_TRUE(ReadBytes(destination) == contents) << "contents differ";
  EXPECT_EQ(Modified(destination), NEWER_AS_STAMP);
  // A download's attributes are kept as the local side keeps them: Wine holds
  // read-only and archive in the mode bits alone, without the attribute.
  const std::optional<std::uint8_t> stored = download
                                                 ? ForClient<std::optional<std::uint8_t>>(0x21, std::nullopt)
                                                 : std::optional<std::uint8_t>(0x21);
  // The value 0x21 is read-only (0x01) with archive (0x20). The upload's source has 0x39, which
  // adds volume (0x08) and directory (0x10), and those two must be gone at the destination.
  EXPECT_EQ(StoredDosAttr(destination), stored);
  EXPECT_FALSE(HasWriteBit(destination));
  EXPECT_EQ(EntryNames(box_.Local), Lines({"F.BIN"})) << "a temporary file stayed";
  const auto commands = ExchangeCommands(run.ServerLog);
  // There are as many block requests as stars: a file of 2048 bytes takes a full block and then an
  // empty one.
  EXPECT_EQ(CountOf(commands, download ? "CMD_READ" : "CMD_WRITE"), size / 2048 + 1) << run.ServerLog;
}

std::string CopyParamName(const testing::TestParamInfo<CopyParam>& row) {
  // GoogleTest needs unique names of letters, digits and underscores, so all three values go in:
  // 2048, AllDle and Upload give "Upload2048AllDle".
  const auto [size, kind, direction] = row.param;
  return (direction == Direction::Download ? "Download" : "Upload") + std::to_string(size) +
         (kind == Data::Random ? "Random" : "AllDle");
}

// The sizes lie on and around the block limits. The last is 150 full blocks and 7 bytes, so 151
// requests. With two kinds of data and two directions this makes 28 tests.
INSTANTIATE_TEST_SUITE_P(Sizes, CopyBySize,
                         testing::Combine(testing::Values(0, 1, 2047, 2048, 2049, 4096, 300 * 1024 + 7),
                                          testing::Values(Data::Random, Data::AllDle),
                                          testing::Values(Direction::Download, Direction::Upload)),
                         CopyParamName);

// ---------------------------------------------------------------- which way "/Y" goes

struct SyncCase {
  const char* Name;
  std::time_t Remote;
  std::time_t Local;
  std::vector<std::string> Args;
  // The line also tells the test which outcome to check; the direction itself is worked out from
  // the two times.
  const char* Line;  // the copy line without its stars; nullptr: nothing copied
};

// Two seconds later, the smallest difference a DOS stamp can show, it is 00:00:00 on 1 March. The
// newer stamp then has the later date but the smaller time of day, so a comparison by time alone
// would choose the wrong file.
const std::time_t BASE = UtcTime(2020, 2, 29, 23, 59, 58);

// Each direction appears with the names in both orders, since the dates and not the order must
// decide. The lower-case row expects the names back in capitals, and the local one still without a
// drive.
const SyncCase SYNC_CASES[] = {
    {"RemoteNewerLocalFirst",
     BASE + 2,
     BASE,
     {"/Y", "E:\\F.BIN", "D:\\F.BIN"},
     "Copy D:\\F.BIN to E:\\F.BIN"},
    {"RemoteNewerRemoteFirst",
     BASE + 2,
     BASE,
     {"/Y", "D:\\F.BIN", "E:\\F.BIN"},
     "Copy D:\\F.BIN to E:\\F.BIN"},
    {"LocalNewerLocalFirst", BASE, BASE + 2, {"/Y", "E:\\F.BIN", "D:\\F.BIN"}, "Copy E:\\F.BIN to D:\\F.BIN"},
    {"LocalNewerRemoteFirst",
     BASE,
     BASE + 2,
     {"/Y", "D:\\F.BIN", "E:\\F.BIN"},
     "Copy E:\\F.BIN to D:\\F.BIN"},
    {"LocalNameWithoutDrive", BASE, BASE + 2, {"/y", "f.bin", "d:\\f.bin"}, "Copy F.BIN to D:\\F.BIN"},
    {"EqualStamps", BASE, BASE, {"/Y", "E:\\F.BIN", "D:\\F.BIN"}, nullptr},
};

// GoogleTest finds this through the namespace of SyncCase, so it must stay beside the type;
// without it a failure would print the record's raw bytes.
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.Name; }

class SyncDirection : public CopyTest, public testing::WithParamInterface<SyncCase> {};

TEST_P(SyncDirection, NewerOverOlder) {
  const SyncCase& c = GetParam();
  const Bytes remote = RandomBytes(5000, 1);
  const Bytes local = RandomBytes(4000, 2);
  MakePair(remote, c.Remote, local, c.Local);

  const RunResult run = RunWithServer(box_, c.Args);

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  const auto commands = ExchangeCommands(run.ServerLog);
  if (c.Line == nullptr) {
    EXPECT_EQ(LinesAfterBanner(run.Out), Lines());
    // This is the whole session: the stamp is read and nothing is opened a second time for a copy.
    EXPECT_EQ(commands, Lines({"CMD_CONNECT", "CMD_OPEN", "CMD_GET_TIME", "CMD_CLOSE", "CMD_DISCONNECT"}));
    EXPECT_TRUE(ReadBytes(box_.LocalE("F.BIN")) == local);
    EXPECT_TRUE(ReadBytes(box_.RemoteD("F.BIN")) == remote);
    return;
  }
  const bool download = c.Remote > c.Local;
  // The sizes differ in their stars too: 5000 bytes give three and 4000 give two, so a copy of the
  // wrong file shows on this line as well.
  const Lines expected = {c.Line + std::string(download ? Stars(5000) : Stars(4000))};
  EXPECT_EQ(LinesAfterBanner(run.Out), expected);
  EXPECT_TRUE(ReadBytes(box_.LocalE("F.BIN")) == (download ? remote : local));
  // Both files must now equal the newer one, which also proves that the source came through
  // unchanged.
  EXPECT_TRUE(ReadBytes(box_.RemoteD("F.BIN")) == (download ? remote : local));
  // The remote stamp is read under the name given before any copy starts.
  ASSERT_GE(commands.size(), 4u) << run.ServerLog;
  // Entry 0 is CMD_CONNECT, so the stamp's exchanges are entries 1 to 3. The range needs at least
  // four entries, hence the assertion that stops the test before it.
  EXPECT_EQ(Lines(commands.begin() + 1, commands.begin() + 4),
            Lines({"CMD_OPEN", "CMD_GET_TIME", "CMD_CLOSE"}));
}

INSTANTIATE_TEST_SUITE_P(Pairs, SyncDirection, testing::ValuesIn(SYNC_CASES),
                         [](const testing::TestParamInfo<SyncCase>& row) {
                           return std::string(row.param.Name);
                         });

// ---------------------------------------------------------------- names that are not both there

TEST_F(CopyTest, SyncWithNeitherNameLocalReadsTheRemoteStampThenFails) {
  WriteBytes(box_.RemoteD("X.TXT"), {'x'});
  const RunResult run = RunWithServer(box_, {"/Y", "D:\\X.TXT", "E:\\NOPE.TXT"});
  // In these tests exit 13 goes with failures of local files and exit 12 with communication
  // errors. The remote file is there, so its stamp is read before the missing local one ends the
  // run.
  EXPECT_EQ(run.ExitCode, 13) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"File not found"}));
  EXPECT_EQ(ExchangeCommands(run.ServerLog),
            Lines({"CMD_CONNECT", "CMD_OPEN", "CMD_GET_TIME", "CMD_CLOSE", "CMD_DISCONNECT"}));
}

TEST_F(CopyTest, SyncWithMissingRemoteFileReportsTheFirstName) {
  WriteBytes(box_.LocalE("F.BIN"), {'f'});
  const RunResult run = RunWithServer(box_, {"/Y", "E:\\F.BIN", "D:\\NOPE.BIN"});
  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
  // The report carries the first name typed, although the file that could not be opened is the
  // second.
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Dovrel communications error (cannot open E:\\F.BIN)"}));
  EXPECT_TRUE(ReadBytes(box_.LocalE("F.BIN")) == Bytes({'f'}));
}

TEST_F(CopyTest, UploadOfAMissingLocalFileSendsNothing) {
  const Bytes remote = RandomBytes(3000, 5);
  WriteBytes(box_.RemoteD("F.BIN"), remote);
  const RunResult run = RunWithServer(box_, {"up", "E:\\NOPE.BIN", "D:\\F.BIN"}, {}, COPY_DRIVER);
  EXPECT_EQ(run.ExitCode, 13) << run.Out << run.ServerLog;
  EXPECT_EQ(run.Out, "File not found\n");
  // The driver connects before it looks at the local file, so the connection is made and ended,
  // but no remote file is opened or truncated.
  EXPECT_EQ(ExchangeCommands(run.ServerLog), Lines({"CMD_CONNECT", "CMD_DISCONNECT"}));
  EXPECT_TRUE(ReadBytes(box_.RemoteD("F.BIN")) == remote);
}

TEST_F(CopyTest, DownloadOfAMissingRemoteFileCreatesNoLocalFile) {
  const RunResult run = RunWithServer(box_, {"down", "D:\\NOPE.BIN", "E:\\NEW.BIN"}, {}, COPY_DRIVER);
  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
  EXPECT_EQ(run.Out, "Dovrel communications error (cannot open D:\\NOPE.BIN)\n");
  // The remote file must be opened before anything is created locally, or an empty NEW.BIN would
  // be left here.
  EXPECT_EQ(EntryNames(box_.Local), Lines());
}

TEST_F(CopyTest, DownloadWithoutAttributesLeavesANewFilesOwn) {
  WriteBytes(box_.RemoteD("F.BIN"), {'r'});
  SetDosAttr(box_.RemoteD("F.BIN"), 0x23);
  // Without the word ATTR the driver asks for no attributes, so the source's 0x23 must neither be
  // fetched nor show on the new file. The driver prints no banner, which is why the output is
  // compared whole.
  const RunResult run = RunWithServer(box_, {"down", "D:\\F.BIN", "E:\\NEW.BIN"}, {}, COPY_DRIVER);
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(run.Out, "Copy D:\\F.BIN to E:\\NEW.BIN*\n");
  EXPECT_TRUE(HasWriteBit(box_.LocalE("NEW.BIN")));
  EXPECT_EQ(StoredDosAttr(box_.LocalE("NEW.BIN")), std::nullopt);
  EXPECT_EQ(CountOf(ExchangeCommands(run.ServerLog), "CMD_GET_ATTR"), 0u);
}

// ---------------------------------------------------------------- failures keep the previous copy

struct Previous {
  Bytes Contents;
  std::time_t Time;
};

class KeepsPrevious : public CopyTest {
 protected:
  // A remote file newer than the local one, so "/Y" downloads it.
  Previous MakeDownloadPair(std::size_t remoteSize) {
    // The local file as it was is handed back, so that ExpectLocalIntact can compare against it
    // after the failed run.
    const Previous local{RandomBytes(1000, 7), OLDER};
    MakePair(RandomBytes(remoteSize, 8), NEWER, local.Contents, local.Time);
    return local;
  }

  void ExpectLocalIntact(const Previous& local) {
    EXPECT_TRUE(ReadBytes(box_.LocalE("F.BIN")) == local.Contents) << "the previous local file was changed";
    // The date is checked beside the contents, because a rewrite with the same bytes would pass
    // the first check.
    EXPECT_EQ(Modified(box_.LocalE("F.BIN")), local.Time);
    EXPECT_EQ(EntryNames(box_.Local), Lines({"F.BIN"})) << "a temporary file stayed";
  }
};

TEST_F(KeepsPrevious, ReadFailingMidFileReportsOnTheStarLine) {
  const Previous local = MakeDownloadPair(20000);
  RunOptions options;
  // Connect, the three exchanges of the stamp, the open and two reads: the
  // eighth request is the third read, and its reply comes broken to all
  // twelve attempts that a remote proven alive is given.
  options.ServerOptions = {"-v"};
  // Retries count as requests of their own, so the twelve attempts are requests 8 to 19. Sparing
  // one of them would let the read succeed and the copy go on.
  for (int request = 8; request < 8 + 12; ++request) {
    options.ServerOptions.insert(options.ServerOptions.end(), {FAULT_CUT_REPLY, std::to_string(request)});
  }
  const RunResult run = RunWithServer(box_, {"/Y", "E:\\F.BIN", "D:\\F.BIN"}, options);
  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
  // The two stars are the two blocks that arrived, and the error follows on the same line. The
  // whole file would have taken ten reads.
  EXPECT_EQ(
      LinesAfterBanner(run.Out),
      Lines({"Copy D:\\F.BIN to E:\\F.BIN**Dovrel communications error (cannot read from file E:\\F.BIN)"}));
  ExpectLocalIntact(local);
}

TEST_F(KeepsPrevious, DiskFullReportsAndKeepsTheDestination) {
  const Previous local = MakeDownloadPair(300 * 1024);
  RunOptions options;
  // The limit leaves room for 32 blocks, while the remote file has 150, so writing fails part of
  // the way through.
  options.FileSizeLimit = 64 * 1024;
  const RunResult run = RunWithServer(box_, {"/Y", "E:\\F.BIN", "D:\\F.BIN"}, options);
  EXPECT_EQ(run.ExitCode, 13) << run.Out << run.ServerLog;
  const Lines lines = LinesAfterBanner(run.Out);
  ASSERT_EQ(lines.size(), 1u) << run.Out;
  EXPECT_EQ(lines[0].rfind("Copy D:\\F.BIN to E:\\F.BIN*", 0), 0u) << lines[0];
  // The number of stars is left open; one at least must come before the error, which shows that
  // the copy had begun.
  EXPECT_TRUE(lines[0].ends_with("*Disk full")) << lines[0];
  ExpectLocalIntact(local);
}

TEST_F(KeepsPrevious, ReadOnlyDestinationIsRefusedBeforeAnyBlock) {
  const Previous local = MakeDownloadPair(5000);
  // The attribute comes after MakePair, which still has to write the file and set its date.
  SetDosAttr(box_.LocalE("F.BIN"), 0x21);
  const RunResult run = RunWithServer(box_, {"/Y", "E:\\F.BIN", "D:\\F.BIN"});
  EXPECT_EQ(run.ExitCode, 13) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"File access denied"}));
  EXPECT_EQ(CountOf(ExchangeCommands(run.ServerLog), "CMD_READ"), 0u) << run.ServerLog;
  ExpectLocalIntact(local);
}

// ---------------------------------------------------------------- a lost reply is retried

TEST_F(CopyTest, LostReplyMidFileIsRetriedInBothDirections) {
  for (const Direction direction : {Direction::Download, Direction::Upload}) {
    SCOPED_TRACE(direction == Direction::Download ? "download" : "upload");
    const Bytes contents = RandomBytes(20000, 11);
    if (direction == Direction::Download) {
      // Both files are written and dated again on each pass, so the second direction does not
      // start from the first one's result.
      MakePair(contents, NEWER, RandomBytes(10, 12), OLDER);
    } else {
      MakePair(RandomBytes(10, 12), OLDER, contents, NEWER);
    }
    RunOptions options;
    // Connect, the three exchanges of the stamp, the open or create, the
    // first block: the seventh request carries the second block.
    options.ServerOptions = {"-v", FAULT_DROP_REPLY, "7"};
    const RunResult run = RunWithServer(box_, {"/Y", "E:\\F.BIN", "D:\\F.BIN"}, options);
    ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
    // A block lost or stored twice over the retry would show here as differing contents.
    EXPECT_TRUE(ReadBytes(box_.LocalE("F.BIN")) == contents);
    EXPECT_TRUE(ReadBytes(box_.RemoteD("F.BIN")) == contents);
  }
}

}  // namespace
}  // namespace e2e
