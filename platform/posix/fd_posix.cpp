// The descriptor owner.
#include "platform/posix/fd_posix.h"

#include <unistd.h>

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
