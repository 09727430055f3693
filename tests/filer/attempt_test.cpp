// The exchange's policy and the attempt's machine as tables of plain
// numbers, without a port: the plan an estimate of the line gives an
// attempt, what the estimate learns from an exchange, and the attempt's
// phases, copies and deadlines read by read.
#include "filer/attempt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- the plan

// A line estimate as a case sets it up: the speed, whether it has shown
// noise, and the turnarounds measured so far.
struct LineSetup {
  std::int32_t Speed = 115200;
  bool Noisy = false;
  std::vector<std::uint32_t> TurnaroundsMs{};
};

LineEstimate Estimate(const LineSetup& setup) {
  LineEstimate line = EstimateAtConnect(TimeoutsAt(setup.Speed), setup.Speed);
  line.Noisy = setup.Noisy;
  for (std::uint32_t ms : setup.TurnaroundsMs) line = NoteAnsweredAttempt(line, CMD_READ, ms);
  return line;
}

struct PlanCase {
  const char* Name = "";
  LineSetup Line{};
  AttemptAsked Asked{};
  // The plan expected.
  std::uint32_t AttemptMs = 0;
  std::uint32_t RequestMs = 0;
  std::uint32_t FrameMs = 0;
  std::uint32_t Copies = 0;
  std::uint32_t QuickWaitMs = 0;
};

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.Name; }

// At 115200 bit/s a character takes under a millisecond: the interval is
// 50 ms, a byte of the read 1 ms; the 100-byte short reply takes 9 ms on
// the line, a 4196-byte read 365 ms, a 20-byte request 2 ms. At 9600 bit/s
// the interval is 51 ms, a byte 2 ms, and the short reply 105 ms.
const PlanCase PLAN_CASES[] = {
    {.Name = "CleanLineBlockWaitsTheWholeTimeOut",
     .Asked = {.Command = CMD_READ, .Connected = true, .RequestBytes = 20},
     .AttemptMs = 1000 + 4196,
     .RequestMs = 2,
     .FrameMs = 50 + 365},
    {.Name = "NoisyLineBlockGetsThreeCopiesAfterOneInterval",
     .Line = {.Noisy = true},
     .Asked = {.Command = CMD_READ, .Connected = true, .RequestBytes = 20},
     .AttemptMs = 1000 + 4196,
     .RequestMs = 2,
     .FrameMs = 50 + 365,
     .Copies = 3,
     .QuickWaitMs = 9 + 50},
    {.Name = "RepeatOnACleanLineGetsCopies",
     .Asked = {.Command = CMD_WRITE, .Repeat = true, .Connected = true, .RequestBytes = 2070},
     .AttemptMs = 1000 + 100,
     .RequestMs = 180,
     .FrameMs = 50 + 9,
     .Copies = 3,
     .QuickWaitMs = 9 + 50},
    {.Name = "ShortExchangeGetsNone",
     .Line = {.Noisy = true},
     .Asked = {.Command = CMD_CLOSE, .Repeat = true, .Connected = true, .RequestBytes = 20},
     .AttemptMs = 1000 + 100,
     .RequestMs = 2,
     .FrameMs = 50 + 9},
    {.Name = "ConnectGetsNone",
     .Asked = {.Command = CMD_CONNECT, .Repeat = true, .RequestBytes = 18},
     .AttemptMs = 1000 + 100,
     .RequestMs = 2,
     .FrameMs = 50 + 9},
    {.Name = "BlockBeforeTheConnectGetsNone",
     .Line = {.Noisy = true},
     .Asked = {.Command = CMD_READ, .RequestBytes = 20},
     .AttemptMs = 1000 + 4196,
     .RequestMs = 2,
     .FrameMs = 50 + 365},
    {.Name = "QuickRemoteShortensTheWait",
     .Line = {.Noisy = true, .TurnaroundsMs = {0, 3, 1}},
     .Asked = {.Command = CMD_READ, .Connected = true, .RequestBytes = 20},
     .AttemptMs = 1000 + 4196,
     .RequestMs = 2,
     .FrameMs = 50 + 365,
     .Copies = 3,
     .QuickWaitMs = 9 + 2 * 3 + 10},
    {.Name = "SlowRemoteLeavesRoomForTwoCopies",
     .Line = {.Noisy = true, .TurnaroundsMs = {148, 0}},
     .Asked = {.Command = CMD_READ, .Connected = true, .RequestBytes = 20},
     .AttemptMs = 1000 + 4196,
     .RequestMs = 2,
     .FrameMs = 50 + 365,
     .Copies = 2,
     .QuickWaitMs = 9 + 2 * 148 + 10},
    {.Name = "RemoteAnsweringWithinItsTimeOutGetsNone",
     .Line = {.Noisy = true, .TurnaroundsMs = {300}},
     .Asked = {.Command = CMD_READ, .Connected = true, .RequestBytes = 20},
     .AttemptMs = 1000 + 4196,
     .RequestMs = 2,
     .FrameMs = 50 + 365},
    {.Name = "SlowLine",
     .Line = {.Speed = 9600, .Noisy = true},
     .Asked = {.Command = CMD_READ, .Connected = true, .RequestBytes = 20},
     .AttemptMs = 1000 + 2 * 4196,
     .RequestMs = 21,
     .FrameMs = 51 + 4371,
     .Copies = 3,
     .QuickWaitMs = 105 + 51},
};

class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, FollowsTheEstimate) {
  const PlanCase& c = GetParam();
  const AttemptPlan plan = PlanAttempt(Estimate(c.Line), c.Asked);
  EXPECT_EQ(plan.ReadSize, FilerReplyReadSize(c.Asked.Command));
  EXPECT_EQ(plan.AttemptMs, c.AttemptMs);
  EXPECT_EQ(plan.IntervalMs, TimeoutsAt(c.Line.Speed).Interval);
  EXPECT_EQ(plan.RequestMs, c.RequestMs);
  EXPECT_EQ(plan.FrameMs, c.FrameMs);
  EXPECT_EQ(plan.Copies, c.Copies);
  EXPECT_EQ(plan.QuickWaitMs, c.QuickWaitMs);
}

INSTANTIATE_TEST_SUITE_P(Cases, Plan, ::testing::ValuesIn(PLAN_CASES),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST(Timeouts, FollowTheSpeed) {
  const LinkTimeouts fast = TimeoutsAt(115200);
  EXPECT_EQ(fast.Interval, 50u);
  EXPECT_EQ(fast.PerByte, 1u);
  EXPECT_EQ(fast.Constant, 1000u);
  const LinkTimeouts slow = TimeoutsAt(2400);
  EXPECT_EQ(slow.Interval, 54u);
  EXPECT_EQ(slow.PerByte, 5u);
  EXPECT_EQ(slow.Constant, 1000u);
}

// ---------------------------------------------------------------- what an exchange teaches

struct NoteCase {
  const char* Name = "";
  std::uint16_t BlockBefore = MAX_DATA_BYTES;
  int CleanBefore = 0;
  ExchangeNote Note{};
  std::uint16_t BlockAfter = MAX_DATA_BYTES;
  int CleanAfter = 0;
  bool Noisy = false;
  std::uint32_t CopiesAwaited = 0;
};

void PrintTo(const NoteCase& c, std::ostream* out) { *out << c.Name; }

const NoteCase NOTE_CASES[] = {
    {.Name = "RepeatHalvesTheBlock",
     .Note = {.Command = CMD_READ, .Repeated = true, .Connected = true, .Answered = true},
     .BlockAfter = 1024,
     .Noisy = true},
    {.Name = "BlockStopsAt128",
     .BlockBefore = 128,
     .CleanBefore = 5,
     .Note = {.Command = CMD_WRITE, .Repeated = true, .Connected = true, .Answered = true},
     .BlockAfter = 128,
     .Noisy = true},
    {.Name = "CleanExchangeCounts",
     .BlockBefore = 512,
     .CleanBefore = 6,
     .Note = {.Command = CMD_READ, .Connected = true, .Answered = true},
     .BlockAfter = 512,
     .CleanAfter = 7},
    {.Name = "EighthCleanExchangeDoubles",
     .BlockBefore = 512,
     .CleanBefore = 7,
     .Note = {.Command = CMD_WRITE, .Connected = true, .Answered = true},
     .BlockAfter = 1024},
    {.Name = "BlockStopsAt2048",
     .CleanBefore = 7,
     .Note = {.Command = CMD_READ, .Connected = true, .Answered = true}},
    {.Name = "ShortExchangeLeavesTheBlockButShowsNoise",
     .BlockBefore = 512,
     .CleanBefore = 3,
     .Note = {.Command = CMD_CLOSE, .Repeated = true, .Connected = true},
     .BlockAfter = 512,
     .CleanAfter = 3,
     .Noisy = true},
    {.Name = "RepeatedConnectShowsNoNoise",
     .Note = {.Command = CMD_CONNECT, .Repeated = true, .Answered = true}},
    {.Name = "AnsweredCopiesAreAwaited",
     .Note = {.Command = CMD_READ, .Repeated = true, .Connected = true, .Answered = true, .Copies = 2},
     .BlockAfter = 1024,
     .Noisy = true,
     .CopiesAwaited = 2},
    {.Name = "CopiesOfAFailedExchangeAreNot",
     .Note = {.Command = CMD_READ, .Repeated = true, .Connected = true, .Copies = 3},
     .BlockAfter = 1024,
     .Noisy = true},
};

class Note : public ::testing::TestWithParam<NoteCase> {};

TEST_P(Note, TeachesTheEstimate) {
  const NoteCase& c = GetParam();
  LineEstimate line = EstimateAtConnect(TimeoutsAt(115200), 115200);
  line.BlockBytes = c.BlockBefore;
  line.CleanBlockExchanges = c.CleanBefore;
  line.StaleFramesMet = 1;
  const LineEstimate after = NoteExchange(line, c.Note);
  EXPECT_EQ(after.BlockBytes, c.BlockAfter);
  EXPECT_EQ(after.CleanBlockExchanges, c.CleanAfter);
  EXPECT_EQ(after.Noisy, c.Noisy);
  EXPECT_EQ(after.CopiesAwaited, c.CopiesAwaited);
  EXPECT_EQ(after.StaleFramesMet, 0u) << "the stale frames count from the exchange on";
}

INSTANTIATE_TEST_SUITE_P(Cases, Note, ::testing::ValuesIn(NOTE_CASES),
                         [](const auto& test) { return std::string(test.param.Name); });

// The answers to two needless copies come as stale frames: once both came,
// the first request's whole time (300 ms) is the remote's turnaround, and
// the quick wait follows it; a third stale frame teaches nothing more.
TEST(StaleFrames, TeachTheTurnaroundOnceEveryCopyWasAnswered) {
  LineEstimate line = EstimateAtConnect(TimeoutsAt(115200), 115200);
  line = NoteAnsweredAttempt(line, CMD_READ, 0);
  line = NoteExchange(
      line, {.Command = CMD_READ, .Connected = true, .Answered = true, .Copies = 2, .SinceFirstSendMs = 300});
  EXPECT_EQ(QuickWaitMs(line), 9u + 10u);
  line = NoteStaleFrame(line);
  EXPECT_EQ(QuickWaitMs(line), 9u + 10u) << "one copy's answer is still to come";
  line = NoteStaleFrame(line);
  EXPECT_EQ(QuickWaitMs(line), 9u + 2u * 300u + 10u);
  EXPECT_EQ(line.TurnaroundsMeasured, 2u);
  line = NoteStaleFrame(line);
  EXPECT_EQ(line.TurnaroundsMeasured, 2u);
}

// The quick wait follows the slowest of the last 16 answered attempts; a
// session's answer does not count.
TEST(Turnarounds, CountForTheLastSixteenAttemptsButTheSessions) {
  LineEstimate line = EstimateAtConnect(TimeoutsAt(115200), 115200);
  EXPECT_EQ(QuickWaitMs(line), 9u + 50u) << "nothing measured: one interval";
  line = NoteAnsweredAttempt(line, CMD_CONNECT, 400);
  line = NoteAnsweredAttempt(line, CMD_DISCONNECT, 400);
  EXPECT_EQ(QuickWaitMs(line), 9u + 50u);
  line = NoteAnsweredAttempt(line, CMD_CLOSE, 150);
  EXPECT_EQ(QuickWaitMs(line), 9u + 2u * 150u + 10u);
  for (int i = 0; i < 15; ++i) line = NoteAnsweredAttempt(line, CMD_READ, 4);
  EXPECT_EQ(QuickWaitMs(line), 9u + 2u * 150u + 10u);
  line = NoteAnsweredAttempt(line, CMD_WRITE, 4);
  EXPECT_EQ(QuickWaitMs(line), 9u + 2u * 4u + 10u);
}

// ---------------------------------------------------------------- the attempt's machine

constexpr LinkTime T0 = LinkTime{} + std::chrono::hours(1);

std::int64_t MsAfterT0(LinkTime at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - T0).count();
}

// One read of an attempt: when it ended (ms after the request was on the
// line), what it met, and what the machine must say to it.
struct MachineStep {
  std::int64_t EndsAtMs = 0;
  ReadMet Met{};
  AttemptPhase Phase = AttemptPhase::Done;
  bool SendCopy = false;
  std::int64_t ReadUntilMs = 0;  // of the next read (when not Done)
  std::int64_t DeadlineMs = 0;   // the attempt's
};

struct MachineCase {
  const char* Name = "";
  AttemptPlan Plan{};
  AttemptPhase FirstPhase = AttemptPhase::Rest;
  std::int64_t FirstReadUntilMs = 0;
  std::vector<MachineStep> Steps{};
};

void PrintTo(const MachineCase& c, std::ostream* out) { *out << c.Name; }

constexpr AttemptPlan CLEAN_READ = {
    .ReadSize = 4196, .AttemptMs = 5196, .IntervalMs = 50, .RequestMs = 2, .FrameMs = 415};
constexpr AttemptPlan NOISY_READ = {.ReadSize = 4196,
                                    .AttemptMs = 5196,
                                    .IntervalMs = 50,
                                    .RequestMs = 2,
                                    .FrameMs = 415,
                                    .Copies = 3,
                                    .QuickWaitMs = 59};
// A 2048-byte block written at 115200 bit/s: each copy is on the line for 180 ms.
constexpr AttemptPlan NOISY_WRITE = {.ReadSize = 100,
                                     .AttemptMs = 1100,
                                     .IntervalMs = 50,
                                     .RequestMs = 180,
                                     .FrameMs = 59,
                                     .Copies = 3,
                                     .QuickWaitMs = 59};

constexpr ReadMet QUIET{};
constexpr ReadMet WHOLE = {.Got = 30, .Decided = true, .FrameUnderWay = true, .AnswerUnderWay = true};
constexpr ReadMet ANSWER_BEGAN = {.Got = 40, .FrameUnderWay = true, .AnswerUnderWay = true};
constexpr ReadMet STALE_PASSED = {
    .Got = 30, .StaleInSight = true, .PassedOver = true, .QuietAfterStale = true};
constexpr ReadMet FILLED_BY_STALE = {.Got = 4196, .StaleInSight = true, .PassedOver = true};

const MachineCase MACHINE_CASES[] = {
    {.Name = "CleanAttemptReadsUntilItsDeadline",
     .Plan = CLEAN_READ,
     .FirstReadUntilMs = 5196,
     .Steps = {{.EndsAtMs = 5196, .Met = QUIET}}},
    {.Name = "CleanAttemptEndsWithItsAnswer",
     .Plan = CLEAN_READ,
     .FirstReadUntilMs = 5196,
     .Steps = {{.EndsAtMs = 12, .Met = WHOLE}}},
    // Each copy goes once the quick wait after the last is over, and is on
    // the line for 2 ms; the rest of the attempt ends at its own deadline.
    {.Name = "SilentNoisyReadSendsThreeCopiesAndKeepsItsDeadline",
     .Plan = NOISY_READ,
     .FirstPhase = AttemptPhase::Quick,
     .FirstReadUntilMs = 59,
     .Steps = {{.EndsAtMs = 59,
                .Met = QUIET,
                .Phase = AttemptPhase::Quick,
                .SendCopy = true,
                .ReadUntilMs = 120,
                .DeadlineMs = 5196},
               {.EndsAtMs = 120,
                .Met = QUIET,
                .Phase = AttemptPhase::Quick,
                .SendCopy = true,
                .ReadUntilMs = 181,
                .DeadlineMs = 5196},
               {.EndsAtMs = 181,
                .Met = QUIET,
                .Phase = AttemptPhase::Quick,
                .SendCopy = true,
                .ReadUntilMs = 242,
                .DeadlineMs = 5196},
               {.EndsAtMs = 242,
                .Met = QUIET,
                .Phase = AttemptPhase::Rest,
                .ReadUntilMs = 5196,
                .DeadlineMs = 5196},
               {.EndsAtMs = 5196, .Met = QUIET}}},
    // Copies of a block write take 180 ms each on the line: the attempt
    // still ends 1100 ms after its request was on the line.
    {.Name = "LongCopiesDoNotLengthenTheAttempt",
     .Plan = NOISY_WRITE,
     .FirstPhase = AttemptPhase::Quick,
     .FirstReadUntilMs = 59,
     .Steps = {{.EndsAtMs = 59,
                .Met = QUIET,
                .Phase = AttemptPhase::Quick,
                .SendCopy = true,
                .ReadUntilMs = 298,
                .DeadlineMs = 1100},
               {.EndsAtMs = 298,
                .Met = QUIET,
                .Phase = AttemptPhase::Quick,
                .SendCopy = true,
                .ReadUntilMs = 537,
                .DeadlineMs = 1100},
               {.EndsAtMs = 537,
                .Met = QUIET,
                .Phase = AttemptPhase::Quick,
                .SendCopy = true,
                .ReadUntilMs = 776,
                .DeadlineMs = 1100},
               {.EndsAtMs = 776,
                .Met = QUIET,
                .Phase = AttemptPhase::Rest,
                .ReadUntilMs = 1100,
                .DeadlineMs = 1100},
               {.EndsAtMs = 1100, .Met = QUIET}}},
    // At 9600 bit/s a 2048-byte block's copy is on the line for 2157 ms,
    // longer than the 1200 ms the attempt is given: none goes.
    {.Name = "CopyThatWouldOutlastTheAttemptIsNotSent",
     .Plan = {.ReadSize = 100,
              .AttemptMs = 1200,
              .IntervalMs = 51,
              .RequestMs = 2157,
              .FrameMs = 156,
              .Copies = 3,
              .QuickWaitMs = 156},
     .FirstPhase = AttemptPhase::Quick,
     .FirstReadUntilMs = 156,
     .Steps = {{.EndsAtMs = 156,
                .Met = QUIET,
                .Phase = AttemptPhase::Rest,
                .ReadUntilMs = 1200,
                .DeadlineMs = 1200},
               {.EndsAtMs = 1200, .Met = QUIET}}},
    {.Name = "AnswerUnderWayIsReadForTheRestOfItsFrame",
     .Plan = NOISY_READ,
     .FirstPhase = AttemptPhase::Quick,
     .FirstReadUntilMs = 59,
     .Steps = {{.EndsAtMs = 59,
                .Met = ANSWER_BEGAN,
                .Phase = AttemptPhase::Rest,
                .ReadUntilMs = 474,
                .DeadlineMs = 5196},
               {.EndsAtMs = 474, .Met = ANSWER_BEGAN}}},
    {.Name = "RestOfTheFrameStopsAtTheDeadline",
     .Plan = NOISY_READ,
     .FirstPhase = AttemptPhase::Quick,
     .FirstReadUntilMs = 59,
     .Steps = {{.EndsAtMs = 59,
                .Met = QUIET,
                .Phase = AttemptPhase::Quick,
                .SendCopy = true,
                .ReadUntilMs = 120,
                .DeadlineMs = 5196},
               {.EndsAtMs = 4900,
                .Met = ANSWER_BEGAN,
                .Phase = AttemptPhase::Rest,
                .ReadUntilMs = 5196,
                .DeadlineMs = 5196},
               {.EndsAtMs = 5196, .Met = ANSWER_BEGAN}}},
    // The remote answers a copy of the previous request: no copy adds to them.
    {.Name = "StaleFrameStopsTheCopies",
     .Plan = NOISY_READ,
     .FirstPhase = AttemptPhase::Quick,
     .FirstReadUntilMs = 59,
     .Steps = {{.EndsAtMs = 59,
                .Met = STALE_PASSED,
                .Phase = AttemptPhase::Rest,
                .ReadUntilMs = 5196,
                .DeadlineMs = 5196},
               {.EndsAtMs = 80, .Met = WHOLE}}},
    // Stale frames filled the read: the answer may be right behind them; a
    // read as long as the last goes on, past the attempt's deadline.
    {.Name = "ReadFilledByStaleFramesGoesOn",
     .Plan = CLEAN_READ,
     .FirstReadUntilMs = 5196,
     .Steps = {{.EndsAtMs = 300,
                .Met = FILLED_BY_STALE,
                .Phase = AttemptPhase::Rest,
                .ReadUntilMs = 5496,
                .DeadlineMs = 5496},
               {.EndsAtMs = 600,
                .Met = FILLED_BY_STALE,
                .Phase = AttemptPhase::Rest,
                .ReadUntilMs = 5796,
                .DeadlineMs = 5796},
               {.EndsAtMs = 900, .Met = FILLED_BY_STALE}}},
    {.Name = "QuietAfterStaleFramesGoesOnTwice",
     .Plan = CLEAN_READ,
     .FirstReadUntilMs = 5196,
     .Steps = {{.EndsAtMs = 100,
                .Met = STALE_PASSED,
                .Phase = AttemptPhase::Rest,
                .ReadUntilMs = 5296,
                .DeadlineMs = 5296},
               {.EndsAtMs = 200,
                .Met = STALE_PASSED,
                .Phase = AttemptPhase::Rest,
                .ReadUntilMs = 5396,
                .DeadlineMs = 5396},
               {.EndsAtMs = 300, .Met = STALE_PASSED}}},
    {.Name = "BrokenAnswerEndsTheAttempt",
     .Plan = NOISY_READ,
     .FirstPhase = AttemptPhase::Quick,
     .FirstReadUntilMs = 59,
     .Steps = {{.EndsAtMs = 30,
                .Met = {.Got = 50, .Decided = true, .FrameUnderWay = true, .AnswerUnderWay = true}}}},
};

class Machine : public ::testing::TestWithParam<MachineCase> {};

TEST_P(Machine, StepsAsTheTableSays) {
  const MachineCase& c = GetParam();
  AttemptState state = StartAttempt(c.Plan, T0);
  EXPECT_EQ(state.Phase, c.FirstPhase);
  EXPECT_EQ(MsAfterT0(state.ReadUntil), c.FirstReadUntilMs);
  EXPECT_EQ(MsAfterT0(state.Deadline), c.Plan.AttemptMs);
  std::size_t taken = 0;
  for (std::size_t i = 0; i < c.Steps.size(); ++i) {
    const MachineStep& s = c.Steps[i];
    const AttemptStep step = StepAttempt(state, s.Met, c.Plan, T0 + std::chrono::milliseconds(s.EndsAtMs));
    taken += s.Met.Got;
    EXPECT_EQ(step.Next.Phase, s.Phase) << "read " << i;
    EXPECT_EQ(step.SendCopy, s.SendCopy) << "read " << i;
    EXPECT_EQ(step.Next.Taken, taken) << "read " << i;
    if (s.Phase != AttemptPhase::Done) {
      EXPECT_EQ(MsAfterT0(step.Next.ReadUntil), s.ReadUntilMs) << "read " << i;
      EXPECT_EQ(MsAfterT0(step.Next.Deadline), s.DeadlineMs) << "read " << i;
    }
    state = step.Next;
  }
  EXPECT_EQ(state.Phase, AttemptPhase::Done) << "the table ends with the attempt";
}

INSTANTIATE_TEST_SUITE_P(Cases, Machine, ::testing::ValuesIn(MACHINE_CASES),
                         [](const auto& test) { return std::string(test.param.Name); });

// Reads that stale frames fill go on only within room for what the
// previous exchange can still send: two frames of any length.
TEST(MachineBound, StaleFramesFillNoMoreThanTheirRoom) {
  AttemptState state = StartAttempt(CLEAN_READ, T0);
  int reads = 0;
  while (state.Phase != AttemptPhase::Done && reads < 100) {
    state = StepAttempt(state, FILLED_BY_STALE, CLEAN_READ, T0).Next;
    ++reads;
  }
  EXPECT_EQ(reads, 3) << "4196 bytes a read, and room for 4196 + 2 x 4196";
}

}  // namespace
