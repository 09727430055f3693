// The driver's low-latency mode of a serial device. A USB serial adapter
// holds received bytes until its latency timer runs out (often 16 ms) unless
// the driver is asked for low latency, which costs a stop-and-wait protocol
// that much per reply. The request goes through the driver's serial flags
// (TIOCGSERIAL, TIOCSSERIAL), which a pseudo-terminal and many other devices
// do not offer: there it is skipped, and nothing is reported.
#pragma once

// The two calls on the driver's serial flags, one record so that the tests
// can stand in for the driver. Each returns 0, or -1 where the call is not
// supported or refused.
struct DriverFlags {
  int (*Get)(int fd, int* flags);
  int (*Set)(int fd, int flags);
};

// The driver of the device itself (Linux).
const DriverFlags& DeviceDriverFlags();

// What a request for low latency changed, for LowLatencyPutBack.
struct LowLatencyChange {
  bool Made = false;  // the flag was off and is now on
  int Before = 0;     // the flags as found
};

// Turns the driver's low-latency flag on where the driver offers it and it
// is off; nothing happens where the flags cannot be read or the change is
// refused, or the flag is on already.
LowLatencyChange LowLatencyRequest(int fd, const DriverFlags& driver);
// Puts the flags back as they were found, when the request changed them.
// Async-signal-safe with the device's driver: a stop signal calls it.
void LowLatencyPutBack(int fd, const LowLatencyChange& change, const DriverFlags& driver);
