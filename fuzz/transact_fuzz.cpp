// Fuzzes the exchange: Transact, with its attempts, sequence numbers and
// stale frames, against the unit tests' scripted port. The input is a script:
// the connect, then a few exchanges (block reads and writes, short replies,
// a connect or disconnect of their own), and for every request the remote
// hears, what the line brings back, read by read and in arrival chunks of
// the script's size: the answer, a repeat of the previous accepted reply,
// another frame under that reply's header, a frame of another sequence
// number or command, a refusal, a damaged or cut copy, noise or silence.
//
// Whenever Transact takes a reply, it must be the answer the script meant
// for the request it heard, field for field: the header, the count, the
// answer byte and the data, as far as the lent areas hold them. The parse
// checks every fixed value and the CRC over all counted values, so a frame
// that agrees in these fields is that answer but for data past the areas
// and the CRC itself. When a whole frame that the link must refuse comes
// first on the line, no reply may be taken. The areas lent to the reply are
// exactly sized, so AddressSanitizer sees a store past any of them. And
// every attempt sends the request of the first, with the sequence number
// after that of the exchange before when that one succeeded. The port runs
// on the fake's clock, so the time-out promise is checked too: no attempt
// lasts longer than its time-out and its own request's line time, early
// copies and all, unless its reads went on past stale frames or for room.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "filer/filer.h"
#include "tests/filer/fake_port.h"

namespace {

// ---------------------------------------------------------------- the script

// The input, read one byte at a time; past its end every byte is 0.
struct Script {
  const std::uint8_t* Bytes = nullptr;
  std::size_t Size = 0;
  std::size_t At = 0;
};

std::uint8_t Take(Script& script) { return script.At < script.Size ? script.Bytes[script.At++] : 0; }

std::uint16_t TakeWord(Script& script) {
  const std::uint8_t low = Take(script);
  return static_cast<std::uint16_t>(low | Take(script) << 8);
}

bool ScriptEnded(const Script& script) { return script.At >= script.Size; }

// Where a finding is told: the standard error stream as the process found
// it, which LLVMFuzzerInitialize keeps before the fuzzer drops the stream.
std::FILE* findings = stderr;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(findings, "transact_fuzz: %s\n", what);
  std::fflush(findings);
  __builtin_trap();
}

// ---------------------------------------------------------------- replies as the remote means them

// What a reply carries after its header.
struct Content {
  std::uint16_t Count = 0;  // of a block, an entry or a write
  Bytes Area;               // the block, the entry, the stamp or the attribute byte
  std::uint8_t Answer = 0;  // of CMD_EXISTS (0 to 2) or CMD_FIND_NEXT (0 or 1)
};

// A reply as the script builds it: its fields, its counted values (header
// and payload) and its bytes on the line.
struct Frame {
  std::uint8_t Command = 0;
  std::uint8_t Sequence = 0;
  std::uint8_t Status = 0;
  Content Carried;
  Bytes Counted;
  Bytes Line;
};

// Every command the script uses has a row.
ReplyPayload ReplyKind(std::uint8_t command) { return FilerCommandInfo(command)->Reply; }

void AppendWord(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The payload's values, laid out as filer.h describes each kind.
Bytes PayloadValues(ReplyPayload kind, const Content& content) {
  if (kind == ReplyPayload::TwoZeros) return {0, 0};
  if (kind == ReplyPayload::SixZeros) return Bytes(6, 0);
  Bytes values = {0, 0, 0, 0};
  switch (kind) {
    case ReplyPayload::Answer:
      values.insert(values.end(), {content.Answer, 0});
      break;
    case ReplyPayload::Entry:
      AppendWord(values, content.Count);
      values.insert(values.end(), content.Area.begin(), content.Area.end());
      values.insert(values.end(), {content.Answer, 0, 0, 0});
      break;
    case ReplyPayload::Block:
      AppendWord(values, content.Count);
      values.insert(values.end(), content.Area.begin(), content.Area.end());
      break;
    case ReplyPayload::Count:
      AppendWord(values, content.Count);
      break;
    case ReplyPayload::Stamp:
      values.insert(values.end(), content.Area.begin(), content.Area.end());
      break;
    case ReplyPayload::Attr:
      values.insert(values.end(), {content.Area[0], 0});
      break;
    default:
      break;
  }
  return values;
}

Frame MakeFrame(std::uint8_t command, std::uint8_t sequence, std::uint8_t status, const Content& content) {
  Frame frame{command, sequence, status, content, {0x01, command, sequence, status, 0x02}, {}};
  const Bytes payload = PayloadValues(ReplyKind(command), content);
  frame.Counted.insert(frame.Counted.end(), payload.begin(), payload.end());
  frame.Line = EncodeFrame(frame.Counted);
  return frame;
}

// count bytes of a pattern the script picks: one value, a ramp, a
// pseudo-random run, or every other byte a 0x10.
Bytes TakePattern(Script& script, std::size_t count) {
  const std::uint8_t mode = Take(script);
  const std::uint8_t seed = Take(script);
  Bytes bytes(count);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    const auto index = static_cast<std::uint8_t>(i);
    const std::uint8_t values[] = {seed, static_cast<std::uint8_t>(seed + index),
                                   static_cast<std::uint8_t>(state >> 16),
                                   i % 2 == 0 ? seed : std::uint8_t{0x10}};
    bytes[i] = values[mode % 4];
  }
  return bytes;
}

// What a reply of the given kind carries; a block or write count at most
// one over mostCount.
Content TakeContent(Script& script, ReplyPayload kind, std::size_t mostCount) {
  Content content;
  switch (kind) {
    case ReplyPayload::Block:
      content.Count = static_cast<std::uint16_t>(
          std::min<std::size_t>(TakeWord(script) % (mostCount + 2), MAX_DATA_BYTES));
      content.Area = TakePattern(script, content.Count);
      break;
    case ReplyPayload::Entry:
      // Up to a few bytes more than the 22-byte entry the reply lends.
      content.Count = Take(script) % 31;
      content.Area = TakePattern(script, content.Count);
      content.Answer = Take(script) % 2;
      break;
    case ReplyPayload::Count:
      content.Count = TakeWord(script);
      break;
    case ReplyPayload::Stamp:
      content.Area = TakePattern(script, 4);
      break;
    case ReplyPayload::Attr:
      content.Area = TakePattern(script, 1);
      break;
    case ReplyPayload::Answer:
      content.Answer = Take(script) % 3;
      break;
    default:
      break;
  }
  return content;
}

// ---------------------------------------------------------------- damage that forges nothing
//
// No link can tell a frame with a good CRC under the request's header from
// the answer, so the line must not make one by accident out of the bytes
// the script sends. It cannot when every preamble on the line begins a frame
// the script built, and a frame the parse begins ends where it was built to
// end or within its own bytes. So damage never moves where a frame ends (a
// changed value is neither the command nor a count of data, the frame is
// encoded again around it, with the CRC of the frame it came from; a byte of
// the preamble or the trailer is changed or lost, never making 10 02 in the
// trailer); a cut frame is the last the remote sends before it hears the
// request again; and noise holds no 02, 10 or 16.

// The counted values that say where the frame ends.
bool SteersLength(const Frame& frame, std::size_t index) {
  const ReplyPayload kind = ReplyKind(frame.Command);
  const bool counted = kind == ReplyPayload::Block || kind == ReplyPayload::Entry;
  return index == 1 || (counted && (index == 9 || index == 10));
}

std::uint8_t TakeMask(Script& script) {
  const std::uint8_t mask = Take(script);
  return mask == 0 ? 0xFF : mask;
}

Bytes ValueChanged(const Frame& frame, Script& script) {
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < frame.Counted.size(); ++i) {
    if (!SteersLength(frame, i)) free.push_back(i);
  }
  Bytes counted = frame.Counted;
  counted[free[Take(script) % free.size()]] ^= TakeMask(script);
  Bytes line = EncodeFrame(counted);
  std::copy(frame.Line.end() - 2, frame.Line.end(), line.end() - 2);
  return line;
}

// One of the five preamble bytes, or of the four trailer bytes (10 03 and
// the CRC), changed or lost.
Bytes EdgeDamaged(const Frame& frame, bool trailer, Script& script) {
  Bytes line = frame.Line;
  const std::uint8_t where = Take(script);
  const bool lost = (where & 0x80) != 0;
  std::size_t at = trailer ? line.size() - 4 + where % 4 : where % 5u;
  std::uint8_t mask = TakeMask(script);
  const bool trailerEnd = trailer && at == line.size() - 3;  // the 03 that a 10 stands before
  if (trailerEnd && !lost && (0x03 ^ mask) == 0x02) mask = 0xFF;
  if (trailerEnd && lost && line[at + 1] == 0x02) ++at;
  if (lost) {
    line.erase(line.begin() + static_cast<std::ptrdiff_t>(at));
  } else {
    line[at] ^= mask;
  }
  return line;
}

Bytes Damaged(const Frame& frame, Script& script) {
  switch (Take(script) % 3) {
    case 0:
      return ValueChanged(frame, script);
    case 1:
      return EdgeDamaged(frame, false, script);
    default:
      return EdgeDamaged(frame, true, script);
  }
}

// The frame up to a byte past its preamble at the least, short of its end.
Bytes Cut(const Frame& frame, Script& script) {
  const std::size_t keep =
      sizeof FRAME_PREAMBLE + TakeWord(script) % (frame.Line.size() - sizeof FRAME_PREAMBLE);
  return Bytes(frame.Line.begin(), frame.Line.begin() + static_cast<std::ptrdiff_t>(keep));
}

Bytes Noise(Script& script) {
  Bytes noise(1 + Take(script) % 32);
  for (std::uint8_t& byte : noise) {
    byte = Take(script);
    if (byte == 0x02 || byte == 0x10 || byte == 0x16) byte ^= 0x80;
  }
  return noise;
}

// ---------------------------------------------------------------- the session

// One exchange as the remote sees it.
struct Exchange {
  std::uint8_t Command = 0;
  Content Meant;                // what the remote answers the request with
  std::optional<Frame> Answer;  // built when the remote first hears the request
  Bytes Request;                // that request, which every attempt repeats
  // A whole frame that the link had to refuse came first on the line.
  bool MustFail = false;
};

struct Session {
  Script Input;
  Exchange Now;
  std::int32_t Speed = 0;  // the connect's
  // The exchange's reads may go on past its attempts' time-outs: a frame
  // under the last taken reply's header came, or a read was filled.
  bool MayReadOn = false;
  // The last reply Transact took, as the script built it.
  std::optional<Frame> LastTaken;
  // The sequence number of the next request, when the exchange before it succeeded.
  std::optional<std::uint8_t> NextSequence;
};

Session session;

bool IsSessionCommand(std::uint8_t command) { return command == CMD_CONNECT || command == CMD_DISCONNECT; }

// The sequence number of a request as written, read the script's own way:
// the third counted value after the preamble (a doubled 0x10 begins with its value).
std::uint8_t RequestSequence(const Bytes& request) {
  const auto at =
      std::search(request.begin(), request.end(), std::begin(FRAME_PREAMBLE), std::end(FRAME_PREAMBLE));
  const auto offset = static_cast<std::size_t>(at - request.begin()) + sizeof FRAME_PREAMBLE + 2;
  if (at == request.end() || offset >= request.size()) Fail("a request without a header");
  return request[offset];
}

// The reply under the header of the last one taken: the remote takes the
// request for a repeat of that exchange, and answers it with that reply.
bool RepeatsLastTaken(std::uint8_t command, std::uint8_t sequence) {
  return session.LastTaken && session.LastTaken->Command == command &&
         session.LastTaken->Sequence == sequence;
}

void FirstHeard(const Bytes& request) {
  Exchange& now = session.Now;
  const std::uint8_t sequence = RequestSequence(request);
  if (RequestCommand(request) != now.Command) Fail("a request of another command");
  if (IsSessionCommand(now.Command) && sequence != 0)
    Fail("a connect or disconnect without sequence number 0");
  if (!IsSessionCommand(now.Command) && session.NextSequence && sequence != *session.NextSequence)
    Fail("a request after a success without the next sequence number");
  now.Request = request;
  now.Answer = RepeatsLastTaken(now.Command, sequence)
                   ? *session.LastTaken
                   : MakeFrame(now.Command, sequence, REPLY_STATUS_OK, now.Meant);
}

// ---------------------------------------------------------------- the line

// The read size the link documents for a reply to command.
std::size_t ReadSizeOf(std::uint8_t command) {
  return command == CMD_READ ? FRAME_BUFFER_SIZE : SHORT_REPLY_READ_SIZE;
}

// What arrived since the line was last quiet, as reads of at most the read
// size, each in chunks of the script's size (0: the whole read at once).
void EndRead(Bytes& arrived, Script& script) {
  if (arrived.empty()) return;
  const std::size_t readSize = ReadSizeOf(session.Now.Command);
  const std::uint8_t chunking = Take(script);
  const std::size_t chunk = chunking == 0 ? readSize : chunking;
  for (std::size_t at = 0; at < arrived.size(); at += readSize) {
    const auto from = arrived.begin() + static_cast<std::ptrdiff_t>(at);
    const auto to = from + static_cast<std::ptrdiff_t>(std::min(readSize, arrived.size() - at));
    if (to - from == static_cast<std::ptrdiff_t>(readSize)) session.MayReadOn = true;
    FakePort().Replies.push_back(InChunksOf(Bytes(from, to), chunk));
  }
  arrived.clear();
}

enum Piece : std::uint8_t {
  PIECE_ANSWER,
  PIECE_REPEAT,          // the last reply taken, again
  PIECE_UNDER_PREVIOUS,  // another reply under its header
  PIECE_OTHER_SEQUENCE,
  PIECE_OTHER_COMMAND,
  PIECE_REFUSAL,  // the answer with another status
  PIECE_DAMAGED,
  PIECE_CUT,  // ends what the remote sends for this request
  PIECE_NOISE,
  PIECE_QUIET,    // the line falls quiet: what follows comes in another read
  PIECE_SILENCE,  // a read that gets nothing
  PIECE_END,
  PIECE_KINDS,
};

constexpr int MOST_PIECES = 8;

Frame OtherSequence(const Frame& answer, Script& script) {
  const auto sequence = static_cast<std::uint8_t>(answer.Sequence + 1 + Take(script) % 255);
  return MakeFrame(answer.Command, sequence, REPLY_STATUS_OK,
                   TakeContent(script, ReplyKind(answer.Command), MAX_DATA_BYTES));
}

Frame OtherCommand(const Frame& answer, Script& script) {
  std::uint8_t command = FILER_COMMANDS[Take(script) % FILER_COMMAND_COUNT].Code;
  if (command == answer.Command) command = answer.Command == CMD_CLOSE ? CMD_READ : CMD_CLOSE;
  return MakeFrame(command, answer.Sequence, REPLY_STATUS_OK,
                   TakeContent(script, ReplyKind(command), MAX_DATA_BYTES));
}

// A reply under the last taken one's header that is not that reply: the
// remote ran a repeat of that request again. Not when that header is this
// request's, which it would answer.
std::optional<Frame> UnderPrevious(const Frame& answer, Script& script) {
  if (!session.LastTaken || RepeatsLastTaken(answer.Command, answer.Sequence)) return std::nullopt;
  const Frame& last = *session.LastTaken;
  return MakeFrame(last.Command, last.Sequence, REPLY_STATUS_OK,
                   TakeContent(script, ReplyKind(last.Command), MAX_DATA_BYTES));
}

Frame Refusal(const Frame& answer, Script& script) {
  const std::uint8_t status = Take(script);
  return MakeFrame(answer.Command, answer.Sequence, status == REPLY_STATUS_OK ? 0x82 : status,
                   answer.Carried);
}

// The frame a damaged or cut copy is made from: the answer, the last reply
// taken, or one of another sequence number.
Frame CopySource(const Frame& answer, Script& script) {
  switch (Take(script) % 3) {
    case 0:
      return answer;
    case 1:
      return session.LastTaken ? *session.LastTaken : answer;
    default:
      return OtherSequence(answer, script);
  }
}

void Append(Bytes& arrived, const Bytes& bytes) { arrived.insert(arrived.end(), bytes.begin(), bytes.end()); }

// A frame made from source goes on the line: one under the last taken
// reply's header but for this request's own is a stale one to the link,
// and reads go on past it.
void NoteSource(const Frame& source) {
  const Frame& answer = *session.Now.Answer;
  const bool own = source.Command == answer.Command && source.Sequence == answer.Sequence;
  if (!own && RepeatsLastTaken(source.Command, source.Sequence)) session.MayReadOn = true;
}

bool IsWholeFrame(Piece piece) { return piece <= PIECE_REFUSAL; }

// The frame a whole-frame piece sends; none when there is nothing to repeat,
// or no other reply under the previous header.
std::optional<Frame> WholeFrame(Piece piece, const Frame& answer, Script& script) {
  switch (piece) {
    case PIECE_ANSWER:
      return answer;
    case PIECE_REPEAT:
      return session.LastTaken;
    case PIECE_UNDER_PREVIOUS:
      return UnderPrevious(answer, script);
    case PIECE_OTHER_SEQUENCE:
      return OtherSequence(answer, script);
    case PIECE_OTHER_COMMAND:
      return OtherCommand(answer, script);
    default:
      return Refusal(answer, script);
  }
}

// A whole frame that the link must refuse when it meets it: not the answer,
// not a repeat of the last reply taken, and, during a connect, not a reply
// of another command, which the connect passes over.
bool MustRefuse(const Frame& frame) {
  const Exchange& now = session.Now;
  if (frame.Counted == now.Answer->Counted) return false;
  if (session.LastTaken && frame.Counted == session.LastTaken->Counted) return false;
  return now.Command != CMD_CONNECT || frame.Command == CMD_CONNECT;
}

// The first frame on an empty line: the link meets it whole, at the start
// of its next read, once two idle bytes have ended any match of a preamble
// that earlier bytes began (or any frame that would take two bytes more).
// When the link must refuse it, it may take no reply after it.
void FirstOnTheLine(const Frame& frame, Bytes& arrived) {
  arrived.insert(arrived.end(), {0x00, 0x00});
  if (MustRefuse(frame)) session.Now.MustFail = true;
}

// Appends one piece that is not a whole frame; false when the remote says
// nothing more.
bool AddPiece(Piece piece, const Frame& answer, Bytes& arrived, Script& script) {
  switch (piece) {
    case PIECE_DAMAGED: {
      const Frame source = CopySource(answer, script);
      NoteSource(source);
      Append(arrived, Damaged(source, script));
      return true;
    }
    case PIECE_CUT: {
      const Frame source = CopySource(answer, script);
      NoteSource(source);
      Append(arrived, Cut(source, script));
      return false;
    }
    case PIECE_NOISE:
      Append(arrived, Noise(script));
      return true;
    case PIECE_QUIET:
      EndRead(arrived, script);
      return true;
    case PIECE_SILENCE:
      EndRead(arrived, script);
      FakePort().Replies.push_back(FakeReply{});
      return true;
    default:
      return false;
  }
}

// What the line brings back after a request the remote heard.
void QueueLine(Script& script) {
  const Frame& answer = *session.Now.Answer;
  const bool lineEmpty = FakePort().Replies.empty();
  Bytes arrived;
  for (int i = 0; i < MOST_PIECES && !ScriptEnded(script); ++i) {
    const auto piece = static_cast<Piece>(Take(script) % PIECE_KINDS);
    if (!IsWholeFrame(piece)) {
      if (!AddPiece(piece, answer, arrived, script)) break;
    } else if (const auto frame = WholeFrame(piece, answer, script)) {
      if (i == 0 && lineEmpty) FirstOnTheLine(*frame, arrived);
      NoteSource(*frame);
      Append(arrived, frame->Line);
    }
  }
  EndRead(arrived, script);
}

// The fake port's responder: each request written whole.
void Heard(const std::uint8_t* bytes, std::size_t count) {
  const Bytes request(bytes, bytes + count);
  if (!session.Now.Answer) {
    FirstHeard(request);
  } else if (request != session.Now.Request) {
    Fail("an attempt sent another request than the first");
  }
  QueueLine(session.Input);
}

// ---------------------------------------------------------------- the exchanges

// What one exchange sends and lends, each area exactly its size.
struct Lent {
  FilerRequest Request;
  Bytes Sent;
  Bytes Area;
  Bytes Area2;
};

constexpr std::uint8_t EXCHANGE_COMMANDS[] = {CMD_READ,     CMD_READ,   CMD_WRITE,   CMD_CLOSE,
                                              CMD_GET_TIME, CMD_READ,   CMD_WRITE,   CMD_FIND_NEXT,
                                              CMD_GET_ATTR, CMD_EXISTS, CMD_CONNECT, CMD_DISCONNECT};

// The command, its request, and the answer the remote means for it.
void TakeExchange(Script& script, Lent& lent) {
  const std::uint8_t command = EXCHANGE_COMMANDS[Take(script) % std::size(EXCHANGE_COMMANDS)];
  const std::size_t count = TakeWord(script) % (MAX_DATA_BYTES + 1);
  lent.Request.Command = command;
  if (command == CMD_READ) {
    lent.Request.Length = count;
    lent.Area.resize(count);
  } else if (command == CMD_WRITE) {
    lent.Sent = TakePattern(script, count);
    lent.Request.Length = count;
  } else if (command == CMD_GET_ATTR || command == CMD_EXISTS) {
    lent.Sent = {'D', ':', '\\', 'A', '.', 'T', 'X', 'T'};
    lent.Request.Length = lent.Sent.size();
  } else if (command == CMD_FIND_NEXT) {
    lent.Area.resize(sizeof(RemoteDirEntry));
  } else if (command == CMD_GET_TIME) {
    lent.Area.resize(4);
  }
  if (command == CMD_GET_ATTR) lent.Area2.resize(1);
  lent.Request.Data = lent.Sent;
  session.Now = Exchange{.Command = command, .Meant = TakeContent(script, ReplyKind(command), count)};
}

bool SameBytes(std::span<const std::uint8_t> taken, const Bytes& meant, std::size_t count) {
  const std::size_t compared = std::min({count, taken.size(), meant.size()});
  return std::equal(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(compared), meant.begin());
}

// The reply Transact took must be the answer the remote sent, in every field
// its kind carries.
void CheckTaken(const FilerReply& reply) {
  if (!session.Now.Answer) Fail("a reply taken for a request the remote never heard");
  const Frame& answer = *session.Now.Answer;
  if (reply.Command != answer.Command || reply.Sequence != answer.Sequence || reply.Status != REPLY_STATUS_OK)
    Fail("a reply taken under another header");
  const Content& meant = answer.Carried;
  const ReplyPayload kind = ReplyKind(answer.Command);
  const bool counts =
      kind == ReplyPayload::Block || kind == ReplyPayload::Entry || kind == ReplyPayload::Count;
  if (counts && reply.Count != meant.Count) Fail("a reply taken with another count");
  const bool answers = kind == ReplyPayload::Answer || kind == ReplyPayload::Entry;
  if (answers && reply.Answer != (meant.Answer != 0)) Fail("a reply taken with another answer");
  const bool stores =
      kind == ReplyPayload::Block || kind == ReplyPayload::Entry || kind == ReplyPayload::Stamp;
  if (stores && !SameBytes(reply.Data, meant.Area, meant.Area.size())) Fail("a reply taken with other data");
  if (kind == ReplyPayload::Attr && !SameBytes(reply.Data2, meant.Area, 1))
    Fail("a reply taken with another attribute");
}

// What the next exchange may rely on after this one. After a refused reply
// the link goes on from what came, which the script does not follow.
void AfterExchange(bool taken) {
  const Exchange& now = session.Now;
  if (taken) {
    session.LastTaken = now.Answer;
    session.NextSequence = static_cast<std::uint8_t>(now.Answer->Sequence + 1);
  } else {
    session.NextSequence.reset();
  }
}

// Every exchange starts on a line that holds only what the remote sends in it:
// the purge before its first request drops what earlier reads left, and a
// late answer of the previous exchange is scripted as a repeat.
void StartExchange() {
  FakePort().Replies.clear();
  session.MayReadOn = false;
}

// ---------------------------------------------------------------- the time-out promise

// The time-out of an attempt of command, the script's own reckoning: a
// reply read of N bytes is given 1000 ms and one character's time and a
// millisecond a byte, a character being 10 bits in whole milliseconds.
std::uint64_t AttemptTimeoutMs(std::uint8_t command) {
  const std::uint64_t characterMs = 10000 / static_cast<std::uint64_t>(session.Speed);
  return 1000 + (characterMs + 1) * ReadSizeOf(command);
}

// The request's own time on the line, rounded up to whole milliseconds.
std::uint64_t RequestLineMs() {
  const auto speed = static_cast<std::uint64_t>(session.Speed);
  return (session.Now.Request.size() * 10000 + speed - 1) / speed;
}

// Each attempt begins with the purge before its request; its reads last
// from the start of its first to the end of its last on the fake's clock.
// Checked for an exchange whose request the remote heard, and whose reads
// had no reason to go on.
void CheckAttemptTimes(std::size_t firstCall, std::size_t firstRead) {
  // A repeated connect first reads the line until it settles.
  if (session.Now.Request.empty() || session.MayReadOn || session.Now.Command == CMD_CONNECT) return;
  const std::uint64_t most = RequestLineMs() + AttemptTimeoutMs(session.Now.Command);
  const std::vector<std::string>& calls = FakePort().Calls;
  const std::vector<FakeRead>& reads = FakePort().Reads;
  std::optional<std::uint64_t> began;
  std::uint64_t ended = 0;
  std::size_t read = firstRead;
  auto endAttempt = [&] {
    if (began && ended - *began > most) Fail("an attempt outlasted its time-out and its request's line time");
    began.reset();
  };
  for (std::size_t i = firstCall; i < calls.size(); ++i) {
    if (calls[i] == "purge") endAttempt();
    if (calls[i] != "read" || read >= reads.size()) continue;
    if (!began) began = reads[read].StartMs;
    ended = reads[read].EndMs;
    ++read;
  }
  endAttempt();
}

void RunExchange(Script& script) {
  Lent lent;
  TakeExchange(script, lent);
  FilerReply reply;
  reply.Data = lent.Area;
  reply.Data2 = lent.Area2;
  StartExchange();
  const std::size_t firstCall = FakePort().Calls.size();
  const std::size_t firstRead = FakePort().Reads.size();
  const bool taken = Transact(lent.Request, reply);
  CheckAttemptTimes(firstCall, firstRead);
  if (taken) CheckTaken(reply);
  if (taken && session.Now.MustFail) Fail("a reply taken after a whole frame that answers another request");
  AfterExchange(taken);
}

// The connect exchange, scripted as any other; its reply carries nothing to compare.
void RunConnect(Script& script) {
  constexpr std::int32_t SPEEDS[] = {115200, 9600, 2400};
  const std::int32_t speed = SPEEDS[Take(script) % std::size(SPEEDS)];
  session.Speed = speed;
  session.Now = Exchange{.Command = CMD_CONNECT};
  StartExchange();
  const bool taken = FilerConnect("COM1", speed);
  if (taken && !session.Now.Answer) Fail("a connect reply taken for a request the remote never heard");
  if (taken && session.Now.MustFail)
    Fail("a connect reply taken after a whole frame that answers another request");
  AfterExchange(taken);
}

constexpr int MOST_EXCHANGES = 8;

// In one session of four, a run of one to three writes fails, from one of
// the first four on: the remote hears nothing of those requests.
FakeFault TakeWriteFault(Script& script) {
  const std::uint8_t fault = Take(script);
  if (fault % 4 != 0) return FakeFault{};
  return FakeFault{.From = 1u + (fault >> 2) % 4u, .Times = 1u + (fault >> 4) % 3u};
}

void StartSession(const std::uint8_t* data, std::size_t size) {
  session = Session{};
  session.Input = Script{data, size, 0};
  FilerReset();
  FakePortReset();
  FakePort().Respond = Heard;
  FakePort().WriteFault = TakeWriteFault(session.Input);
}

// Gives back everything the session and the link hold, so that the fuzzer
// sees as many frees as allocations and does not run the input again to look
// for a leak.
void EndSession() {
  session = Session{};
  FilerReset();
  FakePortReset();
}

}  // namespace

// The link tells the user on the standard error stream of every attempt
// that met silence, hundreds of lines a second here: the fuzzer is told to
// drop what the target writes there (its own reports go on), unless the
// command line says otherwise after it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char dropTargetErrors[] = "-close_fd_mask=2";
  static std::vector<char*> arguments;
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, dropTargetErrors);
  arguments.push_back(nullptr);
  *argc += 1;
  *argv = arguments.data();
  const int kept = dup(STDERR_FILENO);
  std::FILE* stream = kept >= 0 ? fdopen(kept, "w") : nullptr;
  if (stream != nullptr) findings = stream;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StartSession(data, size);
  RunConnect(session.Input);
  for (int i = 0; i < MOST_EXCHANGES && !ScriptEnded(session.Input); ++i) RunExchange(session.Input);
  EndSession();
  return 0;
}
