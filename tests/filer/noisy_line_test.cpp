// The link on a noisy line against the fake port: broken replies bounded
// apart from silent attempts, blocks that shrink and grow back, and a block
// request sent again early once the line has shown noise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filer/filer.h"
#include "tests/filer/fake_port.h"

namespace {

Bytes Ack(std::uint8_t command, std::uint8_t sequence) {
  return EncodeFrame({0x01, command, sequence, 0x81, 0x02, 0, 0, 0, 0, 0, 0});
}

Bytes ReadReply(std::uint8_t sequence, std::uint16_t count) {
  Bytes counted = {0x01, CMD_READ, sequence, 0x81, 0x02};
  const Bytes payload = ReadReplyPayload(count, count, 0x5A);
  counted.insert(counted.end(), payload.begin(), payload.end());
  return EncodeFrame(counted);
}

Bytes WriteReply(std::uint8_t sequence, std::uint16_t count) {
  return EncodeFrame({0x01, CMD_WRITE, sequence, 0x81, 0x02, 0, 0, 0, 0,
                      static_cast<std::uint8_t>(count & 0xFF), static_cast<std::uint8_t>(count >> 8)});
}

Bytes Concat(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// A frame whose CRC does not match, and one cut off inside.
Bytes BadCrc(Bytes frame) {
  frame.back() ^= 0xFF;
  return frame;
}

Bytes Cut(Bytes frame) {
  frame.resize(frame.size() / 2);
  return frame;
}

class NoisyLine : public ::testing::Test {
 protected:
  void SetUp() override {
    FilerReset();
    FakePortReset();
    FakePort().Replies.push_back(Whole(EncodeFrame({0x01, CMD_CONNECT, 0, 0x81, 0x02, 0, 0})));
    ASSERT_TRUE(FilerConnect("COM1", 115200));
    FakePort().Writes.clear();
    FakePort().Reads.clear();
  }

  // How long count reads from the first-th lasted on the fake's clock, from
  // the write of the request that the first one read for, less that
  // request's own line time: what one attempt's quick reads and the rest
  // of its time-out took together.
  static std::uint64_t AttemptMs(std::size_t first, std::size_t count) {
    const FakeRead& begin = FakePort().Reads[first];
    return FakePort().Reads[first + count - 1].EndMs - begin.StartMs - begin.PutOffMs;
  }

  static bool AllWritesIdentical() {
    for (const Bytes& write : FakePort().Writes) {
      if (write != FakePort().Writes.front()) return false;
    }
    return true;
  }

  // A CMD_READ exchange of count bytes, whose reply is broken first
  // `broken` times; the block the link suggests afterwards.
  static std::uint16_t ReadWithBrokenReplies(std::uint16_t count, int broken) {
    const std::uint8_t sequence = FilerLinkNow().Sequence;
    for (int i = 0; i < broken; ++i) FakePort().Replies.push_back(Whole(BadCrc(ReadReply(sequence, count))));
    FakePort().Replies.push_back(Whole(ReadReply(sequence, count)));
    std::uint8_t block[MAX_DATA_BYTES];
    EXPECT_EQ(FilerRead(block, count), count);
    return FilerBlockBytes();
  }
};

// What each attempt of one CMD_CLOSE exchange meets, in order: B a broken
// reply (every second one cut, the others with a bad CRC), S silence, W
// the whole answer.
struct AttemptCase {
  const char* Name;
  const char* Attempts;
  bool Succeeds;
  std::size_t Writes;
};

const AttemptCase ATTEMPT_CASES[] = {
    {"DeadRemoteThreeSilentAttempts", "SSSW", false, 3},
    {"AnswerOnTheThirdSilentAttempt", "SSW", true, 3},
    {"BrokenRepliesDoNotCountAsSilent", "BBBBBW", true, 6},
    {"ThreeSilentAmongBrokenEndIt", "SBSBBSW", false, 6},
    {"TwoSilentAmongBrokenDoNot", "SBSBBW", true, 6},
    {"ElevenBrokenThenTheAnswer", "BBBBBBBBBBBW", true, 12},
    {"TwelveBrokenEndIt", "BBBBBBBBBBBBW", false, 12},
};

class Attempts : public NoisyLine, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(Attempts, SilenceAndBrokenRepliesAreBoundedApart) {
  const AttemptCase& c = GetParam();
  int brokenSoFar = 0;
  for (const char* a = c.Attempts; *a != '\0'; ++a) {
    if (*a == 'S') FakePort().Replies.push_back(FakeReply{});
    if (*a == 'B') {
      const Bytes frame = Ack(CMD_CLOSE, 1);
      FakePort().Replies.push_back(Whole(brokenSoFar++ % 2 == 0 ? BadCrc(frame) : Cut(frame)));
    }
    if (*a == 'W') FakePort().Replies.push_back(Whole(Ack(CMD_CLOSE, 1)));
  }
  FilerReply reply;
  EXPECT_EQ(Transact(FilerRequest{CMD_CLOSE, std::nullopt, {}, {}}, reply), c.Succeeds);
  EXPECT_EQ(FakePort().Writes.size(), c.Writes);
  EXPECT_TRUE(AllWritesIdentical());
  EXPECT_EQ(FilerLinkNow().Sequence, c.Succeeds ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Attempts, ::testing::ValuesIn(ATTEMPT_CASES),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST_F(NoisyLine, CleanLineKeepsWholeBlocks) {
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ReadWithBrokenReplies(MAX_DATA_BYTES, 0), MAX_DATA_BYTES);
  EXPECT_EQ(FakePort().Writes.size(), 20u);
}

TEST_F(NoisyLine, BlocksHalveAfterARepeatDownTo128AndDoubleAfterEightCleanExchanges) {
  EXPECT_EQ(ReadWithBrokenReplies(2048, 1), 1024);
  EXPECT_EQ(ReadWithBrokenReplies(1024, 2), 512);
  EXPECT_EQ(ReadWithBrokenReplies(512, 1), 256);
  EXPECT_EQ(ReadWithBrokenReplies(256, 1), 128);
  EXPECT_EQ(ReadWithBrokenReplies(128, 1), 128);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(ReadWithBrokenReplies(128, 0), 128) << i;
  EXPECT_EQ(ReadWithBrokenReplies(128, 0), 256);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(ReadWithBrokenReplies(256, 0), 256) << i;
  EXPECT_EQ(ReadWithBrokenReplies(256, 0), 512);
  EXPECT_EQ(ReadWithBrokenReplies(512, 1), 256) << "a repeat starts the count again";
}

// A remote that sends whole blocks whatever was asked moved its file
// position by what it sent: the reply is taken, up to the 2048 bytes a
// reply carries. One that states more is a broken frame every time.
TEST_F(NoisyLine, ReplyCarryingMoreThanAskedIsTakenUpTo2048Bytes) {
  const std::uint8_t sequence = FilerLinkNow().Sequence;
  FakePort().Replies.push_back(Whole(ReadReply(sequence, 2048)));
  std::uint8_t block[MAX_DATA_BYTES] = {};
  EXPECT_EQ(FilerRead(block, 512), 2048);
  EXPECT_EQ(block[0], 0x5A);
  EXPECT_EQ(block[2047], 0x5A);

  Bytes counted = {0x01, CMD_READ, static_cast<std::uint8_t>(sequence + 1), 0x81, 0x02};
  const Bytes payload = ReadReplyPayload(2049, 2049, 0x5A);
  counted.insert(counted.end(), payload.begin(), payload.end());
  for (int i = 0; i < 100; ++i) FakePort().Replies.push_back(Whole(EncodeFrame(counted)));
  try {
    FilerRead(block, 512);
    ADD_FAILURE() << "a reply of 2049 bytes was taken";
  } catch (const EDovrelException& error) {
    EXPECT_NE(std::string(error.detail()).find("met with a broken frame"), std::string::npos)
        << error.detail();
  }
}

// After the line has shown noise, a silent block request goes again once
// the quick wait has passed, the same bytes, up to three times; the attempt
// still ends when its whole time-out has: a silent remote costs what it did.
// The broken reply's turnaround (about 0 ms against the fake) sets the quick
// wait at 115200 bit/s: the 100-byte read's line time (9 ms), twice the
// turnaround and 10 ms.
TEST_F(NoisyLine, SilentBlockRequestGoesAgainAfterTheQuickWaitWithinItsAttempt) {
  ReadWithBrokenReplies(2048, 1);
  FakePort().Writes.clear();
  FakePort().Reads.clear();
  const std::vector<std::uint8_t> block(1024, 0x33);
  const std::uint8_t sequence = FilerLinkNow().Sequence;
  FakePort().Replies.push_back(FakeReply{});
  FakePort().Replies.push_back(FakeReply{});
  FakePort().Replies.push_back(Whole(WriteReply(sequence, 1024)));
  EXPECT_EQ(FilerWrite(block), 1024);
  ASSERT_EQ(FakePort().Writes.size(), 3u);
  EXPECT_TRUE(AllWritesIdentical());
  ASSERT_EQ(FakePort().Reads.size(), 3u);
  for (const FakeRead& read : FakePort().Reads) {
    EXPECT_EQ(read.TotalMs, FakePort().Reads[0].TotalMs);
    EXPECT_EQ(read.IntervalMs, 50u);
  }
  EXPECT_GE(FakePort().Reads[0].TotalMs, 19u);
  EXPECT_LT(FakePort().Reads[0].TotalMs, 29u);
  // The quick waits were that exchange's alone: the next one that is no
  // block exchange is given the whole time-out.
  FakePort().Reads.clear();
  FakePort().Replies.push_back(Whole(Ack(CMD_CLOSE, FilerLinkNow().Sequence)));
  FilerClose();
  ASSERT_EQ(FakePort().Reads.size(), 1u);
  EXPECT_EQ(FakePort().Reads[0].TotalMs, 1000u + 100u);
  EXPECT_EQ(FakePort().Reads[0].IntervalMs, 50u);
}

TEST_F(NoisyLine, DeadRemoteAfterNoiseStillFailsAfterThreeSilentAttemptsOfTheWholeTimeOut) {
  ReadWithBrokenReplies(2048, 1);
  FakePort().Writes.clear();
  FakePort().Reads.clear();
  std::uint8_t block[MAX_DATA_BYTES];
  EXPECT_THROW(FilerRead(block, 1024), EDovrelException);
  EXPECT_TRUE(AllWritesIdentical());
  ASSERT_EQ(FakePort().Writes.size(), 3u * 4u) << "each attempt sends three more times after quick waits";
  // Four quick reads and the rest of the attempt's time-out.
  ASSERT_EQ(FakePort().Reads.size(), 3u * 5u);
  for (std::size_t attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(AttemptMs(5 * attempt, 5), 1000u + 4196u) << attempt;
  }
}

// A remote measured quick makes the wait shorter: 9 ms, twice its
// turnaround (0 ms: the fake answers at once), and 10 ms.
TEST_F(NoisyLine, QuickWaitFollowsTheMeasuredTurnaround) {
  ReadWithBrokenReplies(2048, 0);
  ReadWithBrokenReplies(2048, 1);
  FakePort().Reads.clear();
  const std::uint8_t sequence = FilerLinkNow().Sequence;
  FakePort().Replies.push_back(FakeReply{});
  FakePort().Replies.push_back(Whole(ReadReply(sequence, 1024)));
  std::uint8_t block[MAX_DATA_BYTES];
  EXPECT_EQ(FilerRead(block, 1024), 1024);
  ASSERT_EQ(FakePort().Reads.size(), 2u);
  EXPECT_EQ(FakePort().Reads[0].TotalMs, 19u);
}

// On a clean line the first attempt of a block request waits the whole
// time-out with one copy; once it met silence, the request may have been
// broken on its way, and the attempts after it send early as on a noisy
// line, within the same time-outs.
TEST_F(NoisyLine, BlockRequestOnACleanLineIsSentEarlyOnlyAfterASilentAttempt) {
  std::uint8_t block[MAX_DATA_BYTES];
  EXPECT_THROW(FilerRead(block, 2048), EDovrelException);
  EXPECT_TRUE(AllWritesIdentical());
  ASSERT_EQ(FakePort().Writes.size(), 1u + 2u * 4u);
  ASSERT_EQ(FakePort().Reads.size(), 1u + 2u * 5u);
  EXPECT_EQ(FakePort().Reads[0].TotalMs, 1000u + 4196u);
  for (std::size_t attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(AttemptMs(1 + 5 * attempt, 5), 1000u + 4196u) << attempt;
  }
}

// The first block of a connection, its first two copies broken on the way
// (the remote meets them with silence): the third copy, sent early in the
// second attempt, is answered, so the exchange does not need its third
// attempt.
TEST_F(NoisyLine, FirstBlockWhoseFirstTwoCopiesAreBrokenTakesTheEarlyThird) {
  const std::vector<std::uint8_t> block(2048, 0x33);
  const std::uint8_t sequence = FilerLinkNow().Sequence;
  FakePort().Replies.push_back(FakeReply{});
  FakePort().Replies.push_back(FakeReply{});
  FakePort().Replies.push_back(Whole(WriteReply(sequence, 2048)));
  EXPECT_EQ(FilerWrite(block), 2048);
  EXPECT_EQ(FakePort().Writes.size(), 3u);
  EXPECT_TRUE(AllWritesIdentical());
  ASSERT_EQ(FakePort().Reads.size(), 3u);
  EXPECT_EQ(FakePort().Reads[0].TotalMs, 1000u + 100u);
  EXPECT_EQ(FakePort().Reads[1].TotalMs, 59u) << "the quick wait";
}

TEST_F(NoisyLine, BlockRequestWhoseAnswerBeganIsNotSentAgain) {
  ReadWithBrokenReplies(2048, 1);
  FakePort().Writes.clear();
  const std::uint8_t sequence = FilerLinkNow().Sequence;
  const Bytes answer = ReadReply(sequence, 1024);
  // The quick read ends inside the frame; the rest comes in the next read.
  FakePort().Replies.push_back(Whole(Bytes(answer.begin(), answer.begin() + 100)));
  FakePort().Replies.push_back(Whole(Bytes(answer.begin() + 100, answer.end())));
  std::uint8_t block[MAX_DATA_BYTES];
  EXPECT_EQ(FilerRead(block, 1024), 1024);
  EXPECT_EQ(FakePort().Writes.size(), 1u);
}

// The quick read brings only a repeat of the previous answer: the remote is
// answering a copy of the previous request that was still on the line
// ahead of this one. Another copy now would be answered in turn during the
// next exchange, and so on; none goes, and the answer comes in the rest of
// the attempt.
TEST_F(NoisyLine, BlockRequestIsNotSentAgainWhileTheRemoteAnswersAnEarlierCopy) {
  ReadWithBrokenReplies(2048, 1);
  const std::uint8_t previous = static_cast<std::uint8_t>(FilerLinkNow().Sequence - 1);
  FakePort().Writes.clear();
  FakePort().Replies.push_back(Whole(ReadReply(previous, 2048)));
  FakePort().Replies.push_back(Whole(ReadReply(FilerLinkNow().Sequence, 1024)));
  std::uint8_t block[MAX_DATA_BYTES];
  EXPECT_EQ(FilerRead(block, 1024), 1024);
  EXPECT_EQ(FakePort().Writes.size(), 1u);
}

// The answer began within the quick wait and lost a byte on the line, so
// that the parse waits for one more (here its last; so does a lost half of
// a doubled 0x10): the read after the quick one waits for the rest of a
// frame (one 50 ms interval and a 4196-byte read's line time at 115200
// bit/s, 365 ms), not for the rest of the attempt's 5.2 s; the next attempt
// takes the answer.
TEST_F(NoisyLine, AnswerThatLostAByteIsNotWaitedOnForTheRestOfTheAttempt) {
  ReadWithBrokenReplies(2048, 1);
  FakePort().Writes.clear();
  FakePort().Reads.clear();
  const std::uint8_t sequence = FilerLinkNow().Sequence;
  Bytes lossy = ReadReply(sequence, 1024);
  lossy.pop_back();
  FakePort().Replies.push_back(Whole(lossy));
  FakePort().Replies.push_back(FakeReply{});
  FakePort().Replies.push_back(Whole(ReadReply(sequence, 1024)));
  std::uint8_t block[MAX_DATA_BYTES];
  EXPECT_EQ(FilerRead(block, 1024), 1024);
  EXPECT_EQ(FakePort().Writes.size(), 2u) << "no early copy once the answer began";
  ASSERT_EQ(FakePort().Reads.size(), 3u);
  EXPECT_EQ(FakePort().Reads[1].TotalMs, 50u + 365u);
}

// One slow answer (150 ms: the remote's disk, a busy host), taken on the
// clean line with the whole time-out, makes the quick wait after noise
// 9 + 2 x 148 + 10 ms (the turnaround counts from the end of the request's
// 2 ms on the line), which leaves room in the 1000 ms attempt for two early
// copies, not three; sixteen quick answers later it no longer counts, and
// the wait is back to 9 + 10 ms and twice the fake's 0 ms.
TEST_F(NoisyLine, OneSlowAnswerSetsTheQuickWaitOnlyForTheNextSixteenBlocks) {
  std::uint8_t block[MAX_DATA_BYTES];
  FakePort().Replies.push_back(FakeReply{{ReadReply(FilerLinkNow().Sequence, 1024)}, 150});
  ASSERT_EQ(FilerRead(block, 1024), 1024);
  ReadWithBrokenReplies(2048, 1);
  FakePort().Writes.clear();
  FakePort().Reads.clear();
  for (int i = 0; i < 3; ++i) FakePort().Replies.push_back(FakeReply{});
  FakePort().Replies.push_back(Whole(ReadReply(FilerLinkNow().Sequence, 1024)));
  EXPECT_EQ(FilerRead(block, 1024), 1024);
  EXPECT_EQ(FakePort().Writes.size(), 3u) << "the request and two early copies";
  ASSERT_EQ(FakePort().Reads.size(), 4u);
  EXPECT_EQ(FakePort().Reads[0].TotalMs, 9u + 2u * 148u + 10u);

  for (int i = 0; i < 16; ++i) ReadWithBrokenReplies(FilerBlockBytes(), 0);
  FakePort().Reads.clear();
  FakePort().Replies.push_back(FakeReply{});
  FakePort().Replies.push_back(Whole(ReadReply(FilerLinkNow().Sequence, FilerBlockBytes())));
  EXPECT_EQ(FilerRead(block, FilerBlockBytes()), FilerBlockBytes());
  ASSERT_EQ(FakePort().Reads.size(), 2u);
  EXPECT_EQ(FakePort().Reads[0].TotalMs, 19u);
}

// At 9600 bit/s a 2048-byte block is on the line for 2.2 s, longer than
// the 1.2 s its attempt is given after it: on a noisy line a silent write
// sends no copy, and each attempt still ends its time-out after its
// request has left the line.
TEST(SlowNoisyLine, BlockWriteSendsNoCopyItsAttemptCannotHold) {
  FilerReset();
  FakePortReset();
  FakePort().Replies.push_back(Whole(EncodeFrame({0x01, CMD_CONNECT, 0, 0x81, 0x02, 0, 0})));
  ASSERT_TRUE(FilerConnect("COM1", 9600));
  FakePort().Replies.push_back(Whole(BadCrc(Ack(CMD_CLOSE, 1))));
  FakePort().Replies.push_back(Whole(Ack(CMD_CLOSE, 1)));
  FilerClose();
  FakePort().Writes.clear();
  FakePort().Reads.clear();
  const std::vector<std::uint8_t> block(2048, 0x33);
  EXPECT_THROW(FilerWrite(block), EDovrelException);
  EXPECT_EQ(FakePort().Writes.size(), 3u) << "one request an attempt";
  ASSERT_EQ(FakePort().Reads.size(), 6u) << "a quick read and the rest of the attempt";
  for (std::size_t first = 0; first < 6; first += 2) {
    const FakeRead& quick = FakePort().Reads[first];
    EXPECT_EQ(quick.TotalMs, 105u + 10u) << "the short reply's line time and 10 ms: the fake answers at once";
    EXPECT_EQ(FakePort().Reads[first + 1].EndMs - quick.StartMs - quick.PutOffMs, 1000u + 2u * 100u) << first;
  }
}

// ---------------------------------------------------------------- a remote slower than the quick wait

// A remote that takes 150 ms to answer: a quick wait shorter than that
// would send copies it answers in turn. Whatever exchange showed its
// turnaround, the quick wait is then at least 9 + 2 x 148 + 10 ms (the
// turnaround counts from the end of the request's 2 ms on the line).
constexpr std::uint32_t SLOW_MS = 150;
constexpr std::uint32_t QUICK_WAIT_AFTER_SLOW_MS = 9 + 2 * (SLOW_MS - 2) + 10;

class SlowRemote : public NoisyLine {
 protected:
  // The first read of the next CMD_READ of 1024 bytes, answered at once.
  static FakeRead NextReadsFirstRead() {
    FakePort().Reads.clear();
    FakePort().Replies.push_back(Whole(ReadReply(FilerLinkNow().Sequence, 1024)));
    std::uint8_t block[MAX_DATA_BYTES];
    EXPECT_EQ(FilerRead(block, 1024), 1024);
    return FakePort().Reads.empty() ? FakeRead{} : FakePort().Reads.front();
  }
};

// The first block's reply came broken, late: the repeat that follows waits
// for the remote's time, not the 59 ms of a remote never measured.
TEST_F(SlowRemote, BrokenReplyTeachesTheTurnaround) {
  const std::uint8_t sequence = FilerLinkNow().Sequence;
  FakePort().Replies.push_back(FakeReply{{BadCrc(ReadReply(sequence, 2048))}, SLOW_MS});
  FakePort().Replies.push_back(FakeReply{{ReadReply(sequence, 2048)}, SLOW_MS});
  std::uint8_t block[MAX_DATA_BYTES];
  EXPECT_EQ(FilerRead(block, 2048), 2048);
  ASSERT_EQ(FakePort().Reads.size(), 2u);
  EXPECT_GE(FakePort().Reads[1].TotalMs, QUICK_WAIT_AFTER_SLOW_MS);
}

TEST_F(SlowRemote, ShortExchangeTeachesTheTurnaround) {
  ReadWithBrokenReplies(2048, 1);
  FakePort().Replies.push_back(FakeReply{{Ack(CMD_CLOSE, FilerLinkNow().Sequence)}, SLOW_MS});
  FilerClose();
  EXPECT_GE(NextReadsFirstRead().TotalMs, QUICK_WAIT_AFTER_SLOW_MS);
}

// On a noisy line the request went again after each quick wait, three
// times, and the answer came 150 ms after the rest of the attempt began,
// 169 ms after the last copy had left the line: at least that long is the
// remote's, and the next quick wait is 9 + 2 x 169 + 10 ms.
TEST_F(SlowRemote, AnswerToACopyTeachesTheTurnaround) {
  ReadWithBrokenReplies(2048, 1);
  const std::uint8_t sequence = FilerLinkNow().Sequence;
  FakePort().Writes.clear();
  for (int i = 0; i < 4; ++i) FakePort().Replies.push_back(FakeReply{});
  FakePort().Replies.push_back(FakeReply{{ReadReply(sequence, 1024)}, SLOW_MS});
  std::uint8_t block[MAX_DATA_BYTES];
  EXPECT_EQ(FilerRead(block, 1024), 1024);
  EXPECT_EQ(FakePort().Writes.size(), 4u) << "the request and its three copies";
  EXPECT_EQ(NextReadsFirstRead().TotalMs, 9u + 2u * 169u + 10u);
}

// The copy went after the 19 ms quick wait and was answered; the next
// exchange meets the copy's own answer ahead of its reply only after two
// copies of its own request: the quick wait learned then (the first
// request answered 40 ms after it left the line) is the next attempt's,
// and the reads of this one still add up to its time-out.
TEST_F(SlowRemote, TurnaroundLearnedDuringAnAttemptKeepsItsTimeOut) {
  ReadWithBrokenReplies(2048, 1);
  const Bytes answer = ReadReply(FilerLinkNow().Sequence, 1024);
  FakePort().Replies = {FakeReply{}, Whole(answer)};
  std::uint8_t block[MAX_DATA_BYTES];
  ASSERT_EQ(FilerRead(block, 1024), 1024);
  FakePort().Reads.clear();
  FakePort().Replies = {FakeReply{}, FakeReply{}, Whole(answer)};
  EXPECT_THROW(FilerRead(block, 1024), EDovrelException);
  ASSERT_GE(FakePort().Reads.size(), 4u);
  EXPECT_EQ(AttemptMs(0, 4), 1000u + 4196u);
}

// The request went again after each quick wait, three times, and its
// answer came 300 ms after it had left the line; the next exchange meets
// the three copies' answers ahead of its reply, so the copies were
// needless. A quick wait of twice 300 ms leaves no room for a copy in the
// attempt's 1000 ms: the remote, answering within its time-out, gets no
// more copies, and the next block request waits the whole time-out.
TEST_F(SlowRemote, NeedlessCopiesStopTheCopies) {
  ReadWithBrokenReplies(2048, 1);
  const std::uint8_t sequence = FilerLinkNow().Sequence;
  const Bytes answer = ReadReply(sequence, 1024);
  for (int i = 0; i < 4; ++i) FakePort().Replies.push_back(FakeReply{});
  // The four quick reads took 4 x 21 ms from the request's end on the line.
  FakePort().Replies.push_back(FakeReply{{answer}, 300 - 4 * 21});
  std::uint8_t block[MAX_DATA_BYTES];
  ASSERT_EQ(FilerRead(block, 1024), 1024);
  FakePort().Replies.push_back(
      Whole(Concat(Concat(answer, answer), Concat(answer, ReadReply(FilerLinkNow().Sequence, 1024)))));
  ASSERT_EQ(FilerRead(block, 1024), 1024);
  EXPECT_EQ(NextReadsFirstRead().TotalMs, 1000u + 4196u);
}

}  // namespace
