// The command procedures' error paths, run through the front end in
// process: the local side in memory, the port a fake that fails the Nth
// write or read, and behind it the emulator's request handling serving a
// temporary folder as the remote drives. Each case says what the run
// reports and what it leaves on either side.
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/dovrelfile.h"
#include "platform/posix/dos_posix.h"
#include "server/server.h"
#include "tests/app/memory_local.h"
#include "tests/filer/fake_port.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;
// File name -> the label of its contents.
using Files = std::map<std::string, std::string>;
using Attrs = std::map<std::string, std::uint8_t>;

// Two blocks and a short one on either side, apart by their bytes.
Bytes Pattern(std::size_t count, std::uint8_t seed) {
  Bytes bytes(count);
  // Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15 and seed 2 gives 2, 9, 16. The two
  // patterns differ at every position, so a mix of both sides cannot pass for either.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// 2500 bytes travel as a block of 2048 and one of 452, which lets a case fail between the two.
const Bytes REMOTE_A = Pattern(2500, 1);
const Bytes REMOTE_B = {'r', 'b'};
const Bytes LOCAL_A = Pattern(2500, 2);
const Bytes LOCAL_B = {'l', 'b'};

// The name a test sees for a file's bytes: one of the four above, or its size.
std::string Label(const Bytes& bytes) {
  // The four contents must stay different from one another, since the first match gives the label.
  // A partial copy matches none and shows as its size, such as "2048 bytes".
  const std::pair<const Bytes*, const char*> known[] = {
      {&REMOTE_A, "RA"}, {&REMOTE_B, "RB"}, {&LOCAL_A, "LA"}, {&LOCAL_B, "LB"}};
  for (const auto& [data, label] : known) {
    if (*data == bytes) return label;
  }
  return std::to_string(bytes.size()) + " bytes";
}

const Files REMOTE_AT_START = {{"D:\\DATA\\A.TXT", "RA"}, {"D:\\DATA\\B.TXT", "RB"}};
const Files LOCAL_AT_START = {{"E:\\OUT\\A.TXT", "LA"}, {"E:\\OUT\\B.TXT", "LB"}};

// Takes the first map by value, so the shared starting sets stay unchanged. A name already present
// gets the new label.
Files With(Files files, const Files& more) {
  for (const auto& [name, label] : more) files[name] = label;
  return files;
}

// ---------------------------------------------------------------- the remote side

void QueueReply(void*, const ServerTransmission& transmission) {
  const FrameBuffer& frame = transmission.Frame;
  // The emulator's answer is copied into the port's queue, where the program under test reads it.
  // Together with FeedServer this closes the loop: a written request goes to ServerFeed, and its
  // reply comes back through here.
  FakePort().Replies.push_back(Whole(Bytes(frame.Bytes, frame.Bytes + frame.Count)));
}

void FeedServer(const std::uint8_t* bytes, std::size_t count) { ServerFeed(bytes, count); }

// ---------------------------------------------------------------- cases

// The faults of one case, on either side of the link.
struct Arrangement {
  // Handed over by StartRemote. Faults of the port and of the local side are not kept here; a case
  // sets them directly on FakePort() and MemoryLocal().
  ServerFaults Remote;
};

void Fail(Arrangement& arrangement, std::uint8_t command) {
  // Has no effect until StartRemote passes the rules on, so it belongs in a case's Arrange.
  arrangement.Remote.Failures.push_back(ServerFailRule{command, ""});
}

struct ProcedureCase {
  const char* Name;
  Lines Args;
  // A plain function pointer, so the lambdas cannot capture the strings built in Cases and spell
  // out their paths. It runs after SetUp has reset both sides.
  void (*Arrange)(Arrangement&);
  // In this table 12 goes with a communications error and 13 with a local file error such as "Disk
  // full".
  int ExitCode;          // -1: an error the front end does not take
  const char* Uncaught;  // that error's message
  Lines Output;          // the lines after the banner
  // Compared as a whole map, so a temporary file left behind must be listed or the case fails.
  Files Remote;          // every remote file afterwards
  Files Local;           // every local file afterwards
  // Unlike the two file maps, only the names given here are checked; an empty map checks nothing.
  Attrs RemoteAttrs;     // attribute bytes of some remote files afterwards
  bool Disconnected;     // the disconnect exchange ran
};

// GoogleTest finds this by the argument's type and prints the name; without it a failing case
// would show as raw bytes.
void PrintTo(const ProcedureCase& c, std::ostream* os) { *os << c.Name; }

// Left open after "file "; each case adds the name and the closing parenthesis.
constexpr const char* READ_FAILED = "Dovrel communications error (cannot read from file ";

// A countdown fault that lasts for the rest of the run: every attempt of the
// exchange it starts in fails, its early copies among them.
constexpr std::size_t FOR_THE_REST = 1000;

std::vector<ProcedureCase> Cases() {
  const Lines download = {"/D", "D:\\DATA\\*.TXT", "E:\\IN"};
  const Lines upload = {"/U", "E:\\OUT\\*.TXT", "D:\\IN"};
  const Lines moving = {"/UM", "E:\\OUT\\*.TXT", "D:\\IN"};
  // The cases expect one "*" after this line for each block copied, so "**" means all 2500 bytes
  // of A.TXT went over. An error between blocks continues the same line, while one after the last
  // block starts a new line.
  const std::string downloadA = "Copy D:\\DATA\\A.TXT to E:\\IN\\A.TXT";
  const std::string uploadA = "Copy E:\\OUT\\A.TXT to D:\\IN\\A.TXT";
  // The end state of an upload that put A.TXT in place and then stopped before B.TXT.
  const Files uploadedA = With(REMOTE_AT_START, {{"D:\\IN\\A.TXT", "LA"}});
  return {
      {.Name = "DownloadSecondBlockReadFails",
       .Args = download,
       .Arrange =
           [](Arrangement&) {
             // The first block arrives and prints its "*"; the second read fails for good. The
             // partial local copy must be gone, so Local equals the starting set.
             FakePort().ReadFault = FakeFault{2, FOR_THE_REST, CMD_READ};
           },
       .ExitCode = 12,
       .Uncaught = "",
       .Output = {downloadA + "*" + READ_FAILED + "D:\\DATA\\*.TXT)"},
       .Remote = REMOTE_AT_START,
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {},
       .Disconnected = true},
      {.Name = "DownloadCreateFails",
       .Args = download,
       .Arrange = [](Arrangement&) { MemoryLocal().FailCreate.insert("E:\\IN\\A.TXT"); },
       .ExitCode = 13,
       .Uncaught = "",
       .Output = {"File access denied"},
       .Remote = REMOTE_AT_START,
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {},
       .Disconnected = true},
      {.Name = "DownloadDiskFull",
       .Args = download,
       .Arrange = [](Arrangement&) { MemoryLocal().DiskRoom = 2048; },
       .ExitCode = 13,
       .Uncaught = "",
       .Output = {downloadA + "*Disk full"},
       .Remote = REMOTE_AT_START,
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {},
       .Disconnected = true},
      {.Name = "DownloadAttributeReadFails",
       .Args = download,
       .Arrange = [](Arrangement& a) { Fail(a, CMD_GET_ATTR); },
       .ExitCode = 12,
       .Uncaught = "",
       .Output = {downloadA + "**", "Dovrel communications error (cannot read attribute)"},
       .Remote = REMOTE_AT_START,
       .Local = With(LOCAL_AT_START, {{"E:\\IN\\A.TXT", "RA"}}),
       .RemoteAttrs = {},
       .Disconnected = true},
      {.Name = "MovingDownloadDeleteFails",
       .Args = {"/DM", "D:\\DATA\\*.TXT", "E:\\IN"},
       .Arrange = [](Arrangement& a) { Fail(a, CMD_DELETE); },
       .ExitCode = 12,
       .Uncaught = "",
       .Output = {downloadA + "**", "Dovrel communications error (cannot delete D:\\DATA\\*.TXT)"},
       .Remote = REMOTE_AT_START,
       .Local = With(LOCAL_AT_START, {{"E:\\IN\\A.TXT", "RA"}}),
       .RemoteAttrs = {},
       .Disconnected = true},
      // The listing's next entry never comes: the copy before it stays.
      {.Name = "DownloadListingBreaksOff",
       .Args = download,
       .Arrange =
           [](Arrangement&) {
             // Lasts for three counts rather than the rest of the run. A.TXT is already in place
             // when the listing fails, so it stays in Local.
             FakePort().ReadFault = FakeFault{2, 3, CMD_FIND_NEXT};
           },
       .ExitCode = 12,
       .Uncaught = "",
       .Output = {downloadA + "**",
                  "Dovrel communications error (cannot work with directory D:\\DATA\\*.TXT)"},
       .Remote = REMOTE_AT_START,
       .Local = With(LOCAL_AT_START, {{"E:\\IN\\A.TXT", "RA"}}),
       .RemoteAttrs = {},
       .Disconnected = true},
      // The complete copy cannot be put in place: it goes, nothing takes its place.
      {.Name = "DownloadPutInPlaceFails",
       .Args = download,
       .Arrange = [](Arrangement&) { MemoryLocal().FailReplace.insert("E:\\IN\\A.TXT"); },
       .ExitCode = 13,
       .Uncaught = "",
       .Output = {downloadA + "**", "File access denied"},
       .Remote = REMOTE_AT_START,
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {},
       .Disconnected = true},
      {.Name = "UploadCreateFails",
       .Args = upload,
       .Arrange = [](Arrangement& a) { Fail(a, CMD_CREATE); },
       .ExitCode = 12,
       .Uncaught = "",
       .Output = {"Dovrel communications error (cannot open file)"},
       .Remote = REMOTE_AT_START,
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {},
       .Disconnected = true},
      // The first block went into the temporary file; the target was never touched.
      {.Name = "UploadSecondBlockWriteFails",
       .Args = upload,
       .Arrange =
           [](Arrangement&) {
             // The block of 452 bytes never gets through, so the temporary file holds 2048 bytes
             // and D:\IN\A.TXT does not appear.
             FakePort().WriteFault = FakeFault{2, FOR_THE_REST, CMD_WRITE};
           },
       .ExitCode = 12,
       .Uncaught = "",
       .Output = {uploadA + "*Dovrel communications error (cannot write to file)"},
       .Remote = With(REMOTE_AT_START, {{"D:\\IN\\~DVRUP{}.$$$", "2048 bytes"}}),
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {},
       .Disconnected = true},
      // The upload asks before it acts: nothing is written when the asking fails.
      {.Name = "UploadTargetCheckFails",
       .Args = upload,
       .Arrange = [](Arrangement& a) { Fail(a, CMD_EXISTS); },
       .ExitCode = 12,
       .Uncaught = "",
       .Output = {"Dovrel communications error (cannot check E:\\OUT\\*.TXT)"},
       .Remote = REMOTE_AT_START,
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {},
       .Disconnected = true},
      {.Name = "UploadPutInPlaceFails",
       .Args = upload,
       .Arrange = [](Arrangement& a) { Fail(a, CMD_RENAME); },
       .ExitCode = 12,
       .Uncaught = "",
       .Output = {uploadA + "**", "Dovrel communications error (cannot rename E:\\OUT\\*.TXT)"},
       .Remote = With(REMOTE_AT_START, {{"D:\\IN\\~DVRUP{}.$$$", "LA"}}),
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {},
       .Disconnected = true},
      {.Name = "UploadAttributeWriteFails",
       .Args = upload,
       .Arrange = [](Arrangement& a) { Fail(a, CMD_SET_ATTR); },
       .ExitCode = 12,
       .Uncaught = "",
       .Output = {uploadA + "**", "Dovrel communications error (cannot write attribute)"},
       .Remote = uploadedA,
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {},
       .Disconnected = true},
      // A failed step before the delete keeps the source of a move.
      {.Name = "MovingUploadAttributeWriteFails",
       .Args = moving,
       .Arrange = [](Arrangement& a) { Fail(a, CMD_SET_ATTR); },
       .ExitCode = 12,
       .Uncaught = "",
       .Output = {uploadA + "**", "Dovrel communications error (cannot write attribute)"},
       .Remote = uploadedA,
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {},
       .Disconnected = true},
      // The link is not ended, and the port goes back all the same.
      {.Name = "MovingUploadDeleteRefused",
       .Args = moving,
       .Arrange = [](Arrangement&) { MemoryLocal().RefuseDelete.insert("E:\\OUT\\A.TXT"); },
       .ExitCode = -1,
       .Uncaught = "Operation aborted",
       .Output = {uploadA + "**"},
       .Remote = uploadedA,
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {},
       .Disconnected = false},
      {.Name = "DeleteStopsAtTheFirstRefusal",
       .Args = {"/L", "D:\\DATA\\*.TXT"},
       .Arrange =
           [](Arrangement& a) {
             // This rule names a file, so the delete of A.TXT goes through and is printed before
             // the one of B.TXT fails. Only B.TXT is left on the remote side.
             a.Remote.Failures.push_back(ServerFailRule{CMD_DELETE, "B.TXT"});
           },
       .ExitCode = 12,
       .Uncaught = "",
       .Output = {"Delete D:\\DATA\\A.TXT", "Dovrel communications error (cannot delete D:\\DATA\\*.TXT)"},
       .Remote = {{"D:\\DATA\\B.TXT", "RB"}},
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {},
       .Disconnected = true},
      {.Name = "RenameRefused",
       .Args = {"/N", "D:\\DATA\\A.TXT", "C.TXT"},
       .Arrange = [](Arrangement& a) { Fail(a, CMD_RENAME); },
       .ExitCode = 12,
       .Uncaught = "",
       .Output = {"Dovrel communications error (cannot rename D:\\DATA\\A.TXT)"},
       .Remote = REMOTE_AT_START,
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {},
       .Disconnected = true},
      // A's two blocks are read by reads 1 and 2; B's only block fails.
      {.Name = "ArchiveSecondFileReadFails",
       .Args = {"/A", "D:\\DATA\\*.*", "E:\\BAK"},
       .Arrange =
           [](Arrangement&) {
             // By then A.TXT is complete and its attribute byte has gone to 0x00, while B.TXT
             // keeps ATTR_ARCHIVE because its copy failed.
             FakePort().ReadFault = FakeFault{3, FOR_THE_REST, CMD_READ};
           },
       .ExitCode = 12,
       .Uncaught = "",
       .Output = {"Reading directory D:\\DATA\\", "Copy D:\\DATA\\A.TXT to E:\\BAK\\A.TXT**",
                  std::string("Copy D:\\DATA\\B.TXT to E:\\BAK\\B.TXT") + READ_FAILED + "D:\\DATA\\*.*)"},
       .Remote = REMOTE_AT_START,
       .Local = With(LOCAL_AT_START, {{"E:\\BAK\\A.TXT", "RA"}}),
       .RemoteAttrs = {{"D:\\DATA\\A.TXT", 0x00}, {"D:\\DATA\\B.TXT", ATTR_ARCHIVE}},
       .Disconnected = true},
      {.Name = "ArchiveTreeLocalFolderFails",
       .Args = {"/AS", "D:\\*.*", "E:\\BAK"},
       .Arrange = [](Arrangement&) { MemoryLocal().FailMkDir.insert("E:\\BAK\\DATA"); },
       .ExitCode = 13,
       .Uncaught = "",
       .Output = {"Reading directory D:\\", "File access denied"},
       .Remote = REMOTE_AT_START,
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {{"D:\\DATA\\A.TXT", ATTR_ARCHIVE}, {"D:\\DATA\\B.TXT", ATTR_ARCHIVE}},
       .Disconnected = true},
      // The remote copy is newer; the older local one stays whole.
      {.Name = "SyncDownloadDiskFullKeepsTheOldCopy",
       .Args = {"/Y", "E:\\OUT\\A.TXT", "D:\\DATA\\A.TXT"},
       .Arrange = [](Arrangement&) { MemoryLocal().DiskRoom = 100; },
       .ExitCode = 13,
       .Uncaught = "",
       .Output = {"Copy D:\\DATA\\A.TXT to E:\\OUT\\A.TXTDisk full"},
       .Remote = REMOTE_AT_START,
       .Local = LOCAL_AT_START,
       .RemoteAttrs = {},
       .Disconnected = true},
  };
}

// ---------------------------------------------------------------- the run

// The remote drives in a temporary folder behind the fake port, the local
// drive E: in memory, each with files of its own.
class LinkedSides : public testing::Test {
 protected:
  void SetUp() override {
    // The port, the local side and the filer keep their state outside the fixture, so what an
    // earlier test left must go before new files and faults are put in.
    FakePortReset();
    MemoryLocalReset();
    FilerReset();
    PutRemote("D/DATA/A.TXT", REMOTE_A);
    PutRemote("D/DATA/B.TXT", REMOTE_B);
    // The uploads need this folder to exist. It holds no file, so RemoteFiles does not show it.
    fs::create_directories(root_ / "D/IN");
    MemoryPutFile("E:\\OUT\\A.TXT", LOCAL_A);
    MemoryPutFile("E:\\OUT\\B.TXT", LOCAL_B);
    // Targets of the downloads and the archive runs. LocalFiles lists files alone, so the empty
    // folders do not appear in the expected maps.
    MemoryPutFolder("E:\\IN");
    MemoryPutFolder("E:\\BAK");
  }

  // Runs before root_ is destroyed, so the filer's state is dropped while the remote folder is
  // still there.
  void TearDown() override { FilerReset(); }

  // The path is a host path under root_, with the drive letter as its first folder: "D/DATA/A.TXT"
  // stands for "D:\DATA\A.TXT". A failed ASSERT leaves this helper, not the test that called it.
  void PutRemote(const std::string& relative, const Bytes& bytes) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    // Gives each file a known attribute byte, which the archive cases compare against afterwards.
    ASSERT_TRUE(DosSetAttr(path.string(), ATTR_ARCHIVE));
  }

  // Starts the emulator's request handling on the test's folder.
  void StartRemote(const ServerFaults& faults) {
    // Call this before the program runs and after the faults are complete. The model gets its root
    // folder before the server starts.
    ServerModelConfig config;
    config.Root = root_.path().string();
    ServerModelReset(config);
    ServerStart(faults, false, ServerSink{QueueReply, nullptr});
    // Connects the port to the emulator; SetUp's reset comes earlier, so this setting lasts for
    // the test.
    FakePort().Respond = FeedServer;
  }

  // Every remote file under D:, by its DOS name.
  Files RemoteFiles() const {
    Files files;
    const fs::path drive = root_ / "D";
    // Walks all folders under D, so a leftover temporary file is found wherever it lies.
    for (const auto& entry : fs::recursive_directory_iterator(drive)) {
      if (!entry.is_regular_file()) continue;
      // The path relative to the drive gets "D:\" in front and "\" between folders: "DATA/A.TXT"
      // becomes "D:\DATA\A.TXT", the spelling the expected maps use.
      std::string name = "D:\\" + fs::relative(entry.path(), drive).string();
      for (char& c : name) c = c == '/' ? '\\' : c;
      files[name] = Label(ReadHostFile(entry.path()));
    }
    return files;
  }

  std::uint8_t RemoteAttr(const std::string& dosName) const {
    // Cuts off the three characters "D:\", so the name must start with them.
    std::string relative = dosName.substr(3);
    for (char& c : relative) c = c == '\\' ? '/' : c;
    // An attribute byte that cannot be read becomes 0xFF, which no case expects, so the comparison
    // fails instead of passing by chance.
    return DosGetAttr((root_ / "D" / relative).string()).value_or(0xFF);
  }

  static Bytes ReadHostFile(const fs::path& path) {
    // Throws when the file is missing, as this form of file_size does. RemoteFiles passes only
    // files it has just found.
    Bytes bytes(fs::file_size(path));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    // Cut down to the bytes really read, so a short read shows as a smaller size and not as
    // padding zeros.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    return bytes;
  }

  // GoogleTest builds a new fixture for each test, so each one gets a remote folder of its own.
  testsupport::TempFolder root_;
};

// LinkedSides already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class Procedure : public LinkedSides, public testing::WithParamInterface<ProcedureCase> {};

Lines LinesAfterBanner(const std::string& out) {
  Lines lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    // A final line end adds no empty line: "a\nb\n" gives two lines. Text after the last line end
    // still counts as a line, which matters when an error breaks off the output.
    lines.push_back(out.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The first line is taken to be the banner. With no output at all there is nothing to erase.
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

Files LocalFiles() {
  Files files;
  // Takes in the whole map, so a "~TMP" file that was not discarded makes the comparison fail.
  for (const auto& [name, file] : MemoryLocal().Files) files[name] = Label(file.Data);
  return files;
}

std::size_t Disconnects() {
  const std::vector<std::uint8_t> commands = WrittenCommands();
  return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), CMD_DISCONNECT));
}

TEST_P(Procedure, ReportsAndLeavesEachSideAsExpected) {
  const ProcedureCase& c = GetParam();
  Arrangement arrangement;
  // Must follow SetUp, whose resets would wipe these faults, and come before StartRemote, which
  // passes the remote ones on.
  c.Arrange(arrangement);
  StartRemote(arrangement.Remote);

  // Keeps this value when RunProgram throws, which is how a case with ExitCode -1 recognises an
  // error that was not turned into an exit code.
  int exitCode = -1;
  std::string uncaught;
  try {
    exitCode = RunProgram(c.Args);
  } catch (const std::exception& error) {
    uncaught = error.what();
  }

  // The program's output is added to the message, since the exit code alone does not tell which
  // step failed.
  EXPECT_EQ(exitCode, c.ExitCode) << MemoryLocal().Out;
  EXPECT_EQ(uncaught, c.Uncaught);
  EXPECT_EQ(LinesAfterBanner(MemoryLocal().Out), c.Output);
  EXPECT_EQ(RemoteFiles(), c.Remote);
  EXPECT_EQ(LocalFiles(), c.Local);
  // The name is added to the message because the attribute bytes alone do not say which file
  // differs.
  for (const auto& [name, attr] : c.RemoteAttrs) EXPECT_EQ(RemoteAttr(name), attr) << name;
  // MovingUploadDeleteRefused expects 0: its error leaves the program without the exchange, yet
  // the port checks below still apply.
  EXPECT_EQ(Disconnects(), c.Disconnected ? 1u : 0u);
  // Whatever the end, the port is closed and no local file stays open.
  EXPECT_FALSE(FakePort().Open);
  // Closing must be the last thing done to the port, so nothing is sent after it was given back.
  EXPECT_EQ(FakePort().Calls.back(), "close");
  // The count drops when a LocalFile is closed or destroyed, so this also covers files released
  // while an exception unwinds.
  EXPECT_EQ(MemoryLocal().OpenFiles, 0u);
}

INSTANTIATE_TEST_SUITE_P(ErrorPaths, Procedure, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<ProcedureCase>& row) { return row.param.Name; });

// ---------------------------------------------------------------- an upload whose remote falls silent

// The remote answers the first Answered requests of an upload over an old
// copy, then nothing: the fake port makes the silence free. Connect (1),
// does the target exist (2), its attributes (3), does the temporary name
// exist (4), create (5), two blocks (6, 7), date (8), close (9), delete of
// the old copy (10), rename (11), attributes (12).
struct SilentStep {
  const char* Name;
  std::uint64_t Answered;
  Files Remote;      // the files of D:\IN afterwards
  bool CopyLine;     // the copy line was printed before the failure
  const char* Told;  // where standard error says the new copy is, if anywhere
};

void PrintTo(const SilentStep& c, std::ostream* os) { *os << c.Name; }

// The braces are part of the name and nothing is filled in. It must stand before SILENT_STEPS,
// whose rows read it while they are being initialised.
const std::string TEMPORARY = "D:\\IN\\~DVRUP{}.$$$";

const SilentStep SILENT_STEPS[] = {
    {.Name = "AtTheTargetCheck",
     .Answered = 1,
     .Remote = {{"D:\\IN\\A.TXT", "RA"}},
     .CopyLine = false,
     .Told = nullptr},
    {.Name = "AtTheTargetsAttributes",
     .Answered = 2,
     .Remote = {{"D:\\IN\\A.TXT", "RA"}},
     .CopyLine = false,
     .Told = nullptr},
    {.Name = "AtTheTemporaryCheck",
     .Answered = 3,
     .Remote = {{"D:\\IN\\A.TXT", "RA"}},
     .CopyLine = false,
     .Told = nullptr},
    {.Name = "AtTheCreate",
     .Answered = 4,
     .Remote = {{"D:\\IN\\A.TXT", "RA"}},
     .CopyLine = false,
     .Told = nullptr},
    {.Name = "InTheFirstBlock",
     .Answered = 5,
     .Remote = {{"D:\\IN\\A.TXT", "RA"}, {TEMPORARY, "0 bytes"}},
     .CopyLine = true,
     .Told = nullptr},
    {.Name = "InTheSecondBlock",
     .Answered = 6,
     .Remote = {{"D:\\IN\\A.TXT", "RA"}, {TEMPORARY, "2048 bytes"}},
     .CopyLine = true,
     .Told = nullptr},
    {.Name = "AtTheDate",
     .Answered = 7,
     .Remote = {{"D:\\IN\\A.TXT", "RA"}, {TEMPORARY, "LA"}},
     .CopyLine = true,
     .Told = nullptr},
    {.Name = "AtTheClose",
     .Answered = 8,
     .Remote = {{"D:\\IN\\A.TXT", "RA"}, {TEMPORARY, "LA"}},
     .CopyLine = true,
     .Told = nullptr},
    {.Name = "AtTheDeleteOfTheOldCopy",
     .Answered = 9,
     .Remote = {{"D:\\IN\\A.TXT", "RA"}, {TEMPORARY, "LA"}},
     .CopyLine = true,
     .Told = "D:\\IN\\~DVRUP{}.$$$"},
    {.Name = "AtTheRename",
     .Answered = 10,
     .Remote = {{TEMPORARY, "LA"}},
     .CopyLine = true,
     // The rename went out and no answer came: the remote may have run it.
     .Told = "D:\\IN\\A.TXT or as D:\\IN\\~DVRUP{}.$$$"},
    {.Name = "AtTheAttributes",
     .Answered = 11,
     .Remote = {{"D:\\IN\\A.TXT", "LA"}},
     .CopyLine = true,
     .Told = nullptr},
};

using SilentParam = std::tuple<SilentStep, const char*>;

class SilentUpload : public LinkedSides, public testing::WithParamInterface<SilentParam> {};

TEST_P(SilentUpload, KeepsTheOldCopyOrTheNewOneAndTheSource) {
  const auto& [c, command] = GetParam();
  PutRemote("D/IN/A.TXT", REMOTE_A);
  ServerFaults faults;
  faults.SilentAfter = c.Answered;
  StartRemote(faults);

  EXPECT_EQ(RunProgram({command, "E:\\OUT\\A.TXT", "D:\\IN"}), 12) << MemoryLocal().Out;

  const Lines lines = LinesAfterBanner(MemoryLocal().Out);
  ASSERT_FALSE(lines.empty()) << MemoryLocal().Out;
  EXPECT_EQ(lines.front().rfind("Copy E:\\OUT\\A.TXT to D:\\IN\\A.TXT", 0) == 0, c.CopyLine)
      << MemoryLocal().Out;
  EXPECT_NE(lines.back().find("Dovrel communications error (cannot "), std::string::npos)
      << MemoryLocal().Out;
  Files remoteIn;
  for (const auto& [name, label] : RemoteFiles()) {
    if (name.rfind("D:\\IN\\", 0) == 0) remoteIn[name] = label;
  }
  EXPECT_EQ(remoteIn, c.Remote);
  EXPECT_EQ(LocalFiles(), LOCAL_AT_START);
  const std::string told = "the complete new copy of D:\\IN\\A.TXT is on the remote machine as ";
  if (c.Told == nullptr) {
    EXPECT_EQ(MemoryLocal().Err.find(told), std::string::npos) << MemoryLocal().Err;
  } else {
    EXPECT_NE(MemoryLocal().Err.find(told + c.Told + "\n"), std::string::npos) << MemoryLocal().Err;
  }
  // Three attempts of the request that went unanswered, then nothing but
  // the disconnect (which the silent remote does not answer either).
  const std::vector<Bytes>& writes = FakePort().Writes;
  const auto disconnect = std::find_if(writes.begin(), writes.end(), [](const Bytes& frame) {
    return RequestCommand(frame) == CMD_DISCONNECT;
  });
  ASSERT_GE(disconnect - writes.begin(), 3);
  EXPECT_EQ(*(disconnect - 1), *(disconnect - 3));
  EXPECT_EQ(*(disconnect - 2), *(disconnect - 3));
  EXPECT_TRUE(std::all_of(disconnect, writes.end(),
                          [](const Bytes& frame) { return RequestCommand(frame) == CMD_DISCONNECT; }));
}

INSTANTIATE_TEST_SUITE_P(Steps, SilentUpload,
                         testing::Combine(testing::ValuesIn(SILENT_STEPS), testing::Values("/U", "/UM")),
                         [](const testing::TestParamInfo<SilentParam>& row) {
                           // Test names may not contain "/", so "/UM" becomes a suffix:
                           // "AtTheRename" and "AtTheRenameMoving".
                           return std::string(std::get<0>(row.param).Name) +
                                  (std::string(std::get<1>(row.param)) == "/UM" ? "Moving" : "");
                         });

// ---------------------------------------------------------------- a rename whose outcome is unknown

// The rename of an upload over an old copy fails after the delete: refused
// by the answer to the one request sent, the new copy is under the
// temporary name; when the remote may have run it all the same (no answer,
// broken ones, or a refusal of a repeat that ran again), under either name.
// The words go to the stop note first, for a stop held meanwhile, and the
// note is cleared once the report has said them.
struct RenameCase {
  const char* Name;
  void (*Arrange)(ServerFaults&);
  Files Remote;      // the files of D:\IN afterwards
  const char* Told;  // how the explanation on standard error goes on after the request
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.Name; }

constexpr const char* RENAME_FAILED = "dovrelfile: remote CMD_RENAME D:\\IN\\~DVRUP{}.$$$ -> D:\\IN\\A.TXT: ";
constexpr const char* UNDER_THE_TEMPORARY_NAME =
    "; the complete new copy of D:\\IN\\A.TXT is on the remote machine as D:\\IN\\~DVRUP{}.$$$";
constexpr const char* UNDER_EITHER_NAME =
    "; the rename may have gone through: the complete new copy of D:\\IN\\A.TXT is on the remote machine "
    "as D:\\IN\\A.TXT or as D:\\IN\\~DVRUP{}.$$$";

const RenameCase RENAME_CASES[] = {
    {"RefusedAtOnce",
     [](ServerFaults& f) {
       f.Failures.push_back(ServerFailRule{CMD_RENAME, ""});
     },
     {{TEMPORARY, "LA"}},
     "status 0x85 came back"},
    {"EveryReplyLost",
     [](ServerFaults&) {
       FakePort().ReadFault = FakeFault{1, FOR_THE_REST, CMD_RENAME};
     },
     {{"D:\\IN\\A.TXT", "LA"}},
     "no whole reply after 3 attempts"},
    {"EveryReplyBroken",
     [](ServerFaults& f) { f.CorruptCommands.push_back(CMD_RENAME); },
     {{"D:\\IN\\A.TXT", "LA"}},
     "no whole reply after "},
    {"RepeatRunAgainIsRefused",
     [](ServerFaults& f) {
       f.Replay = ServerReplay::Run;
       FakePort().ReadFault = FakeFault{1, 1, CMD_RENAME};
     },
     {{"D:\\IN\\A.TXT", "LA"}},
     "status 0x82 came back"},
};

class FailedRename : public LinkedSides, public testing::WithParamInterface<RenameCase> {};

TEST_P(FailedRename, SaysUnderWhichNamesTheNewCopyIs) {
  const RenameCase& c = GetParam();
  PutRemote("D/IN/A.TXT", REMOTE_A);
  ServerFaults faults;
  c.Arrange(faults);
  StartRemote(faults);

  EXPECT_EQ(RunProgram({"/U", "E:\\OUT\\A.TXT", "D:\\IN"}), 12) << MemoryLocal().Out;

  Files remoteIn;
  for (const auto& [name, label] : RemoteFiles()) {
    if (name.rfind("D:\\IN\\", 0) == 0) remoteIn[name] = label;
  }
  EXPECT_EQ(remoteIn, c.Remote);
  const std::string& err = MemoryLocal().Err;
  const std::string where =
      std::string(c.Remote.contains(TEMPORARY) ? UNDER_THE_TEMPORARY_NAME : UNDER_EITHER_NAME) + "\n";
  // The report is the last line; any before it are the link's repeats.
  ASSERT_TRUE(err.ends_with("\n")) << err;
  const std::size_t lastStart = err.rfind('\n', err.size() - 2) + 1;
  const std::string report = err.substr(lastStart);
  EXPECT_EQ(report.rfind(std::string(RENAME_FAILED) + c.Told, 0), 0u) << err;
  EXPECT_TRUE(report.ends_with(where)) << err;
  std::istringstream earlier(err.substr(0, lastStart));
  for (std::string line; std::getline(earlier, line);)
    EXPECT_TRUE(line.starts_with("dovrelfile: no reply to CMD_RENAME, trying again")) << err;
  EXPECT_EQ(MemoryLocal().StopNotes, (Lines{report.substr(0, report.size() - 1), ""}));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FailedRename, testing::ValuesIn(RENAME_CASES),
                         [](const testing::TestParamInfo<RenameCase>& row) { return row.param.Name; });

// ---------------------------------------------------------------- stop signals across the put-in-place

// Whether a stop-signal hold was in force as each request went out.
std::vector<std::pair<std::uint8_t, bool>> heldAtRequest;

void FeedServerNotingHolds(const std::uint8_t* bytes, std::size_t count) {
  // Noted before ServerFeed, so it shows the hold in force when the request went out and not after
  // its reply.
  heldAtRequest.emplace_back(RequestCommand(Bytes(bytes, bytes + count)), MemoryLocal().Holds > 0);
  ServerFeed(bytes, count);
}

TEST_F(LinkedSides, UploadHoldsStopSignalsAcrossTheDeleteAndTheRenameOnly) {
  PutRemote("D/IN/A.TXT", REMOTE_A);
  StartRemote({});
  // Must come after StartRemote, which sets Respond to FeedServer.
  FakePort().Respond = FeedServerNotingHolds;
  // The record lives outside the fixture, so entries of an earlier run would otherwise be compared
  // as well.
  heldAtRequest.clear();

  ASSERT_EQ(RunProgram({"/U", "E:\\OUT\\A.TXT", "D:\\IN"}), 0) << MemoryLocal().Out;

  // The two CMD_WRITE are the blocks of 2048 and 452 bytes. Holds cover the delete and the rename
  // because between them D:\IN\A.TXT does not exist, and a stop there would leave the new copy
  // under its temporary name.
  const std::vector<std::pair<std::uint8_t, bool>> expected = {
      {CMD_CONNECT, false},   {CMD_EXISTS, false}, {CMD_GET_ATTR, false}, {CMD_EXISTS, false},
      {CMD_CREATE, false},    {CMD_WRITE, false},  {CMD_WRITE, false},    {CMD_SET_TIME, false},
      {CMD_CLOSE, false},     {CMD_DELETE, true},  {CMD_RENAME, true},    {CMD_SET_ATTR, false},
      {CMD_DISCONNECT, false}};
  EXPECT_EQ(heldAtRequest, expected);
  // Each hold taken must have been let go by the end of the run.
  EXPECT_EQ(MemoryLocal().Holds, 0);
}

// ---------------------------------------------------------------- what the user is told

// The run stops as it always has; standard error says which source stayed
// behind and why.
TEST_F(LinkedSides, MovingUploadNamesTheSourceThatStaysAndWhy) {
  MemoryLocal().RefuseDelete.insert("E:\\OUT\\A.TXT");
  StartRemote({});

  EXPECT_THROW(RunProgram({"/UM", "E:\\OUT\\*.TXT", "D:\\IN"}), EAbort);

  EXPECT_EQ(MemoryLocal().Err,
            "dovrelfile: local E:\\OUT\\A.TXT went across as D:\\IN\\A.TXT but cannot be deleted: "
            "Operation not permitted\n");
}

// A volume label is passed over as a folder is, but told apart.
TEST(PassedOverNotice, CountsVolumeLabelsApartFromFolders) {
  MemoryLocalReset();
  PassedOver passed;
  for (const char* folder : {"ONE", "TWO", "THREE"})
    EXPECT_TRUE(PassOver(passed, folder, ATTR_DIRECTORY, false));
  EXPECT_TRUE(PassOver(passed, "DISK", ATTR_VOLUME, false));
  EXPECT_FALSE(PassOver(passed, "A.TXT", ATTR_ARCHIVE, false));

  TellPassedOver(passed, "D:\\*.*");

  EXPECT_EQ(MemoryLocal().Err,
            "dovrelfile: passed over 3 folders matching D:\\*.*\n"
            "dovrelfile: passed over 1 volume label matching D:\\*.*\n");
}

// ---------------------------------------------------------------- the console of a run

// The console as a terminal user has it: standard error on a terminal 80
// columns wide, standard output on it too or not. Every clock read moves
// the run's clock on by 100 ms.
ConsoleFacts ErrorOnATerminal(bool outputToo) {
  ConsoleFacts facts;
  facts.ErrorTerminal = true;
  facts.OutputTerminal = outputToo;
  facts.SameTerminal = outputToo;
  facts.ErrorColumns = 80;
  return facts;
}

class RunConsole : public LinkedSides {
 protected:
  void SetUp() override {
    LinkedSides::SetUp();
    StartRemote(ServerFaults{});
    MemoryLocal().ClockStepMs = 100;
  }
};

// Clock reads at 0 (the start), one a block (100 .. 500) and the end
// (600): the line is drawn at the start, every 200 ms and at the end, which
// is finished with a line end while the Copy lines go elsewhere.
TEST_F(RunConsole, UploadShowsTheBytesOfTheTotalTheRateTheTimeLeftAndASummary) {
  MemoryPutFile("E:\\OUT\\BIG.BIN", Pattern(10000, 3));
  MemoryLocal().Console = ErrorOnATerminal(false);
  ASSERT_EQ(RunProgram({"/U", "E:\\OUT\\BIG.BIN", "D:\\IN"}), 0) << MemoryLocal().Err;
  EXPECT_EQ(LinesAfterBanner(MemoryLocal().Out), Lines({"Copy E:\\OUT\\BIG.BIN to D:\\IN\\BIG.BIN*****"}));
  const std::string start = "BIG.BIN  0 of 10000 bytes  0%  0 retries";
  const std::string second = "BIG.BIN  4096 of 10000 bytes  40%  20.4 kB/s  0:01 left  0 retries";
  const std::string fourth = "BIG.BIN  8192 of 10000 bytes  81%  20.4 kB/s  0:01 left  0 retries";
  const std::string end = "BIG.BIN  10000 of 10000 bytes  100%  16.6 kB/s  0 retries";
  EXPECT_EQ(MemoryLocal().Err, "\r" + start + "\r" + second + "\r" + fourth + "\r" + end +
                                   std::string(fourth.size() - end.size(), ' ') + "\n" +
                                   "dovrelfile: 1 file, 10000 bytes in 0.6 s, 16.6 kB/s\n");
}

// A repeat after silence is told on a line of its own: the progress line
// is cleared first and comes back at once with the retry counted. The
// remote tells no size, so a download counts without a total.
TEST_F(RunConsole, DownloadCountsWithoutATotalAndTellsARetryOnALineOfItsOwn) {
  MemoryLocal().Console = ErrorOnATerminal(false);
  FakePort().ReadFault = FakeFault{2, 1, CMD_READ};
  ASSERT_EQ(RunProgram({"/D", "D:\\DATA\\A.TXT", "E:\\IN"}), 0) << MemoryLocal().Err;
  const std::string first = "A.TXT  0 bytes  0 retries";
  // The retry meets the second block: drawn at once, then at the end.
  EXPECT_EQ(MemoryLocal().Err, "\r" + first + "\r" + std::string(first.size(), ' ') + "\r" +
                                   "dovrelfile: no reply to CMD_READ, trying again: attempt 2 of 3\n" +
                                   "\rA.TXT  2500 bytes  12.5 kB/s  1 retry" +
                                   "\rA.TXT  2500 bytes  8.3 kB/s  1 retry \n" +
                                   "dovrelfile: 1 file, 2500 bytes in 0.3 s, 8.3 kB/s\n");
  EXPECT_EQ(LocalFiles().at("E:\\IN\\A.TXT"), "RA");
}

// A narrow terminal: the line keeps to its columns but one; the name
// gives way first, from its start, then the time left, the rate and the
// percentage.
TEST_F(RunConsole, NarrowTerminalShortensTheNameAndThenDropsFields) {
  MemoryPutFile("E:\\OUT\\LONGNAME.BIN", Pattern(10000, 4));
  MemoryLocal().Console = ErrorOnATerminal(false);
  MemoryLocal().Console.ErrorColumns = 40;
  ASSERT_EQ(RunProgram({"/U", "E:\\OUT\\LONGNAME.BIN", "D:\\IN"}), 0) << MemoryLocal().Err;
  const std::string err = MemoryLocal().Err;
  EXPECT_EQ(
      err.rfind("\rME.BIN  0 of 10000 bytes  0%  0 retries\rAME.BIN  4096 of 10000 bytes  0 retries", 0), 0u)
      << err;
  for (std::size_t start = err.find('\r'); start != std::string::npos; start = err.find('\r', start + 1)) {
    const std::size_t end = err.find_first_of("\r\n", start + 1);
    EXPECT_LE((end == std::string::npos ? err.size() : end) - start - 1, 39u) << err;
  }
}

// Both streams on one terminal: each Copy line whole at once in place of
// the stars, the progress line under it cleared at the file's end.
TEST_F(RunConsole, OneTerminalShowsTheCopyLineWholeAndClearsTheProgressLine) {
  MemoryLocal().Console = ErrorOnATerminal(true);
  ASSERT_EQ(RunProgram({"/U", "E:\\OUT\\B.TXT", "D:\\IN"}), 0) << MemoryLocal().Err;
  EXPECT_EQ(LinesAfterBanner(MemoryLocal().Out), Lines({"Copy E:\\OUT\\B.TXT to D:\\IN\\B.TXT"}));
  const std::string line = "B.TXT  0 of 2 bytes  0%  0 retries";
  EXPECT_EQ(MemoryLocal().Err, "\r" + line + "\r" + std::string(line.size(), ' ') + "\r" +
                                   "dovrelfile: 1 file, 2 bytes in 0.2 s, 10 B/s\n");
}

// "-q" on one terminal: the stars as ever, and a word to the user ends the
// star line first, so that it starts a line of its own.
TEST_F(RunConsole, QuietKeepsTheStarsAndEndsTheStarLineBeforeAWord) {
  MemoryLocal().Console = ErrorOnATerminal(true);
  FakePort().ReadFault = FakeFault{2, 1, CMD_READ};
  ASSERT_EQ(RunProgram({"-q", "/D", "D:\\DATA\\A.TXT", "E:\\IN"}), 0) << MemoryLocal().Err;
  EXPECT_EQ(LinesAfterBanner(MemoryLocal().Out), Lines({"Copy D:\\DATA\\A.TXT to E:\\IN\\A.TXT*", "*"}));
  EXPECT_EQ(MemoryLocal().Err, "dovrelfile: no reply to CMD_READ, trying again: attempt 2 of 3\n");
}

// Standard output that is not a terminal is what scripts read: today's
// bytes, whatever standard error is and whatever the names hold.
TEST_F(RunConsole, OutputThatIsNoTerminalKeepsItsBytesAndATerminalEscapesThem) {
  const std::string name =
      "\xC2\x9B"
      "2J.TXT";
  PutRemote("D/DATA/" + name, REMOTE_B);
  const std::string raw = "Copy D:\\DATA\\" + name + " to E:\\IN\\" + name;
  struct Case {
    ConsoleFacts Console;
    Lines Output;
  };
  ConsoleFacts outputOnly;
  outputOnly.OutputTerminal = true;
  const Case cases[] = {
      {ConsoleFacts{}, {raw + "*"}},
      {ErrorOnATerminal(false), {raw + "*"}},
      {outputOnly, {"Copy D:\\DATA\\\\xC2\\x9B2J.TXT to E:\\IN\\\\xC2\\x9B2J.TXT*"}},
      {ErrorOnATerminal(true), {"Copy D:\\DATA\\\\xC2\\x9B2J.TXT to E:\\IN\\\\xC2\\x9B2J.TXT"}},
  };
  for (const Case& c : cases) {
    MemoryLocal().Out.clear();
    MemoryLocal().Console = c.Console;
    ASSERT_EQ(RunProgram({"/D",
                          "D:\\DATA\\\xC2\x9B"
                          "2J.TXT",
                          "E:\\IN"}),
              0)
        << MemoryLocal().Err;
    EXPECT_EQ(LinesAfterBanner(MemoryLocal().Out), c.Output);
  }
  // A Delete line too.
  MemoryLocal().Out.clear();
  MemoryLocal().Console = outputOnly;
  ASSERT_EQ(RunProgram({"/L",
                        "D:\\DATA\\\xC2\x9B"
                        "2J.TXT"}),
            0);
  EXPECT_EQ(LinesAfterBanner(MemoryLocal().Out), Lines({"Delete D:\\DATA\\\\xC2\\x9B2J.TXT"}));
}

// Standard error that is no terminal gets no progress unless asked; asked,
// each drawing is a whole line, at most one a second.
TEST_F(RunConsole, ErrorThatIsNoTerminalHasProgressOnlyWhenAsked) {
  ASSERT_EQ(RunProgram({"/U", "E:\\OUT\\A.TXT", "D:\\IN"}), 0);
  EXPECT_EQ(MemoryLocal().Err, "");
  MemoryLocal().Console = ErrorOnATerminal(false);
  ASSERT_EQ(RunProgram({"--no-progress", "/U", "E:\\OUT\\A.TXT", "D:\\IN"}), 0);
  EXPECT_EQ(MemoryLocal().Err, "");
  MemoryLocal().Console = ConsoleFacts{};
  ASSERT_EQ(RunProgram({"--progress", "/U", "E:\\OUT\\A.TXT", "D:\\IN"}), 0);
  EXPECT_EQ(MemoryLocal().Err,
            "A.TXT  0 of 2500 bytes  0%  0 retries\n"
            "A.TXT  2500 of 2500 bytes  100%  8.3 kB/s  0 retries\n"
            "dovrelfile: 1 file, 2500 bytes in 0.3 s, 8.3 kB/s\n");
}

// A pattern that matched nothing and holds no "\": the shell may have
// eaten them, and the line says how to keep them.
TEST_F(RunConsole, NothingMatchingWithoutABackslashHintsAtQuoting) {
  const std::string hint = " (a shell drops the \\ of names not quoted: quote them, as in 'D:\\DATA\\*.TXT')";
  struct Case {
    std::string Pattern;
    bool Shell;
    std::string Err;
  };
  const Case cases[] = {
      {"D:DATA*.TXT", true, "dovrelfile: nothing on the remote matches D:DATA*.TXT" + hint + "\n"},
      {"D:\\DATA\\X*.TXT", true, "dovrelfile: nothing on the remote matches D:\\DATA\\X*.TXT\n"},
      {"D:DATA*.TXT", false, "dovrelfile: nothing on the remote matches D:DATA*.TXT\n"},
  };
  for (const Case& c : cases) {
    MemoryLocal().Err.clear();
    MemoryLocal().ShellCommandLine = c.Shell;
    EXPECT_EQ(RunProgram({"/D", c.Pattern, "E:\\IN"}), 0);
    EXPECT_EQ(MemoryLocal().Err, c.Err);
  }
}

// ---------------------------------------------------------------- the connection's owner

struct ConnectionEnd {
  const char* Name;
  // Gets the connection by reference; the test's own object is destroyed after it returns,
  // whatever was done here.
  void (*End)(RemoteConnection& connection);
  // Compared in full and in order, so a second disconnect would fail the case.
  std::vector<std::uint8_t> Commands;  // every request written
};

void PrintTo(const ConnectionEnd& c, std::ostream* os) { *os << c.Name; }

const ConnectionEnd CONNECTION_ENDS[] = {
    {"DisconnectsOnce",
     [](RemoteConnection& connection) {
       EXPECT_TRUE(connection.disconnect());
       // A repeated call still answers true but sends nothing, as the expected list holds a single
       // CMD_DISCONNECT.
       EXPECT_TRUE(connection.disconnect());
       EXPECT_FALSE(connection.isOpen());
     },
     {CMD_CONNECT, CMD_DISCONNECT}},
    {"GoesWithoutTheExchange", [](RemoteConnection&) {}, {CMD_CONNECT}},
    {"MovesToANewOwner",
     [](RemoteConnection& connection) {
       // The new owner is destroyed when this lambda returns, the old one later in the test, so
       // both destructors run and the link must still end just once.
       RemoteConnection next = std::move(connection);
       // Reads the moved-from object on purpose: it must report itself closed, or its destructor
       // would act on a port it no longer owns.
       EXPECT_FALSE(connection.isOpen());
       EXPECT_TRUE(next.isOpen());
       EXPECT_TRUE(FakePort().Open) << "the moved-from owner gave the port back";
       EXPECT_TRUE(next.disconnect());
     },
     {CMD_CONNECT, CMD_DISCONNECT}},
};

class ConnectionOwner : public LinkedSides, public testing::WithParamInterface<ConnectionEnd> {};

TEST_P(ConnectionOwner, EndsTheLinkAtMostOnceAndAlwaysClosesThePort) {
  const ConnectionEnd& c = GetParam();
  // The emulator has to be running first, since connecting is itself a request that needs an
  // answer.
  StartRemote(ServerFaults{});
  {
    // The inner block makes the destructor run before the checks below. In GoesWithoutTheExchange
    // that destructor alone has to close the port.
    RemoteConnection connection = ConnectRemote(RunSettings{});
    ASSERT_TRUE(connection.isOpen());
    c.End(connection);
  }
  EXPECT_EQ(WrittenCommands(), c.Commands);
  EXPECT_FALSE(FakePort().Open);
  // The filer's link state must be cleared even when no disconnect was sent.
  EXPECT_FALSE(FilerLinkNow().Connected);
}

INSTANTIATE_TEST_SUITE_P(Ends, ConnectionOwner, testing::ValuesIn(CONNECTION_ENDS),
                         [](const testing::TestParamInfo<ConnectionEnd>& row) { return row.param.Name; });

}  // namespace
