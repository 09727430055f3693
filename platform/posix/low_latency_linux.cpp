// The driver's serial flags on Linux, through the kernel's serial_struct,
// and the low-latency request on top of them.
#include <linux/serial.h>
#include <sys/ioctl.h>

#include "platform/posix/low_latency.h"

namespace {

int GetFlags(int fd, int* flags) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return -1;
  *flags = serial.flags;
  return 0;
}

// The driver takes the whole record back: it is read again, so that only
// the flags change.
int SetFlags(int fd, int flags) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return -1;
  serial.flags = flags;
  return ioctl(fd, TIOCSSERIAL, &serial) == 0 ? 0 : -1;
}

constexpr DriverFlags DEVICE_DRIVER{GetFlags, SetFlags};

constexpr int LOW_LATENCY = static_cast<int>(ASYNC_LOW_LATENCY);

}  // namespace

const DriverFlags& DeviceDriverFlags() { return DEVICE_DRIVER; }

LowLatencyChange LowLatencyRequest(int fd, const DriverFlags& driver) {
  int flags = 0;
  if (driver.Get(fd, &flags) != 0 || (flags & LOW_LATENCY) != 0) return {};
  if (driver.Set(fd, flags | LOW_LATENCY) != 0) return {};
  return {true, flags};
}

void LowLatencyPutBack(int fd, const LowLatencyChange& change, const DriverFlags& driver) {
  if (change.Made) driver.Set(fd, change.Before);
}
