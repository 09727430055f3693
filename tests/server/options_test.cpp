// The command line of dovrelserve.
#include "tests/server/server_test_support.h"

namespace servertest {
namespace {

using Args = std::vector<std::string>;

// Options may stand before or after ROOT: the first line has them on both sides of it, the second
// only after it. Each of the three blocks chooses another form.
TEST(Options, FormsAndSettingsAreRead) {
  const ServerOptions link = ServerParseOptions({"-v", "--baud", "9600", "ROOT", "--link", "/tmp/line"});
  EXPECT_TRUE(link.Verbose);
  EXPECT_EQ(link.Baud, 9600);
  EXPECT_EQ(link.Model.Root, "ROOT");
  EXPECT_EQ(link.Form, ServerForm::Link);
  EXPECT_EQ(link.LinkPath, "/tmp/line");

  // A value may be joined to its option by "=" as well as follow it as the next word. The drive
  // letter is taken in either case: "x=/srv/x" fills slot 'X' - 'A', which is 23.
  const ServerOptions device = ServerParseOptions({"ROOT", "--device=/dev/ttyS1", "--drive", "x=/srv/x"});
  EXPECT_EQ(device.Form, ServerForm::Device);
  EXPECT_EQ(device.Device, "/dev/ttyS1");
  EXPECT_EQ(device.Model.Drives['X' - 'A'], "/srv/x");

  // The words after -- include two that would otherwise be options. They must reach the command
  // untouched and in order, so --link neither changes the form nor asks for a value.
  const ServerOptions command = ServerParseOptions({"ROOT", "--", "client", "-v", "--link"});
  EXPECT_EQ(command.Form, ServerForm::Command);
  EXPECT_EQ(command.Command, (Args{"client", "-v", "--link"}));
  EXPECT_FALSE(command.Verbose) << "options after -- belong to the command";
}

// Nearly every number here is different, so that a value stored in the wrong field shows up. An
// option given twice adds to its list in the order given: --drop-reply 7 and then 9 reads as {7,
// 9}.
TEST(Options, FaultsAreRead) {
  const ServerOptions options = ServerParseOptions({"--seed",
                                                    "9",
                                                    "--drop-reply",
                                                    "7",
                                                    "--drop-reply",
                                                    "9",
                                                    "--drop-rate",
                                                    "0.25",
                                                    "--corrupt-reply",
                                                    "3",
                                                    "--corrupt-rate=0.5",
                                                    "--cut-reply",
                                                    "4",
                                                    "--cut-rate",
                                                    "0.125",
                                                    "--pause-reply",
                                                    "5",
                                                    "--pause-rate=0.0625",
                                                    "--pause-ms",
                                                    "300",
                                                    "--fail",
                                                    "cmd_delete",
                                                    "--fail",
                                                    "OPEN=D:\\A.TXT",
                                                    "--fail",
                                                    "0x12",
                                                    "--fail-name",
                                                    "B.TXT",
                                                    "--fail-status",
                                                    "0x83",
                                                    "--silent-after",
                                                    "30",
                                                    "--hostile-name",
                                                    "..\\X",
                                                    "ROOT",
                                                    "--link",
                                                    "L"});
  // A reference into options, which must therefore outlive it.
  const ServerFaults& f = options.Faults;
  EXPECT_EQ(f.Seed, 9u);
  EXPECT_EQ(f.DropReplies, (std::vector<std::uint64_t>{7, 9}));
  EXPECT_DOUBLE_EQ(f.DropRate, 0.25);
  EXPECT_EQ(f.CorruptReplies, (std::vector<std::uint64_t>{3}));
  EXPECT_DOUBLE_EQ(f.CorruptRate, 0.5);
  EXPECT_EQ(f.CutReplies, (std::vector<std::uint64_t>{4}));
  EXPECT_DOUBLE_EQ(f.CutRate, 0.125);
  EXPECT_EQ(f.PauseReplies, (std::vector<std::uint64_t>{5}));
  EXPECT_DOUBLE_EQ(f.PauseRate, 0.0625);
  EXPECT_EQ(f.PauseMs, 300u);
  // Three --fail and one --fail-name make four entries in one list, in command-line order. This is
  // an ASSERT because the lines below index the list.
  ASSERT_EQ(f.Failures.size(), 4u);
  // A command may be written in lower case with its prefix (cmd_delete), without the prefix (OPEN)
  // or as a number (0x12, which is CMD_FIND_FIRST).
  EXPECT_EQ(f.Failures[0].Command, CMD_DELETE);
  // A --fail without "=NAME" leaves the name empty; "OPEN=D:\\A.TXT" is split at the "=" into
  // command and name.
  EXPECT_EQ(f.Failures[0].Name, "");
  EXPECT_EQ(f.Failures[1].Command, CMD_OPEN);
  EXPECT_EQ(f.Failures[1].Name, "D:\\A.TXT");
  EXPECT_EQ(f.Failures[2].Command, CMD_FIND_FIRST);
  // --fail-name gives a name and no command, so the command stays unset instead of holding some
  // default number.
  EXPECT_FALSE(f.Failures[3].Command.has_value());
  EXPECT_EQ(f.Failures[3].Name, "B.TXT");
  EXPECT_EQ(f.FailStatus, 0x83);
  EXPECT_EQ(f.SilentAfter, 30u);
  // The hostile name is kept exactly as typed, with its ".." and backslash.
  EXPECT_EQ(options.Model.HostileNames, (Args{"..\\X"}));
}

// The faults that take a request number take a command as well, for every
// request of it; the model's own oddities come from the same table.
TEST(Options, FaultsByCommandAndRemoteOdditiesAreRead) {
  // The same option sorts its value by kind: "rename" goes to DropCommands and "4" to DropReplies,
  // so both may be given on one line.
  const ServerOptions options = ServerParseOptions(
      {"--drop-reply", "rename", "--drop-reply", "4", "--corrupt-reply", "CMD_READ", "--late-reply", "delete",
       "--write-room", "5997", "--read-ignores-count", "ROOT", "--link", "L"});
  const ServerFaults& f = options.Faults;
  EXPECT_EQ(f.DropCommands, (std::vector<std::uint8_t>{CMD_RENAME}));
  EXPECT_EQ(f.DropReplies, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(f.CorruptCommands, (std::vector<std::uint8_t>{CMD_READ}));
  // A command name must not leave an entry in the list of reply numbers as well.
  EXPECT_TRUE(f.CorruptReplies.empty());
  EXPECT_EQ(f.LateCommands, (std::vector<std::uint8_t>{CMD_DELETE}));
  EXPECT_EQ(options.Model.WriteRoom, 5997u);
  EXPECT_TRUE(options.Model.ReadIgnoresCount);
  // Without --write-room the setting is absent, which differs from a room of 0.
  EXPECT_FALSE(ServerParseOptions({"ROOT", "--link", "L"}).Model.WriteRoom.has_value());
}

// Each line breaks a rule of its own: no ROOT or two, no form or two, -- with no command after it,
// an option without its value, an unknown option, a value given to the plain flag -v, and then
// values that are not numbers, are out of range or name nothing. Apart from the rows about ROOT
// and the form, the rest of the line is usable, so the refusal comes from the fault under test.
TEST(Options, UnusableCommandLinesAreRefused) {
  const Args cases[] = {
      {},
      {"ROOT"},
      {"--link", "L"},
      {"ROOT", "--link", "L", "--device", "D"},
      {"ROOT", "OTHER", "--link", "L"},
      {"ROOT", "--"},
      {"ROOT", "--link"},
      {"--bogus", "ROOT", "--link", "L"},
      {"-v=1", "ROOT", "--link", "L"},
      {"--baud", "0", "ROOT", "--link", "L"},
      {"--baud", "fast", "ROOT", "--link", "L"},
      {"--drop-reply", "0", "ROOT", "--link", "L"},
      {"--corrupt-reply", "CMD_NOPE", "ROOT", "--link", "L"},
      {"--write-room", "lots", "ROOT", "--link", "L"},
      {"--drop-rate", "1.5", "ROOT", "--link", "L"},
      {"--cut-rate", "-0.1", "ROOT", "--link", "L"},
      {"--pause-rate", "x", "ROOT", "--link", "L"},
      {"--fail", "CMD_NOPE", "ROOT", "--link", "L"},
      {"--fail-status", "0x81", "ROOT", "--link", "L"},
      {"--drive", "1=/x", "ROOT", "--link", "L"},
  };
  for (const Args& args : cases) {
    // The words are joined for the trace, so that a failure shows which command line was accepted.
    std::string line;
    for (const std::string& arg : args) line += arg + " ";
    SCOPED_TRACE(line);
    // Only EServerUsage will do: a different exception, such as one from a number conversion,
    // fails the test.
    EXPECT_THROW(ServerParseOptions(args), EServerUsage);
  }
}

// In and out each have a corrupt rate and a drop rate. The four values differ, so a swapped
// direction or kind is noticed.
TEST(Options, ByteNoisePerDirectionAndBothAtOnce) {
  const ServerFaults each =
      ServerParseOptions({"--corrupt-bytes-in", "0.25", "--drop-bytes-in", "0.5", "--corrupt-bytes-out",
                          "0.125", "--drop-bytes-out", "0.0625", "ROOT", "--link", "L"})
          .Faults;
  EXPECT_DOUBLE_EQ(each.NoiseIn.CorruptRate, 0.25);
  EXPECT_DOUBLE_EQ(each.NoiseIn.DropRate, 0.5);
  EXPECT_DOUBLE_EQ(each.NoiseOut.CorruptRate, 0.125);
  EXPECT_DOUBLE_EQ(each.NoiseOut.DropRate, 0.0625);
  // The one rate is shared equally between corrupting and dropping, and both directions get the
  // same: 0.001 becomes 0.0005 for each of the four.
  const ServerFaults both = ServerParseOptions({"--byte-errors", "0.001", "ROOT", "--link", "L"}).Faults;
  for (const ByteNoise& noise : {both.NoiseIn, both.NoiseOut}) {
    EXPECT_DOUBLE_EQ(noise.CorruptRate, 0.0005);
    EXPECT_DOUBLE_EQ(noise.DropRate, 0.0005);
  }
  // The combined rate has an upper limit too; 2 is refused.
  EXPECT_THROW(ServerParseOptions({"--byte-errors", "2", "ROOT", "--link", "L"}), EServerUsage);
}

// An option added to the parser is not checked here until it is also added to this list.
TEST(Options, HelpNamesEveryOption) {
  const std::string help = ServerUsageText();
  for (const char* option : {"--link",
                             "--device",
                             "--drive",
                             "--baud",
                             "-v",
                             "--seed",
                             "--drop-reply",
                             "--drop-rate",
                             "--corrupt-reply",
                             "--corrupt-rate",
                             "--cut-reply",
                             "--cut-rate",
                             "--pause-reply",
                             "--pause-rate",
                             "--pause-ms",
                             "--fail",
                             "--fail-name",
                             "--fail-status",
                             "--silent-after",
                             "--hostile-name",
                             "--hostile-names",
                             "--byte-errors",
                             "--corrupt-bytes-in",
                             "--drop-bytes-in",
                             "--corrupt-bytes-out",
                             "--drop-bytes-out"}) {
    // The two spaces before and the one after make the match exact. Without the trailing space,
    // "--fail" would be found in "--fail-name" and "--hostile-name" in "--hostile-names". The help
    // text must therefore keep this layout, with a space after the option even where it takes no
    // value.
    EXPECT_NE(help.find(std::string("  ") + option + " "), std::string::npos) << option;
  }
  // Help is accepted alone, although a line without ROOT and a form is otherwise refused.
  EXPECT_TRUE(ServerParseOptions({"--help"}).Help);
}

}  // namespace
}  // namespace servertest
