// dovrelserve: the remote end of the serial file protocol, serving a folder.
//
// Three layers, called strictly downwards:
//   line      (ServerRun...)      pseudo-terminal or device, pacing, signals,
//                                 the one-shot child
//   protocol  (ServerFeed...)     request frames out of the byte stream,
//                                 duplicate replay, faults, the -v log
//   model     (ServerModel...)    the remote file model on a host folder
//
// The frame layouts, the CRC and the incremental parser are the client's own
// (filer/filer.h): requests are parsed and replies built by the same tables.
//
// Reply statuses (the fourth header byte of a reply):
//   0x81  success
//   0x82  not found: no such file, folder or drive
//   0x83  access denied: read-only, a folder where a file is due, a write
//         to the file opened for reading, an entry that exists already, a
//         folder that is not empty, the top of a drive, a name that leaves
//         its drive folder
//   0x84  bad request: a name that is not 8.3, a count over 2048, no open
//         file, a stamp that is no date, a rename across drives
//   0x85  any other failure of the host (a full disk, an I/O error)
// A broken or incomplete request gets no reply at all.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "filer/filer.h"
#include "platform/posix/fd_posix.h"

// ---------------------------------------------------------------- statuses

inline constexpr std::uint8_t SERVER_STATUS_OK = REPLY_STATUS_OK;
inline constexpr std::uint8_t SERVER_STATUS_NOT_FOUND = 0x82;
inline constexpr std::uint8_t SERVER_STATUS_ACCESS_DENIED = 0x83;
inline constexpr std::uint8_t SERVER_STATUS_BAD_REQUEST = 0x84;
inline constexpr std::uint8_t SERVER_STATUS_OTHER = 0x85;

// EXISTS answers.
inline constexpr std::uint8_t SERVER_EXISTS_NOTHING = 0;
inline constexpr std::uint8_t SERVER_EXISTS_FILE = 1;
inline constexpr std::uint8_t SERVER_EXISTS_FOLDER = 2;

// ---------------------------------------------------------------- model

struct ServerModelConfig {
  std::string Root;        // drive X: is Root/X unless Drives names a folder
  std::string Drives[26];  // --drive X=DIR, by letter; empty for Root/X
  // Listings start with plain-file entries of these names, and folder
  // entries of the HostileFolders names, which no client may take as local
  // or remote names ("..\\X", "A\\B", "C:X", ".."); with HostileLast they
  // end the listings instead, after the real entries.
  std::vector<std::string> HostileNames;
  std::vector<std::string> HostileFolders;
  bool HostileLast = false;
  // Bytes the drives still take, all writes of the run together; a write
  // beyond them stores what fits and answers success with the count it
  // stored, as a DOS write to a full disk does. None: no limit.
  std::optional<std::uint64_t> WriteRoom;
  // Every CMD_READ gets up to 2048 bytes, whatever count it asks, as from a
  // server written for a client that always asks 2048.
  bool ReadIgnoresCount = false;
  // Names are resolved by the walk one component at a time even where the
  // kernel would resolve them beneath the drive itself (openat2), so that
  // tests can hold the walk to the same confinement on any kernel.
  bool WalkNames = false;
};

// A request as parsed: the fields of its frame.
struct ServerRequest {
  std::uint8_t Command = 0;
  std::uint8_t Sequence = 0;
  // Area 0: the name, the pattern, the old name, the block (WRITE) or the
  // stamp (SET_TIME); Len[0] is its length, or the count asked for (READ).
  // Area 1: the new name (RENAME, Len[1]) or the attribute byte (SET_ATTR).
  std::uint16_t Len[2] = {0, 0};
  std::uint8_t Area[2][MAX_DATA_BYTES] = {};
};

// A data area of a request as text: a name, a pattern, a new name.
std::string ServerAreaText(const ServerRequest& request, int area);

// A reply before it is framed, laid out by Command as the reply table says.
struct ServerReply {
  std::uint8_t Command = 0;
  std::uint8_t Sequence = 0;
  std::uint8_t Status = SERVER_STATUS_OK;
  std::uint8_t Answer = 0;                 // EXISTS 0/1/2, FIND_NEXT 0/1
  std::uint16_t Count = 0;                 // bytes in Data (READ, FIND_NEXT); written (WRITE)
  std::uint8_t Data[MAX_DATA_BYTES] = {};  // READ block, FIND_NEXT entry, GET_TIME stamp
  std::uint8_t Attr = 0;                   // GET_ATTR
};

// Serves a new configuration: no open file, no listing. Creates Root/C and
// Root/D on demand later, not here.
void ServerModelReset(const ServerModelConfig& config);
// Closes the open file and drops the listing (CONNECT, DISCONNECT).
void ServerModelStartAfresh();
// Runs one request on the model and fills the reply (command and sequence
// echoed). Never raises; every refusal is a status.
void ServerModelHandle(const ServerRequest& request, ServerReply& reply);

// The frame fields of a request (for a Request parse) and of a reply (for a
// Reply build), pointing into the records.
FrameFields ServerRequestFields(ServerRequest& request);
FrameFields ServerReplyFields(ServerReply& reply);

// ---------------------------------------------------------------- faults

// Answer the failure status instead of running the request: for every
// request of Command (any command when none) that names Name (any request
// when empty; the whole name or its file-name part, in any case).
struct ServerFailRule {
  std::optional<std::uint8_t> Command;
  std::string Name;
};

// How a request that repeats the previous one (CONNECT and DISCONNECT
// aside, which always run) is met.
enum class ServerReplay : std::uint8_t {
  Frame,     // the same frame, byte for byte, gets the previous reply, unrun
  Sequence,  // any request with the previous request's sequence number does
  Run,       // nothing is replayed: every request runs, a repeat again
};

// The chance of each byte in one direction of being changed, and of being lost.
struct ByteNoise {
  double CorruptRate = 0;
  double DropRate = 0;
};

// Requests are numbered from 1 in the order received, duplicates and
// connects included, over the whole life of the server. Each fault is
// reproducible: positions and rates draw on generators seeded by Seed.
struct ServerFaults {
  ServerReplay Replay = ServerReplay::Frame;
  std::uint64_t Seed = 1;
  std::vector<std::uint64_t> DropReplies;     // no reply to these requests
  std::vector<std::uint8_t> DropCommands;     // the same for every request of these commands
  double DropRate = 0;                        // no reply, at this rate
  std::vector<std::uint64_t> CorruptReplies;  // one byte of the reply changed
  std::vector<std::uint8_t> CorruptCommands;  // the same for every request of these commands
  double CorruptRate = 0;
  std::vector<std::uint64_t> CutReplies;  // the reply cut short
  double CutRate = 0;
  std::vector<std::uint64_t> PauseReplies;  // a pause of PauseMs inside the reply
  double PauseRate = 0;
  std::vector<std::uint64_t> LateReplies;  // the whole reply PauseMs late
  std::vector<std::uint8_t> LateCommands;  // the same for every request of these commands
  std::uint32_t PauseMs = 200;             // longer than the client's 50 ms interval
  // The reply held back and sent with the next reply, both at once and
  // unpaced, as a network serial bridge delivers what queued up.
  std::vector<std::uint64_t> BurstReplies;
  std::vector<ServerFailRule> Failures;
  std::uint8_t FailStatus = SERVER_STATUS_OTHER;
  std::optional<std::uint64_t> SilentAfter;  // no reply after this many requests
  // Byte noise on the line, each byte on its own, both kinds drawn on a
  // generator of their own: a byte changed to another value, or lost.
  ByteNoise NoiseIn;   // on the requests, before the parser sees them
  ByteNoise NoiseOut;  // on the replies, after the faults above
};

// ---------------------------------------------------------------- protocol

// One reply as it goes on the line: the frame's first Frame.Count bytes,
// with a pause of PauseMs after the first PauseAt bytes when PauseMs > 0.
struct ServerTransmission {
  FrameBuffer Frame;
  std::size_t PauseAt = 0;
  std::uint32_t PauseMs = 0;
  // A reply held back, to go right ahead of this one in the same write,
  // neither paused nor paced; valid during the sink's call.
  const FrameBuffer* Ahead = nullptr;
};

// Where replies go: called once per reply that is sent, at once.
struct ServerSink {
  void (*Send)(void* context, const ServerTransmission& transmission) = nullptr;
  void* Context = nullptr;
};

// Starts a fresh protocol state: empty input, request count 0, no previous
// request. verbose logs one line per request to stderr.
void ServerStart(const ServerFaults& faults, bool verbose, const ServerSink& sink);
// Takes bytes from the line; every request completed by them is handled and
// answered through the sink before this returns. Noise is skipped; a frame
// that fails to parse is dropped and the bytes after its first preamble
// byte are searched again.
void ServerFeed(const std::uint8_t* bytes, std::size_t count);
// True while the bytes taken so far hold the start of a frame.
bool ServerInsideFrame();
// The line went quiet inside a frame: the frame is given up and the bytes
// after its first preamble byte are searched again, so that a request cut
// short cannot swallow the retry that follows it.
void ServerGap();
// How many requests were completed so far.
std::uint64_t ServerRequestCount();
// The last request completed (its fields as parsed).
const ServerRequest& ServerLastRequest();

// ---------------------------------------------------------------- options

enum class ServerForm { None, Link, Device, Command };

struct ServerOptions {
  ServerModelConfig Model;
  ServerFaults Faults;
  bool Verbose = false;
  bool Help = false;
  bool Version = false;
  std::int32_t Baud = 0;  // 0: no pacing (pseudo-terminal), 115200 (device)
  ServerForm Form = ServerForm::None;
  std::string LinkPath;              // --link
  std::string Device;                // --device
  std::vector<std::string> Command;  // after --
};

// A command line that cannot be used; the message says why.
class EServerUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name; raises EServerUsage.
ServerOptions ServerParseOptions(const std::vector<std::string>& args);
// The --help text.
std::string ServerUsageText();

// ---------------------------------------------------------------- pacing
//
// How a paced line moves bytes; the bench's raw round trip paces by the
// same facts, so that its turnaround is the least a run can have.

// A line of baud bit/s (> 0), 10 bits a byte: the time of one byte, and the
// bytes of one step, about a millisecond's worth.
struct LinePace {
  std::chrono::nanoseconds ByteTime{0};
  std::size_t Step = 1;
};

inline LinePace LinePaceAt(std::int32_t baud) {
  return {std::chrono::nanoseconds(10'000'000'000LL / baud),
          std::max<std::size_t>(1, static_cast<std::size_t>(baud) / 10 / 1000)};
}

// The last stretch of a paced wait that is spun rather than slept.
inline constexpr std::chrono::microseconds PACE_SPIN{60};
// How long after a paced reply the next request is looked for without
// sleeping.
inline constexpr std::chrono::microseconds PACE_WATCH_AFTER_REPLY{300};

// Sleeps until shortly before due and spins the rest: a paced line's bytes
// are due to the microsecond, and a timer's wake-up comes late by tens of
// microseconds, which every exchange would pay.
inline void PaceWaitUntil(std::chrono::steady_clock::time_point due) {
  using Clock = std::chrono::steady_clock;
  if (due - Clock::now() > PACE_SPIN) std::this_thread::sleep_until(due - PACE_SPIN);
  while (Clock::now() < due) {
  }
}

// ---------------------------------------------------------------- line

// Serves as the options say, until SIGINT or SIGTERM (--link, --device) or
// until the command ends (-- COMMAND). Returns the exit code: 0 after a
// signal, the command's own code (128 + signal when it was killed), 1 when
// the line or the folder cannot be set up.
int ServerRun(const ServerOptions& options);
// The whole program: options, --help, usage errors (exit 2), ServerRun.
int ServerMain(int argc, char** argv);
