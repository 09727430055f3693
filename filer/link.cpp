// The link: requests and replies over the port, the exchange with its
// attempts and sequence numbers, and the connection. The decisions (the
// line estimate, the plan of each attempt, the attempt's machine) are in
// filer/attempt.h; this file does what they say.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "filer/attempt.h"
#include "filer/filer.h"
#include "filer/trace.h"

namespace {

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
  LinkTime RequestOnLineUntil;
  // What this connection has shown of its line.
  LineEstimate Line;
  // Why the last connect failed, for the user; empty after a success.
  std::string ConnectFailure;
  // The port and its device of the connect under way: "COM1 (/dev/ttyS0)".
  std::string ConnectingTo;
  // Attempts that repeated an exchange's request, over the whole run.
  std::uint64_t Repeats = 0;
  // Whether the remote may have carried out the last exchange that failed.
  bool FailureMayHaveRun = false;
};

LinkRecord link;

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

// ---------------------------------------------------------------- the reply's parse

// Feeds the reply parser with each chunk the port read delivers, so that the
// read can stop as soon as the parse is decided.
struct ReplyWatch {
  ReplyWatch(const ReplyExpected& expected, FilerReply& reply)
      : Expected(expected), Reply(reply), Body(link.ParsedBody) {}
  ReplyExpected Expected;
  FilerReply& Reply;
  std::vector<std::uint8_t>& Body;  // the current frame's bytes after its preamble
  FrameParser Parser;
  std::uint16_t Count = 0;        // the count field, once the parse has read it
  std::size_t Fed = 0;            // bytes of the current read fed so far
  std::size_t Used = 0;           // ... and taken by the parse
  bool PassedInRead = false;      // a stale frame was passed over during the current read
  std::uint32_t StaleFrames = 0;  // stale frames passed over
  std::uint16_t SecondLen = 0;    // no reply layout counts a second area
  // When the frame being parsed began, if one did.
  std::optional<LinkTime> FrameBegan;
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

// Passes over a stale frame: the next one is parsed as the first.
void RestartReply(ReplyWatch& watch) {
  StartReply(watch);
  watch.FrameBegan.reset();
  watch.PassedInRead = true;
  ++watch.StaleFrames;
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

// The count as far as the parse reached it.
void TakeCount(ReplyWatch& watch) {
  if (watch.Parser.LengthsRead > 0) watch.Reply.Count = watch.Count;
}

ReplyOutcome OutcomeOf(const ReplyWatch& watch) {
  if (watch.Parser.Status == ParseStatus::Complete) return ReplyOutcome::Whole;
  return watch.Parser.PreambleFound ? ReplyOutcome::Broken : ReplyOutcome::Silent;
}

// What the read that just ended met, as the attempt's machine sees it.
ReadMet MetInRead(const ReplyWatch& watch, std::size_t got) {
  const bool staleHeader = CarriesStaleHeader(watch);
  ReadMet met;
  met.Got = got;
  met.Decided = watch.Parser.Status != ParseStatus::NeedMore;
  met.FrameUnderWay = watch.Parser.PreambleFound;
  met.AnswerUnderWay = watch.Parser.PreambleFound && !staleHeader;
  met.PassedOver = watch.StaleFrames > 0;
  met.StaleInSight = met.PassedOver || staleHeader;
  met.QuietAfterStale = (watch.PassedInRead && !watch.Parser.PreambleFound) || staleHeader;
  return met;
}

// ---------------------------------------------------------------- the port

// A write may return as soon as the frame is queued (a pseudo-terminal, a
// driver's buffer), or only once it has gone out (a drained port); either
// way the frame is on the line until its line time after the write began.
void WriteFrame(const FrameBuffer& frame) {
  const LinkTime writeStart = PortNow();
  PortWrite(link.Now.Port, frame.Bytes, frame.Count, TotalMs(link.Line.Timeouts, frame.Count));
  link.RequestOnLineUntil = writeStart + std::chrono::milliseconds(LineMs(frame.Count, link.Line.Speed));
}

// Builds and writes the request; the frame's bytes on the line, 0 when it
// was not built.
std::size_t WriteRequest(const FilerRequest& request, std::uint8_t sequence) {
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
  if (!FrameBuild(FrameDirection::Request, fields, !link.Now.Connected, frame)) return 0;
  FilerTraceSent(request, sequence, len, frame.Bytes, frame.Count);
  WriteFrame(frame);
  return frame.Count;
}

// The deadlines of the port's read that ends at until: the server cannot
// answer before the request's last byte is in, so the total counts from then.
PortReadDeadlines ReadDeadlines(LinkTime until, std::uint32_t intervalMs) {
  const LinkTime from = link.RequestOnLineUntil;
  return {from, MsBetween(std::max(PortNow(), from), until), intervalMs};
}

void Purge(PortPurge what) {
  FilerTracePurge(what == PortPurge::QueuesAbort);
  PortPurgeQueues(link.Now.Port, what);
}

// ---------------------------------------------------------------- one attempt's reads

// What one attempt's reads met.
struct AttemptRead {
  ReplyOutcome Outcome = ReplyOutcome::Silent;
  std::uint32_t Copies = 0;              // early copies sent
  std::uint32_t StaleFrames = 0;         // stale frames passed over
  LinkTime FirstOnLine{};                // when the attempt's first request had left the line
  std::optional<LinkTime> FrameBegan{};  // when the frame it ended with began, if one did
};

// The request an attempt may send again, as it was first sent.
struct EarlyCopy {
  const FilerRequest* Request = nullptr;
  std::uint8_t Sequence = 0;
};

// Reads the reply to the request just written, as the plan and the
// attempt's machine say: each read fed to the parse as it comes, each
// early copy sent when the machine asks. The bytes that came after a whole
// reply go into after.
AttemptRead ReadAttempt(const ReplyExpected& expected, FilerReply& reply, const AttemptPlan& plan,
                        const EarlyCopy& copy, std::vector<std::uint8_t>& after) {
  std::uint8_t rxBuffer[FRAME_BUFFER_SIZE];
  ReplyWatch watch(expected, reply);
  StartReply(watch);
  AttemptRead read;
  read.FirstOnLine = link.RequestOnLineUntil;
  AttemptState state = StartAttempt(plan, read.FirstOnLine);
  while (state.Phase != AttemptPhase::Done) {
    watch.Fed = 0;
    watch.Used = 0;
    watch.PassedInRead = false;
    const std::size_t got =
        PortRead(link.Now.Port, rxBuffer, plan.ReadSize, ReadDeadlines(state.ReadUntil, plan.IntervalMs),
                 PortReadWatch{ReplyArrived, &watch});
    if (got > watch.Fed) watch.Used = watch.Fed + FeedReply(watch, rxBuffer + watch.Fed, got - watch.Fed);
    NoteFrameBegan(watch);
    TakeCount(watch);
    FilerTraceReceived(reply, rxBuffer, got, watch.Parser.Status);
    if (watch.Parser.Status != ParseStatus::NeedMore) after.assign(rxBuffer + watch.Used, rxBuffer + got);
    const AttemptStep step = StepAttempt(state, MetInRead(watch, got), plan, PortNow());
    if (step.SendCopy) {
      FilerTraceEarlyCopy(expected.Command, plan.QuickWaitMs);
      WriteRequest(*copy.Request, copy.Sequence);
    }
    state = step.Next;
  }
  if (watch.Parser.Status == ParseStatus::NeedMore) FilerTraceTimeout(expected.Command, state.Taken);
  FrameParseFinish(watch.Parser);
  read.Outcome = OutcomeOf(watch);
  read.Copies = state.CopiesSent;
  read.StaleFrames = watch.StaleFrames;
  read.FrameBegan = watch.FrameBegan;
  return read;
}

// ---------------------------------------------------------------- the line before a request

// A run started while the server still sends the reply of an interrupted
// one, or still reads its request, may find its connect request unanswered
// or its reply buried in those bytes. Before the connect request goes again,
// bytes are read and dropped until the line has been quiet for one interval,
// for no longer than the longest reply takes. Each read ends within one
// interval, so a quiet line costs one interval.
void SettleLine(const LineEstimate& line) {
  const std::uint32_t interval = line.Timeouts.Interval;
  const PortReadDeadlines settle = {{}, interval, interval};
  // Enough reads to outlast the longest reply, and one to hear the quiet after it.
  std::uint64_t reads = (LineMs(FRAME_BUFFER_SIZE, line.Speed) + interval - 1) / interval + 1;
  std::uint8_t dropped[FRAME_BUFFER_SIZE];
  while (reads > 0 && PortRead(link.Now.Port, dropped, sizeof dropped, settle, PortReadWatch{}) > 0) --reads;
}

void NoteStaleFrames(std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) link.Line = NoteStaleFrame(link.Line);
}

// Takes in link.AfterReply what the purge before a request would drop and
// clears it: a session's purge drops it unseen, as it always did.
std::vector<std::uint8_t>& WhatThePurgeWouldDrop(std::uint8_t cmd) {
  std::vector<std::uint8_t>& bytes = link.AfterReply;
  if (IsSessionCommand(cmd)) {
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
  NoteStaleFrames(watch.StaleFrames);
  if (!again) return false;
  reply.Command = seen.Command;
  reply.Sequence = seen.Sequence;
  reply.Status = seen.Status;
  reply.Count = watch.Count;
  return true;
}

// ---------------------------------------------------------------- the exchange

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

// The estimate learns from what an attempt's reads met: the stale frames
// passed over, and the turnaround of a frame that answered it, from the
// end of the request written last on the line, since a copy goes only
// while no frame has begun. After copies that is the least the remote can
// have taken (the answer may be to an earlier send), and exact when the
// copy was the one answered, as on a line that broke the first request.
void LearnFromAttempt(std::uint8_t cmd, const AttemptRead& read) {
  NoteStaleFrames(read.StaleFrames);
  if (read.FrameBegan) {
    link.Line = NoteAnsweredAttempt(link.Line, cmd, MsBetween(link.RequestOnLineUntil, *read.FrameBegan));
  }
}

// The attempts of one exchange, each the identical request, until one
// brings a whole frame, three met silence or twelve a broken frame.
AttemptsMet RunAttempts(const FilerRequest& request, std::uint8_t sequence, FilerReply& reply) {
  const std::uint8_t cmd = request.Command;
  const ReplyExpected expected{cmd, sequence};
  AttemptsMet met;
  // A device that went away takes no repeat.
  while (met.Last.Outcome != ReplyOutcome::Whole && met.Silent < ATTEMPTS_PER_EXCHANGE &&
         met.Broken < MOST_BROKEN_REPLIES && !PortGone(link.Now.Port)) {
    const bool repeat = met.Silent + met.Broken > 0;
    if (repeat) AnnounceRepeat(cmd, met);
    // A quiet line, as it nearly always is, lets the first connect request
    // go at once; an unanswered one may have met the rest of an earlier run.
    if (repeat && cmd == CMD_CONNECT) SettleLine(link.Line);
    if (DroppedFrameAnswersAgain(expected, reply)) {
      met.Last.Outcome = ReplyOutcome::Whole;
      break;
    }
    Purge(PortPurge::Queues);
    const std::size_t requestBytes = WriteRequest(request, sequence);
    const AttemptPlan plan = PlanAttempt(link.Line, {cmd, repeat, link.Now.Connected, requestBytes});
    met.Last = ReadAttempt(expected, reply, plan, {&request, sequence}, link.AfterReply);
    LearnFromAttempt(cmd, met.Last);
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

// How an exchange ended: whether it succeeded, and if not, what came back
// instead, in words, and whether the remote may have carried it out all
// the same.
struct ExchangeEnd {
  bool Ok = false;
  std::string Failure;
  bool MayHaveRun = false;
};

ExchangeEnd RunExchange(const FilerRequest& request, FilerReply& reply) {
  // The length stays for the next request that states none, refused or not.
  link.Now.DataLen = StatedLength(request);
  if (link.Now.DataLen > MAX_DATA_BYTES) {
    return {false,
            "nothing sent: a data area of " + std::to_string(link.Now.DataLen) +
                " bytes is over the 2048 an exchange carries",
            false};
  }
  const std::uint8_t cmd = request.Command;
  if (IsSessionCommand(cmd)) link.Now.Sequence = 0;
  const std::uint8_t sequence = link.Now.Sequence;
  const AttemptsMet met = RunAttempts(request, sequence, reply);
  const bool repeated = met.Silent + met.Broken > 0;
  // The link goes on from the sequence number and the length as the last
  // reply left them: after a refused reply, the next request carries its number.
  link.Now.Sequence = reply.Sequence;
  link.Now.DataLen = reply.Count.value_or(link.Now.DataLen);
  const bool ok = met.Last.Outcome == ReplyOutcome::Whole && reply.Status == REPLY_STATUS_OK &&
                  reply.Sequence == sequence && reply.Command == cmd;
  const std::uint32_t sinceFirstSendMs =
      met.Last.FrameBegan ? MsBetween(met.Last.FirstOnLine, *met.Last.FrameBegan) : 0;
  link.Line =
      NoteExchange(link.Line, {cmd, repeated, link.Now.Connected, ok, met.Last.Copies, sinceFirstSendMs});
  if (!ok) {
    // Only the answer to the one request sent refuses it for certain: a
    // remote that runs repeats again refuses what it already carried out.
    const bool mayHaveRun = met.Last.Outcome != ReplyOutcome::Whole || repeated || reply.Command != cmd ||
                            reply.Sequence != sequence;
    return {false, DescribeRefusal(met, reply, cmd, sequence), mayHaveRun};
  }
  link.AnsweredCommand = cmd;
  link.AnsweredSequence = sequence;
  link.AnsweredBody.swap(link.ParsedBody);
  link.Now.Sequence = static_cast<std::uint8_t>(sequence + 1);
  return {true, {}, false};
}

// "remote CMD_OPEN D:\DATA\A.TXT: status 0x82 came back".
std::string RemoteFailureDetail(const FilerRequest& request, const std::string& failure) {
  const CommandInfo* info = FilerCommandInfo(request.Command);
  std::string text = "remote " + FilerTraceCommandName(request.Command);
  if (info != nullptr && FilerRequestCarriesName(info->Request)) {
    text += " " + DosPrintable(std::string(request.Data.begin(), request.Data.end()));
    if (info->Request == RequestPayload::TwoNames) {
      text += " -> " + DosPrintable(std::string(request.Data2.begin(), request.Data2.end()));
    }
  }
  return text + ": " + failure;
}

// An exchange of a command that sends no data area and takes none.
bool TransactBare(std::uint8_t command) {
  FilerRequest request;
  request.Command = command;
  FilerReply reply;
  return Transact(request, reply);
}

// ---------------------------------------------------------------- the connection

// Port settings and time-outs from the speed, then the connect exchange,
// on a line estimate made afresh. A failure leaves its reason in report.
bool ConfigureAndGreet(std::int32_t speed, PortReport& report) {
  const std::string refused = "speed " + std::to_string(speed) + " bit/s refused";
  Purge(PortPurge::QueuesAbort);
  if (speed <= 0) {
    report.Failure = PortFailure::LineRefused;
    report.Reason = refused;
    return false;
  }
  PortSettings settings;
  settings.Speed = speed;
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
  link.Line = EstimateAtConnect(TimeoutsAt(speed), speed);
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

}  // namespace

FilerLinkStatus FilerLinkNow() { return link.Now; }

std::uint64_t FilerRepeats() { return link.Repeats; }

std::uint16_t FilerBlockBytes() { return link.Line.BlockBytes; }

bool FilerFailureMayHaveRun() { return link.FailureMayHaveRun; }

void FilerReset(const FilerLinkStatus& start) {
  link = LinkRecord{};
  link.Now = start;
  FilerTraceReset();
}

const std::string& FilerConnectFailure() { return link.ConnectFailure; }

void SendRequest(const FilerRequest& request, std::uint8_t sequence) { WriteRequest(request, sequence); }

bool ReceiveReply(const ReplyExpected& expected, FilerReply& reply) {
  const AttemptPlan plan = PlanAttempt(link.Line, {expected.Command, false, false, 0});
  return ReadAttempt(expected, reply, plan, {}, link.AfterReply).Outcome == ReplyOutcome::Whole;
}

bool Transact(const FilerRequest& request, FilerReply& reply) {
  const ExchangeEnd end = RunExchange(request, reply);
  if (!end.Ok) link.FailureMayHaveRun = end.MayHaveRun;
  return end.Ok;
}

void Execute(const FilerRequest& request, FilerReply& reply) {
  const ExchangeEnd end = RunExchange(request, reply);
  if (end.Ok) return;
  link.FailureMayHaveRun = end.MayHaveRun;
  throw EDovrelException(request.Command, RemoteFailureDetail(request, end.Failure));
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
