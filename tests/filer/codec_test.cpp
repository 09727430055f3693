// The frame codec: worked frames in both directions, and the reply parse's
// edge cases, each reply run whole, byte by byte and split at every position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "filer/filer.h"
#include "tests/filer/fake_port.h"

namespace {

// Drives SendRequest and ReceiveReply against a fake serial port and compares exact bytes, as the
// two ends of a line must agree on them. Request tests set the link status through FilerReset,
// send, and read what was recorded in FakePort().Writes. Reply tests queue a line in
// FakePort().Replies, receive it, and look at the verdict, the reply's fields and the data area.
// Frames too long to spell out come from EncodeFrame, which one test pins to a literal line. Link
// state and fake port are shared by all tests, so both are reset before a request or reply is
// tried.
Bytes ReadReply(std::uint16_t count, std::size_t dataBytes, std::uint8_t fill) {
  Bytes counted = {0x01, CMD_READ, 0x07, 0x81, 0x02};
  const Bytes payload = ReadReplyPayload(count, dataBytes, fill);
  counted.insert(counted.end(), payload.begin(), payload.end());
  return EncodeFrame(counted);
}

// A block whose 0x10 bytes stand alone, in pairs and in a run of four, at
// its first and last byte and on both sides of every eighth byte, among
// bytes of every other value.
Bytes MixedBlock() {
  // The factor 151 is odd, so i * 151 + 7 takes all 256 byte values in each stretch of 256. The
  // pattern therefore yields a 0x10 of its own at index 95 and every 256 bytes after it, eight in
  // all, besides the thirteen set below.
  Bytes block(MAX_DATA_BYTES);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 151 + 7);
  // Indexes 7 and 8 form a pair that straddles a boundary of eight, 1000 to 1003 are the run of
  // four, and 0 and 2047 are the two ends. Code that handles eight bytes at a time has to get the
  // doubling right at each of these.
  for (std::size_t at : {0u, 7u, 8u, 15u, 17u, 500u, 501u, 1000u, 1001u, 1002u, 1003u, 2040u, 2047u})
    block[at] = 0x10;
  return block;
}

// LoneDle still gives a frame that must be accepted with the same data; only Crc makes one that
// must be refused.
enum class Spoil { None, Crc, LoneDle };

// The CMD_READ reply of MixedBlock(); spoilt by a changed CRC, or by a 0x10
// put before a plain byte in the data, which makes it stand for that byte.
Bytes MixedReadReply(Spoil spoil) {
  // The last two bytes are the count, low byte first: 00 08 is 0x0800, or 2048, the length of the
  // block that follows.
  Bytes counted = {0x01, CMD_READ, 0x07, 0x81, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
  const Bytes block = MixedBlock();
  counted.insert(counted.end(), block.begin(), block.end());
  // Both kinds of spoiling act on the encoded line, after the CRC was worked out, so the CRC still
  // belongs to the unspoilt bytes.
  Bytes line = EncodeFrame(counted);
  if (spoil == Spoil::Crc) line.back() ^= 0x01;
  if (spoil == Spoil::LoneDle) {
    // 5 bytes of preamble, 5 of header, 4 zeros and 2 of count make 16. None of the header or
    // count bytes is 0x10, so doubling does not shift this offset.
    const auto data = line.begin() + 16;  // preamble, header, four zeros and the count
    // The first 0x41 found is block index 214. It stands at data + 220, because six 0x10 bytes
    // before it (0, 7, 8, 15, 17 and 95) were doubled. Its neighbour in front is 0xAA, so the
    // inserted 0x10 cannot pair up with another one.
    line.insert(std::find(data + 100, line.end(), 0x41), 0x10);
  }
  return line;
}

// Handed to FilerReset so that a request can be sent without a connect exchange first.
FilerLinkStatus Connected() {
  FilerLinkStatus status;
  status.Connected = true;
  return status;
}

// Feeds one byte at a time, each result being the next call's start; 0xBB3D is the published check
// value of CRC-16/ARC for these nine digits with a start of 0.
TEST(Crc16, StandardCheckValue) {
  std::uint16_t crc = 0;
  for (char c : std::string("123456789")) crc = Crc16Update(crc, static_cast<std::uint8_t>(c));
  EXPECT_EQ(crc, 0xBB3D);
}

// CRC-16/ARC bit by bit, the test's own.
std::uint16_t ReferenceCrc(std::uint16_t crc, const Bytes& bytes) {
  // The byte goes into the low half and bits leave from the low end, hence the mirrored polynomial
  // 0xA001 and the right shift. An empty run returns the start value unchanged, which the length 0
  // case below relies on.
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

// The same nine bytes in a single call: a run must give what the byte by byte update gives.
TEST(Crc16, RunMatchesTheCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc16Run(0, Bytes(check.begin(), check.end())), 0xBB3D);
}

// Runs shorter than, as long as and longer than eight bytes, from several
// starting values.
TEST(Crc16, RunOfAnyLengthMatchesTheBitwiseCrc) {
  const Bytes block = MixedBlock();
  for (unsigned start : {0x0000u, 0xFFFFu, 0x1234u}) {
    // Each run starts at index 3 of the block, so 2045 is the greatest length that fits: 3 + 2045
    // = 2048. A longer one would read past the block's end.
    for (std::ptrdiff_t length : {0, 1, 2, 7, 8, 9, 15, 16, 17, 63, 2045}) {
      const Bytes run(block.begin() + 3, block.begin() + 3 + length);
      const auto from = static_cast<std::uint16_t>(start);
      EXPECT_EQ(Crc16Run(from, run), ReferenceCrc(from, run))
          << "from " << start << ", " << run.size() << " bytes";
    }
  }
}

// Anchors the test encoder to a line written out by hand. Other tests take its output as the
// expected frame or as the incoming reply, so a mistake in it would mislead them.
TEST(TestEncoder, MatchesTheWorkedConnectReply) {
  EXPECT_EQ(Hex(EncodeFrame({0x01, 0x40, 0x00, 0x81, 0x02, 0x00, 0x00})),
            "16 16 16 10 02 01 40 00 81 02 00 00 10 03 FD AF");
}

// ---------------------------------------------------------------- requests

struct RequestCase {
  const char* Name = "";
  std::uint8_t Command = 0;
  std::uint8_t Sequence = 0;
  bool Connected = false;
  Bytes Data{};               // first data area
  std::uint16_t DataLen = 0;  // its length as sent (a read's count)
  Bytes Data2{};              // new name, or the attribute byte
  const char* Line = "";
};

const RequestCase REQUESTS[] = {
    {.Name = "Connect",
     .Command = CMD_CONNECT,
     .Line = "00 00 00 00 16 16 16 10 02 01 40 00 01 02 10 03 10 BF"},
    {.Name = "Read",
     .Command = CMD_READ,
     .Sequence = 0x10,
     .Connected = true,
     .DataLen = 2048,
     .Line = "16 16 16 10 02 01 0C 10 10 01 02 00 00 00 08 10 03 53 2A"},
    {.Name = "Exists",
     .Command = CMD_EXISTS,
     .Sequence = 3,
     .Connected = true,
     .Data = FromHex("58 2E 54 58 54"),
     .DataLen = 5,
     .Line = "16 16 16 10 02 01 08 03 01 02 05 00 58 2E 54 58 54 00 00 10 03 9D D0"},
    {.Name = "SetAttr",
     .Command = CMD_SET_ATTR,
     .Sequence = 9,
     .Connected = true,
     .Data = FromHex("58 2E 54 58 54"),
     .DataLen = 5,
     .Data2 = {0x20},
     .Line = "16 16 16 10 02 01 1A 09 01 02 05 00 58 2E 54 58 54 20 00 10 03 96 02"},
    {.Name = "Rename",
     .Command = CMD_RENAME,
     .Sequence = 1,
     .Connected = true,
     .Data = FromHex("41 2E 54 58 54"),
     .DataLen = 5,
     .Data2 = FromHex("42 2E 54 58 54"),
     .Line =
         "16 16 16 10 02 01 0D 01 01 02 05 00 41 2E 54 58 54 00 00 05 00 42 2E 54 58 54 00 00 10 03 A9 37"},
    {.Name = "Write",
     .Command = CMD_WRITE,
     .Sequence = 2,
     .Connected = true,
     .Data = FromHex("41 10 42"),
     .DataLen = 3,
     .Line = "16 16 16 10 02 01 15 02 01 02 00 00 03 00 41 10 10 42 10 03 E9 04"},
    {.Name = "SetTime",
     .Command = CMD_SET_TIME,
     .Sequence = 4,
     .Connected = true,
     .Data = FromHex("11 22 33 44"),
     .Line = "16 16 16 10 02 01 18 04 01 02 00 00 11 22 33 44 10 03 3B 8A"},
    {.Name = "FindNext",
     .Command = CMD_FIND_NEXT,
     .Sequence = 4,
     .Connected = true,
     .Line = "16 16 16 10 02 01 09 04 01 02 10 03 CC 41"},
};

class RequestFrame : public ::testing::TestWithParam<RequestCase> {
 protected:
  void SetUp() override {
    FilerReset();
    FakePortReset();
  }
};

// Asks for a single write as well as the right bytes, so a frame sent in pieces fails even if the
// pieces add up. The status is set by a second FilerReset, since SetUp knows nothing of the row.
TEST_P(RequestFrame, GoesOnTheLineInOneWrite) {
  const RequestCase& c = GetParam();
  FilerLinkStatus status;
  status.Connected = c.Connected;
  FilerReset(status);
  SendRequest({c.Command, c.DataLen, c.Data, c.Data2}, c.Sequence);
  ASSERT_EQ(FakePort().Writes.size(), 1u);
  EXPECT_EQ(Hex(FakePort().Writes[0]), c.Line);
}

INSTANTIATE_TEST_SUITE_P(WorkedFrames, RequestFrame, ::testing::ValuesIn(REQUESTS),
                         [](const auto& test) { return std::string(test.param.Name); });

// The length 16 is 0x0010, sent as 10 00, and its low byte has to be doubled like data. The slice
// starts at 10, behind 5 bytes of preamble and 5 of header, and reads 10 10 for the low byte, 00
// for the high byte and 41 for the first letter. Sequence number 0 keeps the header at 5 bytes;
// 0x10 would be doubled and move the slice.
TEST(RequestLimits, NameBlockLengthSixteenIsDoubled) {
  FilerReset();
  FakePortReset();
  FilerReset(Connected());
  const Bytes name(16, 'A');
  SendRequest({CMD_OPEN, name.size(), name, {}}, 0);
  ASSERT_EQ(FakePort().Writes.size(), 1u);
  EXPECT_EQ(Hex(Bytes(FakePort().Writes[0].begin() + 10, FakePort().Writes[0].begin() + 14)), "10 10 00 41");
}

// The longest write there can be: 5 bytes of preamble, 5 of header, 2 zeros, 2 of length, 2048
// data bytes doubled to 4096, and 4 for the end mark and CRC give 4114.
TEST(RequestLimits, WriteOfAllDleBytesFitsTheFrameBuffer) {
  FilerReset();
  FakePortReset();
  FilerReset(Connected());
  const Bytes block(MAX_DATA_BYTES, 0x10);
  SendRequest({CMD_WRITE, MAX_DATA_BYTES, block, {}}, 0);
  ASSERT_EQ(FakePort().Writes.size(), 1u);
  EXPECT_EQ(FakePort().Writes[0].size(), 4114u);
}

// Compares the program's own doubling and CRC with those of the test encoder over a block that has
// 0x10 in awkward places.
TEST(RequestLimits, WriteOfAMixedBlockIsTheEncodersFrame) {
  FilerReset();
  FakePortReset();
  FilerReset(Connected());
  const Bytes block = MixedBlock();
  SendRequest({CMD_WRITE, MAX_DATA_BYTES, block, {}}, 0x22);
  // Sized first and filled after: GCC 12 at -O3 takes an insert after a
  // short initializer list for a write past its end.
  const Bytes head = {0x01, CMD_WRITE, 0x22, 0x01, 0x02, 0x00, 0x00, 0x00, 0x08};
  Bytes counted(head.size() + block.size());
  // The inner copy runs first and returns the place just behind the head, where the block then
  // goes: 9 + 2048 bytes fill the vector exactly.
  std::copy(block.begin(), block.end(), std::copy(head.begin(), head.end(), counted.begin()));
  ASSERT_EQ(FakePort().Writes.size(), 1u);
  EXPECT_EQ(Hex(FakePort().Writes[0]), Hex(EncodeFrame(counted)));
}

// The old name is in order, so the new name, one byte over the limit, is the only ground for
// refusing. Nothing may go out, not even the part that would fit.
TEST(RequestLimits, SecondAreaOverTheLimitIsNotWritten) {
  FilerReset();
  FakePortReset();
  FilerReset(Connected());
  const Bytes oldName(5, 'A');
  const Bytes newName(MAX_DATA_BYTES + 1, 'B');
  SendRequest({CMD_RENAME, 5, oldName, newName}, 0);
  EXPECT_TRUE(FakePort().Writes.empty());
}

// A request never takes more bytes from an area than the area holds: the
// frame is not written rather than filled from beyond it.
struct ShortAreaCase {
  const char* Name = "";
  std::uint8_t Command = 0;
  std::size_t Length = 0;
  Bytes Data{};
  Bytes Data2{};
};

const ShortAreaCase SHORT_AREAS[] = {
    {.Name = "NameShorterThanItsLength", .Command = CMD_OPEN, .Length = 5, .Data = FromHex("41 42 43")},
    {.Name = "BlockShorterThanItsLength", .Command = CMD_WRITE, .Length = 4, .Data = FromHex("41 42 43")},
    {.Name = "StampOfThreeBytes", .Command = CMD_SET_TIME, .Data = FromHex("11 22 33")},
    {.Name = "NoAttributeByte", .Command = CMD_SET_ATTR, .Length = 1, .Data = FromHex("41")},
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as
// ShortAreaCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const ShortAreaCase& c, std::ostream* out) { *out << c.Name; }

class ShortArea : public ::testing::TestWithParam<ShortAreaCase> {};

TEST_P(ShortArea, IsNotWritten) {
  const ShortAreaCase& c = GetParam();
  FakePortReset();
  FilerReset(Connected());
  SendRequest({c.Command, c.Length, c.Data, c.Data2}, 1);
  EXPECT_TRUE(FakePort().Writes.empty());
  // The same request with areas that hold enough goes out.
  const Bytes whole(8, 0x41);
  // Eight bytes cover the longest need in the table, which is 5. There is no reset between the two
  // sends, so a count of 1 also confirms that the first one wrote nothing.
  SendRequest({c.Command, c.Length, whole, whole}, 1);
  EXPECT_EQ(FakePort().Writes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortArea, ::testing::ValuesIn(SHORT_AREAS),
                         [](const auto& test) { return std::string(test.param.Name); });

// ---------------------------------------------------------------- replies

struct ReplyCase {
  const char* Name = "";
  std::uint8_t Command = 0;  // the request's command (chooses the read size)
  Bytes Line{};
  bool Accepted = false;
  std::uint8_t Sequence = 0;  // as the parse leaves it
  std::uint8_t Status = 0;
  std::optional<std::uint16_t> Count{};  // the reply's count, if the parse reached it
  Bytes Stored{};                        // what lies in the reply's data area afterwards (first bytes)
  bool ResultFlag = false;
};

// The sequence number expected, and the fill of the data area, so that a
// field the parse did not reach shows.
constexpr std::uint8_t UNTOUCHED = 0xEE;

const ReplyCase REPLIES[] = {
    {.Name = "Connect",
     .Command = CMD_CONNECT,
     .Line = FromHex("16 16 16 10 02 01 40 00 81 02 00 00 10 03 FD AF"),
     .Accepted = true,
     .Status = 0x81},
    {.Name = "ReadThreeBytes",
     .Command = CMD_READ,
     .Line = FromHex("16 16 16 10 02 01 0C 07 81 02 00 00 00 00 03 00 41 10 10 42 10 03 57 25"),
     .Accepted = true,
     .Sequence = 7,
     .Status = 0x81,
     .Count = 3,
     .Stored = FromHex("41 10 42")},
    {.Name = "ExistsAnswerTwo",
     .Command = CMD_EXISTS,
     .Line = FromHex("16 16 16 10 02 01 08 03 81 02 00 00 00 00 02 00 10 03 2B E2"),
     .Accepted = true,
     .Sequence = 3,
     .Status = 0x81,
     .ResultFlag = true},
    {.Name = "ExistsAnswerThreeRefused",
     .Command = CMD_EXISTS,
     .Line = FromHex("16 16 16 10 02 01 08 03 81 02 00 00 00 00 03 00 10 03 7A 22"),
     .Sequence = 3,
     .Status = 0x81},
    {.Name = "FindNextAnswerTwoRefused",
     .Command = CMD_FIND_NEXT,
     .Line = FromHex("16 16 16 10 02 01 09 04 81 02 00 00 00 00 00 00 02 00 00 00 10 03 30 14"),
     .Sequence = 4,
     .Status = 0x81,
     .Count = 0},
    {.Name = "LeadingNoiseSkipped",
     .Command = CMD_CONNECT,
     .Line = FromHex("00 00 07 16 16 16 10 02 01 40 00 81 02 00 00 10 03 FD AF"),
     .Accepted = true,
     .Status = 0x81},
    {.Name = "OneExtraSynFound",
     .Command = CMD_CONNECT,
     .Line = FromHex("16 16 16 16 10 02 01 40 00 81 02 00 00 10 03 FD AF"),
     .Accepted = true,
     .Status = 0x81},
    {.Name = "TwoExtraSynFound",
     .Command = CMD_CONNECT,
     .Line = FromHex("16 16 16 16 16 10 02 01 40 00 81 02 00 00 10 03 FD AF"),
     .Accepted = true,
     .Status = 0x81},
    {.Name = "ThreeExtraSynFound",
     .Command = CMD_CONNECT,
     .Line = FromHex("16 16 16 16 16 16 10 02 01 40 00 81 02 00 00 10 03 FD AF"),
     .Accepted = true,
     .Status = 0x81},
    {.Name = "FiveExtraSynFound",
     .Command = CMD_CONNECT,
     .Line = FromHex("16 16 16 16 16 16 16 16 10 02 01 40 00 81 02 00 00 10 03 FD AF"),
     .Accepted = true,
     .Status = 0x81},
    {.Name = "CutPreambleBeforeFound",
     .Command = CMD_CONNECT,
     .Line = FromHex("16 16 16 10 16 16 16 10 02 01 40 00 81 02 00 00 10 03 FD AF"),
     .Accepted = true,
     .Status = 0x81},
    {.Name = "TwoSynBeforeTheHeaderNotFound",
     .Command = CMD_CONNECT,
     .Line = FromHex("16 16 10 02 01 40 00 81 02 00 00 10 03 FD AF"),
     .Sequence = UNTOUCHED},
    {.Name = "TrailingBytesIgnored",
     .Command = CMD_CONNECT,
     .Line = FromHex("16 16 16 10 02 01 40 00 81 02 00 00 10 03 FD AF 99 98"),
     .Accepted = true,
     .Status = 0x81},
    {.Name = "DleStandsForTheNextByte",
     .Command = CMD_CONNECT,
     .Line = FromHex("16 16 16 10 02 01 40 10 41 81 02 00 00 10 03 F2 BE"),
     .Accepted = true,
     .Sequence = 0x41,
     .Status = 0x81},
    {.Name = "BadCrcKeepsHeader",
     .Command = CMD_CONNECT,
     .Line = FromHex("16 16 16 10 02 01 40 00 81 02 00 00 10 03 FD AE"),
     .Status = 0x81},
    {.Name = "NonZeroWhereZeroIsDue",
     .Command = CMD_CONNECT,
     .Line = FromHex("16 16 16 10 02 01 40 00 81 02 00 01 10 03 FC 3F"),
     .Status = 0x81},
    {.Name = "HeaderStartNotOne",
     .Command = CMD_CONNECT,
     .Line = FromHex("16 16 16 10 02 02 40 00 81 02 00 00 10 03 BD BA"),
     .Sequence = UNTOUCHED},
    {.Name = "EmptyRead", .Command = CMD_CONNECT, .Line = {}, .Sequence = UNTOUCHED},
    {.Name = "CutShort",
     .Command = CMD_CONNECT,
     .Line = FromHex("16 16 16 10 02 01 40 00 81 02 00 00 10 03 FD"),
     .Status = 0x81},
    {.Name = "CountedDleAtTheEnd",
     .Command = CMD_CONNECT,
     .Line = FromHex("16 16 16 10 02 01 40 10"),
     .Sequence = UNTOUCHED},
    {.Name = "ReadCount2048",
     .Command = CMD_READ,
     .Line = ReadReply(2048, 2048, 0x5A),
     .Accepted = true,
     .Sequence = 7,
     .Status = 0x81,
     .Count = 2048,
     .Stored = Bytes(2048, 0x5A)},
    {.Name = "ReadCount2049",
     .Command = CMD_READ,
     .Line = ReadReply(2049, 2049, 0x5A),
     .Sequence = 7,
     .Status = 0x81,
     .Count = 2049,
     .Stored = Bytes(2048, 0x5A)},
    {.Name = "ReadMixedBlock",
     .Command = CMD_READ,
     .Line = MixedReadReply(Spoil::None),
     .Accepted = true,
     .Sequence = 7,
     .Status = 0x81,
     .Count = 2048,
     .Stored = MixedBlock()},
    {.Name = "ReadMixedBlockBadCrc",
     .Command = CMD_READ,
     .Line = MixedReadReply(Spoil::Crc),
     .Sequence = 7,
     .Status = 0x81,
     .Count = 2048,
     .Stored = MixedBlock()},
    {.Name = "ReadLoneDleStandsForTheNextByte",
     .Command = CMD_READ,
     .Line = MixedReadReply(Spoil::LoneDle),
     .Accepted = true,
     .Sequence = 7,
     .Status = 0x81,
     .Count = 2048,
     .Stored = MixedBlock()},
    {.Name = "FindNextExtraEntryBytesDropped",
     .Command = CMD_FIND_NEXT,
     .Line = FromHex(
         "16 16 16 10 02 01 09 04 81 02 00 00 00 00 17 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
         "10 10 11 "
         "12 13 14 15 16 17 01 00 00 00 10 03 4D C0"),
     .Accepted = true,
     .Sequence = 4,
     .Status = 0x81,
     .Count = 23,
     .Stored = FromHex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 EE"),
     .ResultFlag = true},
};

class ReplyParse : public ::testing::TestWithParam<ReplyCase> {
 protected:
  // Backs reply_.Data, which is only a view. It must keep its size and place from Receive until
  // ExpectOutcome has looked at it.
  Bytes area_ = Bytes(MAX_DATA_BYTES + 1, UNTOUCHED);
  FilerReply reply_;

  // Runs ReceiveReply on the case's bytes arriving as given.
  bool Receive(const ReplyCase& c, const std::vector<Bytes>& chunks) {
    FilerReset();
    FakePortReset();
    // One test calls this many times on the same area. Bytes left by an earlier run would pass for
    // bytes stored by this one.
    std::fill(area_.begin(), area_.end(), UNTOUCHED);
    reply_ = FilerReply{};
    // FindNext gets room for just one directory entry, so that surplus entry bytes have to be
    // dropped and not stored.
    reply_.Data =
        std::span(area_).first(c.Command == CMD_FIND_NEXT ? sizeof(RemoteDirEntry) : MAX_DATA_BYTES);
    FakePort().Replies.push_back(FakeReply{chunks});
    // The expected sequence number is what reply_.Sequence shows when the parse stops early. Rows
    // with other numbers, such as 7, are still accepted, so the result does not depend on a match.
    return ReceiveReply(ReplyExpected{c.Command, UNTOUCHED}, reply_);
  }

  // The call to Receive stands among the arguments, so reply_ and area_ are already filled when
  // this body compares them.
  void ExpectOutcome(const ReplyCase& c, bool accepted, const std::string& how) {
    EXPECT_EQ(accepted, c.Accepted) << how;
    EXPECT_EQ(reply_.Sequence, c.Sequence) << how;
    EXPECT_EQ(reply_.Status, c.Status) << how;
    EXPECT_EQ(reply_.Count, c.Count) << how;
    EXPECT_EQ(reply_.Answer, c.ResultFlag) << how;
    EXPECT_EQ(Hex(Bytes(area_.begin(), area_.begin() + static_cast<std::ptrdiff_t>(c.Stored.size()))),
              Hex(c.Stored))
        << how;
  }
};

TEST_P(ReplyParse, SameOutcomeWholeByteByByteAndSplitAnywhere) {
  const ReplyCase& c = GetParam();
  const Bytes& line = c.Line;
  ExpectOutcome(c, Receive(c, {line}), "whole");
  ExpectOutcome(c, Receive(c, InChunksOf(line, 1).Chunks), "byte by byte");
  // Both parts have at least one byte. A 16-byte line gives 15 splits, and the empty line gives
  // none, as 1 < 0 fails at once.
  for (std::size_t split = 1; split < line.size(); ++split) {
    const Bytes head(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(split));
    const Bytes tail(line.begin() + static_cast<std::ptrdiff_t>(split), line.end());
    ExpectOutcome(c, Receive(c, {head, tail}), "split at " + std::to_string(split));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyParse, ::testing::ValuesIn(REPLIES),
                         [](const auto& test) { return std::string(test.param.Name); });

// With no reply queued the receive fails, but the size it asked for is still recorded. A read
// reply of 2048 bytes, all 0x10, takes 16 + 4096 + 4 = 4116 bytes, which 100 could not hold and
// 4196 can.
TEST(ReplyReadSize, AsksFor4196OnReadAnd100Otherwise) {
  for (std::uint8_t command : {CMD_READ, CMD_OPEN, CMD_FIND_NEXT}) {
    FilerReset();
    FakePortReset();
    FilerReply reply;
    EXPECT_FALSE(ReceiveReply(ReplyExpected{command, 0}, reply));
    ASSERT_EQ(FakePort().Reads.size(), 1u);
    EXPECT_EQ(FakePort().Reads[0].Asked, command == CMD_READ ? 4196u : 100u);
  }
}

// The frame is 16 bytes long and 36 are on offer. One-byte chunks make the stopping point exact: a
// receive that waited for its full 100 bytes would take the 20 that follow as well.
TEST(ReplyEarlyCompletion, ReadEndsAtTheFramesLastByte) {
  FilerReset();
  FakePortReset();
  Bytes line = FromHex("16 16 16 10 02 01 40 00 81 02 00 00 10 03 FD AF");
  line.insert(line.end(), 20, 0x55);  // more bytes would follow on the line
  FakePort().Replies.push_back(InChunksOf(line, 1));
  FilerReply reply;
  EXPECT_TRUE(ReceiveReply(ReplyExpected{CMD_CONNECT, 0}, reply));
  EXPECT_EQ(FakePort().Reads[0].Delivered, 16u);
}

// Five bytes of preamble and the wrong header byte make 6. Once a preamble was seen, a failure is
// final and the parse does not look for another frame in the same read.
TEST(ReplyEarlyCompletion, FailureAfterThePreambleEndsTheRead) {
  FilerReset();
  FakePortReset();
  Bytes line = FromHex("16 16 16 10 02 03");  // header start must be 01
  line.insert(line.end(), 20, 0x55);
  FakePort().Replies.push_back(InChunksOf(line, 1));
  FilerReply reply;
  EXPECT_FALSE(ReceiveReply(ReplyExpected{CMD_CONNECT, 0}, reply));
  EXPECT_EQ(FakePort().Reads[0].Delivered, 6u);
}

// The counterpart of the test before: without a preamble nothing has failed yet, so all 40 bytes
// are taken, and the receive fails only when no more come.
TEST(ReplyEarlyCompletion, NoiseWithoutPreambleReadsOn) {
  FilerReset();
  FakePortReset();
  FakePort().Replies.push_back(InChunksOf(Bytes(40, 0x03), 1));
  FilerReply reply;
  EXPECT_FALSE(ReceiveReply(ReplyExpected{CMD_CONNECT, 0}, reply));
  EXPECT_EQ(FakePort().Reads[0].Delivered, 40u);
}

}  // namespace
