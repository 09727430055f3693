// A scripted serial port for the unit tests of the protocol module and of
// the command procedures: it records every call, plays queued replies to
// reads (split into arrival chunks as asked), can hand each request to a
// responder that queues the reply, can refuse the open, the settings or the
// time-outs, and can fail the Nth write or read on a countdown. It runs on
// a virtual clock (PortNow) that starts at 0 at the reset and that only
// reads and pauses move on, so no test sleeps or reads the machine's clock:
// a write takes no time; a read ends when the watch ends it or the bytes
// asked for came, at the arrival of its chunks; after an interval of quiet
// past them; or, meeting silence, at its total deadline; a pause lasts what
// it was asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "filer/serial_port.h"
#include "tests/support/hex.h"

using Bytes = std::vector<std::uint8_t>;

// One scripted read: the bytes that arrive, chunk by chunk.
struct FakeReply {
  std::vector<Bytes> Chunks;
  // The chunks arrive this long after the read began, all at that moment: a
  // remote slow to answer. A reply due after the read's total deadline is
  // lost to it: the read meets silence.
  std::uint32_t DelayMs = 0;
  // Bytes that arrive once the read has ended: they wait at the port.
  Bytes Behind = {};
};

// The bytes arriving all at once.
FakeReply Whole(const Bytes& bytes);
// The bytes arriving in chunks of n bytes.
FakeReply InChunksOf(const Bytes& bytes, std::size_t n);

struct FakeRead {
  std::size_t Asked = 0;         // bytes the read asked for
  std::size_t Delivered = 0;     // bytes it returned
  std::size_t Chunks = 0;        // chunks handed to the watch before it ended
  std::uint32_t TotalMs = 0;     // its total time-out, from when that begins to count
  std::uint32_t PutOffMs = 0;    // how long after the read's start that is
  std::uint32_t IntervalMs = 0;  // the quiet after a byte that ends it
  // When it began and ended on the virtual clock, in milliseconds since the reset.
  std::uint64_t StartMs = 0;
  std::uint64_t EndMs = 0;
};

// A countdown fault: the calls numbered From to From + Times - 1 fail,
// counting from 1 every call since the reset, or, when Command is not 0,
// only the calls for requests of that command (a read counts for the
// request written last).
struct FakeFault {
  std::size_t From = 0;  // 0: no fault
  std::size_t Times = 1;
  std::uint8_t Command = 0;
};

// Takes each request that was written whole; it may queue the reply into
// FakePort().Replies.
using FakeResponder = void (*)(const std::uint8_t* bytes, std::size_t count);

struct FakePortState {
  // What the next calls do.
  bool OpenFails = false;
  // The configure fails as if the settings could not be read, the line
  // settings were refused or the device took no time-outs.
  bool ReadSettingsFails = false;
  bool ApplySettingsFails = false;
  bool SetTimeoutsFails = false;
  std::vector<FakeReply> Replies;  // one per read; silence when exhausted
  // Bytes already on the line: played, one per read, to the reads between
  // the open and the first write; silence when exhausted.
  std::vector<FakeReply> LineNoise;
  // Bytes that have arrived and were not read: PortReadWaiting takes them,
  // a purge drops them.
  Bytes Waiting;
  FakeResponder Respond = nullptr;
  FakeFault WriteFault;  // a failed write sends nothing and gives 0
  FakeFault ReadFault;   // a failed read delivers nothing; the reply it was due is lost
  bool Gone = false;     // the device went away: PortGone answers true

  // What happened, in order.
  // "open COM1", "purge", "purge-abort", "write", "read", "read-waiting", "close", ...
  std::vector<std::string> Calls;
  std::vector<Bytes> Writes;
  std::uint32_t WriteLimitMs = 0;  // the time the last write was given
  std::vector<FakeRead> Reads;
  std::string OpenedName;
  std::int32_t Speed = 0;
  std::uint32_t PausedMs = 0;
  bool Open = false;
  bool Written = false;  // a write came since the open
  // The countdowns of the faults, and the command of the last request.
  std::size_t FaultWrites = 0;
  std::size_t FaultReads = 0;
  std::uint8_t LastCommand = 0;
  // The virtual clock.
  std::chrono::steady_clock::time_point Now;
};

// The fake's state; reset it in each test.
FakePortState& FakePort();
void FakePortReset();
// The virtual clock's reading, in whole milliseconds since the reset.
std::uint64_t FakeNowMs();
// An encoder of the test's own, independent of the module's: the frame of
// the given counted values (header, payload), with CRC-16/ARC computed bit
// by bit and every counted 0x10 doubled.
Bytes EncodeFrame(const Bytes& counted);
// The command code of a request frame as written, read the test's own way:
// the second counted byte after the preamble; 0 when there is no preamble.
std::uint8_t RequestCommand(const Bytes& frame);
// The command codes of the requests written so far, in order.
std::vector<std::uint8_t> WrittenCommands();
// The bytes of a CMD_READ reply after its header: four zeros, the count,
// then dataBytes bytes of fill (as many as the count says, or others on purpose).
Bytes ReadReplyPayload(std::uint16_t count, std::size_t dataBytes, std::uint8_t fill);
// Bytes as hexadecimal "16 16 16 10 02 ..." and back.
using testsupport::FromHex;
using testsupport::Hex;
