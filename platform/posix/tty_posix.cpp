// Raw serial line settings on a POSIX terminal.
#include "platform/posix/tty_posix.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <utility>

#include "platform/posix/tty_speed.h"

namespace {

// The standard rates that termios names; any other rate goes through termios2.
constexpr std::pair<std::int32_t, speed_t> STANDARD_RATES[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Leaves code untouched when no rate matches: 9600 yields B9600, while 250000 returns false and
// the caller's B0 stays.
bool StandardRate(std::int32_t speed, speed_t& code) {
  for (const auto& [rate, constant] : STANDARD_RATES) {
    if (rate == speed) {
      code = constant;
      return true;
    }
  }
  return false;
}

// cfmakeraw leaves the modem and flow-control flags alone, so every flag the
// line depends on is set here explicitly.
void RawEightNoneOne(termios& settings) {
  cfmakeraw(&settings);
  // CSIZE is a field of several bits, so it is emptied before CS8 goes in; an old size could
  // otherwise mix with the new one.
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNBRK | BRKINT |
                                             PARMRK | INLCR | IGNCR | ICRNL);
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  // A read is satisfied by a single byte, with no timer. With VMIN at 0 an empty queue could read
  // as 0 bytes, which PortRead takes for a device gone.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
}

}  // namespace

bool TtyMakeRaw(int fd, std::int32_t speed) {
  termios settings{};
  if (speed <= 0 || tcgetattr(fd, &settings) != 0) return false;
  RawEightNoneOne(settings);
  speed_t code = B0;
  const bool standard = StandardRate(speed, code);
  // For any other rate the speeds stay as found here. TtySetCustomSpeed runs after tcsetattr
  // because it reads the settings back from the device and changes only the speed, keeping the raw
  // mode.
  if (standard) {
    cfsetispeed(&settings, code);
    cfsetospeed(&settings, code);
  }
  const bool applied = tcsetattr(fd, TCSANOW, &settings) == 0;
  return applied && (standard || TtySetCustomSpeed(fd, speed));
}

int TtyDropModemLines(int fd) {
  int found = 0;
  // A failed read counts as no line on, so nothing is raised later.
  if (ioctl(fd, TIOCMGET, &found) != 0) found = 0;
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIC, &lines);
  // With DTR and CTS on, only TIOCM_DTR is returned.
  return found & lines;
}

void TtyRaiseModemLines(int fd, int lines) {
  if (lines != 0) ioctl(fd, TIOCMBIS, &lines);
}
