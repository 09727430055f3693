// Requests out of the byte stream, one reply each: the scan for frames, the
// replay of a repeated request, the faults and the -v log.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "filer/trace.h"
#include "server/server.h"

namespace {

// Longest request the parser can take before it decides: a rename whose two
// names are 2048 bytes of 0x10 each, doubled. Anything longer has failed.
constexpr std::size_t WINDOW_LIMIT = 4 * FRAME_BUFFER_SIZE;

// The fields of a reply that its trace line shows.
struct ReplyHead {
  std::uint8_t Command = 0;
  std::uint8_t Sequence = 0;
  std::uint8_t Status = 0;
  std::uint16_t Count = 0;
};

struct ProtocolState {
  ServerFaults Faults;
  bool Verbose = false;
  ServerSink Sink;
  // The bytes from the current frame's first preamble byte on (or the last
  // few bytes that may start a preamble), and how many of them the parser
  // has taken.
  std::vector<std::uint8_t> Window;
  bool InFrame = false;
  std::size_t Fed = 0;
  FrameParser Parser;
  ServerRequest Parsing;
  ServerRequest Last;
  std::uint64_t Requests = 0;
  // The previous request as it stood on the line, and its reply before
  // any fault touched it.
  std::vector<std::uint8_t> PreviousFrame;
  std::uint8_t PreviousSequence = 0;
  ServerTransmission PreviousReply;
  ReplyHead PreviousHead;
  std::mt19937_64 RateDraws;
  std::mt19937_64 PositionDraws;
  std::mt19937_64 NoiseDraws;
  // The request bytes as the noise left them.
  std::vector<std::uint8_t> Heard;
  // A reply held back for a burst with the next one.
  std::optional<FrameBuffer> Held;
};

ProtocolState protocol;

// ---------------------------------------------------------------- log

std::string Printable(const std::uint8_t* bytes, std::size_t count) {
  return DosPrintable(std::string(reinterpret_cast<const char*>(bytes), count));
}

std::string Hex32(const std::uint8_t* bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X%02X%02X%02X", bytes[3], bytes[2], bytes[1], bytes[0]);
  return text;
}

std::string Hex8(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// The command table's row of a request or reply that the parser took: the
// parse found a layout for it, so it has one.
const CommandInfo& RowOf(std::uint8_t command) { return *FilerCommandInfo(command); }

bool CarriesName(std::uint8_t command) { return FilerRequestCarriesName(RowOf(command).Request); }

// What the log says of a request, by what its payload carries.
std::string DescribeRequest(const ServerRequest& request) {
  const std::string name = std::string(" ").append(Printable(request.Area[0], request.Len[0]));
  switch (RowOf(request.Command).Request) {
    case RequestPayload::Name:
      return name;
    case RequestPayload::TwoNames:
      return name + " -> " + Printable(request.Area[1], request.Len[1]);
    case RequestPayload::NameAndAttr:
      return name + " attr " + Hex8(request.Area[1][0]);
    case RequestPayload::Count:
    case RequestPayload::Block:
      return " count " + std::to_string(request.Len[0]);
    case RequestPayload::Stamp:
      return " stamp " + Hex32(request.Area[0]);
    case RequestPayload::Nothing:
    case RequestPayload::TwoZeros:
      return "";
  }
  return "";
}

// What a successful reply says beyond its fields, by what its payload
// carries: "answer 1", "entry A.TXT".
std::string DescribeReply(const ServerReply& reply) {
  if (reply.Status != SERVER_STATUS_OK) return "";
  switch (RowOf(reply.Command).Reply) {
    case ReplyPayload::Answer:
      return "answer " + std::to_string(reply.Answer);
    case ReplyPayload::Block:
    case ReplyPayload::Count:
      return "count " + std::to_string(reply.Count);
    case ReplyPayload::Stamp:
      return "stamp " + Hex32(reply.Data);
    case ReplyPayload::Attr:
      return "attr " + Hex8(reply.Attr);
    case ReplyPayload::Entry: {
      if (reply.Answer == 0) return "end";
      const std::uint8_t* name = reply.Data + offsetof(RemoteDirEntry, Name);
      return "entry " +
             Printable(name, strnlen(reinterpret_cast<const char*>(name), sizeof RemoteDirEntry::Name));
    }
    case ReplyPayload::TwoZeros:
    case ReplyPayload::SixZeros:
      return "";
  }
  return "";
}

// One line, in one write, so that lines of a log shared with others stay whole.
void LogLine(const std::string& line) {
  if (!protocol.Verbose) return;
  const std::string text = "dovrelserve: " + line + "\n";
  ssize_t ignored = write(2, text.data(), text.size());
  (void)ignored;
}

void LogEvent(const std::string& event) { LogLine(FilerTraceEventLine(event)); }

// A request as it came in: "#2 D:\A.TXT" beside its frame fields.
TraceFrame RequestTrace(const ServerRequest& request, const std::string& number, const std::uint8_t* frame,
                        std::size_t length) {
  TraceFrame trace;
  trace.Direction = TraceDirection::Received;
  trace.Command = request.Command;
  trace.Sequence = request.Sequence;
  trace.Status = REQUEST_STATUS;
  trace.Len[0] = request.Len[0];
  trace.Len[1] = request.Len[1];
  trace.Note = number + DescribeRequest(request);
  trace.Bytes = frame;
  trace.Count = length;
  return trace;
}

// A reply as it went out, faults applied: "#2 answer 1 [byte 5 corrupted]".
TraceFrame ReplyTrace(const ReplyHead& head, const std::string& number, const std::string& note,
                      const ServerTransmission& out) {
  TraceFrame trace;
  trace.Direction = TraceDirection::Sent;
  trace.Command = head.Command;
  trace.Sequence = head.Sequence;
  trace.Status = head.Status;
  trace.Len[0] = head.Count;
  trace.Note = note.empty() ? number : number + " " + note;
  trace.Bytes = out.Frame.Bytes;
  trace.Count = out.Frame.Count;
  return trace;
}

// ---------------------------------------------------------------- faults

bool Listed(const std::vector<std::uint64_t>& numbers, std::uint64_t number) {
  return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// A fault given for the request's number or for its command.
bool Chosen(const std::vector<std::uint64_t>& numbers, const std::vector<std::uint8_t>& commands,
            std::uint64_t number) {
  return Listed(numbers, number) ||
         std::find(commands.begin(), commands.end(), protocol.Last.Command) != commands.end();
}

bool DrawOn(std::mt19937_64& draws, double rate) {
  if (rate <= 0) return false;
  const double value = static_cast<double>(draws() >> 11) * 0x1.0p-53;
  return value < rate;
}

bool Draw(double rate) { return DrawOn(protocol.RateDraws, rate); }

// What the noise makes of a byte: lost (false), changed to another value, or kept.
bool PassNoisy(const ByteNoise& noise, std::uint8_t& value) {
  if (DrawOn(protocol.NoiseDraws, noise.DropRate)) return false;
  if (DrawOn(protocol.NoiseDraws, noise.CorruptRate)) {
    value ^= static_cast<std::uint8_t>(1 + protocol.NoiseDraws() % 255);
  }
  return true;
}

// Puts the noise on count bytes in place; returns how many are left.
std::size_t ApplyNoise(const ByteNoise& noise, std::uint8_t* bytes, std::size_t count) {
  if (noise.DropRate <= 0 && noise.CorruptRate <= 0) return count;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t value = bytes[i];
    if (PassNoisy(noise, value)) bytes[kept++] = value;
  }
  return kept;
}

// A position strictly inside the frame: 1 .. count - 1.
std::size_t InsidePosition(std::size_t count) {
  return 1 + static_cast<std::size_t>(protocol.PositionDraws() % (count - 1));
}

// A rule names a request by its whole name or by its file-name part.
bool NamesMatch(const std::string& rule, const std::string& name) {
  const std::size_t cut = name.find_last_of("\\:/");
  const std::string filePart = cut == std::string::npos ? name : name.substr(cut + 1);
  return AsciiUpper(rule) == AsciiUpper(name) || AsciiUpper(rule) == AsciiUpper(filePart);
}

// The status a fail rule imposes on the request, if any.
std::optional<std::uint8_t> ImposedFailure(const ServerRequest& request) {
  for (const ServerFailRule& rule : protocol.Faults.Failures) {
    if (rule.Command && *rule.Command != request.Command) continue;
    const bool named = rule.Name.empty() ||
                       (CarriesName(request.Command) && NamesMatch(rule.Name, ServerAreaText(request, 0))) ||
                       (RowOf(request.Command).Request == RequestPayload::TwoNames &&
                        NamesMatch(rule.Name, ServerAreaText(request, 1)));
    if (named) return protocol.Faults.FailStatus;
  }
  return std::nullopt;
}

void AddNote(std::string& note, const std::string& more) { note += note.empty() ? more : " " + more; }

// Applies the line faults of request number n to a copy of the reply;
// false when the reply is dropped. note collects what the log should say.
bool ApplyLineFaults(std::uint64_t n, ServerTransmission& out, std::string& note) {
  const ServerFaults& faults = protocol.Faults;
  const bool dropRate = Draw(faults.DropRate);
  const bool corruptRate = Draw(faults.CorruptRate);
  const bool cutRate = Draw(faults.CutRate);
  const bool pauseRate = Draw(faults.PauseRate);
  if (Chosen(faults.DropReplies, faults.DropCommands, n) || dropRate) {
    AddNote(note, "[reply dropped]");
    return false;
  }
  std::size_t& count = out.Frame.Count;
  if (Chosen(faults.CorruptReplies, faults.CorruptCommands, n) || corruptRate) {
    const std::size_t at = static_cast<std::size_t>(protocol.PositionDraws() % count);
    out.Frame.Bytes[at] ^= static_cast<std::uint8_t>(1 + protocol.PositionDraws() % 255);
    AddNote(note, "[byte " + std::to_string(at) + " corrupted]");
  }
  if ((Listed(faults.CutReplies, n) || cutRate) && count > 1) {
    count = InsidePosition(count);
    AddNote(note, "[cut to " + std::to_string(count) + " bytes]");
  }
  if (Chosen(faults.LateReplies, faults.LateCommands, n)) {
    out.PauseAt = 0;
    out.PauseMs = faults.PauseMs;
    AddNote(note, "[late by " + std::to_string(out.PauseMs) + " ms]");
  } else if ((Listed(faults.PauseReplies, n) || pauseRate) && count > 1) {
    out.PauseAt = InsidePosition(count);
    out.PauseMs = faults.PauseMs;
    AddNote(note, "[paused " + std::to_string(out.PauseMs) + " ms after " + std::to_string(out.PauseAt) +
                      " bytes]");
  }
  return true;
}

// The reply as the noisy line delivers it; a pause inside it stays where
// it was, or at its end.
void ApplyNoiseOut(ServerTransmission& out, std::string& note) {
  const ByteNoise& noise = protocol.Faults.NoiseOut;
  if (noise.DropRate <= 0 && noise.CorruptRate <= 0) return;
  const std::size_t before = out.Frame.Count;
  std::uint8_t original[FRAME_BUFFER_SIZE];
  std::copy(out.Frame.Bytes, out.Frame.Bytes + before, original);
  out.Frame.Count = ApplyNoise(noise, out.Frame.Bytes, before);
  out.PauseAt = std::min(out.PauseAt, out.Frame.Count);
  if (out.Frame.Count != before || !std::equal(original, original + before, out.Frame.Bytes)) {
    AddNote(note, "[noise]");
  }
}

// ---------------------------------------------------------------- requests

bool IsSessionCommand(std::uint8_t command) { return command == CMD_CONNECT || command == CMD_DISCONNECT; }

// True when the request repeats the previous one by the replay rule.
bool RepeatsPrevious(const ServerRequest& request, const std::uint8_t* frame, std::size_t length) {
  if (IsSessionCommand(request.Command) || protocol.PreviousFrame.empty()) return false;
  switch (protocol.Faults.Replay) {
    case ServerReplay::Frame:
      return protocol.PreviousFrame.size() == length &&
             std::equal(frame, frame + length, protocol.PreviousFrame.begin());
    case ServerReplay::Sequence:
      return request.Sequence == protocol.PreviousSequence;
    case ServerReplay::Run:
      return false;
  }
  return false;
}

// Runs a new request, or replays the reply of the previous one when the
// request repeats it: the client repeats a request whose reply it did not
// get, and the operation must not run twice. CONNECT and DISCONNECT always
// run: they start afresh and cannot do harm twice.
void Answer(const std::uint8_t* frame, std::size_t length) {
  const std::uint64_t n = ++protocol.Requests;
  const ServerRequest& request = protocol.Last;
  // The log lines are built only when they are written: this runs once per exchange.
  const bool verbose = protocol.Verbose;
  const std::string number = verbose ? std::string("#").append(std::to_string(n)) : std::string();
  if (verbose) LogLine(FilerTraceFrameLine(RequestTrace(request, number, frame, length)));
  if (protocol.Faults.SilentAfter && n > *protocol.Faults.SilentAfter) {
    if (verbose) LogEvent(number + " [silent]");
    return;
  }
  const bool repeated = RepeatsPrevious(request, frame, length);
  std::string note;
  if (repeated) {
    note = "[replayed]";
  } else {
    ServerReply reply;
    if (const std::optional<std::uint8_t> status = ImposedFailure(request)) {
      reply.Command = request.Command;
      reply.Sequence = request.Sequence;
      reply.Status = *status;
      note = "[failure imposed]";
    } else {
      ServerModelHandle(request, reply);
      if (verbose) note = DescribeReply(reply);
    }
    protocol.PreviousFrame.assign(frame, frame + length);
    protocol.PreviousSequence = request.Sequence;
    protocol.PreviousReply = ServerTransmission{};
    FrameBuild(FrameDirection::Reply, ServerReplyFields(reply), false, protocol.PreviousReply.Frame);
    protocol.PreviousHead = ReplyHead{reply.Command, reply.Sequence, reply.Status, reply.Count};
  }
  ServerTransmission out = protocol.PreviousReply;
  bool sent = out.Frame.Count > 0 && ApplyLineFaults(n, out, note);
  if (sent) ApplyNoiseOut(out, note);
  sent = sent && out.Frame.Count > 0;
  if (sent && Listed(protocol.Faults.BurstReplies, n) && !protocol.Held) {
    protocol.Held = out.Frame;
    if (verbose) LogEvent(number + " [held for a burst]");
    return;
  }
  if (sent && protocol.Held) {
    out.Ahead = &*protocol.Held;
    AddNote(note, "[in a burst behind the held reply]");
  }
  if (verbose && sent) LogLine(FilerTraceFrameLine(ReplyTrace(protocol.PreviousHead, number, note, out)));
  if (verbose && !sent) LogEvent(number + " " + (note.empty() ? "[no reply]" : note));
  if (sent && protocol.Sink.Send != nullptr) protocol.Sink.Send(protocol.Sink.Context, out);
  if (sent) protocol.Held.reset();
}

// Keeps only the bytes that may be the start of a preamble.
void KeepTail() {
  const std::size_t keep = std::min(protocol.Window.size(), sizeof FRAME_PREAMBLE - 1);
  protocol.Window.erase(protocol.Window.begin(), protocol.Window.end() - static_cast<std::ptrdiff_t>(keep));
}

// Starts a parse at the first preamble in the window; false when there is none.
bool StartAtPreamble() {
  const auto found = std::search(protocol.Window.begin(), protocol.Window.end(), std::begin(FRAME_PREAMBLE),
                                 std::end(FRAME_PREAMBLE));
  if (found == protocol.Window.end()) {
    KeepTail();
    return false;
  }
  protocol.Window.erase(protocol.Window.begin(), found);
  protocol.Parsing.Len[0] = 0;
  protocol.Parsing.Len[1] = 0;
  FrameParseStart(protocol.Parser, FrameDirection::Request, ServerRequestFields(protocol.Parsing));
  protocol.InFrame = true;
  protocol.Fed = 0;
  return true;
}

// Gives up the frame in progress; the search goes on after its first byte.
void Abandon() {
  protocol.Window.erase(protocol.Window.begin());
  protocol.InFrame = false;
}

void Scan() {
  for (;;) {
    if (!protocol.InFrame && !StartAtPreamble()) return;
    protocol.Fed += FrameParseFeed(protocol.Parser, protocol.Window.data() + protocol.Fed,
                                   protocol.Window.size() - protocol.Fed);
    if (protocol.Parser.Status == ParseStatus::NeedMore) {
      if (protocol.Window.size() <= WINDOW_LIMIT) return;
      Abandon();
    } else if (protocol.Parser.Status == ParseStatus::Failed) {
      Abandon();
    } else {
      // The sink only writes to the line, so the window stays put meanwhile.
      const std::size_t length = protocol.Fed;
      protocol.Last = protocol.Parsing;
      protocol.InFrame = false;
      Answer(protocol.Window.data(), length);
      protocol.Window.erase(protocol.Window.begin(),
                            protocol.Window.begin() + static_cast<std::ptrdiff_t>(length));
    }
  }
}

}  // namespace

std::string ServerAreaText(const ServerRequest& request, int area) {
  return std::string(reinterpret_cast<const char*>(request.Area[area]), request.Len[area]);
}

void ServerStart(const ServerFaults& faults, bool verbose, const ServerSink& sink) {
  protocol.Faults = faults;
  protocol.Verbose = verbose;
  protocol.Sink = sink;
  protocol.Window.clear();
  protocol.Window.reserve(WINDOW_LIMIT + FRAME_BUFFER_SIZE);
  protocol.InFrame = false;
  protocol.Fed = 0;
  protocol.Parsing = ServerRequest{};
  protocol.Last = ServerRequest{};
  protocol.Requests = 0;
  protocol.PreviousFrame.clear();
  protocol.PreviousSequence = 0;
  protocol.PreviousReply = ServerTransmission{};
  protocol.PreviousHead = ReplyHead{};
  protocol.Held.reset();
  protocol.RateDraws.seed(faults.Seed);
  protocol.PositionDraws.seed(faults.Seed ^ 0x9E3779B97F4A7C15ull);
  protocol.NoiseDraws.seed(faults.Seed ^ 0xD1B54A32D192ED03ull);
}

void ServerFeed(const std::uint8_t* bytes, std::size_t count) {
  protocol.Heard.assign(bytes, bytes + count);
  const std::size_t kept = ApplyNoise(protocol.Faults.NoiseIn, protocol.Heard.data(), count);
  protocol.Window.insert(protocol.Window.end(), protocol.Heard.begin(),
                         protocol.Heard.begin() + static_cast<std::ptrdiff_t>(kept));
  Scan();
}

bool ServerInsideFrame() { return protocol.InFrame; }

void ServerGap() {
  if (!protocol.InFrame) return;
  Abandon();
  Scan();
}

std::uint64_t ServerRequestCount() { return protocol.Requests; }

const ServerRequest& ServerLastRequest() { return protocol.Last; }
