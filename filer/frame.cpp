// Frame layouts, the frame builder and the incremental frame parser.
//
// A frame is: [lead-in] preamble, header, payload by command, trailer.
// Every layout is a string of steps that both the builder and the parser
// walk, so the two directions of each command are written down once.

#include <algorithm>
#include <cstring>

#include "filer/filer.h"

namespace {

// Steps of a layout. Each takes one value from the line, except STEP_DATA,
// which takes as many as the length of its area. The step byte is followed
// by its operands.
enum Step : std::uint8_t {
  STEP_END,
  STEP_VALUE,    // operand: the value; counted
  STEP_COMMAND,  // counted
  STEP_SEQUENCE,
  STEP_STATUS,
  STEP_LEN_LOW,  // operand: area 0 or 1
  STEP_LEN_HIGH,
  STEP_DATA,     // operand: area
  STEP_BYTE,     // operands: area, offset
  STEP_ANSWER,   // operand: the largest valid answer
  STEP_DLE,      // the trailer's 10, uncounted
  STEP_CRC_LOW,  // uncounted
  STEP_CRC_HIGH,
};

constexpr std::uint8_t DLE = 0x10;

// CRC-16/ARC one byte at a time, as the polynomial defines it.
constexpr std::uint16_t CrcOfByte(std::uint16_t crc, std::uint8_t value) {
  crc ^= value;
  for (int bit = 0; bit < 8; ++bit) {
    crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                         : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

// A block's bytes are most of the codec's work on both ends of the line.
// Entry[0][v] is the CRC of the byte v from 0, so that a step is one
// look-up; Entry[k][v] is that of v followed by k zero bytes, so that eight
// bytes take eight independent look-ups instead of a chain of eight.
constexpr std::size_t CRC_SLICE = 8;

struct CrcTable {
  std::uint16_t Entry[CRC_SLICE][256];
};

constexpr CrcTable MakeCrcTable() {
  CrcTable table{};
  for (int value = 0; value < 256; ++value)
    table.Entry[0][value] = CrcOfByte(0, static_cast<std::uint8_t>(value));
  for (std::size_t k = 1; k < CRC_SLICE; ++k) {
    for (int value = 0; value < 256; ++value) {
      const std::uint16_t before = table.Entry[k - 1][value];
      table.Entry[k][value] = static_cast<std::uint16_t>((before >> 8) ^ table.Entry[0][before & 0xFF]);
    }
  }
  return table;
}

constexpr CrcTable CRC_TABLE = MakeCrcTable();

inline std::uint16_t CrcStep(std::uint16_t crc, std::uint8_t value) {
  return static_cast<std::uint16_t>((crc >> 8) ^ CRC_TABLE.Entry[0][(crc ^ value) & 0xFF]);
}

std::uint16_t CrcRun(std::uint16_t crc, const std::uint8_t* bytes, std::size_t count) {
  const auto& t = CRC_TABLE.Entry;
  for (; count >= CRC_SLICE; bytes += CRC_SLICE, count -= CRC_SLICE) {
    const unsigned low = (crc ^ bytes[0]) & 0xFF;
    const unsigned high = ((crc >> 8) ^ bytes[1]) & 0xFF;
    crc = static_cast<std::uint16_t>(t[7][low] ^ t[6][high] ^ t[5][bytes[2]] ^ t[4][bytes[3]] ^
                                     t[3][bytes[4]] ^ t[2][bytes[5]] ^ t[1][bytes[6]] ^ t[0][bytes[7]]);
  }
  for (; count > 0; ++bytes, --count) crc = CrcStep(crc, *bytes);
  return crc;
}

// The length of the run of bytes before the first 0x10, or all of them.
std::size_t PlainRun(const std::uint8_t* bytes, std::size_t count) {
  const void* dle = std::memchr(bytes, DLE, count);
  return dle == nullptr ? count : static_cast<std::size_t>(static_cast<const std::uint8_t*>(dle) - bytes);
}

// clang-format off
#define NAME_BLOCK(area) STEP_LEN_LOW, area, STEP_LEN_HIGH, area, STEP_DATA, area

constexpr std::uint8_t REQUEST_HEADER[] = {STEP_VALUE, 0x01, STEP_COMMAND, STEP_SEQUENCE,
                                           STEP_VALUE, 0x01, STEP_VALUE,   0x02, STEP_END};
constexpr std::uint8_t REPLY_HEADER[] = {STEP_VALUE,  0x01, STEP_COMMAND, STEP_SEQUENCE,
                                         STEP_STATUS, STEP_VALUE, 0x02, STEP_END};
constexpr std::uint8_t TRAILER[] = {STEP_DLE, STEP_VALUE, 0x03, STEP_CRC_LOW, STEP_CRC_HIGH, STEP_END};

constexpr std::uint8_t NOTHING[] = {STEP_END};
constexpr std::uint8_t TWO_ZEROS[] = {STEP_VALUE, 0, STEP_VALUE, 0, STEP_END};
constexpr std::uint8_t SIX_ZEROS[] = {STEP_VALUE, 0, STEP_VALUE, 0, STEP_VALUE, 0,
                                      STEP_VALUE, 0, STEP_VALUE, 0, STEP_VALUE, 0, STEP_END};

constexpr std::uint8_t REQ_NAME[] = {NAME_BLOCK(0), STEP_VALUE, 0, STEP_VALUE, 0, STEP_END};
constexpr std::uint8_t REQ_SET_ATTR[] = {NAME_BLOCK(0), STEP_BYTE, 1, 0, STEP_VALUE, 0, STEP_END};
constexpr std::uint8_t REQ_RENAME[] = {NAME_BLOCK(0),      STEP_VALUE, 0, STEP_VALUE, 0, NAME_BLOCK(1),
                                       STEP_VALUE,    0, STEP_VALUE, 0, STEP_END};
constexpr std::uint8_t REQ_READ[] = {STEP_VALUE,   0, STEP_VALUE,    0,
                                     STEP_LEN_LOW, 0, STEP_LEN_HIGH, 0, STEP_END};
constexpr std::uint8_t REQ_WRITE[] = {STEP_VALUE,    0, STEP_VALUE, 0, STEP_LEN_LOW, 0,
                                      STEP_LEN_HIGH, 0, STEP_DATA,  0, STEP_END};
constexpr std::uint8_t REQ_SET_TIME[] = {STEP_VALUE, 0, STEP_VALUE, 0, STEP_BYTE, 0, 0, STEP_BYTE, 0, 1,
                                         STEP_BYTE,  0, 2, STEP_BYTE, 0, 3, STEP_END};

constexpr std::uint8_t REP_EXISTS[] = {STEP_VALUE, 0,           STEP_VALUE, 0, STEP_VALUE, 0,
                                       STEP_VALUE, 0,           STEP_ANSWER, 2, STEP_VALUE, 0,
                                       STEP_END};
constexpr std::uint8_t REP_FIND_NEXT[] = {STEP_VALUE,    0, STEP_VALUE, 0, STEP_VALUE,  0, STEP_VALUE, 0,
                                          STEP_LEN_LOW,  0, STEP_LEN_HIGH, 0, STEP_DATA, 0, STEP_ANSWER, 1,
                                          STEP_VALUE,    0, STEP_VALUE, 0, STEP_VALUE,  0, STEP_END};
constexpr std::uint8_t REP_READ[] = {STEP_VALUE,   0, STEP_VALUE,    0, STEP_VALUE, 0, STEP_VALUE, 0,
                                     STEP_LEN_LOW, 0, STEP_LEN_HIGH, 0, STEP_DATA,  0, STEP_END};
constexpr std::uint8_t REP_WRITE[] = {STEP_VALUE,   0, STEP_VALUE,    0, STEP_VALUE, 0,
                                      STEP_VALUE,   0, STEP_LEN_LOW,  0, STEP_LEN_HIGH, 0, STEP_END};
constexpr std::uint8_t REP_GET_TIME[] = {STEP_VALUE, 0, STEP_VALUE, 0, STEP_VALUE, 0,    STEP_VALUE, 0,
                                         STEP_BYTE,  0, 0,          STEP_BYTE,  0, 1,    STEP_BYTE,  0,
                                         2,          STEP_BYTE, 0,  3,          STEP_END};
constexpr std::uint8_t REP_GET_ATTR[] = {STEP_VALUE, 0, STEP_VALUE, 0, STEP_VALUE, 0,    STEP_VALUE,
                                         0,          STEP_BYTE, 1,  0, STEP_VALUE, 0,    STEP_END};

#undef NAME_BLOCK
// clang-format on

// The steps of each kind of payload. The switches name every kind, so the
// compiler reports a kind of the command table that has no layout here.
const std::uint8_t* RequestSteps(RequestPayload payload) {
  switch (payload) {
    case RequestPayload::Nothing:
      return NOTHING;
    case RequestPayload::TwoZeros:
      return TWO_ZEROS;
    case RequestPayload::Name:
      return REQ_NAME;
    case RequestPayload::NameAndAttr:
      return REQ_SET_ATTR;
    case RequestPayload::TwoNames:
      return REQ_RENAME;
    case RequestPayload::Count:
      return REQ_READ;
    case RequestPayload::Block:
      return REQ_WRITE;
    case RequestPayload::Stamp:
      return REQ_SET_TIME;
  }
  return nullptr;
}

const std::uint8_t* ReplySteps(ReplyPayload payload) {
  switch (payload) {
    case ReplyPayload::TwoZeros:
      return TWO_ZEROS;
    case ReplyPayload::SixZeros:
      return SIX_ZEROS;
    case ReplyPayload::Answer:
      return REP_EXISTS;
    case ReplyPayload::Entry:
      return REP_FIND_NEXT;
    case ReplyPayload::Block:
      return REP_READ;
    case ReplyPayload::Count:
      return REP_WRITE;
    case ReplyPayload::Stamp:
      return REP_GET_TIME;
    case ReplyPayload::Attr:
      return REP_GET_ATTR;
  }
  return nullptr;
}

// The payload layout of a command in one direction, as its row in the
// command table names it; nullptr for a command code without a row.
const std::uint8_t* PayloadLayout(FrameDirection direction, std::uint8_t command) {
  const CommandInfo* info = FilerCommandInfo(command);
  if (info == nullptr) return nullptr;
  return direction == FrameDirection::Request ? RequestSteps(info->Request) : ReplySteps(info->Reply);
}

const std::uint8_t* HeaderLayout(FrameDirection direction) {
  return direction == FrameDirection::Request ? REQUEST_HEADER : REPLY_HEADER;
}

// How many operand bytes follow a step byte.
std::size_t OperandCount(std::uint8_t step) {
  switch (step) {
    case STEP_VALUE:
    case STEP_LEN_LOW:
    case STEP_LEN_HIGH:
    case STEP_DATA:
    case STEP_ANSWER:
      return 1;
    case STEP_BYTE:
      return 2;
    default:
      return 0;
  }
}

bool IsCounted(std::uint8_t step) {
  return step != STEP_DLE && step != STEP_CRC_LOW && step != STEP_CRC_HIGH;
}

// ---------------------------------------------------------------- build

struct Builder {
  FrameBuffer& Out;
  std::uint16_t Crc = 0;
  bool Overflow = false;

  void emit(std::uint8_t value, bool counted) {
    const std::size_t need = counted && value == DLE ? 2 : 1;
    if (Out.Count + need > FRAME_BUFFER_SIZE) {
      Overflow = true;
      return;
    }
    for (std::size_t i = 0; i < need; ++i) Out.Bytes[Out.Count++] = value;
    if (counted) Crc = CrcStep(Crc, value);
  }

  // A data area's counted bytes; where even all of them doubled fit, without
  // the room check per byte.
  void emitData(std::span<const std::uint8_t> bytes) {
    if (Out.Count + 2 * bytes.size() > FRAME_BUFFER_SIZE) {
      for (std::uint8_t value : bytes) emit(value, true);
      return;
    }
    const std::uint8_t* in = bytes.data();
    const std::uint8_t* const end = in + bytes.size();
    std::uint8_t* out = Out.Bytes + Out.Count;
    std::uint16_t crc = Crc;
    while (in < end) {
      if (*in == DLE) {
        *out++ = DLE;
        *out++ = DLE;
        crc = CrcStep(crc, DLE);
        ++in;
        continue;
      }
      const std::size_t run = PlainRun(in, static_cast<std::size_t>(end - in));
      std::memcpy(out, in, run);
      out += run;
      crc = CrcRun(crc, in, run);
      in += run;
    }
    Out.Count = static_cast<std::size_t>(out - Out.Bytes);
    Crc = crc;
  }
};

// Emits one layout; false when a data area is over MAX_DATA_BYTES or holds
// fewer bytes than the layout takes from it.
bool EmitLayout(Builder& builder, const std::uint8_t* step, const FrameFields& fields) {
  for (; *step != STEP_END; step += 1 + OperandCount(*step)) {
    const std::uint8_t area = step[1];
    switch (*step) {
      case STEP_VALUE:
        builder.emit(step[1], true);
        break;
      case STEP_COMMAND:
        builder.emit(*fields.Command, true);
        break;
      case STEP_SEQUENCE:
        builder.emit(*fields.Sequence, true);
        break;
      case STEP_STATUS:
        builder.emit(*fields.Status, true);
        break;
      case STEP_LEN_LOW:
        builder.emit(static_cast<std::uint8_t>(*fields.Len[area] & 0xFF), true);
        break;
      case STEP_LEN_HIGH:
        builder.emit(static_cast<std::uint8_t>(*fields.Len[area] >> 8), true);
        break;
      case STEP_DATA:
        // A length beyond the bytes the area holds is never sent.
        if (*fields.Len[area] > MAX_DATA_BYTES || *fields.Len[area] > fields.Source[area].size())
          return false;
        builder.emitData(fields.Source[area].first(*fields.Len[area]));
        break;
      case STEP_BYTE:
        if (step[2] >= fields.Source[area].size()) return false;
        builder.emit(fields.Source[area][step[2]], true);
        break;
      case STEP_ANSWER:
        builder.emit(fields.AnswerValue, true);
        break;
      case STEP_DLE:
        builder.emit(DLE, false);
        break;
      case STEP_CRC_LOW:  // uncounted bytes leave the CRC as the 03 left it
        builder.emit(static_cast<std::uint8_t>(builder.Crc & 0xFF), false);
        break;
      case STEP_CRC_HIGH:
        builder.emit(static_cast<std::uint8_t>(builder.Crc >> 8), false);
        break;
      default:
        return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- parse

enum Section : std::uint8_t { SECTION_HEADER, SECTION_PAYLOAD, SECTION_TRAILER };

void Fail(FrameParser& parser) { parser.Status = ParseStatus::Failed; }

// Moves to the next step, crossing into the next section at a section's end,
// and passes over data steps that take no value.
void Advance(FrameParser& parser) {
  parser.Step += 1 + OperandCount(*parser.Step);
  parser.Taken = 0;
  for (;;) {
    if (*parser.Step == STEP_END) {
      if (parser.Section == SECTION_HEADER) {
        parser.Section = SECTION_PAYLOAD;
        parser.Step = PayloadLayout(parser.Direction, *parser.Fields.Command);
        if (parser.Step == nullptr) {
          Fail(parser);  // no layout: where the frame ends cannot be known
          return;
        }
        continue;
      }
      if (parser.Section == SECTION_PAYLOAD) {
        parser.Section = SECTION_TRAILER;
        parser.Step = TRAILER;
        continue;
      }
      parser.Status = ParseStatus::Complete;
      return;
    }
    if (*parser.Step == STEP_DATA && *parser.Fields.Len[parser.Step[1]] == 0) {
      parser.Step += 2;
      continue;
    }
    return;
  }
}

// Applies one value to the current step.
void Take(FrameParser& parser, std::uint8_t value) {
  const std::uint8_t* step = parser.Step;
  const std::uint8_t area = step[1];
  FrameFields& fields = parser.Fields;
  switch (*step) {
    case STEP_VALUE:
      if (value != step[1]) return Fail(parser);
      break;
    case STEP_COMMAND:
      *fields.Command = value;
      break;
    case STEP_SEQUENCE:
      *fields.Sequence = value;
      break;
    case STEP_STATUS:
      *fields.Status = value;
      break;
    case STEP_LEN_LOW:
      parser.LowByte = value;
      break;
    case STEP_LEN_HIGH:
      *fields.Len[area] = static_cast<std::uint16_t>(parser.LowByte | value << 8);
      ++parser.LengthsRead;
      break;
    case STEP_DATA: {
      const std::uint32_t index = parser.Taken++;
      if (index >= MAX_DATA_BYTES) return Fail(parser);  // taken, not stored
      if (index < fields.Store[area].size()) fields.Store[area][index] = value;
      if (parser.Taken < *fields.Len[area]) return;
      break;
    }
    case STEP_BYTE:
      if (step[2] < fields.Store[area].size()) fields.Store[area][step[2]] = value;
      break;
    case STEP_ANSWER:
      if (value > step[1]) return Fail(parser);
      *fields.Answer = value != 0;
      break;
    case STEP_DLE:
      if (value != DLE) return Fail(parser);
      break;
    case STEP_CRC_LOW:
      parser.LowByte = value;
      break;
    case STEP_CRC_HIGH:
      if ((parser.LowByte | value << 8) != parser.Crc) return Fail(parser);
      break;
    default:
      return Fail(parser);
  }
  Advance(parser);
}

// How much of the preamble the line's last bytes match: matched bytes of it,
// then byte. A byte that breaks a match may itself begin the preamble, or
// carry on one begun inside the bytes matched so far (a stray 0x16 ahead of
// a frame, a preamble cut short), so the longest start of the preamble that
// those bytes end with counts.
std::uint8_t PreambleMatchedAfter(std::uint8_t matched, std::uint8_t byte) {
  for (auto length = static_cast<std::uint8_t>(matched + 1); length > 0; --length) {
    const std::uint8_t* const kept = FRAME_PREAMBLE + matched - (length - 1);
    if (FRAME_PREAMBLE[length - 1] == byte && std::equal(kept, FRAME_PREAMBLE + matched, FRAME_PREAMBLE)) {
      return length;
    }
  }
  return 0;
}

// Takes one raw byte from the line.
void FeedByte(FrameParser& parser, std::uint8_t byte) {
  if (!parser.PreambleFound) {
    parser.PreambleMatched = PreambleMatchedAfter(parser.PreambleMatched, byte);
    if (parser.PreambleMatched == sizeof FRAME_PREAMBLE) parser.PreambleFound = true;
    return;
  }
  if (IsCounted(*parser.Step)) {
    if (!parser.PendingDle && byte == DLE) {
      parser.PendingDle = true;  // the next byte is the value, whatever it is
      return;
    }
    parser.PendingDle = false;
    parser.Crc = CrcStep(parser.Crc, byte);
  }
  Take(parser, byte);
}

// Chunks shorter than this go byte by byte: taking them whole would not pay.
constexpr std::size_t SHORTEST_RUN = 8;

// Inside a data area, with no 0x10 waiting for its value, and enough bytes.
bool AtData(const FrameParser& parser, std::size_t count) {
  return count >= SHORTEST_RUN && parser.PreambleFound && !parser.PendingDle && *parser.Step == STEP_DATA;
}

// Takes the values of a data area, short of its last value and of the
// limit, plain runs at a time and each doubled 0x10 with the byte after it:
// what taking them one by one would do, without the step's dispatch per
// byte. The bytes it leaves (a 0x10 whose value has not come yet, the last
// value, one past the limit) go through FeedByte.
std::size_t TakeData(FrameParser& parser, const std::uint8_t* bytes, std::size_t count) {
  const std::uint8_t area = parser.Step[1];
  const std::uint32_t len = *parser.Fields.Len[area];
  const std::span<std::uint8_t> store = parser.Fields.Store[area];
  const std::uint32_t stop = std::min<std::uint32_t>(len > 0 ? len - 1 : 0, MAX_DATA_BYTES);
  std::uint32_t taken = parser.Taken;
  std::uint16_t crc = parser.Crc;
  std::size_t used = 0;
  while (taken < stop && used < count) {
    if (bytes[used] == DLE) {
      if (used + 1 == count) break;
      const std::uint8_t value = bytes[used + 1];  // whatever it is, as FeedByte takes it
      if (taken < store.size()) store[taken] = value;
      crc = CrcStep(crc, value);
      ++taken;
      used += 2;
      continue;
    }
    const std::size_t run = PlainRun(bytes + used, std::min<std::size_t>(count - used, stop - taken));
    if (taken < store.size())
      std::memcpy(store.data() + taken, bytes + used, std::min<std::size_t>(run, store.size() - taken));
    crc = CrcRun(crc, bytes + used, run);
    taken += static_cast<std::uint32_t>(run);
    used += run;
  }
  parser.Taken = taken;
  parser.Crc = crc;
  return used;
}

}  // namespace

std::uint16_t Crc16Update(std::uint16_t crc, std::uint8_t value) { return CrcStep(crc, value); }

std::uint16_t Crc16Run(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  return CrcRun(crc, bytes.data(), bytes.size());
}

bool FrameBuild(FrameDirection direction, const FrameFields& fields, bool leadIn, FrameBuffer& out) {
  out.Count = 0;
  const std::uint8_t* payload = PayloadLayout(direction, *fields.Command);
  if (payload == nullptr) return false;
  Builder builder{out};
  if (leadIn) {
    for (int i = 0; i < 4; ++i) builder.emit(0x00, false);
  }
  for (std::uint8_t byte : FRAME_PREAMBLE) builder.emit(byte, false);
  const bool fits = EmitLayout(builder, HeaderLayout(direction), fields) &&
                    EmitLayout(builder, payload, fields) && EmitLayout(builder, TRAILER, fields);
  if (!fits || builder.Overflow) {
    out.Count = 0;
    return false;
  }
  return true;
}

void FrameParseStart(FrameParser& parser, FrameDirection direction, const FrameFields& fields) {
  parser = FrameParser{};
  parser.Direction = direction;
  parser.Fields = fields;
  parser.Section = SECTION_HEADER;
  parser.Step = HeaderLayout(direction);
}

std::size_t FrameParseFeed(FrameParser& parser, const std::uint8_t* bytes, std::size_t count) {
  std::size_t used = 0;
  while (used < count && parser.Status == ParseStatus::NeedMore) {
    if (AtData(parser, count - used)) {
      const std::size_t took = TakeData(parser, bytes + used, count - used);
      used += took;
      parser.BodyTaken += static_cast<std::uint32_t>(took);
      if (used == count) break;
    }
    const bool inBody = parser.PreambleFound;
    FeedByte(parser, bytes[used++]);
    if (inBody) ++parser.BodyTaken;
  }
  return used;
}

ParseStatus FrameParseFinish(FrameParser& parser) {
  if (parser.Status == ParseStatus::NeedMore) parser.Status = ParseStatus::Failed;
  return parser.Status;
}
