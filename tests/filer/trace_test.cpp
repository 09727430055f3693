// The wire trace against the fake port: the lines of a connect and of an
// exchange that needs a second attempt, the cut of a long frame, and nothing
// at all without the variable.
#include "filer/trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "filer/filer.h"
#include "tests/filer/fake_port.h"
#include "tests/support/temp_folder.h"

namespace {

using Lines = std::vector<std::string>;

// The trace's lines with the time of day checked and taken off.
Lines TraceLines(const std::filesystem::path& path) {
  std::ifstream file(path);
  Lines lines;
  const std::regex time("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{6} ");
  for (std::string line; std::getline(file, line);) {
    EXPECT_TRUE(std::regex_search(line, time)) << line;
    lines.push_back(line.substr(16));
  }
  return lines;
}

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DOVRELFILE_TRACE", path_.c_str(), 1);
    FilerReset();
    FakePortReset();
  }
  void TearDown() override {
    unsetenv("DOVRELFILE_TRACE");
    FilerReset();
  }

  testsupport::TempFolder folder_;
  std::filesystem::path path_ = folder_ / "trace.log";
};

TEST_F(Trace, ConnectAndARetriedExchange) {
  const Bytes connect = EncodeFrame({0x01, CMD_CONNECT, 0, 0x01, 0x02});
  const Bytes connected = EncodeFrame({0x01, CMD_CONNECT, 0, 0x81, 0x02, 0, 0});
  const Bytes exists = EncodeFrame({0x01, CMD_EXISTS, 1, 0x01, 0x02, 1, 0, 'A', 0, 0});
  const Bytes answer = EncodeFrame({0x01, CMD_EXISTS, 1, 0x81, 0x02, 0, 0, 0, 0, 1, 0});
  FakePort().Replies.push_back(Whole(connected));
  FakePort().Replies.push_back(FakeReply{});  // silence: the first attempt times out
  FakePort().Replies.push_back(Whole(answer));
  ASSERT_TRUE(FilerConnect("COM1", 115200));
  EXPECT_TRUE(FilerExists("A"));
  const Lines expected = {
      "-- purge and abort",
      "-- purge",
      "-> CMD_CONNECT seq 0 status 0x01 len 0/0 bytes 18: 00 00 00 00 " + Hex(connect),
      "<- CMD_CONNECT seq 0 status 0x81 len 0/0 bytes 16: " + Hex(connected),
      "-- purge",
      "-> CMD_EXISTS seq 1 status 0x01 len 1/0 A bytes 19: " + Hex(exists),
      "-- time-out CMD_EXISTS after 0 bytes",
      "-- retry CMD_EXISTS attempt 2",
      "-- purge",
      "-> CMD_EXISTS seq 1 status 0x01 len 1/0 A bytes 19: " + Hex(exists),
      // An answer carries no count: the name's length is not shown as one.
      "<- CMD_EXISTS seq 1 status 0x81 len 0/0 bytes 20: " + Hex(answer),
  };
  EXPECT_EQ(TraceLines(path_), expected);
}

// The lengths are those the frame states, as the emulator reads them: a
// request without a length field shows none, whatever the link kept from
// the request before; names show as text, a rename's both.
TEST_F(Trace, LengthsAsTheFrameStatesThemAndNamesAsText) {
  FakePort().Replies.push_back(Whole(EncodeFrame({0x01, CMD_CONNECT, 0, 0x81, 0x02, 0, 0})));
  ASSERT_TRUE(FilerConnect("COM1", 115200));
  FakePort().Replies.push_back(Whole(EncodeFrame({0x01, CMD_RENAME, 1, 0x81, 0x02, 0, 0, 0, 0, 0, 0})));
  FakePort().Replies.push_back(Whole(EncodeFrame({0x01, CMD_CLOSE, 2, 0x81, 0x02, 0, 0, 0, 0, 0, 0})));
  FilerRename("D:\\OLD.TXT", "NEW\x01.TXT");
  FilerClose();
  Lines sent;
  for (const std::string& line : TraceLines(path_)) {
    if (line.rfind("-> CMD_RENAME", 0) == 0 || line.rfind("-> CMD_CLOSE", 0) == 0)
      sent.push_back(line.substr(0, line.find(" bytes")));
  }
  EXPECT_EQ(sent, Lines({"-> CMD_RENAME seq 1 status 0x01 len 10/8 D:\\OLD.TXT -> NEW\\x01.TXT",
                         "-> CMD_CLOSE seq 2 status 0x01 len 0/0"}));
}

// The run's line quotes each word so that a shell reads it back as it was
// typed, bytes outside printable ASCII among them.
TEST_F(Trace, TheRunLineQuotesEachWordAsAShellReadsItBack) {
  const std::vector<std::string> words = {"/D", "CAF\xC3\xA9.TXT", "D:\\*.TXT", "it's", "\x01\\'x", "E:"};
  FilerTraceRunStart("9", words);
  const Lines lines = TraceLines(path_);
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "-- run dovrelfile 9: ";
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  const std::string quoted = lines[0].substr(prefix.size());
  EXPECT_EQ(quoted, "/D $'CAF\\xC3\\xA9.TXT' 'D:\\*.TXT' 'it'\\''s' $'\\x01\\\\\\'x' E:");
  // What bash makes of it, one word a line.
  const std::filesystem::path script = folder_ / "words.sh";
  std::ofstream(script) << "printf '%s\\n' " << quoted << "\n";
  std::FILE* shell = popen(("/bin/bash " + script.string()).c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::string back;
  char chunk[256];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, shell)) > 0;) back.append(chunk, n);
  EXPECT_EQ(pclose(shell), 0);
  std::string expected;
  for (const std::string& word : words) expected += word + "\n";
  EXPECT_EQ(back, expected);
}

TEST_F(Trace, ABrokenReplyAndALongFrame) {
  FakePort().Replies.push_back(Whole(EncodeFrame({0x01, CMD_CONNECT, 0, 0x81, 0x02, 0, 0})));
  ASSERT_TRUE(FilerConnect("COM1", 115200));
  Bytes cut = EncodeFrame({0x01, CMD_WRITE, 1, 0x81, 0x02, 0, 0, 0, 0, 8, 0});
  cut.resize(9);
  FakePort().Replies.push_back(Whole(cut));
  Bytes bad = EncodeFrame({0x01, CMD_WRITE, 1, 0x81, 0x02, 0, 0, 0, 0, 8, 0});
  bad.back() ^= 0xFF;
  FakePort().Replies.push_back(Whole(bad));
  FakePort().Replies.push_back(Whole(EncodeFrame({0x01, CMD_WRITE, 1, 0x81, 0x02, 0, 0, 0, 0, 0x2C, 0x01})));
  std::uint8_t block[300] = {};
  EXPECT_EQ(FilerWrite(block), 300);
  const Lines lines = TraceLines(path_);
  ASSERT_EQ(lines.size(), 16u);
  // The request: its lengths, then the first TRACE_HEX_BYTES bytes and a cut.
  EXPECT_EQ(
      lines[5],
      "-> CMD_WRITE seq 1 status 0x01 len 300/0 bytes 318: 16 16 16 10 02 01 15 01 01 02 00 00 2C 01 00 00 "
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ...");
  EXPECT_EQ(lines[6],
            "<- CMD_WRITE seq 1 status 0x81 len 0/0 [incomplete] bytes 9: 16 16 16 10 02 01 15 01 81");
  EXPECT_EQ(lines[7], "-- time-out CMD_WRITE after 9 bytes");
  EXPECT_EQ(lines[8], "-- retry CMD_WRITE attempt 2");
  EXPECT_EQ(lines[11], "<- CMD_WRITE seq 1 status 0x81 len 8/0 [broken] bytes 20: " + Hex(bad));
  EXPECT_EQ(lines[12], "-- retry CMD_WRITE attempt 3");
  EXPECT_EQ(lines[15].substr(0, 41), "<- CMD_WRITE seq 1 status 0x81 len 300/0 ");
}

TEST(TraceOff, WritesNothingWithoutTheVariable) {
  unsetenv("DOVRELFILE_TRACE");
  FilerReset();
  FakePortReset();
  const testsupport::TempFolder folder;
  FakePort().Replies.push_back(Whole(EncodeFrame({0x01, CMD_CONNECT, 0, 0x81, 0x02, 0, 0})));
  ASSERT_TRUE(FilerConnect("COM1", 115200));
  EXPECT_FALSE(FilerTraceOn());
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  FilerReset();
}

TEST(TraceLine, SharedFormOfAFrameWithANote) {
  const std::uint8_t bytes[] = {0x16, 0x16, 0x16, 0x10, 0x02};
  TraceFrame frame;
  frame.Direction = TraceDirection::Received;
  frame.Command = 0x77;
  frame.Sequence = 255;
  frame.Status = 0x85;
  frame.Len[0] = 2048;
  frame.Len[1] = 12;
  frame.Note = "#9 D:\\X";
  frame.Bytes = bytes;
  frame.Count = sizeof bytes;
  const std::string line = FilerTraceFrameLine(frame);
  ASSERT_GT(line.size(), 16u);
  EXPECT_EQ(line.substr(15),
            " <- command 0x77 seq 255 status 0x85 len 2048/12 #9 D:\\X bytes 5: 16 16 16 10 02");
  EXPECT_EQ(FilerTraceEventLine("purge").substr(15), " -- purge");
}

}  // namespace
