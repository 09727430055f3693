// The exchange's decisions, apart from the port: what the link has learned
// of this connection's line and the plan of an attempt drawn from it (the
// policy), and the machine of one attempt's reads (its phases, its
// absolute deadlines, its early copies). Plain values and pure functions,
// so that both are tested as tables of numbers; filer/link.cpp does what
// they say.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "filer/filer.h"

using LinkTime = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------- line time and time-outs

// Bits a byte takes on the line: 8N1 with its start bit.
inline constexpr std::uint64_t BITS_PER_BYTE = 10;
// A reply read of N bytes is given REPLY_BASE_MS, and one character's time
// and a millisecond for each of its bytes; it ends after one character's
// time and QUIET_AFTER_BYTE_MS without a byte.
inline constexpr std::uint32_t REPLY_BASE_MS = 1000;
inline constexpr std::uint32_t QUIET_AFTER_BYTE_MS = 50;

// The link's time-outs, in milliseconds: a reply read of N bytes is given
// Constant + PerByte * N, and ends after Interval without a byte; a request
// write of N bytes is given the connect's Constant + PerByte * N.
struct LinkTimeouts {
  std::uint32_t Interval = 0;
  std::uint32_t PerByte = 0;
  std::uint32_t Constant = 0;
};

// The time-outs at speed bit/s (> 0).
LinkTimeouts TimeoutsAt(std::int32_t speed);
// The whole time a read or write of count bytes is given.
std::uint32_t TotalMs(const LinkTimeouts& timeouts, std::size_t count);
// Milliseconds that count bytes take on the line at speed bit/s, rounded
// up; 0 when the speed is not known (<= 0).
std::uint64_t LineMs(std::size_t count, std::int32_t speed);
// Milliseconds from one time to a later one, rounded up; 0 when it is not later.
std::uint32_t MsBetween(LinkTime from, LinkTime to);

// ---------------------------------------------------------------- attempts

// Attempts met with silence: three bound the wait for a dead remote.
inline constexpr int ATTEMPTS_PER_EXCHANGE = 3;
// Attempts met with a broken reply: the remote is alive and answering, and
// a noisy line breaks a frame now and then, so these are bounded apart
// from the silent ones, only so that a hopeless line still ends.
inline constexpr int MOST_BROKEN_REPLIES = 12;
// The previous exchange sent at most three identical requests and took one
// answer, so at most two more can still be on their way; each may be as long
// as a frame can be.
inline constexpr int MOST_STALE_FRAMES = ATTEMPTS_PER_EXCHANGE - 1;
inline constexpr std::size_t STALE_ROOM = MOST_STALE_FRAMES * FRAME_BUFFER_SIZE;

// The exchanges that move a block of a file.
constexpr bool IsBlockCommand(std::uint8_t command) { return command == CMD_READ || command == CMD_WRITE; }
// The exchanges that open and close a session.
constexpr bool IsSessionCommand(std::uint8_t command) {
  return command == CMD_CONNECT || command == CMD_DISCONNECT;
}

// ---------------------------------------------------------------- the line estimate

// The answered attempts whose turnaround sets the quick wait: the last 16,
// so that one slow answer (the remote's disk, a busy host) stops counting
// after a while instead of keeping the wait long for the whole connection.
inline constexpr std::size_t TURNAROUND_WINDOW = 16;
// A block request may go out this many more times within one attempt.
inline constexpr std::uint32_t MOST_EARLY_COPIES = 3;
// The quick wait: the short reply's line time, twice the remote's slowest
// recent turnaround and this margin.
inline constexpr std::uint32_t QUICK_WAIT_MARGIN_MS = 10;
// Blocks shrink by half after an exchange that needed a repeat, down to
// this, and grow back by double after this many clean block exchanges.
inline constexpr std::uint16_t SMALLEST_BLOCK_BYTES = 128;
inline constexpr int CLEAN_EXCHANGES_TO_GROW = 8;

// What the link has learned of the line of this connection; made afresh at
// each connect.
struct LineEstimate {
  LinkTimeouts Timeouts;
  std::int32_t Speed = 0;
  // The block the next CMD_READ or CMD_WRITE should carry, and the clean
  // block exchanges since it last changed.
  std::uint16_t BlockBytes = MAX_DATA_BYTES;
  int CleanBlockExchanges = 0;
  // An exchange needed a repeat: the line is noisy, and the block requests
  // may go again early (a clean line never gets early copies).
  bool Noisy = false;
  // How long the remote took, from the end of a request on the line to the
  // start of its answer, over the last attempts that a frame answered,
  // whole or broken: a ring, of which the first TurnaroundsMeasured are
  // filled while it is not yet full.
  std::array<std::uint32_t, TURNAROUND_WINDOW> TurnaroundsMs{};
  std::size_t TurnaroundsMeasured = 0;
  // The early copies of the last exchange's answered attempt, whose answers
  // may still come as stale frames, and how long its answer took from the
  // end of the attempt's first request on the line; the stale frames met
  // since.
  std::uint32_t CopiesAwaited = 0;
  std::uint32_t SinceFirstSendMs = 0;
  std::uint32_t StaleFramesMet = 0;
};

// The estimate of a line just connected at the given time-outs and speed.
LineEstimate EstimateAtConnect(const LinkTimeouts& timeouts, std::int32_t speed);

// How long a quiet line is taken to mean that the remote never got the
// request: the short reply's own line time, and twice the remote's slowest
// recent turnaround and the margin, or one interval before any was measured.
std::uint32_t QuickWaitMs(const LineEstimate& line);

// The plan of one attempt.
struct AttemptPlan {
  std::size_t ReadSize = 0;      // bytes a read asks for
  std::uint32_t AttemptMs = 0;   // the whole time-out, from the end of the request on the line
  std::uint32_t IntervalMs = 0;  // the quiet after a byte that ends a read
  std::uint32_t RequestMs = 0;   // the request's own line time
  // The rest of a frame under way: a whole frame's line time and one interval.
  std::uint32_t FrameMs = 0;
  // The early copies that fit (0: none goes), and the quick wait before
  // each and after the last.
  std::uint32_t Copies = 0;
  std::uint32_t QuickWaitMs = 0;
};

// What the attempt is about.
struct AttemptAsked {
  std::uint8_t Command = 0;
  bool Repeat = false;           // an earlier attempt of the exchange went unanswered
  bool Connected = false;        // the connect exchange has succeeded
  std::size_t RequestBytes = 0;  // the request frame's bytes on the line
};

AttemptPlan PlanAttempt(const LineEstimate& line, const AttemptAsked& asked);

// A frame, whole or broken, answered an attempt of command that many
// milliseconds after the request written last had left the line.
LineEstimate NoteAnsweredAttempt(LineEstimate line, std::uint8_t command, std::uint32_t turnaroundMs);
// A stale frame, whole and passed over, came.
LineEstimate NoteStaleFrame(LineEstimate line);

// How one exchange ended, as the estimate learns from it.
struct ExchangeNote {
  std::uint8_t Command = 0;
  bool Repeated = false;   // it needed more than one attempt
  bool Connected = false;  // the connect exchange had succeeded before it
  bool Answered = false;   // it succeeded
  // Its last attempt's early copies, and how long that attempt's answer
  // took from the end of its first request on the line.
  std::uint32_t Copies = 0;
  std::uint32_t SinceFirstSendMs = 0;
};

LineEstimate NoteExchange(LineEstimate line, const ExchangeNote& note);

// ---------------------------------------------------------------- the attempt's machine

enum class AttemptPhase {
  Quick,  // reading within the quick wait; a copy may follow
  Rest,   // reading for the rest of the attempt, or of the frame under way
  Done,   // the attempt is over
};

// Where an attempt stands between its reads.
struct AttemptState {
  AttemptPhase Phase = AttemptPhase::Rest;
  // The attempt's own deadline: its whole time-out after its request was
  // on the line, moved on only when reads go on past stale frames.
  LinkTime Deadline;
  LinkTime ReadUntil;         // the next read's deadline
  std::uint32_t GrantMs = 0;  // how long the last read was given from its start
  std::uint32_t CopiesSent = 0;
  std::size_t Taken = 0;  // bytes the reads took
  int QuietWaits = 0;     // reads granted for quiet after stale frames
};

// What one read of the attempt met.
struct ReadMet {
  std::size_t Got = 0;
  bool Decided = false;         // the reply came whole, or broken for good
  bool FrameUnderWay = false;   // a frame began and has not ended
  bool AnswerUnderWay = false;  // ... and it is not a stale one
  bool StaleInSight = false;    // a stale frame was passed over, or the frame under way looks like one
  bool PassedOver = false;      // a stale frame was passed over during the attempt
  // The read fell quiet inside or right after a stale frame, before the
  // answer began.
  bool QuietAfterStale = false;
};

// What to do after a read.
struct AttemptStep {
  AttemptState Next;
  bool SendCopy = false;  // the request goes again, then Next.ReadUntil
};

// The attempt whose request is on the line until onLine.
AttemptState StartAttempt(const AttemptPlan& plan, LinkTime onLine);
// The one transition: the state, what the read that ended at now met, and
// the plan give the next phase, whether a copy goes, and the next read's
// deadline.
AttemptStep StepAttempt(const AttemptState& state, const ReadMet& met, const AttemptPlan& plan, LinkTime now);
