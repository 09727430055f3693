// File descriptors for the POSIX code (the serial port, the local files, the
// server emulator's line and files): an owner, whole transfers that a
// signal does not cut short, and the waits and writes of a non-blocking
// descriptor against a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Owns one file descriptor; closes it when it goes. Move-only.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now; false when close() reports a failure.
  bool close();

 private:
  int fd_ = -1;
};

// How a whole transfer ended: the bytes moved, and the errno that stopped it
// early (0 when it was not an error: the end of the file, or a write that
// took nothing).
struct FdTransfer {
  std::size_t Done = 0;
  int Error = 0;
};

// Reads until count bytes have come, the file ends or a read fails; a
// signal's interruption (EINTR) is retried.
FdTransfer FdReadFull(int fd, std::uint8_t* bytes, std::size_t count);
// Writes until count bytes are written or a write fails (EAGAIN on a full
// non-blocking descriptor, for the caller to wait on); EINTR is retried.
// Async-signal-safe: a stop-signal handler writes its line with it.
FdTransfer FdWriteFull(int fd, const void* bytes, std::size_t count);
// Waits until the descriptor is ready for events, or reports a hang-up or
// an error (which the next read or write then tells), until the deadline;
// false at the deadline or when the wait fails. EINTR is retried.
bool FdWaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline);
// Writes count bytes to a non-blocking descriptor, waiting for room
// whenever it is full, until all are written, a write fails, or the
// deadline passes while it waits (ETIMEDOUT).
FdTransfer FdWriteAllBy(int fd, const void* bytes, std::size_t count,
                        std::chrono::steady_clock::time_point deadline);

// Opens the null device on each of the standard descriptors 0, 1 and 2 that
// is closed, so that no file the process opens later takes a standard
// stream's number (and gets its messages written into it, or a port read
// as its input). Called first thing, before anything else is opened; false
// when one could not be opened.
bool FdFillStandardDescriptors();
