// The descriptor owner, whole transfers, and waits against a deadline.
#include "platform/posix/fd_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

using Clock = std::chrono::steady_clock;

// What is left until the deadline as poll() takes it: whole milliseconds,
// rounded up so that a wait never ends before the deadline; 0 once it has
// passed.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline already passed gives a negative count, which poll() would take as a wait without
  // end, so it becomes 0.
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() { close(); }

int OwnedFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool OwnedFd::close() {
  if (fd_ < 0) return true;
  // The number is given up before ::close runs, so even after a failure the destructor cannot
  // close it again, when it may already belong to another file.
  const int fd = release();
  return ::close(fd) == 0;
}

FdTransfer FdReadFull(int fd, std::uint8_t* bytes, std::size_t count) {
  FdTransfer result;
  while (result.Done < count) {
    const ssize_t got = read(fd, bytes + result.Done, count - result.Done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) result.Error = errno;
    // Zero means the end of the file: Error stays 0 and the caller learns of it from Done being
    // less than count.
    if (got <= 0) break;
    result.Done += static_cast<std::size_t>(got);
  }
  return result;
}

FdTransfer FdWriteFull(int fd, const void* bytes, std::size_t count) {
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  FdTransfer result;
  while (result.Done < count) {
    const ssize_t written = write(fd, from + result.Done, count - result.Done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) result.Error = errno;
    if (written <= 0) break;
    result.Done += static_cast<std::size_t>(written);
  }
  return result;
}

bool FdWaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int wait = RemainingMs(deadline);
    // A deadline that has passed gives false without asking poll(), even if the descriptor is
    // ready.
    if (wait == 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, wait);
    // POLLNVAL is not in the mask, so a descriptor that is not open counts as a failed wait.
    if (ready > 0) return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
    // After a signal or a timeout the loop works out the remaining time afresh, so interruptions
    // do not extend the deadline.
    if (ready < 0 && errno != EINTR) return false;
  }
}

FdTransfer FdWriteAllBy(int fd, const void* bytes, std::size_t count, Clock::time_point deadline) {
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  FdTransfer result;
  while (result.Done < count) {
    const FdTransfer step = FdWriteFull(fd, from + result.Done, count - result.Done);
    // Counted before the error is looked at, because a step can move bytes and still end in
    // EAGAIN: 10 bytes with room for 4 leaves Done at 4, and the next step starts at the fifth.
    result.Done += step.Done;
    if (result.Done == count) break;
    if (step.Error != 0 && step.Error != EAGAIN) {
      result.Error = step.Error;
      break;
    }
    if (!FdWaitReady(fd, POLLOUT, deadline)) {
      result.Error = ETIMEDOUT;
      break;
    }
  }
  return result;
}

bool FdFillStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free number: fd itself, the lower ones being
    // open by now.
    if (open("/dev/null", O_RDWR | O_NOCTTY) < 0) return false;
  }
  return true;
}
