// The serial port, as the link layer needs it: one narrow interface of free
// functions, realised once per platform (platform/posix, platform/win32) and
// by a scripted fake in the unit tests.
//
// None of these functions raises. Failures are reported by their results;
// a failed write or read shows to the link layer as a missing reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// An open port: a file descriptor or a HANDLE, whatever the platform uses.
using PortHandle = std::intptr_t;
inline constexpr PortHandle NO_PORT = -1;

// Time-outs of one port, in milliseconds. A read of N bytes returns when N
// bytes have arrived, when more than ReadInterval ms pass after a received
// byte without another, or ReadConstant + ReadMultiplier * N ms after it
// began. A write gives up WriteConstant + WriteMultiplier * length ms after
// it began.
struct PortTimeouts {
  std::uint32_t ReadInterval = 0;
  std::uint32_t ReadMultiplier = 0;
  std::uint32_t ReadConstant = 0;
  std::uint32_t WriteMultiplier = 0;
  std::uint32_t WriteConstant = 0;
};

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

// What the user needs to hear of a port that would not open: the host
// device its name stands for and why it failed.
struct PortReport {
  std::string Device;  // "/dev/ttyS0"; empty when the name maps to no device
  std::string Reason;  // "permission denied"; empty while nothing failed
};

// Opens the named port ("COM1") for this process alone; NO_PORT when there
// is no such device, it is not a terminal or another process holds it. The
// report, when given, names the device, and the reason of a failure.
PortHandle PortOpen(const std::string& name, PortReport* report = nullptr);
// Reads the device's current settings; false when they cannot be read.
bool PortReadSettings(PortHandle port);
// Applies 8 data bits, no parity, one stop bit, no flow control, no
// translation, DTR and RTS held off, at speed bit/s (speed > 0). False when
// the device refuses them; the connect does not act on that (the exchange
// that follows decides), it only tells the user.
bool PortApplySettings(PortHandle port, std::int32_t speed);
// Sets the time-outs; false when the current ones cannot be read.
bool PortSetTimeouts(PortHandle port, const PortTimeouts& timeouts);
// Asks the driver for queues of the given sizes; the answer is not reported.
void PortSetQueues(PortHandle port, std::size_t input, std::size_t output);
void PortPurgeQueues(PortHandle port, PortPurge what);
// Writes count bytes in one call, within the write time-out; the count written.
std::size_t PortWrite(PortHandle port, const std::uint8_t* bytes, std::size_t count);
// Reads up to count bytes within the read time-outs; the count delivered,
// possibly 0. The watch, when given, may end the read early.
std::size_t PortRead(PortHandle port, std::uint8_t* bytes, std::size_t count, const PortReadWatch& watch);
void PortClose(PortHandle port);
// Waits the given number of milliseconds.
void PortPause(std::uint32_t milliseconds);
