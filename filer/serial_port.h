// The serial port, as the link layer needs it: one narrow interface of free
// functions, realised once per platform (platform/posix, platform/win32) and
// by a scripted fake in the unit tests.
//
// None of these functions raises. Failures are reported by their results;
// a failed write or read shows to the link layer as a missing reply.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// An open port: a file descriptor or a HANDLE, whatever the platform uses.
using PortHandle = std::intptr_t;
inline constexpr PortHandle NO_PORT = -1;

// The time every deadline of the link and the port counts in: the steady
// clock in every realisation; the scripted port of the tests keeps a
// virtual one, which only its reads and pauses move on.
std::chrono::steady_clock::time_point PortNow();

// The deadlines of one read, as the link decides them. The read returns
// when the bytes asked for have arrived, when more than IntervalMs pass
// after a received byte without another, or TotalMs after it began; when
// From is later than the start (the end of a request still on the line,
// before which no answer can begin), the total counts from From instead.
struct PortReadDeadlines {
  std::chrono::steady_clock::time_point From;
  std::uint32_t TotalMs = 0;
  std::uint32_t IntervalMs = 0;
};

// Where a read stands against its deadlines, kept alike by every
// realisation: Total as the deadlines set it, Deadline the nearer of Total
// and the interval after the last chunk received.
struct PortReadLimits {
  std::chrono::steady_clock::time_point Total;
  std::chrono::steady_clock::time_point Deadline;
};

// The limits of a read that starts now.
inline PortReadLimits PortReadStart(const PortReadDeadlines& deadlines) {
  const auto total = std::max(PortNow(), deadlines.From) + std::chrono::milliseconds(deadlines.TotalMs);
  return {total, total};
}

enum class PortPurge {
  Queues,       // drop what was received and not read, and what waits to be sent
  QueuesAbort,  // the same, and abort a transfer in progress
};

// Asked during a read with every chunk of bytes as it arrives: true ends the
// read at once, because the bytes so far already decide its outcome.
struct PortReadWatch {
  bool (*Arrived)(void* context, const std::uint8_t* bytes, std::size_t count) = nullptr;
  void* Context = nullptr;
};

// A chunk of count bytes has just arrived at bytes: true when the watch ends
// the read; otherwise the interval starts again from now.
inline bool PortReadTook(PortReadLimits& limits, const PortReadDeadlines& deadlines,
                         const PortReadWatch& watch, const std::uint8_t* bytes, std::size_t count) {
  if (watch.Arrived != nullptr && watch.Arrived(watch.Context, bytes, count)) return true;
  const auto quiet = PortNow() + std::chrono::milliseconds(std::uint64_t{deadlines.IntervalMs} + 1);
  limits.Deadline = std::min(limits.Total, quiet);
  return false;
}

// Everything a port is configured with, applied in one call.
struct PortSettings {
  // 8 data bits, no parity, one stop bit, no flow control, no translation,
  // DTR and RTS held off, at Speed bit/s (> 0).
  std::int32_t Speed = 0;
};

// Why a port could not be opened or configured.
enum class PortFailure : std::uint8_t {
  None,
  NoDevice,            // the name stands for no device, or the device is not there
  Busy,                // another process holds the device
  Permission,          // this user may not open the device
  NotATerminal,        // a file, a folder or a FIFO, which would answer nothing
  SettingsUnreadable,  // the device's current settings cannot be read
  LineRefused,         // the device refused the speed or the format
  TimeoutsRefused,     // the device takes no time-outs
  Other,               // anything else the platform reports
};

// What the user needs to hear of a port that would not open: the host
// device its name stands for and why it failed, as a kind the front end can
// act on and as words ("permission denied") it can show.
struct PortReport {
  std::string Device;  // "/dev/ttyS0"; empty when the name maps to no device or is its path
  PortFailure Failure = PortFailure::None;
  std::string Reason;  // empty while nothing failed
};

// Opens the named port ("COM1"), or the device a path names
// ("/dev/ttyUSB0", "\\\\.\\COM12"), for this process alone; NO_PORT when there
// is no such device, it is not a terminal or another process holds it. The
// report, when given, names the device, and the kind and the words of a
// failure.
PortHandle PortOpen(const std::string& name, PortReport* report = nullptr);
// Keeps the device's current settings for PortClose to restore, then applies
// all of settings and makes the port ready for timed reads and writes.
// Stops at the first of SettingsUnreadable and TimeoutsRefused; LineRefused
// (the port is still made ready) is for the connect to tell the user, not
// to act on: the exchange that follows decides. None when everything was
// applied.
PortFailure PortConfigure(PortHandle port, const PortSettings& settings);
void PortPurgeQueues(PortHandle port, PortPurge what);
// Writes count bytes in one call, giving up limitMs after it began, then
// waits within the same limit for the device to have sent them, where it
// can tell; the count written.
std::size_t PortWrite(PortHandle port, const std::uint8_t* bytes, std::size_t count, std::uint32_t limitMs);
// Reads up to count bytes within the deadlines; the count delivered,
// possibly 0. The watch, when given, may end the read early.
std::size_t PortRead(PortHandle port, std::uint8_t* bytes, std::size_t count,
                     const PortReadDeadlines& deadlines, const PortReadWatch& watch);
// True once a read or a write found the device gone (a USB adapter pulled
// out): nothing sent again can reach the remote.
bool PortGone(PortHandle port);
// Reads up to count of the bytes that have arrived and were not read yet,
// what a purge would drop, without waiting for any; 0 when none waits.
std::size_t PortReadWaiting(PortHandle port, std::uint8_t* bytes, std::size_t count);
void PortClose(PortHandle port);
// Waits the given number of milliseconds.
void PortPause(std::uint32_t milliseconds);

// Opens the wire trace's file (filer/trace.h) for appending, created when
// missing, without waiting for anything: a FIFO that no process reads is
// not opened. Null when the file cannot be opened; errno tells why. The
// file is written only through PortWriteTraceLine.
std::FILE* PortOpenTraceFile(const std::string& path);
// Writes one line of the trace in one call, without waiting: a reader that
// does not keep up never holds the transfer. The count of its bytes that
// went: all of them, none (a pipe with no room) or the start of the line.
std::size_t PortWriteTraceLine(std::FILE* file, const std::string& line);
