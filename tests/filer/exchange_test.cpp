// The exchange layer against the fake port: attempts, sequence numbers,
// limits, connect and disconnect.
#include <gtest/gtest.h>

#include <optional>

#include "filer/filer.h"
#include "tests/filer/fake_port.h"

namespace {

// A request of command that sends no data area; without a length it goes
// by the one the previous exchange left.
FilerRequest Request(std::uint8_t command, std::optional<std::size_t> length = std::nullopt) {
  return FilerRequest{command, length, {}, {}};
}

// One exchange of a command that sends no data area.
bool Exchange(std::uint8_t command) {
  FilerReply reply;
  return Transact(Request(command), reply);
}

// A plain six-zero reply of command, sequence and status.
Bytes Ack(std::uint8_t command, std::uint8_t sequence, std::uint8_t status = 0x81) {
  return EncodeFrame({0x01, command, sequence, status, 0x02, 0, 0, 0, 0, 0, 0});
}

Bytes ConnectAck(std::uint8_t command = CMD_CONNECT, std::uint8_t sequence = 0) {
  return EncodeFrame({0x01, command, sequence, 0x81, 0x02, 0, 0});
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FilerReset();
    FakePortReset();
  }

  // Connects through the fake, leaving its record clean for the test.
  void Connect() {
    FakePort().Replies.push_back(Whole(ConnectAck()));
    ASSERT_TRUE(FilerConnect("COM1", 115200));
    FakePort().Calls.clear();
    FakePort().Writes.clear();
    FakePort().Reads.clear();
  }

  // Moves the link on to the given sequence number, as if exchanges had run.
  static void AtSequence(std::uint8_t sequence) {
    FilerLinkStatus status = FilerLinkNow();
    status.Sequence = sequence;
    FilerReset(status);
  }

  static std::uint8_t Sequence() { return FilerLinkNow().Sequence; }

  std::size_t Count(const std::string& call) {
    return static_cast<std::size_t>(std::count(FakePort().Calls.begin(), FakePort().Calls.end(), call));
  }
};

TEST_F(ExchangeTest, ThreeIdenticalAttemptsOnSilence) {
  Connect();
  AtSequence(5);
  EXPECT_FALSE(Exchange(CMD_CLOSE));
  ASSERT_EQ(FakePort().Writes.size(), 3u);
  EXPECT_EQ(FakePort().Writes[1], FakePort().Writes[0]);
  EXPECT_EQ(FakePort().Writes[2], FakePort().Writes[0]);
  EXPECT_EQ(Count("purge"), 3u);
  EXPECT_EQ(Sequence(), 5);
}

// A device that went away answers nothing ever again: the exchange ends
// after its one attempt, with no repeat told, and says why.
TEST_F(ExchangeTest, ADeviceThatWentAwayEndsTheExchangeAtOnce) {
  Connect();
  // The device goes once the first request is written.
  FakePort().Respond = [](const std::uint8_t*, std::size_t) { FakePort().Gone = true; };
  testing::internal::CaptureStderr();
  FilerReply reply;
  try {
    Execute(Request(CMD_CLOSE), reply);
    ADD_FAILURE() << "no exception";
  } catch (const EDovrelException& error) {
    EXPECT_EQ(error.detail(), "remote CMD_CLOSE: the device went away");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(FakePort().Writes.size(), 1u);
}

TEST_F(ExchangeTest, BadCrcAfterHeaderIsRetriedWithTheSameRequest) {
  Connect();
  AtSequence(1);
  Bytes broken = Ack(CMD_CLOSE, 9);  // a header that differs, then a bad CRC
  broken.back() ^= 0xFF;
  FakePort().Replies.push_back(Whole(broken));
  FakePort().Replies.push_back(Whole(Ack(CMD_CLOSE, 1)));
  EXPECT_TRUE(Exchange(CMD_CLOSE));
  ASSERT_EQ(FakePort().Writes.size(), 2u);
  EXPECT_EQ(FakePort().Writes[1], FakePort().Writes[0]);
  EXPECT_EQ(Sequence(), 2);
}

struct OneAttemptCase {
  const char* Name;
  Bytes Line;
};

class WellFormedRefusal : public ExchangeTest, public ::testing::WithParamInterface<OneAttemptCase> {};

TEST_P(WellFormedRefusal, EndsTheExchangeAfterOneAttempt) {
  Connect();
  AtSequence(1);
  FakePort().Replies.push_back(Whole(GetParam().Line));
  EXPECT_FALSE(Exchange(CMD_CLOSE));
  EXPECT_EQ(FakePort().Writes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WellFormedRefusal,
                         ::testing::Values(OneAttemptCase{"WrongStatus", Ack(CMD_CLOSE, 1, 0x82)},
                                           OneAttemptCase{"WrongSequence", Ack(CMD_CLOSE, 2)},
                                           OneAttemptCase{"WrongCommand", Ack(CMD_DELETE, 1)}),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST_F(ExchangeTest, SequenceWrapsFrom255ToZero) {
  Connect();
  AtSequence(255);
  FakePort().Replies.push_back(Whole(Ack(CMD_CLOSE, 255)));
  FakePort().Replies.push_back(Whole(Ack(CMD_CLOSE, 0)));
  EXPECT_TRUE(Exchange(CMD_CLOSE));
  EXPECT_EQ(Sequence(), 0);
  EXPECT_TRUE(Exchange(CMD_CLOSE));
  EXPECT_EQ(Sequence(), 1);
}

TEST_F(ExchangeTest, FirstOperationAfterConnectCarriesOne) {
  Connect();
  EXPECT_EQ(Sequence(), 1);
}

TEST_F(ExchangeTest, DataLenOver2048IsRefusedWithNothingDone) {
  Connect();
  AtSequence(3);
  FilerReply reply;
  EXPECT_FALSE(Transact(Request(CMD_READ, 2049), reply));
  EXPECT_TRUE(FakePort().Calls.empty());
  EXPECT_EQ(Sequence(), 3);
  EXPECT_EQ(FilerLinkNow().DataLen, 2049);
  // A request that states no length goes by the one left: refused as well.
  EXPECT_FALSE(Exchange(CMD_CLOSE));
  EXPECT_TRUE(FakePort().Calls.empty());
  EXPECT_EQ(Sequence(), 3);
}

TEST_F(ExchangeTest, DataLen2048StartsAnExchange) {
  Connect();
  FakePort().Replies.push_back(Whole(EncodeFrame({0x01, CMD_READ, 1, 0x81, 0x02, 0, 0, 0, 0, 0, 0})));
  std::uint8_t block[MAX_DATA_BYTES];
  FilerReply reply;
  reply.Data = block;
  EXPECT_TRUE(Transact(Request(CMD_READ, 2048), reply));
  EXPECT_EQ(FakePort().Writes.size(), 1u);
}

TEST_F(ExchangeTest, ExecuteRaisesWithTheCommandCodeOnlyWhenTheExchangeFails) {
  Connect();
  FilerReply reply;
  try {
    Execute(Request(CMD_CLOSE), reply);
    FAIL() << "no exception";
  } catch (const EDovrelException& error) {
    EXPECT_EQ(error.commandCode(), CMD_CLOSE);
    EXPECT_EQ(error.errorCode(), 1);
    EXPECT_STREQ(error.what(), "Dovrel communications error");
  }
  // The link layer itself answers by its result: false, then true again.
  EXPECT_FALSE(Exchange(CMD_CLOSE));
  FakePort().Replies.push_back(Whole(Ack(CMD_CLOSE, Sequence())));
  EXPECT_TRUE(Exchange(CMD_CLOSE));
  FakePort().Replies.push_back(Whole(Ack(CMD_CLOSE, Sequence())));
  EXPECT_NO_THROW(Execute(Request(CMD_CLOSE), reply));
}

// What came back, in words, for the user: each way a reply is not the answer.
TEST_F(ExchangeTest, ExecuteSaysWhatCameBackInstead) {
  const struct {
    const char* Name;
    Bytes Reply;  // empty: silence
    const char* Detail;
  } cases[] = {
      {"Silence", {}, "remote CMD_CLOSE: no whole reply after 3 attempts"},
      {"Status", Ack(CMD_CLOSE, 1, 0x9C), "remote CMD_CLOSE: status 0x9C came back"},
      {"Sequence", Ack(CMD_CLOSE, 7),
       "remote CMD_CLOSE: a reply with sequence number 7 where 1 was expected"},
      {"Command", Ack(CMD_DELETE, 1), "remote CMD_CLOSE: a reply of CMD_DELETE instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FilerReset();
    FakePortReset();
    Connect();
    if (!c.Reply.empty()) FakePort().Replies.push_back(Whole(c.Reply));
    FilerReply reply;
    try {
      Execute(Request(CMD_CLOSE), reply);
      ADD_FAILURE() << "no exception";
    } catch (const EDovrelException& error) {
      EXPECT_EQ(error.detail(), c.Detail);
    }
  }
}

// ---------------------------------------------------------------- late answers to repeated requests

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

// The server answers every repeat of a request, so the answer to a repeat of
// the previous exchange can arrive while the next exchange waits.
class LateAnswer : public ExchangeTest {
 protected:
  // Connects, then completes one CMD_CLOSE exchange with sequence number 1,
  // so that the next exchange is CMD_CLOSE with 2.
  void CompletePreviousClose() {
    Connect();
    FakePort().Replies.push_back(Whole(Ack(CMD_CLOSE, 1)));
    ASSERT_TRUE(Exchange(CMD_CLOSE));
    FakePort().Calls.clear();
    FakePort().Writes.clear();
    FakePort().Reads.clear();
  }

  // The bytes of one stream arriving as reads of at most n bytes each.
  static void ArriveInReadsOf(const Bytes& stream, std::size_t n) {
    for (const Bytes& read : InChunksOf(stream, n).Chunks) FakePort().Replies.push_back(Whole(read));
  }
};

TEST_F(LateAnswer, RepeatOfThePreviousReplyIsPassedOverWhateverTheSplit) {
  const Bytes stale = Ack(CMD_CLOSE, 1);
  const Bytes line = Concat(stale, Ack(CMD_CLOSE, 2));
  // 0: all at once; otherwise two chunks, the first ending after `split` bytes.
  for (std::size_t split = 0; split <= stale.size(); ++split) {
    SCOPED_TRACE("split after " + std::to_string(split) + " bytes");
    FilerReset();
    FakePortReset();
    CompletePreviousClose();
    const auto at = line.begin() + static_cast<std::ptrdiff_t>(split);
    FakePort().Replies.push_back(split == 0 ? Whole(line)
                                            : FakeReply{{Bytes(line.begin(), at), Bytes(at, line.end())}});
    EXPECT_TRUE(Exchange(CMD_CLOSE));
    EXPECT_EQ(FakePort().Writes.size(), 1u);
    EXPECT_EQ(FakePort().Reads.size(), 1u);
    EXPECT_EQ(Sequence(), 3);
  }
}

// What the reads of one CMD_CLOSE exchange meet, read by read, after a
// CMD_CLOSE exchange with sequence number 1 (or, where FirstAfterConnect,
// right after the connect): the rule for reading on past stale frames and
// quiet decides how many reads and attempts it takes.
struct LineScriptCase {
  const char* Name;
  bool FirstAfterConnect = false;
  std::vector<FakeReply> Script;
  bool Accepted = true;
  std::size_t Writes = 1;
  std::size_t Reads = 1;
};

void PrintTo(const LineScriptCase& c, std::ostream* out) { *out << c.Name; }

Bytes Head(const Bytes& frame, std::size_t count) {
  return Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(count));
}

Bytes Tail(const Bytes& frame, std::size_t from) {
  return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.end());
}

std::vector<LineScriptCase> LineScripts() {
  const Bytes stale = Ack(CMD_CLOSE, 1);
  const Bytes answer = Ack(CMD_CLOSE, 2);
  std::vector<FakeReply> trickle(20, Whole(stale));
  return {
      {.Name = "RepeatArrivingByteByByte", .Script = {InChunksOf(Concat(stale, answer), 1)}},
      {.Name = "TwoRepeatsAheadOfTheAnswer", .Script = {Whole(Concat(Concat(stale, stale), answer))}},
      {.Name = "ConnectReplyRepeatedBeforeTheFirstOperation",
       .FirstAfterConnect = true,
       .Script = {Whole(Concat(ConnectAck(), Ack(CMD_CLOSE, 1)))}},
      // The server sends the repeat, then reads this request before it
      // answers: the line falls quiet after the repeat for longer than the
      // interval.
      {.Name = "QuietAfterARepeatReadsOn", .Script = {Whole(stale), Whole(answer)}, .Reads = 2},
      {.Name = "RepeatPausedPastItsHeaderIsWaitedOn",
       .Script = {Whole(Head(stale, 12)), Whole(Concat(Tail(stale, 12), answer))},
       .Reads = 2},
      {.Name = "SilenceAfterARepeatEndsTheAttempt",
       .Script = {Whole(stale), FakeReply{}, Whole(answer)},
       .Writes = 2,
       .Reads = 3},
      {.Name = "BrokenAnswerAfterARepeatIsNotWaitedOn",
       .Script = {Whole(Concat(stale, Head(answer, 9))), Whole(answer)},
       .Writes = 2,
       .Reads = 2},
      {.Name = "RepeatsTricklingInEndEachAttemptAfterThreeReads",
       .Script = trickle,
       .Accepted = false,
       .Writes = 3,
       .Reads = 3 * 3},
  };
}

class LineScript : public LateAnswer, public ::testing::WithParamInterface<LineScriptCase> {};

TEST_P(LineScript, ReadsOnOnlyWhileTheAnswerMayStillCome) {
  const LineScriptCase& c = GetParam();
  if (c.FirstAfterConnect) {
    Connect();
  } else {
    CompletePreviousClose();
  }
  FakePort().Replies = c.Script;
  EXPECT_EQ(Exchange(CMD_CLOSE), c.Accepted);
  EXPECT_EQ(FakePort().Writes.size(), c.Writes);
  EXPECT_EQ(FakePort().Reads.size(), c.Reads);
  for (const Bytes& write : FakePort().Writes) EXPECT_EQ(write, FakePort().Writes.front());
  const std::uint8_t answered = c.FirstAfterConnect ? 1 : 2;
  EXPECT_EQ(Sequence(), c.Accepted ? answered + 1 : answered);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineScript, ::testing::ValuesIn(LineScripts()),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST_F(LateAnswer, LongRepeatThatFillsTheShortReadIsPassedOver) {
  // A CMD_READ exchange took 300 bytes with sequence number 2; its repeated
  // answer then overflows the 100-byte read of the CMD_CLOSE that follows.
  CompletePreviousClose();
  Bytes block = {0x01, CMD_READ, 2, 0x81, 0x02, 0, 0, 0, 0, 0x2C, 0x01};
  block.insert(block.end(), 300, 0x5A);
  std::uint8_t data[MAX_DATA_BYTES];
  FilerReply reply;
  reply.Data = data;
  FakePort().Replies.push_back(Whole(EncodeFrame(block)));
  ASSERT_TRUE(Transact(Request(CMD_READ, 300), reply));
  EXPECT_EQ(reply.Count, 300);
  FakePort().Reads.clear();
  ArriveInReadsOf(Concat(EncodeFrame(block), Ack(CMD_CLOSE, 3)), SHORT_REPLY_READ_SIZE);
  const std::size_t reads = FakePort().Replies.size();
  EXPECT_TRUE(Exchange(CMD_CLOSE));
  EXPECT_EQ(FakePort().Writes.size(), 2u);  // the CMD_READ and the CMD_CLOSE, each once
  EXPECT_EQ(FakePort().Reads.size(), reads);
  for (const FakeRead& read : FakePort().Reads) EXPECT_EQ(read.Asked, SHORT_REPLY_READ_SIZE);
}

// A block reply of nothing but 0x10 was paused inside its data; its tail
// reaches the second attempt ahead of the repeated reply, and the two no
// longer fit in one read: the read goes on for the rest of the answer.
TEST_F(LateAnswer, AnswerBehindALateTailIsReadToItsEndPastTheReadSize) {
  Connect();
  Bytes counted = {0x01, CMD_READ, 1, 0x81, 0x02, 0, 0, 0, 0, 0x00, 0x08};
  counted.insert(counted.end(), MAX_DATA_BYTES, 0x10);
  const Bytes answer = EncodeFrame(counted);
  ASSERT_EQ(answer.size(), 4116u);
  const Bytes line = Concat(Bytes(answer.end() - 350, answer.end()), answer);
  FakePort().Replies = {Whole({}),  // the first attempt: the pause
                        Whole(Bytes(line.begin(), line.begin() + 4196)),
                        Whole(Bytes(line.begin() + 4196, line.end()))};
  std::uint8_t data[MAX_DATA_BYTES];
  FilerReply reply;
  reply.Data = data;
  ASSERT_TRUE(Transact(Request(CMD_READ, MAX_DATA_BYTES), reply));
  EXPECT_EQ(reply.Count, MAX_DATA_BYTES);
  EXPECT_TRUE(std::all_of(data, data + MAX_DATA_BYTES, [](std::uint8_t b) { return b == 0x10; }));
  EXPECT_EQ(FakePort().Writes.size(), 2u);  // the first attempt and its repeat
}

TEST_F(LateAnswer, EndlessRepeatsEndTheAttemptsWithinBounds) {
  CompletePreviousClose();
  Bytes flood;
  for (int i = 0; i < 2000; ++i) flood = Concat(flood, Ack(CMD_CLOSE, 1));
  ArriveInReadsOf(flood, SHORT_REPLY_READ_SIZE);  // 400 full reads
  EXPECT_FALSE(Exchange(CMD_CLOSE));
  EXPECT_EQ(FakePort().Writes.size(), 3u);
  // Each attempt gives up after about 2 x 4196 + 100 bytes of repeats.
  EXPECT_LE(FakePort().Reads.size(), 3u * 86u);
  EXPECT_GE(FakePort().Reads.size(), 3u * 84u);
  EXPECT_EQ(Sequence(), 2);
}

// A run killed in the middle of an exchange leaves the server reading its
// request; that request's reply comes ahead of the next run's connect reply.
TEST_F(LateAnswer, ReplyToAnEarlierRunIsPassedOverByTheConnect) {
  Bytes block = {0x01, CMD_READ, 41, 0x81, 0x02, 0, 0, 0, 0, 0x2C, 0x01};
  block.insert(block.end(), 300, 0x10);
  const struct {
    const char* Label;
    Bytes Line;
  } cases[] = {
      {"WriteReply",
       Concat(EncodeFrame({0x01, CMD_WRITE, 7, 0x81, 0x02, 0, 0, 0, 0, 0x00, 0x08}), ConnectAck())},
      {"DisconnectReply", Concat(ConnectAck(CMD_DISCONNECT, 0), ConnectAck())},
      {"BlockReplyLongerThanTheRead", Concat(EncodeFrame(block), ConnectAck())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    FilerReset();
    FakePortReset();
    ArriveInReadsOf(c.Line, SHORT_REPLY_READ_SIZE);
    EXPECT_TRUE(FilerConnect("COM1", 115200));
    EXPECT_EQ(FakePort().Writes.size(), 1u);
    EXPECT_EQ(Sequence(), 1);
  }
}

TEST_F(LateAnswer, ConnectReplyWithAnotherSequenceIsRefusedAtOnce) {
  FakePort().Replies.push_back(Whole(Concat(ConnectAck(CMD_CONNECT, 3), ConnectAck())));
  EXPECT_FALSE(FilerConnect("COM1", 115200));
  EXPECT_EQ(FakePort().Writes.size(), 1u);
}

struct LateWrongCase {
  const char* Name;
  Bytes Line;
  std::uint8_t LeftSequence;  // the number of the reply that was refused
};

void PrintTo(const LateWrongCase& c, std::ostream* out) { *out << c.Name; }

class LateWrongReply : public LateAnswer, public ::testing::WithParamInterface<LateWrongCase> {};

TEST_P(LateWrongReply, IsRefusedAtOnce) {
  CompletePreviousClose();
  FakePort().Replies.push_back(Whole(GetParam().Line));
  FakePort().Replies.push_back(Whole(Ack(CMD_CLOSE, 2)));
  EXPECT_FALSE(Exchange(CMD_CLOSE));
  EXPECT_EQ(FakePort().Writes.size(), 1u);
  EXPECT_EQ(Sequence(), GetParam().LeftSequence);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateWrongReply,
    ::testing::Values(
        LateWrongCase{"OlderSequence", Ack(CMD_CLOSE, 0), 0},
        LateWrongCase{"PreviousSequenceOtherCommand", Ack(CMD_DELETE, 1), 1},
        LateWrongCase{"ConnectReplyNotThePrevious", ConnectAck(CMD_CONNECT, 0), 0},
        LateWrongCase{"RepeatThenWrongSequence", Concat(Ack(CMD_CLOSE, 1), Ack(CMD_CLOSE, 5)), 5},
        LateWrongCase{"RepeatThenWrongStatus", Concat(Ack(CMD_CLOSE, 1), Ack(CMD_CLOSE, 2, 0x82)), 2},
        LateWrongCase{"PreviousHeaderOtherStatus", Ack(CMD_CLOSE, 1, 0x82), 1}),
    [](const auto& test) { return std::string(test.param.Name); });

// A remote that runs a repeated CMD_READ again, instead of answering it with
// the reply it sent, answers under the previous header with the next block:
// that is no repeat, and passing it over would lose a block.
class RepeatRunAgain : public LateAnswer {
 protected:
  static Bytes BlockReply(std::uint8_t sequence, std::uint8_t fill) {
    Bytes counted = {0x01, CMD_READ, sequence, 0x81, 0x02, 0, 0, 0, 0, 0x00, 0x08};
    counted.insert(counted.end(), MAX_DATA_BYTES, fill);
    return EncodeFrame(counted);
  }

  // Reads one block with the next sequence number; its fill byte, or none.
  static std::optional<std::uint8_t> ReadBlock() {
    std::uint8_t data[MAX_DATA_BYTES] = {};
    FilerReply reply;
    reply.Data = data;
    if (!Transact(Request(CMD_READ, MAX_DATA_BYTES), reply)) return std::nullopt;
    return data[0];
  }
};

TEST_F(RepeatRunAgain, OtherBlockUnderThePreviousHeaderIsRefused) {
  Connect();
  FakePort().Replies.push_back(Whole(BlockReply(1, 'D')));
  ASSERT_EQ(ReadBlock(), 'D');
  FakePort().Replies.push_back(Whole(Concat(BlockReply(1, 'E'), BlockReply(2, 'F'))));
  EXPECT_EQ(ReadBlock(), std::nullopt);
  EXPECT_EQ(FakePort().Writes.size(), 2u);  // no attempt after the refusal
  EXPECT_EQ(Sequence(), 1);
}

// The remote answers the first try of block 1 late and runs its repeat
// again, sending both answers at once (as a network serial bridge delivers
// them): the second comes in the read that took the first, or waits at
// the port, or both, when the next request is due.
struct BurstCase {
  const char* Name;
  std::size_t InTheRead;  // bytes of the second answer that the read brought
};

class BurstAfterARepeat : public RepeatRunAgain, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(BurstAfterARepeat, SecondAnswerRefusesTheNextBlockUnsent) {
  Connect();
  const Bytes second = BlockReply(1, 'E');
  const std::size_t split = std::min(GetParam().InTheRead, second.size());
  FakeReply burst = Whole(Concat(BlockReply(1, 'D'), Head(second, split)));
  burst.Behind = Tail(second, split);
  FakePort().Replies = {FakeReply{}, burst};
  ASSERT_EQ(ReadBlock(), 'D');
  FakePort().Replies.push_back(Whole(BlockReply(2, 'F')));
  EXPECT_EQ(ReadBlock(), std::nullopt);
  EXPECT_EQ(FakePort().Writes.size(), 2u);  // the first block's two tries, and nothing more
  EXPECT_EQ(Sequence(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, BurstAfterARepeat,
                         ::testing::Values(BurstCase{"BothInTheRead", SIZE_MAX},
                                           BurstCase{"SecondWaitingAtThePort", 0},
                                           BurstCase{"SecondSplitBetweenReadAndPort", 100},
                                           BurstCase{"OnlyItsPreambleInTheRead", 5}),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST_F(RepeatRunAgain, TrueRepeatInABurstIsPassedOver) {
  Connect();
  const Bytes answer = BlockReply(1, 'D');
  FakeReply burst = Whole(Concat(answer, Head(answer, 700)));
  burst.Behind = Tail(answer, 700);
  FakePort().Replies = {FakeReply{}, burst};
  ASSERT_EQ(ReadBlock(), 'D');
  FakePort().Replies.push_back(Whole(BlockReply(2, 'F')));
  EXPECT_EQ(ReadBlock(), 'F');
  EXPECT_EQ(Sequence(), 3);
}

TEST_F(RepeatRunAgain, TrueRepeatOfThePreviousBlockIsStillPassedOver) {
  Connect();
  FakePort().Replies.push_back(Whole(BlockReply(1, 'D')));
  ASSERT_EQ(ReadBlock(), 'D');
  FakePort().Replies.push_back(InChunksOf(Concat(BlockReply(1, 'D'), BlockReply(2, 'F')), 700));
  EXPECT_EQ(ReadBlock(), 'F');
  EXPECT_EQ(Sequence(), 3);
}

// ---------------------------------------------------------------- a frame behind stray bytes

// The first CMD_READ reply of the connection, of the fewest bytes of fill
// 0x5A whose CRC's high byte, the frame's last, is 0x16.
Bytes BlockReplyEndingIn16(std::uint16_t& count) {
  for (count = 1; count <= MAX_DATA_BYTES; ++count) {
    Bytes counted = {0x01, CMD_READ, 1, 0x81, 0x02};
    const Bytes payload = ReadReplyPayload(count, count, 0x5A);
    counted.insert(counted.end(), payload.begin(), payload.end());
    const Bytes frame = EncodeFrame(counted);
    if (frame.back() == 0x16) return frame;
  }
  return {};
}

// Noise broke the preamble of the answer, so that the whole frame goes by
// as stray bytes up to its last, 0x16; the remote's replay of the answer
// follows at once in the same read, however the read's chunks fall.
TEST_F(ExchangeTest, ReplayRightBehindABrokenReplyEndingIn16IsTaken) {
  std::uint16_t count = 0;
  const Bytes answer = BlockReplyEndingIn16(count);
  ASSERT_FALSE(answer.empty());
  Bytes broken = answer;
  broken[2] = 0x00;
  const Bytes line = Concat(broken, answer);
  for (std::size_t split = 0; split < line.size(); ++split) {
    SCOPED_TRACE("split after " + std::to_string(split) + " bytes");
    FilerReset();
    FakePortReset();
    Connect();
    const auto at = line.begin() + static_cast<std::ptrdiff_t>(split);
    FakePort().Replies.push_back(split == 0 ? Whole(line)
                                            : FakeReply{{Bytes(line.begin(), at), Bytes(at, line.end())}});
    std::uint8_t data[MAX_DATA_BYTES] = {};
    FilerReply reply;
    reply.Data = data;
    ASSERT_TRUE(Transact(Request(CMD_READ, count), reply));
    EXPECT_EQ(reply.Count, count);
    EXPECT_TRUE(std::all_of(data, data + count, [](std::uint8_t b) { return b == 0x5A; }));
    EXPECT_EQ(FakePort().Writes.size(), 1u);
  }
}

// ---------------------------------------------------------------- the request's own line time

struct LineTimeCase {
  const char* Name;
  std::int32_t Speed;
  std::uint8_t Fill;  // of a 2048-byte CMD_WRITE block; 0x10 goes doubled
};

void PrintTo(const LineTimeCase& c, std::ostream* out) { *out << c.Name; }

class RequestLineTime : public ExchangeTest, public ::testing::WithParamInterface<LineTimeCase> {};

// The port's read time-out counts from the start of the read, which may come
// as soon as the request is queued: at 9600 bit/s a whole block is on the
// line for 2.2 s, longer than the 1.2 s the reply is given.
TEST_P(RequestLineTime, PutsOffTheReplysDeadline) {
  const LineTimeCase& c = GetParam();
  FakePort().Replies.push_back(Whole(ConnectAck()));
  ASSERT_TRUE(FilerConnect("COM1", c.Speed));
  const std::vector<std::uint8_t> block(MAX_DATA_BYTES, c.Fill);
  // The first attempt meets silence, the second its answer.
  FakePort().Replies.push_back(FakeReply{});
  FakePort().Replies.push_back(Whole(EncodeFrame({0x01, CMD_WRITE, 1, 0x81, 0x02, 0, 0, 0, 0, 0x00, 0x08})));
  FilerReply reply;
  EXPECT_TRUE(Transact(FilerRequest{CMD_WRITE, block.size(), block, {}}, reply));
  ASSERT_EQ(FakePort().Writes.size(), 1u + 2u);
  ASSERT_EQ(FakePort().Reads.size(), 1u + 2u);
  // The frame's bits at the line's speed, in whole milliseconds rounded up.
  const std::uint64_t bits = FakePort().Writes[1].size() * 10;
  const auto speed = static_cast<std::uint64_t>(c.Speed);
  const std::uint64_t lineMs = (bits * 1000 + speed - 1) / speed;
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(FakePort().Reads[i].PutOffMs, lineMs) << i;
}

INSTANTIATE_TEST_SUITE_P(Speeds, RequestLineTime,
                         ::testing::Values(LineTimeCase{"At2400", 2400, 0x55},
                                           LineTimeCase{"At9600", 9600, 0x55},
                                           LineTimeCase{"At9600Doubled", 9600, 0x10},
                                           LineTimeCase{"At115200", 115200, 0x55}),
                         [](const auto& test) { return std::string(test.param.Name); });

// ---------------------------------------------------------------- connect and disconnect

TEST_F(ExchangeTest, ConnectConfiguresThePortAndGreetsWithLeadIn) {
  FakePort().Replies.push_back(
      Whole(EncodeFrame({0x01, CMD_CONNECT, 0, 0x82, 0x02, 0, 0})));  // refused: 1 attempt
  EXPECT_FALSE(FilerConnect("COM3", 9600));
  EXPECT_EQ(FakePort().OpenedName, "COM3");
  EXPECT_EQ(FakePort().Speed, 9600);
  // 1000 ms and 2 ms a byte for the 100-byte read and the 18-byte request,
  // and an interval of 51 ms.
  ASSERT_EQ(FakePort().Reads.size(), 1u);
  EXPECT_EQ(FakePort().Reads[0].TotalMs, 1000u + 2u * 100u);
  EXPECT_EQ(FakePort().Reads[0].IntervalMs, 51u);
  ASSERT_EQ(FakePort().Writes.size(), 1u);
  ASSERT_EQ(FakePort().Writes[0].size(), 18u);
  EXPECT_EQ(FakePort().WriteLimitMs, 1000u + 2u * 18u);
  // The connect request goes at once; no attempt was left unanswered, so
  // the line was never settled.
  const std::vector<std::string> expected = {"open COM3", "purge-abort", "configure",   "purge", "write",
                                             "read",      "pause",       "purge-abort", "close"};
  EXPECT_EQ(FakePort().Calls, expected);
  EXPECT_EQ(FakePort().PausedMs, 300u);
  EXPECT_FALSE(FilerLinkNow().Connected);
}

// ---------------------------------------------------------------- settling the line before a repeated
// connect

TEST_F(ExchangeTest, QuietLineCostsNoWaitBeforeTheConnect) {
  FakePort().Replies.push_back(Whole(ConnectAck()));
  ASSERT_TRUE(FilerConnect("COM1", 115200));
  ASSERT_EQ(FakePort().Reads.size(), 1u);
  // The connect's own read, put off by the 18-byte request's 1.6 ms on the line, rounded up.
  EXPECT_EQ(FakePort().Reads[0].TotalMs, 1000u + 100u);
  EXPECT_EQ(FakePort().Reads[0].PutOffMs, 2u);
  EXPECT_EQ(FakePort().Writes.size(), 1u);
}

// The tail of an interrupted run's block reply.
Bytes OldBlockReply() {
  Bytes old = {0x01, CMD_READ, 9, 0x81, 0x02, 0, 0, 0, 0, 0x00, 0x01};
  old.insert(old.end(), 256, 0x16);
  return EncodeFrame(old);
}

TEST_F(ExchangeTest, OldReplyStillArrivingIsDroppedBeforeTheConnectGoesAgain) {
  const Bytes line = OldBlockReply();
  FakePort().Replies = {Whole(Bytes(line.begin() + 40, line.end())),  // meets the first connect request
                        InChunksOf(line, 7), Whole(ConnectAck()),     // dropped while the line settles
                        Whole({}),                                    // quiet: settled
                        Whole(ConnectAck())};
  ASSERT_TRUE(FilerConnect("COM1", 115200));
  ASSERT_EQ(FakePort().Reads.size(), 1u + 3u + 1u);
  for (std::size_t i = 1; i <= 3; ++i) {  // one interval each, from the start of the read
    EXPECT_EQ(FakePort().Reads[i].TotalMs, 50u);
    EXPECT_EQ(FakePort().Reads[i].PutOffMs, 0u);
    EXPECT_EQ(FakePort().Reads[i].IntervalMs, 50u);
  }
  EXPECT_EQ(FakePort().Writes.size(), 2u);
  // The exchange's time-outs are back.
  EXPECT_EQ(FakePort().Reads[4].TotalMs, 1000u + 100u);
  EXPECT_EQ(FakePort().Reads[4].IntervalMs, 50u);
}

struct SettleBoundCase {
  const char* Name;
  std::int32_t Speed;
  std::uint64_t IntervalMs;
  std::size_t MostReads;  // the longest reply's time in whole intervals, and one more
};

class SettleBound : public ExchangeTest, public ::testing::WithParamInterface<SettleBoundCase> {};

// Chatter that never stops fails every connect attempt; each settle before
// the next one still ends after the longest reply's time.
TEST_P(SettleBound, EndlessChatterEndsEachSettleAfterTheLongestReplyTime) {
  const SettleBoundCase& c = GetParam();
  for (int i = 0; i < 1000; ++i) FakePort().Replies.push_back(Whole({0x55, 0xAA}));
  EXPECT_FALSE(FilerConnect("COM1", c.Speed));
  ASSERT_EQ(FakePort().Writes.size(), 3u);
  const std::size_t attemptReads = 1;
  ASSERT_EQ(FakePort().Reads.size(), 3 * attemptReads + 2 * c.MostReads);
  for (std::size_t settle = 0; settle < 2; ++settle) {
    const std::size_t first = attemptReads + settle * (c.MostReads + attemptReads);
    for (std::size_t i = first; i < first + c.MostReads; ++i) {
      EXPECT_EQ(FakePort().Reads[i].TotalMs, c.IntervalMs);
      EXPECT_EQ(FakePort().Reads[i].PutOffMs, 0u);
    }
  }
}

// 4196 bytes of 10 bits: 364.2 ms at 115200 bit/s, 4370.8 ms at 9600, 17483.3 ms at 2400.
INSTANTIATE_TEST_SUITE_P(Speeds, SettleBound,
                         ::testing::Values(SettleBoundCase{"At115200", 115200, 50, 8 + 1},
                                           SettleBoundCase{"At9600", 9600, 51, 86 + 1},
                                           SettleBoundCase{"At2400", 2400, 54, 324 + 1}),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST_F(ExchangeTest, EveryConnectAttemptStartsWithLeadInAndSequenceZero) {
  FilerLinkStatus status;
  status.Sequence = 77;
  FilerReset(status);
  EXPECT_FALSE(FilerConnect("COM1", 115200));
  ASSERT_EQ(FakePort().Writes.size(), 3u);
  for (const Bytes& frame : FakePort().Writes) {
    EXPECT_EQ(Hex(frame), "00 00 00 00 16 16 16 10 02 01 40 00 01 02 10 03 10 BF");
  }
}

TEST_F(ExchangeTest, ConnectAtHighSpeedUsesTheShortTimeouts) {
  FakePort().Replies.push_back(Whole(ConnectAck()));
  EXPECT_TRUE(FilerConnect("COM1", 115200));
  ASSERT_EQ(FakePort().Reads.size(), 1u);
  EXPECT_EQ(FakePort().Reads[0].IntervalMs, 50u);
  EXPECT_EQ(FakePort().Reads[0].TotalMs, 1000u + 1u * 100u);
  EXPECT_EQ(FakePort().WriteLimitMs, 1000u + 1u * FakePort().Writes.back().size());
  EXPECT_TRUE(FilerLinkNow().Connected);
}

struct ConnectFailureCase {
  const char* Name;
  bool OpenFails;
  bool ReadSettingsFails;
  bool SetTimeoutsFails;
  std::int32_t Speed;
  bool PortWasOpened;
};

class ConnectFailure : public ExchangeTest, public ::testing::WithParamInterface<ConnectFailureCase> {};

TEST_P(ConnectFailure, PausesClosesAndSendsNothing) {
  const ConnectFailureCase& c = GetParam();
  FakePort().OpenFails = c.OpenFails;
  FakePort().ReadSettingsFails = c.ReadSettingsFails;
  FakePort().SetTimeoutsFails = c.SetTimeoutsFails;
  EXPECT_FALSE(FilerConnect("COM1", c.Speed));
  EXPECT_TRUE(FakePort().Writes.empty());
  EXPECT_EQ(FakePort().PausedMs, 300u);
  EXPECT_FALSE(FakePort().Open);
  EXPECT_EQ(Count("close"), c.PortWasOpened ? 1u : 0u);
  EXPECT_FALSE(FilerLinkNow().Connected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectFailure,
                         ::testing::Values(ConnectFailureCase{"NoPort", true, false, false, 115200, false},
                                           ConnectFailureCase{"NoSettings", false, true, false, 115200, true},
                                           ConnectFailureCase{"NoTimeouts", false, false, true, 115200, true},
                                           ConnectFailureCase{"SpeedZero", false, false, false, 0, true},
                                           ConnectFailureCase{"SpeedNegative", false, false, false, -9600,
                                                              true}),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST_F(ExchangeTest, ConnectWhileConnectedTouchesNothing) {
  Connect();
  EXPECT_TRUE(FilerConnect("COM2", 9600));
  EXPECT_TRUE(FakePort().Calls.empty());
}

TEST_F(ExchangeTest, DisconnectWhileNotConnectedTouchesNothing) {
  EXPECT_TRUE(FilerDisconnect());
  EXPECT_TRUE(FakePort().Calls.empty());
}

TEST_F(ExchangeTest, DisconnectCarriesSequenceZeroAndHasNoLeadIn) {
  Connect();
  AtSequence(42);
  FakePort().Replies.push_back(Whole(ConnectAck(CMD_DISCONNECT, 0)));
  EXPECT_TRUE(FilerDisconnect());
  ASSERT_EQ(FakePort().Writes.size(), 1u);
  EXPECT_EQ(Hex(FakePort().Writes[0]).substr(0, 26), "16 16 16 10 02 01 41 00 01");
  EXPECT_FALSE(FilerLinkNow().Connected);
  EXPECT_EQ(FakePort().Calls.back(), "close");
}

TEST_F(ExchangeTest, FailedDisconnectStillClosesThePort) {
  Connect();
  EXPECT_FALSE(FilerDisconnect());
  EXPECT_FALSE(FilerLinkNow().Connected);
  EXPECT_FALSE(FakePort().Open);
  EXPECT_EQ(Count("pause"), 0u);
}

TEST_F(ExchangeTest, DisconnectIsRefusedUnsentAfterAnOverlongDataLen) {
  Connect();
  FilerReply reply;
  EXPECT_FALSE(Transact(Request(CMD_READ, 3000), reply));
  EXPECT_FALSE(FilerDisconnect());
  EXPECT_TRUE(FakePort().Writes.empty());
  EXPECT_FALSE(FakePort().Open);
}

}  // namespace
