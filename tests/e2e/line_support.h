// Support for the tests that look at the line itself: the far end of the
// emulator's pseudo-terminal as any other opener of the device sees it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/e2e/e2e_support.h"

namespace e2e {

// The line's settings as any opener of the far end sees them.
inline termios LineSettings(const fs::path& link) {
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + link.string());
  termios settings{};
  const bool read = tcgetattr(fd, &settings) == 0;
  close(fd);
  if (!read) throw std::runtime_error("tcgetattr " + link.string());
  return settings;
}

// Whether the device carries the exclusive-use mark.
inline bool LineIsExclusive(const fs::path& link) {
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + link.string());
  int exclusive = 0;
  const bool read = ioctl(fd, TIOCGEXCL, &exclusive) == 0;
  close(fd);
  if (!read) throw std::runtime_error("TIOCGEXCL " + link.string());
  return exclusive != 0;
}

inline void ExpectSameSettings(const termios& after, const termios& before) {
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

}  // namespace e2e
