// The link: the request/reply codec over the port, the exchange with its
// attempts and sequence numbers, and the connection.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "filer/filer.h"
#include "filer/trace.h"

namespace {

// The link's time-outs, in milliseconds: a reply read of N bytes is given
// Constant + PerByte * N, and ends after Interval without a byte; a request
// write of N bytes is given the connect's Constant + PerByte * N.
struct LinkTimeouts {
  std::uint32_t Interval = 0;
  std::uint32_t PerByte = 0;
  std::uint32_t Constant = 0;
};

// The whole time a read or write of count bytes is given.
std::uint32_t TotalMs(const LinkTimeouts& timeouts, std::size_t count) {
  return timeouts.Constant + timeouts.PerByte * static_cast<std::uint32_t>(count);
}

// The answered attempts whose turnaround sets the quick wait: the last 16,
// so that one slow answer (the remote's disk, a busy host) stops counting
// after a while instead of keeping the wait long for the whole connection.
constexpr std::size_t TURNAROUND_WINDOW = 16;

using Clock = std::chrono::steady_clock;

// The link's whole state between exchanges.
struct LinkRecord {
  FilerLinkStatus Now;
  // Command, sequence number and bytes (all but the preamble) of the last
  // accepted reply (command 0: none yet). The server answers every repeat of
  // a request, so the answer to a repeat of that exchange may still arrive
  // during the next one; only a frame identical to it is such an answer.
  std::uint8_t AnsweredCommand = 0;
  std::uint8_t AnsweredSequence = 0;
  std::vector<std::uint8_t> AnsweredBody;
  // The bytes of the frame being parsed, after its preamble; kept here so
  // that its room is reused from exchange to exchange.
  std::vector<std::uint8_t> ParsedBody;
  // The bytes that the read of the last whole reply brought after it, and
  // then those the purge before the next request would drop.
  std::vector<std::uint8_t> AfterReply;
  // When the request last written has surely left the port: a read for its
  // reply cannot start counting before then.
  std::chrono::steady_clock::time_point RequestOnLineUntil;
  // The block the next CMD_READ or CMD_WRITE should carry, and the clean
  // block exchanges since it last changed.
  std::uint16_t BlockBytes = MAX_DATA_BYTES;
  int CleanBlockExchanges = 0;
  // An exchange of this connection needed a repeat: the line is noisy, and
  // the block requests may be sent again early (a clean line never is).
  bool LineNoisy = false;
  // How long the remote took, from the end of a request on the line to the
  // start of its answer, over the last attempts of this connection that a
  // frame answered, whole or broken: a ring, of which the first
  // TurnaroundsMeasured are filled while it is not yet full.
  std::array<std::uint32_t, TURNAROUND_WINDOW> TurnaroundsMs{};
  std::size_t TurnaroundsMeasured = 0;
  // The early copies of the last exchange's answered attempt, and how long
  // its answer took from the end of the attempt's first request on the
  // line; the stale frames met since, copies' answers that came after all.
  std::uint32_t CopiesSent = 0;
  std::uint32_t SinceFirstSendMs = 0;
  std::uint32_t StaleFramesMet = 0;
  // Why the last connect failed, for the user; empty after a success.
  std::string ConnectFailure;
  // The port and its device of the connect under way: "COM1 (/dev/ttyS0)".
  std::string ConnectingTo;
  // Attempts that repeated an exchange's request, over the whole run.
  std::uint64_t Repeats = 0;
  // What came back in the last exchange that failed, for the user.
  std::string ExchangeFailure;
  // Whether the remote may have carried out that exchange all the same.
  bool FailureMayHaveRun = false;
  // The time-outs the connect took from the line's speed, and that speed.
  LinkTimeouts ConnectTimeouts;
  std::int32_t ConnectSpeed = 0;
};

LinkRecord link;

// Attempts met with silence: three bound the wait for a dead remote.
constexpr int ATTEMPTS_PER_EXCHANGE = 3;
// Attempts met with a broken reply: the remote is alive and answering, and
// a noisy line breaks a frame now and then, so these are bounded apart
// from the silent ones, only so that a hopeless line still ends.
constexpr int MOST_BROKEN_REPLIES = 12;
// Blocks shrink by half after an exchange that needed a repeat, down to
// this, and grow back by double after this many clean block exchanges.
constexpr std::uint16_t SMALLEST_BLOCK_BYTES = 128;
constexpr int CLEAN_EXCHANGES_TO_GROW = 8;
constexpr std::uint32_t CONNECT_FAILURE_PAUSE_MS = 300;

// A length as the frame's 16-bit field holds it: one it cannot hold is
// refused like any over MAX_DATA_BYTES.
std::uint16_t LengthField(std::size_t length) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(length, std::numeric_limits<std::uint16_t>::max()));
}

std::uint16_t StatedLength(const FilerRequest& request) {
  return request.Length ? LengthField(*request.Length) : link.Now.DataLen;
}

// What one attempt's read brought.
enum class ReplyOutcome {
  Whole,   // a whole, well-formed frame
  Broken,  // a frame began but did not come whole and well-formed: the
           // remote is alive
  Silent,  // no frame began
};

// Feeds the reply parser with each chunk the port read delivers, so that the
// read can stop as soon as the parse is decided.
struct ReplyWatch {
  ReplyWatch(const ReplyExpected& expected, FilerReply& reply)
      : Expected(expected), Reply(reply), Body(link.ParsedBody) {}
  ReplyExpected Expected;
  FilerReply& Reply;
  std::vector<std::uint8_t>& Body;  // the current frame's bytes after its preamble
  FrameParser Parser;
  std::uint16_t Count = 0;      // the count field, once the parse has read it
  std::size_t Fed = 0;          // bytes of the current read fed so far
  std::size_t Used = 0;         // ... and taken by the parse
  bool PassedOver = false;      // a stale frame was passed over
  bool PassedInRead = false;    // ... during the current read
  std::uint16_t SecondLen = 0;  // no reply layout counts a second area
  // When the frame being parsed began, if one did.
  std::optional<Clock::time_point> FrameBegan;
};

FrameFields ReplyFields(ReplyWatch& watch) {
  FilerReply& reply = watch.Reply;
  FrameFields fields;
  fields.Command = &reply.Command;
  fields.Sequence = &reply.Sequence;
  fields.Status = &reply.Status;
  fields.Len[0] = &watch.Count;
  fields.Len[1] = &watch.SecondLen;
  fields.Store[0] = reply.Data;
  fields.Store[1] = reply.Data2;
  fields.Answer = &reply.Answer;
  return fields;
}

// The previous exchange sent at most three identical requests and took one
// answer, so at most two more can still be on their way; each may be as long
// as a frame can be.
constexpr int MOST_STALE_FRAMES = ATTEMPTS_PER_EXCHANGE - 1;
constexpr std::size_t STALE_ROOM = MOST_STALE_FRAMES * FRAME_BUFFER_SIZE;

// The frame being parsed answers a request other than this one: a repeat of
// the previous exchange's, whose reply was accepted already; or, during the
// connect exchange, a request of an earlier run, which the server may still
// have been reading when this run began.
bool CarriesStaleHeader(const ReplyWatch& watch) {
  const FilerReply& reply = watch.Reply;
  const bool answersRequest =
      reply.Command == watch.Expected.Command && reply.Sequence == watch.Expected.Sequence;
  if (answersRequest) return false;
  if (watch.Expected.Command == CMD_CONNECT) return reply.Command != CMD_CONNECT;
  return link.AnsweredCommand != 0 && reply.Command == link.AnsweredCommand &&
         reply.Sequence == link.AnsweredSequence;
}

// A whole frame that answers another request than this one. During the
// connect, any reply of another command is one; otherwise only a frame
// identical to the last accepted reply: a remote that ran a repeated request
// again would send another frame under that header, which is no repeat and
// must not be passed over.
bool IsStaleFrame(const ReplyWatch& watch) {
  if (watch.Parser.Status != ParseStatus::Complete || !CarriesStaleHeader(watch)) return false;
  return watch.Expected.Command == CMD_CONNECT || watch.Body == link.AnsweredBody;
}

// Parses the next frame into the fields as expected, as if none had come.
void StartReply(ReplyWatch& watch) {
  watch.Reply.Command = watch.Expected.Command;
  watch.Reply.Sequence = watch.Expected.Sequence;
  watch.Reply.Status = 0;
  watch.Reply.Count.reset();
  watch.Reply.Answer = false;
  FrameParseStart(watch.Parser, FrameDirection::Reply, ReplyFields(watch));
  watch.Body.clear();
}

// Milliseconds from one time to a later one, rounded up; 0 when it is not later.
std::uint32_t MsBetween(Clock::time_point from, Clock::time_point to) {
  const auto took = std::max(Clock::duration::zero(), to - from);
  return static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(took).count());
}

void NoteTurnaround(std::uint32_t ms) {
  link.TurnaroundsMs[link.TurnaroundsMeasured++ % TURNAROUND_WINDOW] = ms;
}

// A stale frame answers a copy that the previous exchange sent early. Once
// every such copy has had its answer, none was needed: its first request
// was answered, only later than the quick wait, and the remote's turnaround
// is the whole time from that request on. Learning it lets a remote that
// keeps answering within its time-out stop getting copies.
void NoteStaleFrame() {
  if (link.CopiesSent == 0 || ++link.StaleFramesMet < link.CopiesSent) return;
  NoteTurnaround(link.SinceFirstSendMs);
  link.CopiesSent = 0;
}

// Passes over a stale frame: the next one is parsed as the first.
void RestartReply(ReplyWatch& watch) {
  StartReply(watch);
  watch.FrameBegan.reset();
  watch.PassedOver = true;
  watch.PassedInRead = true;
  NoteStaleFrame();
}

// Parses the bytes, and keeps those of the frame that follow its preamble.
std::size_t ParseAndKeep(ReplyWatch& watch, const std::uint8_t* bytes, std::size_t count) {
  const std::uint32_t before = watch.Parser.BodyTaken;
  const std::size_t used = FrameParseFeed(watch.Parser, bytes, count);
  const std::size_t added = watch.Parser.BodyTaken - before;
  watch.Body.insert(watch.Body.end(), bytes + used - added, bytes + used);
  return used;
}

// Parses the bytes, passing over stale frames; how many it took.
std::size_t FeedReply(ReplyWatch& watch, const std::uint8_t* bytes, std::size_t count) {
  std::size_t taken = 0;
  for (;;) {
    const std::size_t used = ParseAndKeep(watch, bytes + taken, count - taken);
    taken += used;
    if (!IsStaleFrame(watch)) return taken;
    RestartReply(watch);
  }
}

// The frame that the parse stands in began with the bytes that came last.
void NoteFrameBegan(ReplyWatch& watch) {
  if (!watch.FrameBegan && watch.Parser.PreambleFound) watch.FrameBegan = PortNow();
}

bool ReplyArrived(void* context, const std::uint8_t* bytes, std::size_t count) {
  auto& watch = *static_cast<ReplyWatch*>(context);
  watch.Used = watch.Fed + FeedReply(watch, bytes, count);
  NoteFrameBegan(watch);
  watch.Fed += count;
  return watch.Parser.Status != ParseStatus::NeedMore;
}

// Milliseconds that count bytes take on the line at speed bit/s (10 bits a
// byte), rounded up; speed > 0.
std::uint64_t LineMs(std::size_t count, std::int32_t speed) {
  const auto bitsPerSecond = static_cast<std::uint64_t>(speed);
  return (std::uint64_t{count} * 10 * 1000 + bitsPerSecond - 1) / bitsPerSecond;
}

std::uint64_t LongestReplyMs(std::int32_t speed) { return LineMs(FRAME_BUFFER_SIZE, speed); }

// The deadlines of a read of count bytes for the reply to the request
// written last: the server cannot answer before the request's last byte is
// in, so the total counts from then.
PortReadDeadlines ReplyDeadlines(const LinkTimeouts& timeouts, std::size_t count) {
  return {link.RequestOnLineUntil, TotalMs(timeouts, count), timeouts.Interval};
}

// The time a request write of count bytes is given.
std::uint32_t RequestWriteLimitMs(std::size_t count) { return TotalMs(link.ConnectTimeouts, count); }

// A write may return as soon as the frame is queued (a pseudo-terminal, a
// driver's buffer), or only once it has gone out (a drained port); either
// way the frame is on the line until its line time after the write began.
void NoteRequestOnLine(std::chrono::steady_clock::time_point writeStart, std::size_t count) {
  const std::uint64_t ms = link.ConnectSpeed > 0 ? LineMs(count, link.ConnectSpeed) : 0;
  link.RequestOnLineUntil = writeStart + std::chrono::milliseconds(ms);
}

// A run started while the server still sends the reply of an interrupted
// one, or still reads its request, may find its connect request unanswered
// or its reply buried in those bytes. Before the connect request goes again,
// bytes are read and dropped until the line has been quiet for one interval,
// for no longer than the longest reply takes. Each read ends within one
// interval, so a quiet line costs one interval.
void SettleLine(const LinkTimeouts& timeouts, std::int32_t speed) {
  const PortReadDeadlines settle = {{}, timeouts.Interval, timeouts.Interval};
  // Enough reads to outlast the longest reply, and one to hear the quiet after it.
  const std::uint64_t interval = timeouts.Interval;
  std::uint64_t reads = (LongestReplyMs(speed) + interval - 1) / interval + 1;
  std::uint8_t dropped[FRAME_BUFFER_SIZE];
  while (reads > 0 && PortRead(link.Now.Port, dropped, sizeof dropped, settle, PortReadWatch{}) > 0) --reads;
}

// An exchange of a command that sends no data area and takes none.
bool TransactBare(std::uint8_t command) {
  FilerRequest request;
  request.Command = command;
  FilerReply reply;
  return Transact(request, reply);
}

void Purge(PortPurge what) {
  FilerTracePurge(what == PortPurge::QueuesAbort);
  PortPurgeQueues(link.Now.Port, what);
}

// Port settings and time-outs from the speed, then the connect exchange.
// A failure leaves its reason in report.
bool ConfigureAndGreet(std::int32_t speed, PortReport& report) {
  const std::string refused = "speed " + std::to_string(speed) + " bit/s refused";
  Purge(PortPurge::QueuesAbort);
  if (speed <= 0) {
    report.Failure = PortFailure::LineRefused;
    report.Reason = refused;
    return false;
  }
  // q: the time of one 10-bit character in whole milliseconds.
  const auto q = static_cast<std::uint32_t>(10000 / speed);
  PortSettings settings;
  settings.Speed = speed;
  const LinkTimeouts timeouts = {q + 50, q + 1, 1000};
  // A device that refuses the line settings is still tried: the exchange decides.
  report.Failure = PortConfigure(link.Now.Port, settings);
  if (report.Failure == PortFailure::SettingsUnreadable) {
    report.Reason = "cannot read the line settings";
    return false;
  }
  if (report.Failure == PortFailure::TimeoutsRefused) {
    report.Reason = "cannot set the time-outs";
    return false;
  }
  link.ConnectTimeouts = timeouts;
  link.ConnectSpeed = speed;
  if (TransactBare(CMD_CONNECT)) return true;
  if (report.Failure == PortFailure::LineRefused) {
    report.Reason = refused + " by the device";
  } else {
    report.Failure = PortFailure::Other;
    report.Reason = "no answer from the remote machine";
  }
  return false;
}

// "COM1 (/dev/ttyS0)"; the port's name alone when it maps to no device.
std::string DescribePort(const std::string& portName, const PortReport& report) {
  return report.Device.empty() ? portName : portName + " (" + report.Device + ")";
}

// "COM1 (/dev/ttyS0): permission denied".
std::string DescribeConnectFailure(const std::string& portName, const PortReport& report) {
  return DescribePort(portName, report) + ": " + (report.Reason.empty() ? "cannot be used" : report.Reason);
}

void ClosePort() {
  PortClose(link.Now.Port);
  link.Now.Port = NO_PORT;
}

// The exchanges that move a block of a file.
bool IsBlockCommand(std::uint8_t command) { return command == CMD_READ || command == CMD_WRITE; }

// A request sent again within its own attempt, the same bytes as before.
struct Resend {
  const FilerRequest* Request = nullptr;
  std::uint8_t Sequence = 0;
};

// How long a quiet line is taken to mean that the remote never got the
// request: the short reply's own line time, and twice the remote's slowest
// recent turnaround and 10 ms more, or one interval before any was measured.
// A line this noisy breaks the long frames of the blocks now and then, and
// the remote meets a broken request with silence, which would otherwise
// cost the whole reply time-out each time. A remote slower than that for
// once is still safe: it takes the second copy for the repeat it is and
// answers it with the same reply, unrun, which the next exchange passes over.
std::uint32_t QuickWaitMs() {
  const std::size_t measured = std::min(link.TurnaroundsMeasured, TURNAROUND_WINDOW);
  const auto recent = link.TurnaroundsMs.begin() + static_cast<std::ptrdiff_t>(measured);
  const std::uint32_t remote = measured > 0 ? 2 * *std::max_element(link.TurnaroundsMs.begin(), recent) + 10
                                            : link.ConnectTimeouts.Interval;
  return static_cast<std::uint32_t>(LineMs(SHORT_REPLY_READ_SIZE, link.ConnectSpeed)) + remote;
}

// A block request may go out this many more times within one attempt.
constexpr std::uint32_t MOST_EARLY_SENDS = 3;

// The early copies that fit in an attempt's time-out, a quick wait before
// each and after the last, up to MOST_EARLY_SENDS; speed > 0.
std::uint32_t EarlyCopiesThatFit() {
  const std::uint32_t waits = (link.ConnectTimeouts.Constant - 1) / QuickWaitMs();
  return waits > 1 ? std::min(MOST_EARLY_SENDS, waits - 1) : 0;
}

// Only the block exchanges are sent again early, and only once the line has
// shown noise, this exchange's own attempts included (a silent attempt may
// have met a broken request, and the next attempt is a repeat anyway):
// their long frames are the ones a noisy line breaks, and their reply
// time-outs are the long ones. A copy must fit in the attempt's own
// time-out with its quick waits.
bool SendsAgainEarly(std::uint8_t command, bool repeating) {
  return IsBlockCommand(command) && (link.LineNoisy || repeating) && link.Now.Connected &&
         link.ConnectSpeed > 0 && EarlyCopiesThatFit() > 0;
}

// The read time-outs for a read of an attempt that may send its request
// again: the quick wait alone.
LinkTimeouts QuickTimeouts(std::uint32_t waitMs) {
  LinkTimeouts quick = link.ConnectTimeouts;
  quick.PerByte = 0;
  quick.Constant = waitMs;
  return quick;
}

// ... and for the reads after the quick ones: what is left of the
// attempt's own time-out, so that a silent remote still costs what it did.
LinkTimeouts RestOfAttemptTimeouts(std::uint32_t spentMs) {
  LinkTimeouts rest = link.ConnectTimeouts;
  rest.Constant -= spentMs;
  return rest;
}

// ... or, when the quick wait ended with the answer's frame under way, the
// rest of that frame: it comes within a whole frame's line time and one
// interval if it comes at all. A frame that lost a byte on the line would
// otherwise be waited on for the rest of the attempt, as a read's interval
// counts only from a byte that read received.
LinkTimeouts RestOfFrameTimeouts(std::uint32_t spentMs, std::size_t readSize) {
  LinkTimeouts rest = RestOfAttemptTimeouts(spentMs);
  const std::uint64_t frameMs = rest.Interval + LineMs(readSize, link.ConnectSpeed);
  if (frameMs < TotalMs(rest, readSize)) {
    rest.Constant = static_cast<std::uint32_t>(frameMs);
    rest.PerByte = 0;
  }
  return rest;
}

// A frame began that is not a stale one: the answer, unless broken.
bool AnswerUnderWay(const ReplyWatch& watch) {
  return watch.Parser.PreambleFound && !CarriesStaleHeader(watch);
}

// Notes how long the remote took to answer an attempt that a frame
// answered, whole or broken: from the end of the request written last on
// the line, since a copy goes only while no frame has begun. After copies
// that is the least it can have taken (the answer may be to an earlier
// send), and exact when the copy was the one answered, as on a line that
// broke the first request. A session's answers are left out: the connect
// may meet a remote still busy with an earlier run, and the disconnect
// ends the connection.
void MeasureTurnaround(const ReplyWatch& watch) {
  const std::uint8_t cmd = watch.Expected.Command;
  if (cmd == CMD_CONNECT || cmd == CMD_DISCONNECT || !watch.FrameBegan) return;
  NoteTurnaround(MsBetween(link.RequestOnLineUntil, *watch.FrameBegan));
}

ReplyOutcome OutcomeOf(const ReplyWatch& watch) {
  if (watch.Parser.Status == ParseStatus::Complete) return ReplyOutcome::Whole;
  return watch.Parser.PreambleFound ? ReplyOutcome::Broken : ReplyOutcome::Silent;
}

// How a read of an attempt ended while its reply was not yet whole, as the
// rule for reading on sees it.
struct ReadEnd {
  bool Filled = false;         // the read ended for want of room, not for quiet
  bool StaleInSight = false;   // a stale frame was passed over, or the frame under way looks like one
  bool FrameUnderWay = false;  // a frame began and has not ended
  // The read fell quiet inside or right after a stale frame, before the
  // answer began.
  bool QuietAfterStale = false;
  std::size_t Taken = 0;  // bytes the reads of this attempt took
  int QuietWaits = 0;     // reads already granted for quiet after stale frames
};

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
ReadOn ReadOnAfter(const ReadEnd& end, std::size_t readSize) {
  if (end.Filled && (end.StaleInSight || end.FrameUnderWay) && end.Taken < readSize + STALE_ROOM) {
    return ReadOn::ForRoom;
  }
  if (!end.Filled && end.QuietAfterStale && end.QuietWaits < MOST_STALE_FRAMES) return ReadOn::AfterQuiet;
  return ReadOn::Stop;
}

ReadEnd EndOfRead(const ReplyWatch& watch, std::size_t got, std::size_t readSize, std::size_t taken,
                  int quietWaits) {
  const bool staleHeader = CarriesStaleHeader(watch);
  ReadEnd end;
  end.Filled = got == readSize;
  end.StaleInSight = watch.PassedOver || staleHeader;
  end.FrameUnderWay = watch.Parser.PreambleFound;
  end.QuietAfterStale = (watch.PassedInRead && !watch.Parser.PreambleFound) || staleHeader;
  end.Taken = taken;
  end.QuietWaits = quietWaits;
  return end;
}

// The count as far as the parse reached it.
void TakeCount(ReplyWatch& watch) {
  if (watch.Parser.LengthsRead > 0) watch.Reply.Count = watch.Count;
}

// The early copies of one attempt's request.
struct EarlySending {
  const Resend* Copy = nullptr;  // none: the attempt sends no early copy
  bool Quick = false;            // the next read waits only the quick wait
  std::uint32_t Sent = 0;        // copies sent so far
  std::uint32_t Most = 0;        // copies that fit in the attempt
  // The quick wait as it stood when the attempt began: a turnaround learned
  // during it counts from the next, so that the quick reads still fit in
  // the attempt's time-out.
  std::uint32_t WaitMs = 0;
};

// A quick read ended with the reply not whole. While nothing came, the
// request may have been broken: it goes again and the next read is quick
// again, as many copies as fit; then, or once a frame began, the reads go
// on for the rest. A stale frame passed over means that the remote is
// answering copies of the previous request still on the line ahead of this
// one: a copy now would only add another for the next exchange to meet.
// The time-outs of the next read.
LinkTimeouts GoOnAfterQuickRead(EarlySending& early, const ReplyWatch& watch, std::size_t readSize) {
  early.Quick = !watch.Parser.PreambleFound && !watch.PassedOver && early.Sent < early.Most;
  if (early.Quick) {
    ++early.Sent;
    FilerTraceResend(early.Copy->Request->Command, early.WaitMs);
    SendRequest(*early.Copy->Request, early.Copy->Sequence);
    return QuickTimeouts(early.WaitMs);
  }
  const std::uint32_t spentMs = (early.Sent + 1) * early.WaitMs;
  return AnswerUnderWay(watch) ? RestOfFrameTimeouts(spentMs, readSize) : RestOfAttemptTimeouts(spentMs);
}

// What one attempt's reads brought, and the early copies it sent.
struct AttemptRead {
  ReplyOutcome Outcome = ReplyOutcome::Silent;
  std::uint32_t Copies = 0;
  // From the end of the attempt's first request on the line to the start
  // of the frame it ended with; 0 when no frame began.
  std::uint32_t SinceFirstSendMs = 0;
};

// Reads one reply as ReceiveReply says. With resend, the first read waits
// only the quick wait; when no frame began by then, the request goes again
// and the reads go on for the rest of the attempt's time-out.
AttemptRead ReadReply(const ReplyExpected& expected, FilerReply& reply, const Resend* resend) {
  std::uint8_t rxBuffer[FRAME_BUFFER_SIZE];
  const std::size_t readSize = FilerReplyReadSize(expected.Command);
  ReplyWatch watch(expected, reply);
  StartReply(watch);
  EarlySending early{resend, resend != nullptr, 0, 0, 0};
  if (resend != nullptr) {
    early.Most = EarlyCopiesThatFit();
    early.WaitMs = QuickWaitMs();
  }
  const Clock::time_point firstOnLine = link.RequestOnLineUntil;
  LinkTimeouts timeouts = early.Quick ? QuickTimeouts(early.WaitMs) : link.ConnectTimeouts;
  std::size_t taken = 0;
  int quietWaits = 0;
  for (;;) {
    watch.Fed = 0;
    watch.Used = 0;
    watch.PassedInRead = false;
    const std::size_t got = PortRead(link.Now.Port, rxBuffer, readSize, ReplyDeadlines(timeouts, readSize),
                                     PortReadWatch{ReplyArrived, &watch});
    if (got > watch.Fed) watch.Used = watch.Fed + FeedReply(watch, rxBuffer + watch.Fed, got - watch.Fed);
    NoteFrameBegan(watch);
    TakeCount(watch);
    taken += got;
    FilerTraceReceived(reply, rxBuffer, got, watch.Parser.Status);
    if (watch.Parser.Status != ParseStatus::NeedMore) {
      link.AfterReply.assign(rxBuffer + watch.Used, rxBuffer + got);
      break;
    }
    if (early.Quick) {
      timeouts = GoOnAfterQuickRead(early, watch, readSize);
      continue;
    }
    const ReadOn verdict = ReadOnAfter(EndOfRead(watch, got, readSize, taken, quietWaits), readSize);
    if (verdict == ReadOn::Stop) break;
    if (verdict == ReadOn::AfterQuiet) ++quietWaits;
  }
  if (watch.Parser.Status == ParseStatus::NeedMore) FilerTraceTimeout(expected.Command, taken);
  MeasureTurnaround(watch);
  const std::uint32_t sinceFirstSendMs = watch.FrameBegan ? MsBetween(firstOnLine, *watch.FrameBegan) : 0;
  FrameParseFinish(watch.Parser);
  return {OutcomeOf(watch), early.Sent, sinceFirstSendMs};
}

// After a block exchange: a repeat halves the next blocks, a run of clean
// exchanges doubles them back.
void AdaptBlock(bool repeated) {
  if (repeated) {
    link.BlockBytes = std::max<std::uint16_t>(SMALLEST_BLOCK_BYTES, link.BlockBytes / 2);
    link.CleanBlockExchanges = 0;
  } else if (++link.CleanBlockExchanges >= CLEAN_EXCHANGES_TO_GROW) {
    link.BlockBytes = static_cast<std::uint16_t>(std::min<std::size_t>(MAX_DATA_BYTES, link.BlockBytes * 2u));
    link.CleanBlockExchanges = 0;
  }
}

}  // namespace

FilerLinkStatus FilerLinkNow() { return link.Now; }

std::uint64_t FilerRepeats() { return link.Repeats; }

std::uint16_t FilerBlockBytes() { return link.BlockBytes; }

bool FilerFailureMayHaveRun() { return link.FailureMayHaveRun; }

void FilerReset(const FilerLinkStatus& start) {
  link = LinkRecord{};
  link.Now = start;
  FilerTraceReset();
}

const std::string& FilerConnectFailure() { return link.ConnectFailure; }

void SendRequest(const FilerRequest& request, std::uint8_t sequence) {
  std::uint8_t command = request.Command;
  std::uint16_t len[2] = {StatedLength(request), LengthField(request.Data2.size())};
  FrameFields fields;
  fields.Command = &command;
  fields.Sequence = &sequence;
  fields.Len[0] = &len[0];
  fields.Len[1] = &len[1];
  fields.Source[0] = request.Data;
  fields.Source[1] = request.Data2;
  FrameBuffer frame;
  if (!FrameBuild(FrameDirection::Request, fields, !link.Now.Connected, frame)) return;
  FilerTraceSent(request, sequence, len, frame.Bytes, frame.Count);
  const auto writeStart = PortNow();
  PortWrite(link.Now.Port, frame.Bytes, frame.Count, RequestWriteLimitMs(frame.Count));
  NoteRequestOnLine(writeStart, frame.Count);
}

bool ReceiveReply(const ReplyExpected& expected, FilerReply& reply) {
  return ReadReply(expected, reply, nullptr).Outcome == ReplyOutcome::Whole;
}

namespace {

// What the attempts of one exchange met.
struct AttemptsMet {
  AttemptRead Last;
  int Silent = 0;
  int Broken = 0;
};

// Before a repeat. A remote that does not answer is waited on for seconds:
// the user hears of each repeat after silence, so that it does not look like
// a hang; the connect names the port it tries. The disconnect ends the run
// either way.
void AnnounceRepeat(std::uint8_t cmd, const AttemptsMet& met) {
  ++link.Repeats;
  FilerTraceRetry(cmd, met.Silent + met.Broken + 1);
  if (met.Last.Outcome != ReplyOutcome::Silent || cmd == CMD_DISCONNECT) return;
  if (cmd == CMD_CONNECT) {
    FilerTellConnectSilence(link.ConnectingTo, met.Silent + 1, ATTEMPTS_PER_EXCHANGE);
  } else {
    FilerTellSilence(cmd, met.Silent + 1, ATTEMPTS_PER_EXCHANGE);
  }
}

// Takes in link.AfterReply what the purge before a request would drop and
// clears it: a session's purge drops it unseen, as it always did.
std::vector<std::uint8_t>& WhatThePurgeWouldDrop(std::uint8_t cmd) {
  std::vector<std::uint8_t>& bytes = link.AfterReply;
  if (cmd == CMD_CONNECT || cmd == CMD_DISCONNECT) {
    bytes.clear();
    return bytes;
  }
  std::uint8_t waiting[STALE_ROOM];
  const std::size_t got = PortReadWaiting(link.Now.Port, waiting, sizeof waiting);
  bytes.insert(bytes.end(), waiting, waiting + got);
  return bytes;
}

// Before a request goes, what the purge would drop is parsed. A remote that
// ran a repeat of the previous request again may have sent both answers in
// one burst (as a network serial bridge delivers them): the second right
// behind the first, in the read that took the first or waiting at the
// port. A whole frame under the previous reply's header that is not that
// reply again is such an answer: it becomes this exchange's reply, unsent,
// to be refused as on a paced line, where it comes during the next read.
// Other frames, and broken ones, are dropped as before. True when one came.
bool DroppedFrameAnswersAgain(const ReplyExpected& expected, FilerReply& reply) {
  std::vector<std::uint8_t>& bytes = WhatThePurgeWouldDrop(expected.Command);
  FilerReply seen;
  ReplyWatch watch(expected, seen);
  StartReply(watch);
  bool again = false;
  for (std::size_t at = 0; at < bytes.size() && !again;) {
    at += FeedReply(watch, bytes.data() + at, bytes.size() - at);
    again = watch.Parser.Status == ParseStatus::Complete && CarriesStaleHeader(watch);
    if (!again && watch.Parser.Status != ParseStatus::NeedMore) StartReply(watch);
  }
  bytes.clear();
  if (!again) return false;
  reply.Command = seen.Command;
  reply.Sequence = seen.Sequence;
  reply.Status = seen.Status;
  reply.Count = watch.Count;
  return true;
}

// The attempts of one exchange, each the identical request, until one
// brings a whole frame, three met silence or twelve a broken frame.
AttemptsMet RunAttempts(const FilerRequest& request, std::uint8_t sequence, FilerReply& reply) {
  const std::uint8_t cmd = request.Command;
  const Resend resend{&request, sequence};
  AttemptsMet met;
  // A device that went away takes no repeat.
  while (met.Last.Outcome != ReplyOutcome::Whole && met.Silent < ATTEMPTS_PER_EXCHANGE &&
         met.Broken < MOST_BROKEN_REPLIES && !PortGone(link.Now.Port)) {
    const bool repeat = met.Silent + met.Broken > 0;
    if (repeat) AnnounceRepeat(cmd, met);
    // A quiet line, as it nearly always is, lets the first connect request
    // go at once; an unanswered one may have met the rest of an earlier run.
    if (repeat && cmd == CMD_CONNECT) SettleLine(link.ConnectTimeouts, link.ConnectSpeed);
    if (DroppedFrameAnswersAgain(ReplyExpected{cmd, sequence}, reply)) {
      met.Last = AttemptRead{ReplyOutcome::Whole};
      break;
    }
    Purge(PortPurge::Queues);
    SendRequest(request, sequence);
    met.Last =
        ReadReply(ReplyExpected{cmd, sequence}, reply, SendsAgainEarly(cmd, repeat) ? &resend : nullptr);
    if (met.Last.Outcome == ReplyOutcome::Silent) ++met.Silent;
    if (met.Last.Outcome == ReplyOutcome::Broken) ++met.Broken;
  }
  return met;
}

// What came back instead of the answer, in words: the status byte as
// received (the server's codes are the server's to define), another number
// or command, or nothing usable at all.
std::string DescribeRefusal(const AttemptsMet& met, const FilerReply& reply, std::uint8_t cmd,
                            std::uint8_t sequence) {
  if (met.Last.Outcome != ReplyOutcome::Whole && PortGone(link.Now.Port)) return "the device went away";
  if (met.Last.Outcome != ReplyOutcome::Whole) {
    std::string text = "no whole reply after " + std::to_string(met.Silent + met.Broken) + " attempts";
    if (met.Broken > 0) text += " (" + std::to_string(met.Broken) + " met with a broken frame)";
    return text;
  }
  if (reply.Command != cmd) return "a reply of " + FilerTraceCommandName(reply.Command) + " instead";
  if (reply.Sequence != sequence) {
    return "a reply with sequence number " + std::to_string(reply.Sequence) + " where " +
           std::to_string(sequence) + " was expected";
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", reply.Status);
  return std::string("status ") + hex + " came back";
}

}  // namespace

bool Transact(const FilerRequest& request, FilerReply& reply) {
  // The length stays for the next request that states none, refused or not.
  link.Now.DataLen = StatedLength(request);
  if (link.Now.DataLen > MAX_DATA_BYTES) {
    link.ExchangeFailure = "nothing sent: a data area of " + std::to_string(link.Now.DataLen) +
                           " bytes is over the 2048 an exchange carries";
    link.FailureMayHaveRun = false;
    return false;
  }
  const std::uint8_t cmd = request.Command;
  if (cmd == CMD_CONNECT || cmd == CMD_DISCONNECT) link.Now.Sequence = 0;
  const std::uint8_t sequence = link.Now.Sequence;
  const AttemptsMet met = RunAttempts(request, sequence, reply);
  const bool repeated = met.Silent + met.Broken > 0;
  if (IsBlockCommand(cmd)) AdaptBlock(repeated);
  if (repeated && link.Now.Connected) link.LineNoisy = true;
  // The link goes on from the sequence number and the length as the last
  // reply left them: after a refused reply, the next request carries its number.
  link.Now.Sequence = reply.Sequence;
  link.Now.DataLen = reply.Count.value_or(link.Now.DataLen);
  const bool ok = met.Last.Outcome == ReplyOutcome::Whole && reply.Status == REPLY_STATUS_OK &&
                  reply.Sequence == sequence && reply.Command == cmd;
  if (!ok) {
    link.ExchangeFailure = DescribeRefusal(met, reply, cmd, sequence);
    // Only the answer to the one request sent refuses it for certain: a
    // remote that runs repeats again refuses what it already carried out.
    link.FailureMayHaveRun = met.Last.Outcome != ReplyOutcome::Whole || repeated || reply.Command != cmd ||
                             reply.Sequence != sequence;
  }
  // The answers to this exchange's early copies come as stale frames
  // during the next one.
  link.CopiesSent = ok ? met.Last.Copies : 0;
  link.SinceFirstSendMs = met.Last.SinceFirstSendMs;
  link.StaleFramesMet = 0;
  if (ok) {
    link.AnsweredCommand = cmd;
    link.AnsweredSequence = sequence;
    link.AnsweredBody.swap(link.ParsedBody);
    link.Now.Sequence = static_cast<std::uint8_t>(sequence + 1);
  }
  return ok;
}

namespace {

// "remote CMD_OPEN D:\DATA\A.TXT: status 0x82 came back".
std::string RemoteFailureDetail(const FilerRequest& request) {
  const CommandInfo* info = FilerCommandInfo(request.Command);
  std::string text = "remote " + FilerTraceCommandName(request.Command);
  if (info != nullptr && FilerRequestCarriesName(info->Request)) {
    text += " " + DosPrintable(std::string(request.Data.begin(), request.Data.end()));
    if (info->Request == RequestPayload::TwoNames) {
      text += " -> " + DosPrintable(std::string(request.Data2.begin(), request.Data2.end()));
    }
  }
  return text + ": " + link.ExchangeFailure;
}

}  // namespace

void Execute(const FilerRequest& request, FilerReply& reply) {
  if (!Transact(request, reply)) throw EDovrelException(request.Command, RemoteFailureDetail(request));
}

bool FilerConnect(const std::string& portName, std::int32_t speed) {
  if (link.Now.Connected) return true;
  link.ConnectFailure.clear();
  PortReport report;
  bool ok = false;
  try {
    link.Now.Port = PortOpen(portName, &report);
    link.ConnectingTo = DescribePort(portName, report);
    ok = link.Now.Port != NO_PORT && ConfigureAndGreet(speed, report);
  } catch (...) {
    ok = false;
  }
  if (ok) {
    link.Now.Connected = true;
    return true;
  }
  link.ConnectFailure = DescribeConnectFailure(portName, report);
  PortPause(CONNECT_FAILURE_PAUSE_MS);
  if (link.Now.Port != NO_PORT) {
    Purge(PortPurge::QueuesAbort);
    ClosePort();
  }
  return false;
}

bool FilerDisconnect() {
  if (!link.Now.Connected) return true;
  const bool ok = TransactBare(CMD_DISCONNECT);
  ClosePort();
  link.Now.Connected = false;
  return ok;
}

void FilerDropConnection() {
  if (!link.Now.Connected) return;
  ClosePort();
  link.Now.Connected = false;
}
