// An upload never costs the previous remote copy: it writes into a temporary
// remote file and puts it in place only when complete. The built client
// against the emulator, with the emulator going silent at each step.
#include <gtest/gtest.h>

#include "tests/e2e/listing_support.h"

namespace e2e {
namespace {

const char* const FAULT_SILENT_AFTER = "--silent-after";

// The name the upload writes before it renames; nobody else uses it.
const std::string TEMPORARY = "~DVRUP{}.$$$";

const std::time_t OLDER = UtcTime(2023, 1, 1, 0, 0, 0);
const std::time_t NEWER = UtcTime(2024, 1, 1, 0, 0, 0);

std::string Stars(std::size_t size) { return std::string(size / 2048 + 1, '*'); }

class Upload : public ListingTest {
 protected:
  struct FileState {
    Bytes Contents;
    std::time_t Time;
  };

  static FileState Put(const fs::path& path, const Bytes& contents, std::time_t time,
                       std::uint8_t attr = 0x20) {
    PutFile(path, attr, contents);
    SetModified(path, time);
    return {contents, time};
  }

  static void ExpectFile(const fs::path& path, const FileState& state) {
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(ReadBytes(path) == state.Contents) << path << ": contents differ";
    EXPECT_EQ(Modified(path), state.Time) << path;
  }

  static RunResult SilentAfter(const Sandbox& box, int requests, const std::vector<std::string>& args) {
    RunOptions options;
    options.ServerOptions = {"-v", FAULT_SILENT_AFTER, std::to_string(requests)};
    return RunWithServer(box, args, options);
  }
};

// ---------------------------------------------------------------- "/Y" after a failed "/Y"

TEST_F(Upload, FailedSyncKeepsTheOlderRemoteCopySoTheNextSyncUploadsAgain) {
  const FileState local = Put(E("DATA.BIN"), RandomBytes(300000, 1), NEWER);
  const FileState remote = Put(C("DATA.BIN"), RandomBytes(1000, 2), OLDER);
  const std::vector<std::string> args = {"/Y", "DATA.BIN", "C:\\DATA.BIN"};

  const RunResult failed = SilentAfter(box_, 20, args);

  EXPECT_EQ(failed.ExitCode, 12) << failed.Out << failed.ServerLog;
  ExpectFile(C("DATA.BIN"), remote);
  ExpectFile(E("DATA.BIN"), local);

  const RunResult again = RunWithServer(box_, args);

  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.ServerLog;
  EXPECT_EQ(LinesAfterBanner(again.Out), Lines({"Copy DATA.BIN to C:\\DATA.BIN" + Stars(300000)}));
  ExpectFile(E("DATA.BIN"), local);
  ExpectFile(C("DATA.BIN"), local);
  EXPECT_EQ(EntryNames(box_.Root / "C"), Lines({"DATA.BIN"})) << "the stale temporary file stayed";
}

// ---------------------------------------------------------------- the server goes silent at each step

enum class Remote {
  OldKept,                // the previous copy as it was (a partial temporary file beside it)
  NewUnderTemporaryName,  // between the delete and the rename: the complete new copy, renamed by hand
  NewInPlace,             // only the attribute step is missing
};

struct SilentCase {
  const char* Name;
  int Requests;  // answered before the silence
  Remote Left;
  Lines Entries;  // of the remote folder afterwards
};

// Connect (1), create (2), three blocks of 5000 bytes (3 to 5), date (6),
// close (7), delete of the old copy (8), rename (9), attributes (10).
const SilentCase SILENT_CASES[] = {
    {"InTheBlocks", 3, Remote::OldKept, {"F.BIN", TEMPORARY}},
    {"AtTheDate", 5, Remote::OldKept, {"F.BIN", TEMPORARY}},
    {"AtTheClose", 6, Remote::OldKept, {"F.BIN", TEMPORARY}},
    {"AtTheDeleteOfTheOldCopy", 7, Remote::OldKept, {"F.BIN", TEMPORARY}},
    {"AtTheRename", 8, Remote::NewUnderTemporaryName, {TEMPORARY}},
    {"AtTheAttributes", 9, Remote::NewInPlace, {"F.BIN"}},
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.Name; }

using SilentParam = std::tuple<SilentCase, const char*>;

class UploadFailing : public Upload, public testing::WithParamInterface<SilentParam> {};

TEST_P(UploadFailing, KeepsTheOldCopyOrTheNewOneAndTheSource) {
  const auto& [c, command] = GetParam();
  const FileState source = Put(E("F.BIN"), RandomBytes(5000, 3), NEWER);
  const FileState old = Put(D("IN/F.BIN"), RandomBytes(1000, 4), OLDER);

  const RunResult run = SilentAfter(box_, c.Requests, {command, "E:\\F.BIN", "D:\\IN"});

  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
  // The copy line, and the report on it or, once the blocks are done, below it.
  const Lines lines = LinesAfterBanner(run.Out);
  ASSERT_FALSE(lines.empty()) << run.Out;
  EXPECT_EQ(lines.front().rfind("Copy E:\\F.BIN to D:\\IN\\F.BIN*", 0), 0u) << run.Out;
  EXPECT_NE(lines.back().find("Dovrel communications error (cannot "), std::string::npos) << run.Out;
  ExpectFile(E("F.BIN"), source);
  EXPECT_EQ(EntryNames(D("IN")), c.Entries);
  switch (c.Left) {
    case Remote::OldKept:
      ExpectFile(D("IN/F.BIN"), old);
      break;
    case Remote::NewUnderTemporaryName:
      ExpectFile(D("IN/" + TEMPORARY), source);
      break;
    case Remote::NewInPlace:
      ExpectFile(D("IN/F.BIN"), source);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, UploadFailing,
                         testing::Combine(testing::ValuesIn(SILENT_CASES), testing::Values("/U", "/UM")),
                         [](const testing::TestParamInfo<SilentParam>& row) {
                           const char* command = std::get<1>(row.param);
                           return std::string(std::get<0>(row.param).Name) +
                                  (std::string(command) == "/UM" ? "Moving" : "");
                         });

// ---------------------------------------------------------------- success

TEST_F(Upload, PutsEachCopyInPlaceWithItsDateAndAttributes) {
  const FileState readOnly = Put(E("DOCS/A.TXT"), RandomBytes(3000, 5), NEWER, 0x21);
  const FileState empty = Put(E("DOCS/B.TXT"), {}, OLDER, 0x20);
  Put(D("IN/A.TXT"), RandomBytes(9000, 6), OLDER);
  // A stale temporary file, and user files whose names come close to it.
  Put(D("IN/" + TEMPORARY), RandomBytes(100, 7), OLDER);
  const FileState lookAlike = Put(D("IN/~DVRUP~.$$$"), {'u'}, OLDER);
  const FileState noTilde = Put(D("IN/DVRUP{}.$$$"), {'v'}, OLDER);

  const RunResult run = RunWithServer(box_, {"/U", "E:\\DOCS\\*.TXT", "D:\\IN"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(Sorted(LinesAfterBanner(run.Out)),
            Lines({"Copy E:\\DOCS\\A.TXT to D:\\IN\\A.TXT**", "Copy E:\\DOCS\\B.TXT to D:\\IN\\B.TXT*"}));
  EXPECT_EQ(EntryNames(D("IN")), Lines({"A.TXT", "B.TXT", "DVRUP{}.$$$", "~DVRUP~.$$$"}));
  ExpectFile(D("IN/A.TXT"), readOnly);
  ExpectFile(D("IN/B.TXT"), empty);
  EXPECT_EQ(AttrOf(D("IN/A.TXT")), 0x21);
  EXPECT_FALSE(HasWriteBit(D("IN/A.TXT")));
  EXPECT_EQ(AttrOf(D("IN/B.TXT")), 0x20);
  ExpectFile(D("IN/~DVRUP~.$$$"), lookAlike);
  ExpectFile(D("IN/DVRUP{}.$$$"), noTilde);
}

TEST_F(Upload, WritesTheTemporaryNameThenDeletesRenamesAndSetsTheAttributes) {
  Put(E("F.BIN"), RandomBytes(2048, 8), NEWER);
  Put(D("IN/F.BIN"), {'o'}, OLDER);

  const RunResult run = RunWithServer(box_, {"/U", "E:\\F.BIN", "D:\\IN"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(ExchangeCommands(run.ServerLog),
            Lines({"CMD_CONNECT", "CMD_CREATE", "CMD_WRITE", "CMD_WRITE", "CMD_SET_TIME", "CMD_CLOSE",
                   "CMD_DELETE", "CMD_RENAME", "CMD_SET_ATTR", "CMD_DISCONNECT"}));
  const Lines exchanges = ExchangeLines(run.ServerLog);
  ASSERT_EQ(exchanges.size(), 10u);
  EXPECT_NE(exchanges[1].find("D:\\IN\\" + TEMPORARY), std::string::npos) << exchanges[1];
  EXPECT_NE(exchanges[6].find("D:\\IN\\F.BIN"), std::string::npos) << exchanges[6];
  EXPECT_NE(exchanges[7].find("D:\\IN\\" + TEMPORARY + " -> D:\\IN\\F.BIN"), std::string::npos)
      << exchanges[7];
}

TEST_F(Upload, ReadOnlyRemoteTargetStaysAndSoDoesTheSource) {
  const FileState source = Put(E("F.BIN"), RandomBytes(5000, 9), NEWER);
  const FileState old = Put(D("IN/F.BIN"), RandomBytes(1000, 10), OLDER, 0x21);

  const RunResult run = RunWithServer(box_, {"/UM", "E:\\F.BIN", "D:\\IN"});

  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Copy E:\\F.BIN to D:\\IN\\F.BIN***",
                                              "Dovrel communications error (cannot rename E:\\F.BIN)"}));
  ExpectFile(D("IN/F.BIN"), old);
  EXPECT_EQ(AttrOf(D("IN/F.BIN")), 0x21);
  ExpectFile(E("F.BIN"), source);
  EXPECT_EQ(EntryNames(D("IN")), Lines({"F.BIN", TEMPORARY}));
}

// A file-size limit on the remote side fails the block write that passes
// it; the server answers that failure and stays up, and the old copy and
// the source stay as they were.
TEST_F(Upload, RemoteFileSizeLimitFailsTheUploadAndTheServerAnswersOn) {
  const FileState source = Put(E("F.BIN"), RandomBytes(300 * 1024, 11), NEWER);
  const FileState old = Put(D("IN/F.BIN"), RandomBytes(1000, 12), OLDER);
  RunOptions options;
  options.FileSizeLimit = 64 * 1024;

  const RunResult run = RunWithServer(box_, {"/UM", "E:\\F.BIN", "D:\\IN"}, options);

  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
  // 32 blocks fit within the limit, the 33rd does not.
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Copy E:\\F.BIN to D:\\IN\\F.BIN" + std::string(32, '*') +
                                              "Dovrel communications error (cannot write to file)"}));
  // The server answered the failed write and the disconnect after it.
  EXPECT_EQ(CountOf(ExchangeCommands(run.ServerLog), "CMD_DISCONNECT"), 1u) << run.ServerLog;
  ExpectFile(D("IN/F.BIN"), old);
  ExpectFile(E("F.BIN"), source);
}

TEST_F(Upload, FileNamedLikeTheTemporaryGoesStraightIn) {
  const FileState source = Put(E(TEMPORARY), RandomBytes(100, 11), NEWER);
  fs::create_directory(D("IN"));

  const RunResult run = RunWithServer(box_, {"/U", "E:\\*.$$$", "D:\\IN"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  ExpectFile(D("IN/" + TEMPORARY), source);
  EXPECT_EQ(CountOf(ExchangeCommands(run.ServerLog), "CMD_RENAME"), 0u) << run.ServerLog;
}

}  // namespace
}  // namespace e2e
