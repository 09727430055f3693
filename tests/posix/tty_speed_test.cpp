// Raw 8N1 at any speed, read back through termios2 on a real
// pseudo-terminal. This file sees the kernel's termios2 header, so it must
// not include <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/posix/tty_posix.h"

namespace {

// The far end of a new pseudo-terminal, open.
struct PtyFarEnd {
  // -1 means not open. When a step of the constructor fails, Slave keeps it, so the tests'
  // ASSERT_GE(pty.Slave, 0) stops them there, and the destructor closes only what was opened.
  int Master = -1;
  int Slave = -1;
  PtyFarEnd() {
    Master = posix_openpt(O_RDWR | O_NOCTTY);
    // The order matters: the far end can't be opened until it has been granted and unlocked.
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return;
    Slave = open(ptsname(Master), O_RDWR | O_NOCTTY);
  }
  ~PtyFarEnd() {
    if (Slave >= 0) close(Slave);
    if (Master >= 0) close(Master);
  }
};

// The settings start zeroed, so after a failed ioctl, which is reported but not fatal, the caller
// compares zeros and not stray memory.
termios2 ReadBack(int fd) {
  termios2 settings{};
  EXPECT_EQ(ioctl(fd, TCGETS2, &settings), 0);
  return settings;
}

class RawSpeed : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(RawSpeed, LineRunsRaw8N1AtTheSpeed) {
  PtyFarEnd pty;
  ASSERT_GE(pty.Slave, 0);
  ASSERT_TRUE(TtyMakeRaw(pty.Slave, GetParam()));
  const termios2 settings = ReadBack(pty.Slave);
  // termios2 holds the speeds as plain numbers, so 250000 and 31250, which have no B constant,
  // compare directly.
  EXPECT_EQ(settings.c_ospeed, static_cast<speed_t>(GetParam()));
  EXPECT_EQ(settings.c_ispeed, static_cast<speed_t>(GetParam()));
  // CSIZE masks a field of several bits, so the whole field is compared with CS8.
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(settings.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(settings.c_oflag & OPOST, 0u);
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

INSTANTIATE_TEST_SUITE_P(StandardAndOther, RawSpeed, ::testing::Values(9600, 115200, 250000, 31250),
                         [](const auto& test) { return "At" + std::to_string(test.param); });

TEST(RawSpeedLimits, SpeedMustBePositive) {
  PtyFarEnd pty;
  ASSERT_GE(pty.Slave, 0);
  EXPECT_FALSE(TtyMakeRaw(pty.Slave, 0));
  EXPECT_FALSE(TtyMakeRaw(pty.Slave, -9600));
}

}  // namespace
