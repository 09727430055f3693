// _Filer: the client side of the serial file-server protocol.
//
// Three layers, called strictly downwards:
//   remote operations (FilerOpen ... FilerFindNext)   one exchange each
//   exchange (Transact, Execute, connect)             attempts, sequence numbers
//   requests and replies (SendRequest, ReceiveReply)  frames on the line
//
// An exchange takes a request value (the command and the data areas it
// sends) and fills a reply value (the header it got, a count, an answer, and
// the data areas it stores into). The link's own state (the port, whether it
// is connected, the sequence number, the last accepted reply) is private to
// the link. The link layer reports by booleans and never raises; the remote
// operations raise EDovrelException when their exchange fails. The frame
// layouts and the incremental frame parser are also used by the server
// emulator, so both ends share one implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "dos/dos.h"
#include "filer/serial_port.h"

// ---------------------------------------------------------------- limits

// The largest data area of one exchange, in either direction.
inline constexpr std::size_t MAX_DATA_BYTES = 2048;
// Capacity of a frame buffer: no request frame is longer, no read asks for more.
inline constexpr std::size_t FRAME_BUFFER_SIZE = 4196;
// Read size of a reply to anything but CMD_READ.
inline constexpr std::size_t SHORT_REPLY_READ_SIZE = 100;
// Status byte of an accepted reply.
inline constexpr std::uint8_t REPLY_STATUS_OK = 0x81;
// Fourth header byte of every request.
inline constexpr std::uint8_t REQUEST_STATUS = 0x01;

// ---------------------------------------------------------------- commands

inline constexpr std::uint8_t CMD_CLOSE = 0x01;
inline constexpr std::uint8_t CMD_DELETE = 0x04;
inline constexpr std::uint8_t CMD_CREATE = 0x05;
inline constexpr std::uint8_t CMD_EXISTS = 0x08;
inline constexpr std::uint8_t CMD_FIND_NEXT = 0x09;
inline constexpr std::uint8_t CMD_MKDIR = 0x0A;
inline constexpr std::uint8_t CMD_OPEN = 0x0B;
inline constexpr std::uint8_t CMD_READ = 0x0C;
inline constexpr std::uint8_t CMD_RENAME = 0x0D;
inline constexpr std::uint8_t CMD_RMDIR = 0x0E;
inline constexpr std::uint8_t CMD_FIND_FIRST = 0x12;
inline constexpr std::uint8_t CMD_WRITE = 0x15;
inline constexpr std::uint8_t CMD_GET_TIME = 0x17;
inline constexpr std::uint8_t CMD_SET_TIME = 0x18;
inline constexpr std::uint8_t CMD_GET_ATTR = 0x19;
inline constexpr std::uint8_t CMD_SET_ATTR = 0x1A;
inline constexpr std::uint8_t CMD_CONNECT = 0x40;
inline constexpr std::uint8_t CMD_DISCONNECT = 0x41;

// What a request carries after its header.
enum class RequestPayload : std::uint8_t {
  Nothing,      // no payload at all
  TwoZeros,     // 00 00
  Name,         // a name block: the name or pattern of area 0, then 00 00
  NameAndAttr,  // a name block, then the attribute byte of area 1 and 00
  TwoNames,     // the old name of area 0 and the new name of area 1, each a name block
  Count,        // 00 00, the count asked for (area 0's length)
  Block,        // 00 00, a counted block of data from area 0
  Stamp,        // 00 00, the four stamp bytes of area 0
};

// What a reply carries after its header.
enum class ReplyPayload : std::uint8_t {
  TwoZeros,  // 00 00
  SixZeros,  // six zero bytes: the status says it all
  Answer,    // 00 00 00 00, the answer (0 to 2), 00
  Entry,     // 00 00 00 00, a counted entry into area 0, the answer (0 or 1), 00 00 00
  Block,     // 00 00 00 00, a counted block of data into area 0
  Count,     // 00 00 00 00, the count written
  Stamp,     // 00 00 00 00, the four stamp bytes into area 0
  Attr,      // 00 00 00 00, the attribute byte into area 1, 00
};

// One row of the command table, from which every other use of a command code
// is derived: the frame layouts of both directions, the failure reports, the
// emulator's handlers and its log.
struct CommandInfo {
  std::uint8_t Code;
  const char* Name;  // "CMD_READ"
  RequestPayload Request;
  ReplyPayload Reply;
  const char* FailureText;  // what the report says could not be done
  bool NamesFirstArg;       // the report appends the command's first argument
};

// clang-format off
inline constexpr CommandInfo FILER_COMMANDS[] = {
    {CMD_CLOSE,      "CMD_CLOSE",      RequestPayload::TwoZeros,    ReplyPayload::SixZeros, "close file",           false},
    {CMD_DELETE,     "CMD_DELETE",     RequestPayload::Name,        ReplyPayload::SixZeros, "delete ",              true},
    {CMD_CREATE,     "CMD_CREATE",     RequestPayload::Name,        ReplyPayload::SixZeros, "open file",            false},
    {CMD_EXISTS,     "CMD_EXISTS",     RequestPayload::Name,        ReplyPayload::Answer,   "check ",               true},
    {CMD_FIND_NEXT,  "CMD_FIND_NEXT",  RequestPayload::Nothing,     ReplyPayload::Entry,    "work with directory ", true},
    {CMD_MKDIR,      "CMD_MKDIR",      RequestPayload::Name,        ReplyPayload::SixZeros, "make directory ",      true},
    {CMD_OPEN,       "CMD_OPEN",       RequestPayload::Name,        ReplyPayload::SixZeros, "open ",                true},
    {CMD_READ,       "CMD_READ",       RequestPayload::Count,       ReplyPayload::Block,    "read from file ",      true},
    {CMD_RENAME,     "CMD_RENAME",     RequestPayload::TwoNames,    ReplyPayload::SixZeros, "rename ",              true},
    {CMD_RMDIR,      "CMD_RMDIR",      RequestPayload::Name,        ReplyPayload::SixZeros, "remove directory ",    true},
    {CMD_FIND_FIRST, "CMD_FIND_FIRST", RequestPayload::Name,        ReplyPayload::SixZeros, "work with directory ", true},
    {CMD_WRITE,      "CMD_WRITE",      RequestPayload::Block,       ReplyPayload::Count,    "write to file",        false},
    {CMD_GET_TIME,   "CMD_GET_TIME",   RequestPayload::TwoZeros,    ReplyPayload::Stamp,    "read time",            false},
    {CMD_SET_TIME,   "CMD_SET_TIME",   RequestPayload::Stamp,       ReplyPayload::SixZeros, "write time",           false},
    {CMD_GET_ATTR,   "CMD_GET_ATTR",   RequestPayload::Name,        ReplyPayload::Attr,     "read attribute",       false},
    {CMD_SET_ATTR,   "CMD_SET_ATTR",   RequestPayload::NameAndAttr, ReplyPayload::SixZeros, "write attribute",      false},
    // Connect and disconnect never raise, so the report has no text for them.
    {CMD_CONNECT,    "CMD_CONNECT",    RequestPayload::Nothing,     ReplyPayload::TwoZeros, "",                     false},
    {CMD_DISCONNECT, "CMD_DISCONNECT", RequestPayload::Nothing,     ReplyPayload::TwoZeros, "",                     false},
};
// clang-format on
inline constexpr std::size_t FILER_COMMAND_COUNT = std::size(FILER_COMMANDS);

// The position of a code's row in FILER_COMMANDS, for tables that follow the
// command table row by row; FILER_COMMAND_COUNT for a code it does not hold.
constexpr std::size_t FilerCommandIndex(std::uint8_t code) {
  for (std::size_t i = 0; i < FILER_COMMAND_COUNT; ++i) {
    if (FILER_COMMANDS[i].Code == code) return i;
  }
  return FILER_COMMAND_COUNT;
}

// The row of a command code, or nullptr for a code this protocol does not use.
constexpr const CommandInfo* FilerCommandInfo(std::uint8_t code) {
  const std::size_t index = FilerCommandIndex(code);
  return index < FILER_COMMAND_COUNT ? &FILER_COMMANDS[index] : nullptr;
}

// Bytes a read of the reply asks for: a whole frame buffer where the reply
// carries a block of data, SHORT_REPLY_READ_SIZE for any other (and for a
// code without a row).
constexpr std::size_t FilerReplyReadSize(std::uint8_t code) {
  const CommandInfo* info = FilerCommandInfo(code);
  return info != nullptr && info->Reply == ReplyPayload::Block ? FRAME_BUFFER_SIZE : SHORT_REPLY_READ_SIZE;
}

// True for a request whose first data area is a name or a pattern.
constexpr bool FilerRequestCarriesName(RequestPayload payload) {
  return payload == RequestPayload::Name || payload == RequestPayload::NameAndAttr ||
         payload == RequestPayload::TwoNames;
}

// ---------------------------------------------------------------- link state

// What one exchange sends, besides the sequence number that the link adds.
// The data areas are only read.
struct FilerRequest {
  std::uint8_t Command = 0;
  // The first area's length as the request frame states it: the length of
  // the name or of the block, or the count asked for (CMD_READ). A request
  // that states none (CMD_CLOSE, CMD_GET_TIME, CMD_SET_TIME, CMD_FIND_NEXT,
  // connect, disconnect) goes by the length that the previous exchange left:
  // after an exchange refused for its length, it is refused as well. Lengths
  // over 65535 count as 65535.
  std::optional<std::size_t> Length;
  std::span<const std::uint8_t> Data;   // name, old name, block or stamp
  std::span<const std::uint8_t> Data2;  // new name (CMD_RENAME) or attribute byte (CMD_SET_ATTR)
};

// What a reply is to answer: the request's command, which also chooses the
// read size, and its sequence number.
struct ReplyExpected {
  std::uint8_t Command = 0;
  std::uint8_t Sequence = 0;
};

// What one exchange gets: the data areas are lent to it, the fields are what
// came. The parse sets each field the moment it has read it, so a refused
// reply leaves what it reached; a field it did not reach is as expected
// (Command, Sequence), 0 (Status), none (Count) or false (Answer). The data
// go into the areas no further than their sizes: an empty area takes nothing.
struct FilerReply {
  std::span<std::uint8_t> Data;   // block (CMD_READ), entry (CMD_FIND_NEXT), stamp (CMD_GET_TIME)
  std::span<std::uint8_t> Data2;  // attribute byte (CMD_GET_ATTR)
  std::uint8_t Command = 0;
  std::uint8_t Sequence = 0;
  std::uint8_t Status = 0;             // fourth header byte
  std::optional<std::uint16_t> Count;  // count of a CMD_READ, CMD_WRITE or CMD_FIND_NEXT reply
  bool Answer = false;                 // answer byte of a CMD_EXISTS or CMD_FIND_NEXT reply != 0
};

// Where the link stands between exchanges, as a copy.
struct FilerLinkStatus {
  bool Connected = false;  // the port is open and the connect exchange succeeded
  PortHandle Port = NO_PORT;
  std::uint8_t Sequence = 0;  // of the next exchange
  std::uint16_t DataLen = 0;  // the length left over for a request that states none
};

// A copy of the link's state.
FilerLinkStatus FilerLinkNow();
// The attempts that repeated a request, of every exchange since the start
// (or the last FilerReset): what a progress line counts as retries.
std::uint64_t FilerRepeats();
// Puts the link where start says, with no reply accepted yet and no connect
// failure: by default, the state at program start. Tests call this; it never
// touches a port.
void FilerReset(const FilerLinkStatus& start = {});

// ---------------------------------------------------------------- frames

// The fixed preamble that opens every frame in both directions.
inline constexpr std::uint8_t FRAME_PREAMBLE[5] = {0x16, 0x16, 0x16, 0x10, 0x02};

// CRC-16/ARC step (reflected polynomial 0xA001, initial value 0).
std::uint16_t Crc16Update(std::uint16_t crc, std::uint8_t value);
// The same over a run of bytes: Crc16Update applied to each in turn.
std::uint16_t Crc16Run(std::uint16_t crc, std::span<const std::uint8_t> bytes);

// The fields a frame carries, as pointers to where they live: the client's
// request and reply values, the server's own records. A parse stores each
// field the moment it has read it; a build reads them.
struct FrameFields {
  std::uint8_t* Command = nullptr;
  std::uint8_t* Sequence = nullptr;
  std::uint8_t* Status = nullptr;  // fourth header byte: 01 in a request
  std::uint16_t* Len[2] = {nullptr, nullptr};
  // Build: the bytes each data area sends. A layout that takes more bytes
  // from an area than it holds is not built.
  std::span<const std::uint8_t> Source[2];
  // Parse: where each data area's bytes go, no further than its size; an
  // empty area takes nothing.
  std::span<std::uint8_t> Store[2];
  bool* Answer = nullptr;        // parse: answer byte != 0
  std::uint8_t AnswerValue = 0;  // build: the answer byte (0, 1 or 2)
};

enum class FrameDirection { Request, Reply };

// A frame as built for the line, doubled bytes included.
struct FrameBuffer {
  std::uint8_t Bytes[FRAME_BUFFER_SIZE];
  std::size_t Count = 0;
};

// Builds one frame of the given direction, laid out by *fields.Command.
// leadIn puts four zero bytes ahead of the preamble. Returns false, with
// nothing usable in out, when a data area exceeds MAX_DATA_BYTES, the frame
// would exceed FRAME_BUFFER_SIZE, or the command has no layout.
bool FrameBuild(FrameDirection direction, const FrameFields& fields, bool leadIn, FrameBuffer& out);

enum class ParseStatus { NeedMore, Complete, Failed };

// Incremental frame parser: a zero-initialised record fed with the bytes as
// they arrive. The result is the same whatever the split of the bytes into
// chunks: the one-pass parse of the frame format. Before the preamble is
// found it can only need more; once found, a failure is final.
struct FrameParser {
  FrameDirection Direction = FrameDirection::Reply;
  FrameFields Fields;
  ParseStatus Status = ParseStatus::NeedMore;
  bool PreambleFound = false;
  // Bytes taken after the preamble: the frame's last BodyTaken bytes so far
  // are everything of it but its preamble.
  std::uint32_t BodyTaken = 0;
  // Length or count fields stored so far.
  std::uint8_t LengthsRead = 0;
  // Where the parse stands; set by FrameParseStart, read only by the parser.
  std::uint8_t PreambleMatched = 0;
  bool PendingDle = false;             // a counted 0x10 waits for the value it stands for
  const std::uint8_t* Step = nullptr;  // the next step of the layout
  std::uint8_t Section = 0;            // header, payload or trailer
  std::uint32_t Taken = 0;             // values the current step has taken
  std::uint8_t LowByte = 0;            // first byte of a two-byte value
  std::uint16_t Crc = 0;
};

// Starts a parse that stores into fields.
void FrameParseStart(FrameParser& parser, FrameDirection direction, const FrameFields& fields);
// Feeds bytes; returns how many were consumed (all of them while NeedMore;
// up to the frame's last byte once Complete or Failed). Bytes after the
// frame are never looked at.
std::size_t FrameParseFeed(FrameParser& parser, const std::uint8_t* bytes, std::size_t count);
// The verdict once no more bytes will come: Complete, or Failed.
ParseStatus FrameParseFinish(FrameParser& parser);

// ---------------------------------------------------------------- codec

// Builds the request with the given sequence number (and the lead-in while
// not connected) and writes it to the port in one write. A request beyond
// the frame limits, or whose length exceeds the bytes of its area, is not
// written at all.
void SendRequest(const FilerRequest& request, std::uint8_t sequence);
// Reads one reply to the expected request (4196 bytes asked for when its
// command is CMD_READ, 100 otherwise) and parses it into reply; true for a
// whole, well-formed frame with a matching CRC, whatever its header says. The read ends early once the bytes
// received decide the parse. A whole frame that repeats the last accepted reply (its command and sequence
// number), or, during the connect exchange, any reply but a connect reply, is passed over, the fields as they
// stood before it, and the read goes on for the next frame; when such frames fill the read, it is continued,
// within room for two frames of any length.
bool ReceiveReply(const ReplyExpected& expected, FilerReply& reply);

// ---------------------------------------------------------------- exchange

// One request/reply exchange, each attempt the identical request, until
// three attempts were met with silence or twelve with a broken frame (the
// remote is alive then: a noisy line broke it); true when a well-formed
// reply with status 0x81 echoed the command and sequence number. An attempt
// may send its request more than once (on a noisy line, a block request
// the remote seems not to have heard), each time the same bytes; it lasts
// no longer than its reply time-out after its first request has left the
// line, unless what the previous exchange still had on its way keeps its
// reads going.
// A length over MAX_DATA_BYTES is refused at once: nothing is sent and the
// sequence number stays, while the length stays over for the next request
// that states none. reply holds what the last attempt's reply brought. The
// link goes on from the reply's sequence number, advanced by one after a
// success, and from its count as the length left over, or from the
// request's length when the reply carried none.
bool Transact(const FilerRequest& request, FilerReply& reply);
// Transact; raises EDovrelException with the request's command code when it
// fails.
void Execute(const FilerRequest& request, FilerReply& reply);
// Whether the remote may have carried out the last exchange that failed all
// the same: false only when nothing was sent, or a whole reply to the
// request's first and only attempt refused it.
bool FilerFailureMayHaveRun();

// Opens and configures the port (8N1 raw at speed, time-outs from the speed)
// and runs the connect exchange. Never raises; false after a 300 ms pause
// with the port closed.
bool FilerConnect(const std::string& portName, std::int32_t speed);
// Why the last FilerConnect failed, for the user: the port, the device it
// stands for and the reason ("COM1 (/dev/ttyS0): permission denied"); empty
// after a success.
const std::string& FilerConnectFailure();
// Runs the disconnect exchange and closes the port whatever its result;
// true also when nothing was connected.
bool FilerDisconnect();
// Closes the port without the disconnect exchange, for a run that ends on an
// error it does not handle: the remote side is not told, the device is
// given back as it was found. Nothing happens when nothing is connected.
void FilerDropConnection();

// ---------------------------------------------------------------- remote operations

// The 22-byte entry of a remote listing, as it travels.
struct RemoteDirEntry {
  std::uint8_t Attr;
  std::uint8_t Reserved[8];  // filled by the server, not used here
  std::uint8_t Name[13];     // ends at the first zero byte, or after 13
};
static_assert(sizeof(RemoteDirEntry) == 22);

// The entry's name: up to its first zero byte, or all 13 bytes.
std::string RemoteEntryName(const RemoteDirEntry& entry);

// Each operation runs one exchange and raises EDovrelException with its
// command code when the exchange fails. A name, pattern or old name over
// 2048 bytes is refused like a failed exchange, with nothing sent.
void FilerOpen(const std::string& name);
void FilerCreate(const std::string& name);
// Asks for count (<= 2048) bytes of the open file into block; returns the
// count the reply carried: fewer than asked at the end of the file, and up
// to 2048 from a remote that sends whole blocks whatever was asked.
std::uint16_t FilerRead(std::span<std::uint8_t, MAX_DATA_BYTES> block, std::uint16_t count);
// The block the link suggests for the next FilerRead or FilerWrite: 2048
// bytes on a clean line, fewer after exchanges that needed a repeat.
std::uint16_t FilerBlockBytes();
// Writes the block (<= 2048 bytes); returns the count the reply carried.
std::uint16_t FilerWrite(std::span<const std::uint8_t> block);
void FilerClose();
std::uint32_t FilerGetTime();
void FilerSetTime(std::uint32_t stamp);
std::uint8_t FilerGetAttr(const std::string& name);
void FilerSetAttr(const std::string& name, std::uint8_t attr);
void FilerDelete(const std::string& name);
// A new name over 2048 bytes is refused like an over-long name: nothing sent.
void FilerRename(const std::string& oldName, const std::string& newName);
void FilerMkDir(const std::string& name);
void FilerRmDir(const std::string& name);
bool FilerExists(const std::string& name);
void FilerFindFirst(const std::string& pattern);
// Fetches the next entry of the listing into entry, from its first byte on
// (bytes beyond the reply's count keep what they held); true when entry
// holds a further entry.
bool FilerFindNext(RemoteDirEntry& entry);
