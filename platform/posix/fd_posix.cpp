// The descriptor owner and whole transfers.
#include "platform/posix/fd_posix.h"

#include <unistd.h>

#include <cerrno>

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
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
  const int fd = release();
  return ::close(fd) == 0;
}

FdTransfer FdReadFull(int fd, std::uint8_t* bytes, std::size_t count) {
  FdTransfer result;
  while (result.Done < count) {
    const ssize_t got = read(fd, bytes + result.Done, count - result.Done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) result.Error = errno;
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
