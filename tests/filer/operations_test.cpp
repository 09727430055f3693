// Remote operations against the fake port: what each sends, what it takes
// from the reply, and what it refuses to send.
#include <gtest/gtest.h>

#include <cstring>

#include "filer/filer.h"
#include "tests/filer/fake_port.h"

namespace {

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    FilerReset();
    FakePortReset();
    // The connect reply has to be queued first, since no responder is set. Clearing the writes and
    // calls afterwards lets a test count from its own first request.
    FakePort().Replies.push_back(Whole(EncodeFrame({0x01, CMD_CONNECT, 0, 0x81, 0x02, 0, 0})));
    ASSERT_TRUE(FilerConnect("COM1", 115200));
    FakePort().Writes.clear();
    FakePort().Calls.clear();
  }

  // Queues a reply for the exchange that carries the next sequence number.
  void Answer(std::uint8_t command, const Bytes& payload, std::uint8_t offset = 0) {
    // The offset serves tests that queue several replies at once: with the link at 1, offsets 0, 1
    // and 2 answer exchanges 1, 2 and 3. The cast wraps 256 to 0.
    const std::uint8_t sequence = static_cast<std::uint8_t>(FilerLinkNow().Sequence + offset);
    Bytes counted = payload;
    counted.insert(counted.begin(), {0x01, command, sequence, 0x81, 0x02});
    FakePort().Replies.push_back(Whole(EncodeFrame(counted)));
  }

  // The command code of the EDovrelException raised, or 0 when nothing was; other exceptions pass
  // through and fail the test.
  static std::uint8_t RaisedCode(const std::function<void()>& operation) {
    try {
      operation();
    } catch (const EDovrelException& error) {
      return error.commandCode();
    }
    return 0;
  }
};

TEST_F(Operations, ReadingFourKilobytesTakesThreeReads) {
  std::uint8_t buffer[MAX_DATA_BYTES];
  const std::uint16_t expected[] = {2048, 2048, 0};
  for (std::uint8_t i = 0; i < 3; ++i) {
    // With a fill of 0x10 each data byte is doubled in the frame, so 2048 bytes travel as 4096,
    // and the count holds only if the pairs are joined again.
    Answer(CMD_READ, ReadReplyPayload(expected[i], expected[i], 0x10), i);
  }
  for (std::uint16_t want : expected) EXPECT_EQ(FilerRead(buffer, 2048), want);
  EXPECT_EQ(buffer[2047], 0x10);
}

TEST_F(Operations, CountsOver2048RaiseUnsent) {
  std::uint8_t buffer[MAX_DATA_BYTES + 1] = {};
  EXPECT_EQ(RaisedCode([&] { FilerRead(std::span(buffer).first<MAX_DATA_BYTES>(), 2049); }), CMD_READ);
  EXPECT_EQ(RaisedCode([&] { FilerWrite(buffer); }), CMD_WRITE);
  EXPECT_TRUE(FakePort().Writes.empty());
}

TEST_F(Operations, EmptyWriteSendsABlockWithNoData) {
  Answer(CMD_WRITE, {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(FilerWrite({}), 0);
  ASSERT_EQ(FakePort().Writes.size(), 1u);
  // Each byte takes three characters in the dump, so 15 skips the five preamble bytes and 29
  // covers ten bytes. The closing 10 comes right after the zero count.
  EXPECT_EQ(Hex(FakePort().Writes[0]).substr(15, 29), "01 15 01 01 02 00 00 00 00 10");
}

TEST_F(Operations, ExistsAnswers) {
  for (auto [answer, expected] : {std::pair{0, false}, std::pair{1, true}, std::pair{2, true}}) {
    Answer(CMD_EXISTS, {0, 0, 0, 0, static_cast<std::uint8_t>(answer), 0});
    EXPECT_EQ(FilerExists("X.TXT"), expected) << answer;
  }
}

TEST_F(Operations, StampBytesReadAndSentLeastSignificantFirst) {
  Answer(CMD_GET_TIME, {0, 0, 0, 0, 0x21, 0x60, 0x52, 0x33});
  const std::uint32_t stamp = FilerGetTime();
  // In the DOS format 0x3352 is year 25 from 1980, month 10, day 18, and 0x6021 is 12 hours, 1
  // minute and one two-second unit.
  EXPECT_EQ(stamp >> 16, 0x3352u);     // 18 October 2005
  EXPECT_EQ(stamp & 0xFFFF, 0x6021u);  // 12:01:02
  Answer(CMD_SET_TIME, {0, 0, 0, 0, 0, 0});
  FilerSetTime(stamp);
  ASSERT_EQ(FakePort().Writes.size(), 2u);
  EXPECT_NE(Hex(FakePort().Writes[1]).find("02 00 00 21 60 52 33 10 03"), std::string::npos);
}

TEST_F(Operations, AttributeByteTravelsBothWays) {
  Answer(CMD_GET_ATTR, {0, 0, 0, 0, 0x21, 0});
  EXPECT_EQ(FilerGetAttr("A.TXT"), 0x21);
  Answer(CMD_SET_ATTR, {0, 0, 0, 0, 0, 0});
  FilerSetAttr("A.TXT", 0x01);
  // The attribute follows the name directly, as 01 00, with the frame's end right after.
  EXPECT_NE(Hex(FakePort().Writes[1]).find("41 2E 54 58 54 01 00 10 03"), std::string::npos);
}

TEST_F(Operations, RenameLimits) {
  // One over the limit of 2048, tried in each position.
  const std::string tooLong(2049, 'N');
  EXPECT_EQ(RaisedCode([&] { FilerRename("A.TXT", tooLong); }), CMD_RENAME);
  EXPECT_EQ(RaisedCode([&] { FilerRename(tooLong, "B.TXT"); }), CMD_RENAME);
  EXPECT_TRUE(FakePort().Writes.empty());
}

TEST_F(Operations, NameBeyondSixteenBitsIsRefusedUnsent) {
  const std::string huge(70000, 'N');
  EXPECT_EQ(RaisedCode([&] { FilerOpen(huge); }), CMD_OPEN);
  EXPECT_TRUE(FakePort().Writes.empty());
}

// A close takes no name of its own, yet after the refused delete it is refused as well, with
// nothing written.
TEST_F(Operations, CloseAfterAnOverlongNameIsRefusedToo) {
  EXPECT_EQ(RaisedCode([&] { FilerDelete(std::string(2049, 'N')); }), CMD_DELETE);
  EXPECT_EQ(RaisedCode([] { FilerClose(); }), CMD_CLOSE);
  EXPECT_TRUE(FakePort().Writes.empty());
}

TEST_F(Operations, EntryNamesOfThirteenAndFewerCharacters) {
  RemoteDirEntry entry{};
  // The copy leaves out the literal's closing zero, so the name has to end at 13 characters; in
  // the second case it ends at the zero, before the leftover ZZZ.
  std::memcpy(entry.Name, "ABCDEFGH.TXTX", 13);
  EXPECT_EQ(RemoteEntryName(entry), "ABCDEFGH.TXTX");
  std::memcpy(entry.Name, "SHORT.TXT\0ZZZ", 13);
  EXPECT_EQ(RemoteEntryName(entry), "SHORT.TXT");
}

TEST_F(Operations, FindNextFillsTheEntryAndEndsOnAnswerZero) {
  Bytes entryBytes(22, 0);
  entryBytes[0] = 0x21;
  std::memcpy(entryBytes.data() + 9, "A.TXT", 5);
  Bytes payload = {0, 0, 0, 0, 22, 0};
  payload.insert(payload.end(), entryBytes.begin(), entryBytes.end());
  // Four bytes follow the entry, the first of them 1. The second reply has length 0, no entry and
  // 0 in that place, which ends the search.
  payload.insert(payload.end(), {1, 0, 0, 0});
  Answer(CMD_FIND_NEXT, payload);
  Answer(CMD_FIND_NEXT, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1);
  RemoteDirEntry entry{};
  ASSERT_TRUE(FilerFindNext(entry));
  EXPECT_EQ(entry.Attr, 0x21);
  EXPECT_EQ(RemoteEntryName(entry), "A.TXT");
  EXPECT_FALSE(FilerFindNext(entry));
}

// A reply that carries another command's layout stores only into what the
// operation lent, within its size, and is refused after that one attempt.
TEST_F(Operations, ForeignReplyNeverWritesIntoTheNameOrPastTheArea) {
  // Answer takes the link's current sequence number, so the command and its layout are what is
  // foreign here.
  Answer(CMD_READ, ReadReplyPayload(60, 60, 0x77));  // 60 data bytes for a 1-byte attribute request
  const std::string name = "KEEP.TXT";
  EXPECT_EQ(RaisedCode([&] { FilerGetAttr(name); }), CMD_GET_ATTR);
  EXPECT_EQ(name, "KEEP.TXT");
  EXPECT_EQ(FakePort().Writes.size(), 1u);

  Answer(CMD_READ, ReadReplyPayload(60, 60, 0x77));  // into a 4-byte stamp
  EXPECT_EQ(RaisedCode([] { FilerGetTime(); }), CMD_GET_TIME);

  Answer(CMD_GET_TIME, {0, 0, 0, 0, 1, 2, 3, 4});  // a stamp for an open: the name is not an area
  const std::string open = "OPEN.TXT";
  EXPECT_EQ(RaisedCode([&] { FilerOpen(open); }), CMD_OPEN);
  EXPECT_EQ(open, "OPEN.TXT");
}

}  // namespace
