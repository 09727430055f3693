// Any speed on Linux: termios2 with BOTHER. This file must not see <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "platform/posix/tty_speed.h"

bool TtySetCustomSpeed(int fd, std::int32_t speed) {
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) != 0) return false;
  settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CBAUD << IBSHIFT);
  settings.c_cflag |= BOTHER | BOTHER << IBSHIFT;
  settings.c_ispeed = static_cast<speed_t>(speed);
  settings.c_ospeed = static_cast<speed_t>(speed);
  return ioctl(fd, TCSETS2, &settings) == 0;
}
