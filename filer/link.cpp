// The link: the request/reply codec over the port, the exchange with its
// attempts and sequence numbers, and the connection.
#include <algorithm>
#include <limits>

#include "filer/filer.h"

namespace {

LinkState link;
// Why the last connect failed, for the user; empty after a success.
std::string connectFailure;

constexpr int ATTEMPTS_PER_EXCHANGE = 3;
constexpr std::uint32_t CONNECT_FAILURE_PAUSE_MS = 300;
constexpr std::size_t DRIVER_QUEUE_BYTES = 3072;

FrameFields LinkFields() {
  FrameFields fields;
  fields.Command = &link.Command;
  fields.Sequence = &link.Sequence;
  fields.Status = &link.ReplyStatus;
  fields.Len[0] = &link.DataLen;
  fields.Len[1] = &link.Data2Len;
  fields.Area[0] = link.DataPtr;
  fields.Area[1] = link.Data2Ptr;
  fields.Room[0] = link.DataRoom;
  fields.Room[1] = link.Data2Room;
  fields.Answer = &link.ResultFlag;
  return fields;
}

// Feeds the reply parser with each chunk the port read delivers, so that the
// read can stop as soon as the parse is decided.
struct ReplyWatch {
  FrameParser Parser;
  std::size_t Fed = 0;      // bytes of the current read fed so far
  bool PassedOver = false;  // a stale frame was passed over
  LinkState Request;        // the fields as the request left them
};

// The previous exchange sent at most three identical requests and took one
// answer, so at most two more can still be on their way; each may be as long
// as a frame can be.
constexpr std::size_t STALE_ROOM = (ATTEMPTS_PER_EXCHANGE - 1) * FRAME_BUFFER_SIZE;

// The frame being parsed answers a request other than this one: a repeat of
// the previous exchange's, whose reply was accepted already; or, during the
// connect exchange, a request of an earlier run, which the server may still
// have been reading when this run began.
bool CarriesStaleHeader(const ReplyWatch& watch) {
  const bool answersRequest =
      link.Command == watch.Request.Command && link.Sequence == watch.Request.Sequence;
  if (answersRequest) return false;
  if (watch.Request.Command == CMD_CONNECT) return link.Command != CMD_CONNECT;
  return link.AnsweredCommand != 0 && link.Command == link.AnsweredCommand &&
         link.Sequence == link.AnsweredSequence;
}

// A whole frame that answers another request than this one.
bool IsStaleFrame(const ReplyWatch& watch) {
  return watch.Parser.Status == ParseStatus::Complete && CarriesStaleHeader(watch);
}

// Parses the next frame as if it were the first of the read.
void RestartReply(ReplyWatch& watch) {
  link.Command = watch.Request.Command;
  link.Sequence = watch.Request.Sequence;
  link.DataLen = watch.Request.DataLen;
  link.ResultFlag = watch.Request.ResultFlag;
  FrameParseStart(watch.Parser, FrameDirection::Reply, LinkFields());
  watch.PassedOver = true;
}

void FeedReply(ReplyWatch& watch, const std::uint8_t* bytes, std::size_t count) {
  for (;;) {
    const std::size_t used = FrameParseFeed(watch.Parser, bytes, count);
    if (!IsStaleFrame(watch)) return;
    RestartReply(watch);
    bytes += used;
    count -= used;
  }
}

bool ReplyArrived(void* context, const std::uint8_t* bytes, std::size_t count) {
  auto& watch = *static_cast<ReplyWatch*>(context);
  FeedReply(watch, bytes, count);
  watch.Fed += count;
  return watch.Parser.Status != ParseStatus::NeedMore;
}

// Milliseconds that the longest reply takes at speed bit/s (10 bits a
// byte), rounded up; speed > 0.
std::uint64_t LongestReplyMs(std::int32_t speed) {
  const auto bitsPerSecond = static_cast<std::uint64_t>(speed);
  return (std::uint64_t{FRAME_BUFFER_SIZE} * 10 * 1000 + bitsPerSecond - 1) / bitsPerSecond;
}

// A run started while the server still sends the reply of an interrupted
// one would take those bytes for its own replies: before the first request,
// bytes are read and dropped until the line has been quiet for one interval,
// for no longer than the longest reply takes. Each read ends within one
// interval, so a quiet line costs one interval. False when the time-outs
// cannot be set.
bool SettleLine(const PortTimeouts& timeouts, std::int32_t speed) {
  PortTimeouts settle = timeouts;
  settle.ReadMultiplier = 0;
  settle.ReadConstant = timeouts.ReadInterval;
  if (!PortSetTimeouts(link.Port, settle)) return false;
  // Enough reads to outlast the longest reply, and one to hear the quiet after it.
  const std::uint64_t interval = timeouts.ReadInterval;
  std::uint64_t reads = (LongestReplyMs(speed) + interval - 1) / interval + 1;
  std::uint8_t dropped[FRAME_BUFFER_SIZE];
  while (reads > 0 && PortRead(link.Port, dropped, sizeof dropped, PortReadWatch{}) > 0) --reads;
  return PortSetTimeouts(link.Port, timeouts);
}

// Port settings and time-outs from the speed, then the connect exchange.
// A failure leaves its reason in report.
bool ConfigureAndGreet(std::int32_t speed, PortReport& report) {
  const std::string refused = "speed " + std::to_string(speed) + " bit/s refused";
  PortPurgeQueues(link.Port, PortPurge::QueuesAbort);
  if (!PortReadSettings(link.Port)) {
    report.Reason = "cannot read the line settings";
    return false;
  }
  if (speed <= 0) {
    report.Reason = refused;
    return false;
  }
  // A device that refuses the settings is still tried: the exchange decides.
  const bool applied = PortApplySettings(link.Port, speed);
  // q: the time of one 10-bit character in whole milliseconds.
  const auto q = static_cast<std::uint32_t>(10000 / speed);
  PortTimeouts timeouts;
  timeouts.ReadInterval = q + 50;
  timeouts.ReadMultiplier = q + 1;
  timeouts.ReadConstant = 1000;
  timeouts.WriteMultiplier = q + 1;
  timeouts.WriteConstant = 1000;
  if (!PortSetTimeouts(link.Port, timeouts) || !SettleLine(timeouts, speed)) {
    report.Reason = "cannot set the time-outs";
    return false;
  }
  PortSetQueues(link.Port, DRIVER_QUEUE_BYTES, DRIVER_QUEUE_BYTES);
  if (Transact(CMD_CONNECT)) return true;
  report.Reason = applied ? "no answer from the remote machine" : refused + " by the device";
  return false;
}

// "COM1 (/dev/ttyS0): permission denied".
std::string DescribeConnectFailure(const std::string& portName, const PortReport& report) {
  std::string text = portName;
  if (!report.Device.empty()) text += " (" + report.Device + ")";
  return text + ": " + (report.Reason.empty() ? "cannot be used" : report.Reason);
}

void ClosePort() {
  PortClose(link.Port);
  link.Port = NO_PORT;
}

}  // namespace

LinkState& FilerLink() { return link; }

void FilerReset() {
  link = LinkState{};
  connectFailure.clear();
}

const std::string& FilerConnectFailure() { return connectFailure; }

void SendRequest() {
  FrameBuffer frame;
  if (!FrameBuild(FrameDirection::Request, LinkFields(), !link.Connected, frame)) return;
  PortWrite(link.Port, frame.Bytes, frame.Count);
}

bool ReceiveReply() {
  std::uint8_t rxBuffer[FRAME_BUFFER_SIZE];
  const std::size_t readSize = link.Command == CMD_READ ? FRAME_BUFFER_SIZE : SHORT_REPLY_READ_SIZE;
  ReplyWatch watch;
  watch.Request = link;
  FrameParseStart(watch.Parser, FrameDirection::Reply, LinkFields());
  std::size_t taken = 0;
  for (;;) {
    watch.Fed = 0;
    const std::size_t got = PortRead(link.Port, rxBuffer, readSize, PortReadWatch{ReplyArrived, &watch});
    if (got > watch.Fed) FeedReply(watch, rxBuffer + watch.Fed, got - watch.Fed);
    taken += got;
    // A read that stale frames filled up ended for want of room, not because
    // the line fell quiet: the answer may be right behind them.
    const bool staleInSight = watch.PassedOver || CarriesStaleHeader(watch);
    const bool goOn = watch.Parser.Status == ParseStatus::NeedMore && got == readSize && staleInSight &&
                      taken < readSize + STALE_ROOM;
    if (!goOn) break;
  }
  return FrameParseFinish(watch.Parser) == ParseStatus::Complete;
}

bool Transact(std::uint8_t cmd) {
  if (link.DataLen > MAX_DATA_BYTES) return false;
  if (cmd == CMD_CONNECT || cmd == CMD_DISCONNECT) link.Sequence = 0;
  const std::uint8_t sequence = link.Sequence;
  const std::uint16_t length = link.DataLen;
  bool received = false;
  for (int attempt = 0; attempt < ATTEMPTS_PER_EXCHANGE && !received; ++attempt) {
    // Every attempt sends the identical request, whatever a broken reply left.
    link.Command = cmd;
    link.Sequence = sequence;
    link.DataLen = length;
    PortPurgeQueues(link.Port, PortPurge::Queues);
    SendRequest();
    received = ReceiveReply();
  }
  // The areas were lent for this exchange only.
  link.DataRoom = 0;
  link.Data2Room = 0;
  const bool ok =
      received && link.ReplyStatus == REPLY_STATUS_OK && link.Sequence == sequence && link.Command == cmd;
  if (ok) {
    link.AnsweredCommand = cmd;
    link.AnsweredSequence = sequence;
    link.Sequence = static_cast<std::uint8_t>(sequence + 1);
  }
  return ok;
}

void Execute(std::uint8_t cmd) {
  link.LastFailed = !Transact(cmd);
  if (link.RaiseOnError && link.LastFailed) throw EDovrelException(cmd);
}

void ExecuteRefused(std::uint8_t cmd) {
  link.LastFailed = true;
  if (link.RaiseOnError) throw EDovrelException(cmd);
}

void ExecuteWithName(const std::string& name, std::uint8_t cmd) {
  // A name is only ever sent: no reply may store into it.
  link.DataPtr = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
  link.DataRoom = 0;
  // A name that DataLen cannot hold is refused by Transact like one of 2049 bytes.
  link.DataLen = static_cast<std::uint16_t>(
      std::min<std::size_t>(name.size(), std::numeric_limits<std::uint16_t>::max()));
  Execute(cmd);
}

bool FilerConnect(const std::string& portName, std::int32_t speed) {
  if (link.Connected) return true;
  connectFailure.clear();
  PortReport report;
  bool ok = false;
  try {
    link.Port = PortOpen(portName, &report);
    ok = link.Port != NO_PORT && ConfigureAndGreet(speed, report);
  } catch (...) {
    ok = false;
  }
  if (ok) {
    link.Connected = true;
    return true;
  }
  connectFailure = DescribeConnectFailure(portName, report);
  PortPause(CONNECT_FAILURE_PAUSE_MS);
  if (link.Port != NO_PORT) {
    PortPurgeQueues(link.Port, PortPurge::QueuesAbort);
    ClosePort();
  }
  return false;
}

bool FilerDisconnect() {
  if (!link.Connected) return true;
  const bool ok = Transact(CMD_DISCONNECT);
  ClosePort();
  link.Connected = false;
  return ok;
}

void FilerDropConnection() {
  if (!link.Connected) return;
  ClosePort();
  link.Connected = false;
}
