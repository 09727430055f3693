// _Filer: the client side of the serial file-server protocol.
//
// Three layers, called strictly downwards:
//   remote operations (FilerOpen ... FilerFindNext)   one exchange each
//   exchange layer (Transact, Execute, connect)       attempts, sequence numbers
//   frame codec (SendRequest, ReceiveReply)           bytes on the line
//
// The link state is one module-level record (FilerLink()). Remote operations
// lend it pointers to the caller's data areas for the length of one exchange.
// The link layer reports by booleans; the operations raise EDovrelException
// when RaiseOnError is set. The frame layouts and the incremental frame parser
// are also used by the server emulator, so both ends share one implementation.
#pragma once

#include <cstddef>
#include <cstdint>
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

// One row of the command table, from which every other use of a command code
// is derived (frame layouts, failure reports, server logs).
struct CommandInfo {
  std::uint8_t Code;
  const char* Name;         // "CMD_READ"
  const char* FailureText;  // what the report says could not be done
  bool NamesFirstArg;       // the report appends the command's first argument
};

// The row of a command code, or nullptr for a code this protocol does not use.
const CommandInfo* FilerCommandInfo(std::uint8_t code);

// ---------------------------------------------------------------- link state

struct LinkState {
  bool Connected = false;     // port open and the connect exchange succeeded
  bool LastFailed = false;    // the last exchange run by Execute failed
  bool RaiseOnError = false;  // Execute raises EDovrelException on failure
  PortHandle Port = NO_PORT;
  std::uint8_t Command = 0;      // request's code; after a reply header, the reply's
  std::uint8_t Sequence = 0;     // request's number; after a reply header, the reply's
  std::uint8_t ReplyStatus = 0;  // fourth header byte of the last reply
  std::uint16_t DataLen = 0;     // first area's length; after some replies, their count
  std::uint16_t Data2Len = 0;    // second area's length (new name of a rename)
  // The first and second data areas. A reply stores into an area only as far
  // as its room says: a name lent for sending has room 0, so no reply can
  // write into it, and no reply writes past the end of a lent buffer.
  std::uint8_t* DataPtr = nullptr;
  std::uint8_t* Data2Ptr = nullptr;
  std::uint16_t DataRoom = 0;
  std::uint16_t Data2Room = 0;
  bool ResultFlag = false;  // answer of a CMD_EXISTS or CMD_FIND_NEXT reply
  // Command and sequence number of the last accepted reply (command 0: none
  // yet). The server answers every repeat of a request, so the answer to a
  // repeat of that exchange may still arrive during the next one.
  std::uint8_t AnsweredCommand = 0;
  std::uint8_t AnsweredSequence = 0;
};

// The module's one link state.
LinkState& FilerLink();
// Back to the state at program start (tests call this); does not touch a port.
void FilerReset();

// ---------------------------------------------------------------- frames

// The fixed preamble that opens every frame in both directions.
inline constexpr std::uint8_t FRAME_PREAMBLE[5] = {0x16, 0x16, 0x16, 0x10, 0x02};

// CRC-16/ARC step (reflected polynomial 0xA001, initial value 0).
std::uint16_t Crc16Update(std::uint16_t crc, std::uint8_t value);

// The fields a frame carries, as pointers to where they live: the link state
// for the client, the server's own record for the server. A parse stores each
// field the moment it has read it; a build reads them.
struct FrameFields {
  std::uint8_t* Command = nullptr;
  std::uint8_t* Sequence = nullptr;
  std::uint8_t* Status = nullptr;  // fourth header byte: 01 in a request
  std::uint16_t* Len[2] = {nullptr, nullptr};
  std::uint8_t* Area[2] = {nullptr, nullptr};
  std::uint16_t Room[2] = {0, 0};  // bytes a parse may store into each area
  bool* Answer = nullptr;          // parse: answer byte != 0
  std::uint8_t AnswerValue = 0;    // build: the answer byte (0, 1 or 2)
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

// Builds the request of the link state's Command and writes it to the port in
// one write. A request beyond the frame limits is not written at all.
void SendRequest();
// Reads one reply (4196 bytes asked for CMD_READ, 100 otherwise) and parses it
// into the link state; true for a whole, well-formed frame with a matching CRC.
// The read ends early once the bytes received decide the parse. A whole frame
// that repeats the last accepted reply (its command and sequence number), or,
// during the connect exchange, any reply but a connect reply, is passed over
// and the read goes on for the next frame; when such frames fill the read, it
// is continued, within room for two frames of any length.
bool ReceiveReply();

// ---------------------------------------------------------------- exchange

// One request/reply exchange for cmd, with up to three attempts; true when a
// well-formed reply with status 0x81 echoed the command and sequence number.
bool Transact(std::uint8_t cmd);
// Transact, then LastFailed := failed; raises EDovrelException(cmd) when
// RaiseOnError is set and the exchange failed.
void Execute(std::uint8_t cmd);
// Lends the name's bytes as the first data area and runs Execute. A name over
// 65535 bytes is refused like any over-long name, with nothing sent.
void ExecuteWithName(const std::string& name, std::uint8_t cmd);
// Reports an exchange of cmd that could not be framed, exactly as Execute
// reports a failed one; nothing is sent.
void ExecuteRefused(std::uint8_t cmd);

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
// True for a name that stands for exactly one entry when it is joined onto
// a folder, on either side of the link: not empty, "." or "..", and without
// "\", "/", ":", the wildcards "*" and "?", or a control character.
bool IsBareEntryName(const std::string& name);

// Each operation runs one exchange and raises EDovrelException with its
// command code when it fails (RaiseOnError set), or sets LastFailed.
void FilerOpen(const std::string& name);
void FilerCreate(const std::string& name);
// Reads at most count (<= 2048) bytes of the open file into buffer, which
// holds 2048 bytes; got is the count the reply carried.
void FilerRead(std::uint8_t* buffer, std::uint16_t count, std::uint16_t& got);
// Writes count bytes; returns the count the reply carried.
std::uint16_t FilerWrite(const std::uint8_t* buffer, std::uint16_t count);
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
// True when entry holds a further entry of the listing.
bool FilerFindNext(RemoteDirEntry& entry);
