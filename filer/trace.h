// The wire trace, for people who debug a line: one line per frame sent or
// received, and one per purge, time-out and retry. The client appends it to
// the file that DOVRELFILE_TRACE names; without that variable it writes
// nothing and builds no line. The emulator's -v log uses the same lines.
//
// A frame line:
//   09:51:26.109466 -> CMD_EXISTS seq 1 status 0x01 len 8/0 bytes 26: 16 16 16 10 02 01 08 ...
// the UTC time of day, the direction from the writer's side ("->" sent,
// "<-" received), the command, the sequence number, the status byte, the
// lengths of the two data areas, an optional note, and the frame's bytes in
// hex, cut after TRACE_HEX_BYTES. An event line:
//   09:51:27.210588 -- time-out CMD_EXISTS after 0 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filer/filer.h"

enum class TraceDirection { Sent, Received };

// What a frame line shows of one frame.
struct TraceFrame {
  TraceDirection Direction = TraceDirection::Sent;
  std::uint8_t Command = 0;
  std::uint8_t Sequence = 0;
  std::uint8_t Status = 0;
  std::uint16_t Len[2] = {0, 0};
  std::string Note;  // shown after the lengths when not empty
  const std::uint8_t* Bytes = nullptr;
  std::size_t Count = 0;
};

// Bytes of a frame shown in hex; a longer frame ends its line in "...".
inline constexpr std::size_t TRACE_HEX_BYTES = 32;

// The command's name ("CMD_READ"); "command 0x99" for a code outside the
// command table.
std::string FilerTraceCommandName(std::uint8_t code);
// The frame's line, without its line end.
std::string FilerTraceFrameLine(const TraceFrame& frame);
// An event's line ("purge", "retry CMD_READ attempt 2"), without its line end.
std::string FilerTraceEventLine(const std::string& event);

// The client's trace of its frames. Each call costs one test of a flag
// while no trace was asked for; the environment is read once, at the first
// call. The file is opened without waiting (PortOpenTraceFile): one that
// cannot be opened, such as a FIFO that no process reads, gets one warning
// on the standard error stream, and the run goes on untraced. A line that
// the file cannot take at once (a reader that does not keep up) is dropped;
// the end of the run says on the standard error stream how many were.
// A request as built: its command, sequence number and the lengths its
// frame carries (a payload without a length field shows 0, as the emulator
// reads it), with its names as text beside the bytes.
void FilerTraceSent(const FilerRequest& request, std::uint8_t sequence, const std::uint16_t (&len)[2],
                    const std::uint8_t* bytes, std::size_t count);
// The first line of a run: the program's version and its command line.
void FilerTraceRunStart(const std::string& version, const std::vector<std::string>& arguments);
// The last line of a run: its exit code.
void FilerTraceRunEnd(int exitCode);
// One read of a reply: the fields the parse stored so far, its bytes and
// the parse's state after them.
void FilerTraceReceived(const FilerReply& reply, const std::uint8_t* bytes, std::size_t count,
                        ParseStatus status);
// A reply of command that was still incomplete when the reads ended, after
// count bytes in all.
void FilerTraceTimeout(std::uint8_t command, std::size_t count);
// The port's queues dropped before an attempt (abort: also after the open
// and after a failed connect).
void FilerTracePurge(bool abort);
// Attempt number attempt (from 2) of an exchange of command.
void FilerTraceRetry(std::uint8_t command, int attempt);
// An early copy of the request of command, sent within its attempt, the
// line having stayed quiet for ms milliseconds.
void FilerTraceEarlyCopy(std::uint8_t command, std::uint32_t ms);
// Where the link's words for the user go, each a line's text without the
// program's name ("no reply to CMD_READ, ..."): by default a line
// "dovrelfile: TEXT" on the standard error stream; a front end that keeps
// lines of its own open on the console routes them through itself.
using FilerNoticeSink = void (*)(const std::string& text);
void FilerSetNoticeSink(FilerNoticeSink sink);
// Tells the user that a request of command met silence and goes again:
// "no reply to CMD_READ, trying again: attempt 2 of 3". Told whether or not
// a trace is kept.
void FilerTellSilence(std::uint8_t command, int attempt, int attempts);
// Tells the user that the connect met silence on port and goes again:
// "no answer on COM1 (/dev/ttyUSB0), trying again: attempt 2 of 3".
void FilerTellConnectSilence(const std::string& port, int attempt, int attempts);
// True when the client writes a trace.
bool FilerTraceOn();
// Closes the trace file; the next call reads the environment again.
void FilerTraceReset();
