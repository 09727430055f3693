// An upload never costs the previous remote copy: it writes into a temporary
// remote file and puts it in place only when complete. The built client
// against the emulator, with the emulator going silent at each step.
#include <gtest/gtest.h>

#include "tests/e2e/case_names.h"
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
  Lines Entries;     // of the remote folder afterwards
  const char* Told;  // where stderr says the complete new copy is, if anywhere
};

// Two of the steps, end to end: the procedure tests run every step against
// a silent remote at no cost. Connect (1), does the target exist (2), its
// attributes (3), does the temporary name exist (4), create (5), three
// blocks of 5000 bytes (6 to 8), date (9), close (10), delete of the old
// copy (11), rename (12), attributes (13).
const SilentCase SILENT_CASES[] = {
    {"InTheBlocks", 6, Remote::OldKept, {"F.BIN", TEMPORARY}, nullptr},
    // The rename went out and met silence: the remote may have run it.
    {"AtTheRename",
     11,
     Remote::NewUnderTemporaryName,
     {TEMPORARY},
     "D:\\IN\\F.BIN or as D:\\IN\\~DVRUP{}.$$$"},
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
  const std::string told = "the complete new copy of D:\\IN\\F.BIN is on the remote machine as ";
  if (c.Told == nullptr) {
    EXPECT_EQ(run.Err.find(told), std::string::npos) << run.Err;
  } else {
    EXPECT_NE(run.Err.find(told + c.Told + ClientLineEnd()), std::string::npos) << run.Err;
  }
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
                         testing::Values(SilentParam{SILENT_CASES[0], "/U"},
                                         SilentParam{SILENT_CASES[1], "/UM"}),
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

// Each step asks before it acts, so that no exchange of a good run is
// refused: the delete goes only to an old copy that exists.
struct WireCase {
  const char* Name;
  bool OldCopy;
  Lines Commands;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.Name; }

class UploadWire : public Upload, public testing::WithParamInterface<WireCase> {};

TEST_P(UploadWire, AsksThenWritesTheTemporaryNameAndPutsItInPlace) {
  const WireCase& c = GetParam();
  Put(E("F.BIN"), RandomBytes(2048, 8), NEWER);
  if (c.OldCopy) Put(D("IN/F.BIN"), {'o'}, OLDER);
  fs::create_directories(D("IN"));

  const RunResult run = RunWithServer(box_, {"/U", "E:\\F.BIN", "D:\\IN"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  EXPECT_EQ(ExchangeCommands(run.ServerLog), c.Commands);
  const Lines exchanges = ExchangeLines(run.ServerLog);
  ASSERT_EQ(exchanges.size(), c.Commands.size());
  const std::string target = "D:\\IN\\F.BIN";
  const std::string temporary = "D:\\IN\\" + TEMPORARY;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const std::string& command = c.Commands[i];
    const bool first = std::find(c.Commands.begin(), c.Commands.end(), command) - c.Commands.begin() ==
                       static_cast<std::ptrdiff_t>(i);
    std::string name;
    if (command == "CMD_EXISTS") name = first ? target : temporary;
    if (command == "CMD_GET_ATTR" || command == "CMD_DELETE" || command == "CMD_SET_ATTR") name = target;
    if (command == "CMD_CREATE") name = temporary;
    if (command == "CMD_RENAME") name = temporary + " -> " + target;
    if (!name.empty()) {
      EXPECT_NE(exchanges[i].find(" " + name + " "), std::string::npos) << exchanges[i];
    }
  }
  ExpectFile(D("IN/F.BIN"), FileState{ReadBytes(E("F.BIN")), NEWER});
}

INSTANTIATE_TEST_SUITE_P(
    Targets, UploadWire,
    testing::Values(WireCase{"OverAnOldCopy",
                             true,
                             {"CMD_CONNECT", "CMD_EXISTS", "CMD_GET_ATTR", "CMD_EXISTS", "CMD_CREATE",
                              "CMD_WRITE", "CMD_WRITE", "CMD_SET_TIME", "CMD_CLOSE", "CMD_DELETE",
                              "CMD_RENAME", "CMD_SET_ATTR", "CMD_DISCONNECT"}},
                    WireCase{
                        "NewFile",
                        false,
                        {"CMD_CONNECT", "CMD_EXISTS", "CMD_EXISTS", "CMD_CREATE", "CMD_WRITE", "CMD_WRITE",
                         "CMD_SET_TIME", "CMD_CLOSE", "CMD_RENAME", "CMD_SET_ATTR", "CMD_DISCONNECT"}}),
    [](const testing::TestParamInfo<WireCase>& row) { return std::string(row.param.Name); });

// A remote that keeps its last reply for retransmissions takes any request
// with the previous sequence number for a repeat: every upload still goes
// through, moving ones included.
TEST_F(Upload, RemoteThatReplaysBySequenceNumberTakesEveryUpload) {
  const FileState fresh = Put(E("OUT/NEW.TXT"), RandomBytes(3000, 20), NEWER);
  const FileState update = Put(E("OUT/OLD.TXT"), RandomBytes(100, 21), NEWER);
  Put(D("IN/OLD.TXT"), {'o'}, OLDER);
  RunOptions options;
  options.ServerOptions = {"-v", "--replay", "sequence"};

  const RunResult run = RunWithServer(box_, {"/UM", "E:\\OUT\\*.TXT", "D:\\IN"}, options);

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  ExpectFile(D("IN/NEW.TXT"), fresh);
  ExpectFile(D("IN/OLD.TXT"), update);
  EXPECT_EQ(EntryNames(D("IN")), Lines({"NEW.TXT", "OLD.TXT"}));
  EXPECT_EQ(EntryNames(E("OUT")), Lines({}));
  EXPECT_EQ(run.ServerLog.find("[replayed]"), std::string::npos) << run.ServerLog;
}

// A target the server would not let the upload replace is refused before
// anything is written, as its create would be; nothing is left behind.
struct BlockedTargetCase {
  const char* Name;
  bool Folder;
};

void PrintTo(const BlockedTargetCase& c, std::ostream* os) { *os << c.Name; }

class BlockedTarget : public Upload, public testing::WithParamInterface<BlockedTargetCase> {};

TEST_P(BlockedTarget, IsRefusedBeforeAnythingIsWrittenAndTheSourceStays) {
  const FileState source = Put(E("F.BIN"), RandomBytes(5000, 9), NEWER);
  const FileState old =
      GetParam().Folder ? FileState{} : Put(D("IN/F.BIN"), RandomBytes(1000, 10), OLDER, 0x21);
  if (GetParam().Folder) PutFolder(D("IN/F.BIN"), 0x10);

  const RunResult run = RunWithServer(box_, {"/UM", "E:\\F.BIN", "D:\\IN"});

  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Dovrel communications error (cannot open file)"}));
  EXPECT_EQ(CountOf(ExchangeCommands(run.ServerLog), "CMD_CREATE"), 0u) << run.ServerLog;
  ExpectFile(E("F.BIN"), source);
  EXPECT_EQ(EntryNames(D("IN")), Lines({"F.BIN"}));
  if (!GetParam().Folder) {
    ExpectFile(D("IN/F.BIN"), old);
    EXPECT_EQ(AttrOf(D("IN/F.BIN")), 0x21);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, BlockedTarget,
                         testing::Values(BlockedTargetCase{"ReadOnlyFile", false},
                                         BlockedTargetCase{"Folder", true}),
                         [](const testing::TestParamInfo<BlockedTargetCase>& row) {
                           return std::string(row.param.Name);
                         });

// A read-only file or a folder under the temporary name cannot be written
// over: the upload takes the next temporary name and leaves it be.
TEST_F(Upload, TemporaryNameTheRemoteHoldsReadOnlyIsPassedOver) {
  const FileState source = Put(E("F.BIN"), RandomBytes(3000, 22), NEWER);
  const FileState stuck = Put(D("IN/" + TEMPORARY), {'s'}, OLDER, 0x21);
  PutFolder(D("IN/~DVRU{1}.$$$"), 0x10);

  const RunResult run = RunWithServer(box_, {"/U", "E:\\F.BIN", "D:\\IN"});

  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.ServerLog;
  ExpectFile(D("IN/F.BIN"), source);
  ExpectFile(D("IN/" + TEMPORARY), stuck);
  EXPECT_EQ(EntryNames(D("IN")), Lines({"F.BIN", TEMPORARY, "~DVRU{1}.$$$"}));
  const Lines exchanges = ExchangeLines(run.ServerLog);
  const auto create = std::find_if(exchanges.begin(), exchanges.end(), [](const std::string& line) {
    return line.find("CMD_CREATE") != std::string::npos;
  });
  ASSERT_NE(create, exchanges.end()) << run.ServerLog;
  EXPECT_NE(create->find(" D:\\IN\\~DVRU{2}.$$$ "), std::string::npos) << *create;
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

// A remote whose disk fills stores what fits and answers the write with
// the count it stored, success all the same: the upload ends at that write,
// before the old copy is touched. The room runs out inside the third block
// (5997 of 10244 bytes), inside the first (5), or before any (0).
struct FullDiskCase {
  const char* Name;
  std::uint64_t Room;
  std::size_t Stars;  // blocks taken whole before the short one
  const char* Told;   // on standard error
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.Name; }

const FullDiskCase FULL_DISK_CASES[] = {
    {"InTheThirdBlock", 5997, 2,
     "remote CMD_WRITE D:\\IN\\F.BIN: 1901 of 2048 bytes written, 5997 in all (disk full?)"},
    {"InTheFirstBlock", 5, 0,
     "remote CMD_WRITE D:\\IN\\F.BIN: 5 of 2048 bytes written, 5 in all (disk full?)"},
    {"BeforeAnyByte", 0, 0, "remote CMD_WRITE D:\\IN\\F.BIN: 0 of 2048 bytes written, 0 in all (disk full?)"},
};

class FullRemoteDisk : public Upload, public testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullRemoteDisk, FailsTheUploadAtTheShortWriteAndKeepsTheOldCopy) {
  const FullDiskCase& c = GetParam();
  const FileState source = Put(E("F.BIN"), RandomBytes(10244, 14), NEWER);
  const FileState old = Put(D("IN/F.BIN"), RandomBytes(1000, 15), OLDER);
  RunOptions options;
  options.ServerOptions = {"-v", "--write-room", std::to_string(c.Room)};

  const RunResult run = RunWithServer(box_, {"/UM", "E:\\F.BIN", "D:\\IN"}, options);

  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.Err << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Copy E:\\F.BIN to D:\\IN\\F.BIN" + std::string(c.Stars, '*') +
                                              "Dovrel communications error (cannot write to file)"}));
  EXPECT_EQ(run.Err, ClientText(std::string("dovrelfile: ") + c.Told + "\n"));
  const Lines commands = ExchangeCommands(run.ServerLog);
  EXPECT_EQ(CountOf(commands, "CMD_DELETE"), 0u) << run.ServerLog;
  EXPECT_EQ(CountOf(commands, "CMD_RENAME"), 0u) << run.ServerLog;
  ExpectFile(D("IN/F.BIN"), old);
  ExpectFile(E("F.BIN"), source);
}

INSTANTIATE_TEST_SUITE_P(Room, FullRemoteDisk, testing::ValuesIn(FULL_DISK_CASES), CaseName<FullDiskCase>);

// The remote runs the rename, and every reply to it breaks on the way: the
// client cannot know whether the copy is in place, and says it is under
// one name or the other.
TEST_F(Upload, RenameWhoseRepliesBrokeSaysTheNewCopyIsUnderEitherName) {
  const FileState source = Put(E("F.BIN"), RandomBytes(3000, 16), NEWER);
  Put(D("IN/F.BIN"), RandomBytes(1000, 17), OLDER);
  RunOptions options;
  options.ServerOptions = {"-v", "--corrupt-reply", "CMD_RENAME"};

  const RunResult run = RunWithServer(box_, {"/U", "E:\\F.BIN", "D:\\IN"}, options);

  EXPECT_EQ(run.ExitCode, 12) << run.Out << run.Err << run.ServerLog;
  EXPECT_NE(
      run.Err.find("; the rename may have gone through: the complete new copy of D:\\IN\\F.BIN is on the "
                   "remote machine as D:\\IN\\F.BIN or as D:\\IN\\~DVRUP{}.$$$"),
      std::string::npos)
      << run.Err;
  EXPECT_EQ(EntryNames(D("IN")), Lines({"F.BIN"}));
  EXPECT_TRUE(ReadBytes(D("IN/F.BIN")) == source.Contents);
}

// A local file named like a temporary file would be written over, then
// renamed away, by the next file's upload into the same folder: moving
// both lost it on both sides. It is refused before anything of it is sent.
TEST_F(Upload, FileNamedLikeTheTemporaryIsRefusedBeforeAnythingOfItIsSent) {
  const FileState first = Put(E("OUT/A.TXT"), RandomBytes(100, 11), NEWER);
  const FileState named = Put(E("OUT/~DVRU{3}.$$$"), RandomBytes(100, 12), NEWER);
  fs::create_directory(D("IN"));

  const RunResult run = RunWithServer(box_, {"/UM", "E:\\OUT\\*.*", "D:\\IN"});

  EXPECT_EQ(run.ExitCode, 13) << run.Out << run.ServerLog;
  EXPECT_EQ(LinesAfterBanner(run.Out).back(), "Invalid filename") << run.Out;
  EXPECT_NE(run.Err.find("~DVRU{3}.$$$ is a name this program keeps for its own temporary files"),
            std::string::npos)
      << run.Err;
  ExpectFile(E("OUT/~DVRU{3}.$$$"), named);
  ExpectFile(D("IN/A.TXT"), first);
  EXPECT_EQ(EntryNames(D("IN")), Lines({"A.TXT"}));
  EXPECT_EQ(run.ServerLog.find("~DVRU{3}"), std::string::npos) << run.ServerLog;
}

// On Linux a host name need not be one the remote can hold; such a file
// went across whole and then failed its rename. Windows sends its short name.
TEST_F(Upload, HostNameThatIsNoDosNameIsRefusedBeforeAnythingOfItIsSent) {
  for (const char* name : {"longfilename.txt", "my file.txt", "a.b.c", "nul.txt", "a+b.txt"}) {
    SCOPED_TRACE(name);
    const Sandbox box;
    Put(box.LocalE(std::string("OUT/") + name), RandomBytes(100, 13), NEWER);
    fs::create_directories(box.RemoteD("IN"));

    const RunResult run = RunWithServer(box, {"/U", "E:\\OUT\\*.*", "D:\\IN"});

    EXPECT_EQ(run.ExitCode, 13) << run.Out << run.ServerLog;
    EXPECT_EQ(LinesAfterBanner(run.Out), Lines({"Invalid filename"})) << run.Out;
    EXPECT_NE(run.Err.find(std::string("E:\\OUT\\") + name + " cannot be sent: its name is not a DOS name"),
              std::string::npos)
        << run.Err;
    EXPECT_EQ(ExchangeCommands(run.ServerLog), Lines({"CMD_CONNECT", "CMD_DISCONNECT"}));
    EXPECT_TRUE(fs::is_empty(box.RemoteD("IN")));
  }
}

}  // namespace
}  // namespace e2e
