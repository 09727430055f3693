// The serial port on POSIX: a terminal device found through the
// configuration folder's dosdevices links, locked for this process, raw 8N1,
// with reads and writes timed on poll() and a monotonic clock (VMIN and
// VTIME count tenths of a second, too coarse for a 50 ms interval).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "filer/serial_port.h"
#include "platform/posix/dos_posix.h"
#include "platform/posix/fd_posix.h"
#include "platform/posix/interrupt_posix.h"
#include "platform/posix/low_latency.h"
#include "platform/posix/tty_posix.h"

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

struct OpenPort {
  int Fd = -1;
  std::int32_t Speed = 0;  // as configured; 0 before
  termios Original{};      // restored on close
  bool HaveOriginal = false;
  LowLatencyChange Latency;  // put back on close
  // DTR and RTS as found, raised again on close: another program that holds
  // the device open (a modem's or a terminal's) would keep them off.
  int ModemLines = 0;
  bool HaveModemLines = false;
  std::string Label;  // "COM3 (/dev/ttyUSB0)", for the report of a device gone
  bool Gone = false;  // reported already
};

// The ports this process holds; the program holds one, tests may hold more.
// The stop-signal handler reads it, so it changes only under InterruptHold.
struct PortTable {
  OpenPort Ports[4];
};

PortTable table;

OpenPort* Find(PortHandle port) {
  for (OpenPort& entry : table.Ports) {
    if (entry.Fd != -1 && entry.Fd == port) return &entry;
  }
  return nullptr;
}

OpenPort* FreeSlot() {
  for (OpenPort& entry : table.Ports) {
    if (entry.Fd == -1) return &entry;
  }
  return nullptr;
}

// The dosdevices entry of a port name: "COM1" -> "com1"; empty for a name
// that is not COM and one more character.
std::string DosDeviceEntry(const std::string& name) {
  if (name.size() != 4 || name.compare(0, 3, "COM") != 0) return {};
  return "com" + std::string(1, AsciiLower(name[3]));
}

// A name that holds a "/" is the device's own path ("/dev/ttyUSB0").
bool IsDevicePath(const std::string& name) { return name.find('/') != std::string::npos; }

// "COM1" -> dosdevices/com1 when it exists, else /dev/ttyS0 for COM1 to
// COM9; a device's path stands for itself.
std::string DevicePath(const std::string& name) {
  if (IsDevicePath(name)) return name;
  const std::string entry = DosDeviceEntry(name);
  if (entry.empty()) return {};
  if (auto target = DosDeviceTarget(entry)) return *target;
  const char unit = name[3];
  if (unit >= '1' && unit <= '9') return "/dev/ttyS" + std::to_string(unit - '1');
  return {};
}

std::string NoMappingReason(const std::string& name) {
  const std::string folder = DosConfigFolder() + "/dosdevices/";
  const std::string entry = DosDeviceEntry(name);
  if (entry.empty()) return "no such port; ports are COM1 to COM9, or COMn linked as " + folder + "comn";
  return "no mapping; link " + folder + entry + " to the device";
}

// Why an open() of the device failed, as a kind and in the user's words.
PortReport OpenFailure(int error) {
  switch (error) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return {{}, PortFailure::NoDevice, "no such device"};
    case EACCES:
    case EPERM:
      return {{}, PortFailure::Permission, "permission denied"};
    case EBUSY:
      return {{}, PortFailure::Busy, "in use by another process"};
    case EISDIR:
      return {{}, PortFailure::NotATerminal, "not a terminal (a folder)"};
    default:
      return {{}, PortFailure::Other, std::strerror(error)};
  }
}

void Tell(PortReport* report, PortFailure failure, const std::string& reason) {
  if (report == nullptr) return;
  report->Failure = failure;
  report->Reason = reason;
}

void Tell(PortReport* report, const PortReport& failure) { Tell(report, failure.Failure, failure.Reason); }

// How a read or a write on a terminal whose device went away (a USB adapter
// pulled out) ends: the kernel hangs the terminal up, so reads see the end
// of the file and writes EIO.
bool DeviceGone(ssize_t result, int error) {
  return result == 0 || (result < 0 && (error == EIO || error == ENXIO || error == ENODEV));
}

// The link sees only missing replies; the user is told once why.
void ReportGone(OpenPort& entry) {
  if (entry.Gone) return;
  entry.Gone = true;
  const std::string line = "dovrelfile: " + entry.Label + ": the device went away\n";
  FdWriteFull(STDERR_FILENO, line.data(), line.size());
}

// Waits, until the deadline at the latest, for the driver's output queue to
// empty: a write returns once the driver holds the bytes, which a UART or a
// USB adapter then takes their line time to send. A pseudo-terminal's queue
// is always empty. Each wait is the line time of what is still queued.
void DrainOutput(const OpenPort& entry, Clock::time_point deadline) {
  const auto byteTime = std::chrono::microseconds(entry.Speed > 0 ? 10000000 / entry.Speed + 1 : 1000);
  for (;;) {
    int queued = 0;
    if (ioctl(entry.Fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    const auto now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, byteTime * queued));
  }
}

// Gives the device back as it was found: its settings and modem lines, no
// exclusive mark (a mark on the device, not on this descriptor: it would
// outlive the close while any other process holds the device open), no lock.
// Async-signal-safe.
void ReleasePort(OpenPort& entry) {
  LowLatencyPutBack(entry.Fd, entry.Latency, DeviceDriverFlags());
  if (entry.HaveOriginal) tcsetattr(entry.Fd, TCSANOW, &entry.Original);
  if (entry.HaveModemLines) TtyRaiseModemLines(entry.Fd, entry.ModemLines);
  ioctl(entry.Fd, TIOCNXCL);
  flock(entry.Fd, LOCK_UN);
  close(entry.Fd);
}

// A stop signal ends the process without PortClose.
void ReleasePortsOnSignal() {
  for (OpenPort& entry : table.Ports) {
    if (entry.Fd != -1) ReleasePort(entry);
  }
}

}  // namespace

PortHandle PortOpen(const std::string& name, PortReport* report) {
  const std::string path = DevicePath(name);
  // The reports name the device once: by its path alone when that is the name.
  const bool named = IsDevicePath(name);
  if (report != nullptr) *report = PortReport{named ? std::string() : path, PortFailure::None, {}};
  if (path.empty()) {
    Tell(report, PortFailure::NoDevice, NoMappingReason(name));
    return NO_PORT;
  }
  OpenPort* slot = FreeSlot();
  if (slot == nullptr) {
    Tell(report, PortFailure::Other, "too many ports open");
    return NO_PORT;
  }
  OwnedFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    Tell(report, OpenFailure(errno));
    return NO_PORT;
  }
  // A file, a FIFO or /dev/null would take the frames and answer nothing;
  // it is refused before anything is written to it.
  if (!isatty(fd.get())) {
    Tell(report, PortFailure::NotATerminal, "not a terminal");
    return NO_PORT;
  }
  // The lock comes first, so that a losing opener never touches the
  // winner's settings; TIOCEXCL then keeps out openers that ignore locks.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      Tell(report, PortFailure::Busy, "in use by another process");
    } else {
      Tell(report, OpenFailure(errno));
    }
    return NO_PORT;
  }
  InterruptAddCleanup(ReleasePortsOnSignal);
  InterruptHold hold;
  ioctl(fd.get(), TIOCEXCL);
  *slot = OpenPort{};
  slot->Label = named ? path : name + " (" + path + ")";
  slot->Fd = fd.release();
  return slot->Fd;
}

PortFailure PortConfigure(PortHandle port, const PortSettings& settings) {
  OpenPort* entry = Find(port);
  if (entry == nullptr) return PortFailure::SettingsUnreadable;
  termios original{};
  if (tcgetattr(entry->Fd, &original) != 0) return PortFailure::SettingsUnreadable;
  {
    InterruptHold hold;
    entry->Original = original;
    entry->HaveOriginal = true;
  }
  const bool applied = settings.Speed > 0 && TtyMakeRaw(entry->Fd, settings.Speed);
  {
    InterruptHold hold;
    const int found = TtyDropModemLines(entry->Fd);
    if (!entry->HaveModemLines) {
      entry->ModemLines = found;
      entry->HaveModemLines = true;
    }
  }
  // Each reply would otherwise wait out a USB adapter's latency timer. Under
  // the hold, so that a stop signal finds the change recorded to put back.
  if (!entry->Latency.Made) {
    InterruptHold hold;
    entry->Latency = LowLatencyRequest(entry->Fd, DeviceDriverFlags());
  }
  entry->Speed = settings.Speed;
  return applied ? PortFailure::None : PortFailure::LineRefused;
}

void PortPurgeQueues(PortHandle port, PortPurge) {
  // Nothing is ever in progress in this synchronous program, so dropping
  // both queues serves both kinds of purge.
  if (OpenPort* entry = Find(port)) tcflush(entry->Fd, TCIOFLUSH);
}

std::size_t PortWrite(PortHandle port, const std::uint8_t* bytes, std::size_t count, std::uint32_t limitMs) {
  OpenPort* entry = Find(port);
  if (entry == nullptr) return 0;
  const auto deadline = Clock::now() + Milliseconds(limitMs);
  const FdTransfer sent = FdWriteAllBy(entry->Fd, bytes, count, deadline);
  if (DeviceGone(-1, sent.Error)) ReportGone(*entry);
  if (sent.Done == count) DrainOutput(*entry, deadline);
  return sent.Done;
}

std::size_t PortRead(PortHandle port, std::uint8_t* bytes, std::size_t count,
                     const PortReadDeadlines& deadlines, const PortReadWatch& watch) {
  OpenPort* entry = Find(port);
  if (entry == nullptr) return 0;
  PortReadLimits limits = PortReadStart(deadlines);
  std::size_t got = 0;
  while (got < count) {
    if (!FdWaitReady(entry->Fd, POLLIN, limits.Deadline)) break;
    const ssize_t n = read(entry->Fd, bytes + got, count - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (DeviceGone(n, errno)) ReportGone(*entry);
      break;
    }
    const std::uint8_t* chunk = bytes + got;
    got += static_cast<std::size_t>(n);
    if (PortReadTook(limits, deadlines, watch, chunk, static_cast<std::size_t>(n))) break;
  }
  return got;
}

bool PortGone(PortHandle port) {
  const OpenPort* entry = Find(port);
  return entry != nullptr && entry->Gone;
}

std::size_t PortReadWaiting(PortHandle port, std::uint8_t* bytes, std::size_t count) {
  OpenPort* entry = Find(port);
  if (entry == nullptr) return 0;
  std::size_t got = 0;
  // A raw line with no minimum count reads 0 when nothing waits: only what
  // poll says is there is read.
  pollfd waiting{entry->Fd, POLLIN, 0};
  while (got < count && poll(&waiting, 1, 0) > 0) {
    const ssize_t n = read(entry->Fd, bytes + got, count - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (DeviceGone(n, errno)) ReportGone(*entry);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void PortClose(PortHandle port) {
  OpenPort* entry = Find(port);
  if (entry == nullptr) return;
  InterruptHold hold;
  ReleasePort(*entry);
  *entry = OpenPort{};
}

std::chrono::steady_clock::time_point PortNow() { return Clock::now(); }

void PortPause(std::uint32_t milliseconds) { std::this_thread::sleep_for(Milliseconds(milliseconds)); }

// O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader,
// with the port already held; without one it fails at once (ENXIO). It
// stays set, so that a reader that stops reading costs lines, not the run.
std::FILE* PortOpenTraceFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "a");
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

// Past the stream's buffer, as much as the file takes without waiting: a
// pipe takes a line of up to PIPE_BUF bytes whole or not at all.
std::size_t PortWriteTraceLine(std::FILE* file, const std::string& line) {
  return FdWriteFull(fileno(file), line.data(), line.size()).Done;
}
