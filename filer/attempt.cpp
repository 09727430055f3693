// The exchange's policy and the attempt's machine: pure functions of plain
// values (filer/attempt.h).
#include "filer/attempt.h"

#include <algorithm>

namespace {

std::chrono::milliseconds Ms(std::uint64_t ms) { return std::chrono::milliseconds(ms); }

// The estimate with one more turnaround in its ring.
LineEstimate Ring(LineEstimate line, std::uint32_t ms) {
  line.TurnaroundsMs[line.TurnaroundsMeasured++ % TURNAROUND_WINDOW] = ms;
  return line;
}

// After a block exchange: a repeat halves the next blocks, a run of clean
// exchanges doubles them back.
void AdaptBlock(LineEstimate& line, bool repeated) {
  if (repeated) {
    line.BlockBytes = std::max<std::uint16_t>(SMALLEST_BLOCK_BYTES, line.BlockBytes / 2);
    line.CleanBlockExchanges = 0;
  } else if (++line.CleanBlockExchanges >= CLEAN_EXCHANGES_TO_GROW) {
    line.BlockBytes = static_cast<std::uint16_t>(std::min<std::size_t>(MAX_DATA_BYTES, line.BlockBytes * 2u));
    line.CleanBlockExchanges = 0;
  }
}

// The early copies that fit in an attempt's time-out, a quick wait before
// each and after the last, up to MOST_EARLY_COPIES.
std::uint32_t EarlyCopiesThatFit(const LineEstimate& line, std::uint32_t quickWaitMs) {
  const std::uint32_t waits = (line.Timeouts.Constant - 1) / quickWaitMs;
  return waits > 1 ? std::min(MOST_EARLY_COPIES, waits - 1) : 0;
}

// Only the block exchanges get early copies, and only once the line has
// shown noise, this exchange's own attempts included (a silent attempt may
// have met a broken request, and the next attempt is a repeat anyway):
// their long frames are the ones a noisy line breaks, and their reply
// time-outs are the long ones. A line this noisy breaks the long frames of
// the blocks now and then, and the remote meets a broken request with
// silence, which would otherwise cost the whole reply time-out each time.
// A remote slower than the quick wait for once is still safe: it takes the
// copy for the repeat it is and answers it with the same reply, unrun,
// which the next exchange passes over.
bool TakesEarlyCopies(const LineEstimate& line, const AttemptAsked& asked) {
  return IsBlockCommand(asked.Command) && (line.Noisy || asked.Repeat) && asked.Connected && line.Speed > 0;
}

enum class ReadOn {
  Stop,        // the attempt is over: silence, or a broken answer
  ForRoom,     // read on: the answer may be right behind what filled the read
  AfterQuiet,  // read on: the rest of a stale frame, or the answer, may come
};

// The rule for reading on. A read that stale frames filled up ended for want
// of room, not because the line fell quiet: the answer may be right behind
// them. So did one that filled up inside a frame: no whole reply is longer
// than a read, so bytes came ahead of it (the tail of a reply paused on its
// way). A read that fell quiet inside or right after a stale frame, before
// the answer began, was ended by the interval that the stale bytes started:
// the rest of that frame may still come, and the server may still be
// reading this request. Both are bounded by what the previous exchange can
// still have on its way.
ReadOn ReadOnAfter(const AttemptState& state, const ReadMet& met, std::size_t readSize) {
  const bool filled = met.Got == readSize;
  if (filled && (met.StaleInSight || met.FrameUnderWay) && state.Taken < readSize + STALE_ROOM) {
    return ReadOn::ForRoom;
  }
  if (!filled && met.QuietAfterStale && state.QuietWaits < MOST_STALE_FRAMES) return ReadOn::AfterQuiet;
  return ReadOn::Stop;
}

// A quick read ended with the reply not whole. While nothing came, the
// request may have been broken: it goes again and the next read is quick
// again, as many copies as the plan allows and as end, with their line
// time and their quick wait, by the attempt's deadline (at a slow speed a
// block's copy takes longer on the line than the attempt's time-out). A
// stale frame passed over means that the
// remote is answering copies of the previous request still on the line
// ahead of this one: a copy now would only add another for the next
// exchange to meet. Otherwise the reads go on until the attempt's own
// deadline; or, when the answer's frame is under way, for the rest of that
// frame: it comes within a whole frame's line time and one interval if it
// comes at all, and a frame that lost a byte on the line would otherwise be
// waited on for the rest of the attempt, as a read's interval counts only
// from a byte that read received.
AttemptStep AfterQuickRead(AttemptStep step, const ReadMet& met, const AttemptPlan& plan, LinkTime now) {
  AttemptState& next = step.Next;
  const LinkTime copyReadUntil = now + Ms(std::uint64_t{plan.RequestMs} + plan.QuickWaitMs);
  if (!met.FrameUnderWay && !met.PassedOver && next.CopiesSent < plan.Copies &&
      copyReadUntil <= next.Deadline) {
    ++next.CopiesSent;
    step.SendCopy = true;
    next.ReadUntil = copyReadUntil;
    next.GrantMs = plan.QuickWaitMs;
    return step;
  }
  next.Phase = AttemptPhase::Rest;
  next.ReadUntil = met.AnswerUnderWay ? std::min(next.Deadline, now + Ms(plan.FrameMs)) : next.Deadline;
  next.GrantMs = MsBetween(now, next.ReadUntil);
  return step;
}

// A read of the rest ended with the reply not whole: the attempt is over,
// or a read as long as the last goes on past what the previous exchange
// still had on its way, which is not the attempt's time.
AttemptStep AfterRestRead(AttemptStep step, const ReadMet& met, const AttemptPlan& plan, LinkTime now) {
  AttemptState& next = step.Next;
  const ReadOn verdict = ReadOnAfter(next, met, plan.ReadSize);
  if (verdict == ReadOn::Stop) {
    next.Phase = AttemptPhase::Done;
    return step;
  }
  if (verdict == ReadOn::AfterQuiet) ++next.QuietWaits;
  next.ReadUntil = now + Ms(next.GrantMs);
  next.Deadline = std::max(next.Deadline, next.ReadUntil);
  return step;
}

}  // namespace

LinkTimeouts TimeoutsAt(std::int32_t speed) {
  // q: the time of one character in whole milliseconds.
  const auto q = static_cast<std::uint32_t>(BITS_PER_BYTE * 1000 / static_cast<std::uint64_t>(speed));
  return {q + QUIET_AFTER_BYTE_MS, q + 1, REPLY_BASE_MS};
}

std::uint32_t TotalMs(const LinkTimeouts& timeouts, std::size_t count) {
  return timeouts.Constant + timeouts.PerByte * static_cast<std::uint32_t>(count);
}

std::uint64_t LineMs(std::size_t count, std::int32_t speed) {
  if (speed <= 0) return 0;
  const auto bitsPerSecond = static_cast<std::uint64_t>(speed);
  return (std::uint64_t{count} * BITS_PER_BYTE * 1000 + bitsPerSecond - 1) / bitsPerSecond;
}

std::uint32_t MsBetween(LinkTime from, LinkTime to) {
  const auto took = std::max(LinkTime::duration::zero(), to - from);
  return static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(took).count());
}

LineEstimate EstimateAtConnect(const LinkTimeouts& timeouts, std::int32_t speed) {
  LineEstimate line;
  line.Timeouts = timeouts;
  line.Speed = speed;
  return line;
}

std::uint32_t QuickWaitMs(const LineEstimate& line) {
  const std::size_t measured = std::min(line.TurnaroundsMeasured, TURNAROUND_WINDOW);
  const auto recent = line.TurnaroundsMs.begin() + static_cast<std::ptrdiff_t>(measured);
  const std::uint32_t remote =
      measured > 0 ? 2 * *std::max_element(line.TurnaroundsMs.begin(), recent) + QUICK_WAIT_MARGIN_MS
                   : line.Timeouts.Interval;
  return static_cast<std::uint32_t>(LineMs(SHORT_REPLY_READ_SIZE, line.Speed)) + remote;
}

AttemptPlan PlanAttempt(const LineEstimate& line, const AttemptAsked& asked) {
  AttemptPlan plan;
  plan.ReadSize = FilerReplyReadSize(asked.Command);
  plan.AttemptMs = TotalMs(line.Timeouts, plan.ReadSize);
  plan.IntervalMs = line.Timeouts.Interval;
  plan.RequestMs = static_cast<std::uint32_t>(LineMs(asked.RequestBytes, line.Speed));
  plan.FrameMs = line.Timeouts.Interval + static_cast<std::uint32_t>(LineMs(plan.ReadSize, line.Speed));
  if (TakesEarlyCopies(line, asked)) {
    const std::uint32_t quickWaitMs = QuickWaitMs(line);
    plan.Copies = EarlyCopiesThatFit(line, quickWaitMs);
    if (plan.Copies > 0) plan.QuickWaitMs = quickWaitMs;
  }
  return plan;
}

// A session's answers are left out: the connect may meet a remote still
// busy with an earlier run, and the disconnect ends the connection.
LineEstimate NoteAnsweredAttempt(LineEstimate line, std::uint8_t command, std::uint32_t turnaroundMs) {
  return IsSessionCommand(command) ? line : Ring(line, turnaroundMs);
}

// A stale frame answers a copy that the previous exchange sent early. Once
// every such copy has had its answer, none was needed: its first request
// was answered, only later than the quick wait, and the remote's
// turnaround is the whole time from that request on. Learning it lets a
// remote that keeps answering within its time-out stop getting copies.
LineEstimate NoteStaleFrame(LineEstimate line) {
  if (line.CopiesAwaited == 0 || ++line.StaleFramesMet < line.CopiesAwaited) return line;
  line = Ring(line, line.SinceFirstSendMs);
  line.CopiesAwaited = 0;
  return line;
}

LineEstimate NoteExchange(LineEstimate line, const ExchangeNote& note) {
  if (IsBlockCommand(note.Command)) AdaptBlock(line, note.Repeated);
  if (note.Repeated && note.Connected) line.Noisy = true;
  // The answers to this exchange's early copies come as stale frames
  // during the next one.
  line.CopiesAwaited = note.Answered ? note.Copies : 0;
  line.SinceFirstSendMs = note.SinceFirstSendMs;
  line.StaleFramesMet = 0;
  return line;
}

AttemptState StartAttempt(const AttemptPlan& plan, LinkTime onLine) {
  AttemptState state;
  state.Deadline = onLine + Ms(plan.AttemptMs);
  if (plan.Copies > 0) {
    state.Phase = AttemptPhase::Quick;
    state.ReadUntil = onLine + Ms(plan.QuickWaitMs);
    state.GrantMs = plan.QuickWaitMs;
  } else {
    state.ReadUntil = state.Deadline;
    state.GrantMs = plan.AttemptMs;
  }
  return state;
}

AttemptStep StepAttempt(const AttemptState& state, const ReadMet& met, const AttemptPlan& plan,
                        LinkTime now) {
  AttemptStep step{state, false};
  step.Next.Taken += met.Got;
  if (met.Decided || state.Phase == AttemptPhase::Done) {
    step.Next.Phase = AttemptPhase::Done;
    return step;
  }
  return state.Phase == AttemptPhase::Quick ? AfterQuickRead(step, met, plan, now)
                                            : AfterRestRead(step, met, plan, now);
}
