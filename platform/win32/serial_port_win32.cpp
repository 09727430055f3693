// The serial port on Windows: a communications device opened for this
// process alone, raw 8N1 through its device control block, with reads timed
// by the port layer. The device's time-outs are set from each read's and
// each write's deadlines, so that ReadFile returns what has arrived as soon
// as the line pauses, or after a given wait when nothing does, and a
// WriteFile gives up at its limit; the read loop here keeps the interval and
// total deadlines and asks the watch after every chunk, as on POSIX.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "dos/dos.h"
#include "filer/serial_port.h"
#include "platform/win32/interrupt_win32.h"

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// The name's own prefix for the device namespace: without it, COM10 and
// above are not found.
constexpr const char* DEVICE_PREFIX = "\\\\.\\";

// The pause on the line that ends one ReadFile with what has arrived.
constexpr DWORD CHUNK_GAP_MS = 1;

// The shortest wait a ReadFile is given: one that waits 0 ms would return
// at once, and a read of nothing would never wait.
constexpr DWORD SHORTEST_WAIT_MS = 1;

// The longest single wait that a ReadFile is given; a longer read loops.
constexpr DWORD LONGEST_WAIT_MS = 0x7FFFFFFF;

// The driver queues asked for, each way; the driver's answer is not acted on.
constexpr DWORD DRIVER_QUEUE_BYTES = 3072;

struct OpenPort {
  HANDLE Handle = INVALID_HANDLE_VALUE;
  HANDLE Claim = nullptr;  // the port's named mutex, owned while the port is open
  std::string ClaimName;
  COMMTIMEOUTS Timeouts{};  // what the device has now: each change costs a call
  DCB Original{};           // restored on close
  COMMTIMEOUTS OriginalTimeouts{};
  bool HaveOriginal = false;
  bool Gone = false;  // a read or a write found the device removed
};

// The ports this process holds; the program holds one, tests may hold more.
// The control handler reads it, so it changes only under InterruptHold.
struct PortTable {
  OpenPort Ports[4];
};

PortTable table;

// How a read or a write on a port whose device was removed (a USB adapter
// pulled out) fails.
void NoteIfGone(OpenPort& entry) {
  const DWORD error = GetLastError();
  if (error == ERROR_DEVICE_REMOVED || error == ERROR_BAD_COMMAND || error == ERROR_GEN_FAILURE)
    entry.Gone = true;
}

PortHandle ToPort(HANDLE handle) { return reinterpret_cast<PortHandle>(handle); }

OpenPort* Find(PortHandle port) {
  for (OpenPort& entry : table.Ports) {
    if (entry.Handle != INVALID_HANDLE_VALUE && ToPort(entry.Handle) == port) return &entry;
  }
  return nullptr;
}

OpenPort* FreeSlot() {
  for (OpenPort& entry : table.Ports) {
    if (entry.Handle == INVALID_HANDLE_VALUE) return &entry;
  }
  return nullptr;
}

// "COM10" -> "\\.\COM10"; a name already in the device namespace stays.
std::string DevicePath(const std::string& name) {
  if (name.rfind(DEVICE_PREFIX, 0) == 0) return name;
  return DEVICE_PREFIX + name;
}

// The name of a port's claim: one per device in the whole system ("\\" may
// stand only after the namespace).
std::string ClaimName(const std::string& path) {
  std::string device =
      path.substr(path.rfind(DEVICE_PREFIX, 0) == 0 ? std::char_traits<char>::length(DEVICE_PREFIX) : 0);
  for (char& c : device) c = c == '\\' ? '/' : AsciiUpper(c);
  return "Global\\dovrelfile port " + device;
}

// True when this process holds the port already. A mutex lets the thread
// that owns it take it again, so its claim would not refuse a second open.
bool HeldHere(const std::string& claimName) {
  for (const OpenPort& entry : table.Ports) {
    if (entry.Handle != INVALID_HANDLE_VALUE && entry.ClaimName == claimName) return true;
  }
  return false;
}

// Claims the port for this process before it is opened, so that a second
// run never touches the settings or the line of a first one. Opening the
// device without sharing does as much on Windows, but not under Wine,
// which lets a second process open a held port. A claim that its owner
// left by ending is taken over. Null when another process holds it.
HANDLE ClaimPort(const std::string& claimName) {
  const HANDLE claim = CreateMutexA(nullptr, FALSE, claimName.c_str());
  if (claim == nullptr) return nullptr;
  const DWORD waited = WaitForSingleObject(claim, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return claim;
  CloseHandle(claim);
  return nullptr;
}

void ReleaseClaim(HANDLE claim) {
  ReleaseMutex(claim);
  CloseHandle(claim);
}

// Why CreateFileA failed, as a kind and in the user's words. A port that
// another program holds answers "access denied", since it is opened with
// no sharing.
PortReport OpenFailure(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
      return {{}, PortFailure::NoDevice, "no such device"};
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return {{}, PortFailure::Busy, "in use by another process"};
    default:
      return {{}, PortFailure::Other, "system error " + std::to_string(error)};
  }
}

void Tell(PortReport* report, PortFailure failure, const std::string& reason) {
  if (report == nullptr) return;
  report->Failure = failure;
  report->Reason = reason;
}

void Tell(PortReport* report, const PortReport& failure) { Tell(report, failure.Failure, failure.Reason); }

// A disk file, a pipe, the console or NUL would take the frames and answer
// nothing: only a character device with communications settings is a port.
bool IsCommDevice(HANDLE handle) {
  DCB settings{};
  settings.DCBlength = sizeof settings;
  return GetFileType(handle) == FILE_TYPE_CHAR && GetCommState(handle, &settings) != 0;
}

// 8 data bits, no parity, one stop bit, and every flag off: no flow control
// of any kind, DTR and RTS held off, no character replacement, NUL bytes
// kept, no abort on line errors. Binary mode stays on, as the driver
// requires.
void SetRawLine(DCB& settings, std::int32_t speed) {
  settings.BaudRate = static_cast<DWORD>(speed);
  settings.ByteSize = 8;
  settings.Parity = NOPARITY;
  settings.StopBits = ONESTOPBIT;
  settings.fBinary = TRUE;
  settings.fParity = FALSE;
  settings.fOutxCtsFlow = FALSE;
  settings.fOutxDsrFlow = FALSE;
  settings.fDtrControl = DTR_CONTROL_DISABLE;
  settings.fDsrSensitivity = FALSE;
  settings.fTXContinueOnXoff = FALSE;
  settings.fOutX = FALSE;
  settings.fInX = FALSE;
  settings.fErrorChar = FALSE;
  settings.fNull = FALSE;
  settings.fRtsControl = RTS_CONTROL_DISABLE;
  settings.fAbortOnError = FALSE;
}

// ReadFile waits up to readWaitMs for the first byte, then returns what has
// arrived as soon as the line pauses for a millisecond: each chunk reaches
// the watch as it comes. (The documented "return at once" form, both read
// values MAXDWORD, is not honoured everywhere: Wine then waits out the whole
// constant.) WriteFile gives up writeLimitMs after it began.
COMMTIMEOUTS DeviceTimeouts(DWORD readWaitMs, DWORD writeLimitMs) {
  COMMTIMEOUTS device{};
  device.ReadIntervalTimeout = CHUNK_GAP_MS;
  device.ReadTotalTimeoutMultiplier = 0;
  device.ReadTotalTimeoutConstant = readWaitMs;
  device.WriteTotalTimeoutMultiplier = 0;
  device.WriteTotalTimeoutConstant = writeLimitMs;
  return device;
}

bool SameTimeouts(const COMMTIMEOUTS& a, const COMMTIMEOUTS& b) {
  return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
         a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
         a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
         a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
         a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

bool ApplyTimeouts(OpenPort& entry, const COMMTIMEOUTS& device) {
  COMMTIMEOUTS applied = device;
  if (SetCommTimeouts(entry.Handle, &applied) == 0) return false;
  entry.Timeouts = device;
  return true;
}

// Gives the device the time-outs of a read wait and a write limit, unless
// it has them already.
bool UseTimeouts(OpenPort& entry, DWORD readWaitMs, DWORD writeLimitMs) {
  const COMMTIMEOUTS device = DeviceTimeouts(readWaitMs, writeLimitMs);
  return SameTimeouts(device, entry.Timeouts) || ApplyTimeouts(entry, device);
}

// The read wait that ends at the deadline, within what one ReadFile takes.
DWORD WaitUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, SHORTEST_WAIT_MS, LONGEST_WAIT_MS));
}

// Gives the device back as it was found.
void ReleasePort(OpenPort& entry) {
  if (entry.HaveOriginal) {
    SetCommState(entry.Handle, &entry.Original);
    SetCommTimeouts(entry.Handle, &entry.OriginalTimeouts);
  }
  CloseHandle(entry.Handle);
  ReleaseClaim(entry.Claim);
}

// Set by the control handler before it gives the ports back: the process
// is ending.
std::atomic<bool> releasedByStop{false};

// A control event ends the process without PortClose.
void ReleasePortsOnStop() {
  releasedByStop = true;
  for (OpenPort& entry : table.Ports) {
    if (entry.Handle != INVALID_HANDLE_VALUE) ReleasePort(entry);
  }
}

// The handler runs beside the program's thread, which may be in a read or
// a write of the port just given back. That call fails; coming back from it
// would show the link silence, which it would tell the user of and try
// again after the stop's own line. It waits instead for the process to end.
void AwaitTheStopIfReleased() {
  if (releasedByStop) Sleep(INFINITE);
}

}  // namespace

PortHandle PortOpen(const std::string& name, PortReport* report) {
  const std::string path = DevicePath(name);
  if (report != nullptr) *report = PortReport{path, PortFailure::None, {}};
  OpenPort* slot = FreeSlot();
  if (slot == nullptr) {
    Tell(report, PortFailure::Other, "too many ports open");
    return NO_PORT;
  }
  const std::string claimName = ClaimName(path);
  const HANDLE claim = HeldHere(claimName) ? nullptr : ClaimPort(claimName);
  if (claim == nullptr) {
    Tell(report, PortFailure::Busy, "in use by another process");
    return NO_PORT;
  }
  // No sharing: a port held by another program cannot be opened, and no
  // other program opens it while this one holds it.
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    ReleaseClaim(claim);
    Tell(report, OpenFailure(error));
    return NO_PORT;
  }
  if (!IsCommDevice(handle)) {
    CloseHandle(handle);
    ReleaseClaim(claim);
    Tell(report, PortFailure::NotATerminal, "not a serial port");
    return NO_PORT;
  }
  InterruptAddCleanup(ReleasePortsOnStop);
  InterruptHold hold;
  *slot = OpenPort{};
  slot->Handle = handle;
  slot->Claim = claim;
  slot->ClaimName = claimName;
  return ToPort(handle);
}

PortFailure PortConfigure(PortHandle port, const PortSettings& settings) {
  OpenPort* entry = Find(port);
  if (entry == nullptr) return PortFailure::SettingsUnreadable;
  DCB line{};
  line.DCBlength = sizeof line;
  COMMTIMEOUTS original{};
  if (GetCommState(entry->Handle, &line) == 0 || GetCommTimeouts(entry->Handle, &original) == 0) {
    return PortFailure::SettingsUnreadable;
  }
  {
    InterruptHold hold;
    entry->Original = line;
    entry->OriginalTimeouts = original;
    entry->HaveOriginal = true;
  }
  SetRawLine(line, settings.Speed);
  const bool applied = settings.Speed > 0 && SetCommState(entry->Handle, &line) != 0;
  SetupComm(entry->Handle, DRIVER_QUEUE_BYTES, DRIVER_QUEUE_BYTES);
  // Set here once whatever the device had, so that one that takes no
  // time-outs is refused before the first exchange; each read and write
  // then sets its own.
  if (!ApplyTimeouts(*entry, DeviceTimeouts(SHORTEST_WAIT_MS, SHORTEST_WAIT_MS))) {
    return PortFailure::TimeoutsRefused;
  }
  return applied ? PortFailure::None : PortFailure::LineRefused;
}

void PortPurgeQueues(PortHandle port, PortPurge what) {
  OpenPort* entry = Find(port);
  if (entry == nullptr) return;
  DWORD flags = PURGE_RXCLEAR | PURGE_TXCLEAR;
  if (what == PortPurge::QueuesAbort) flags |= PURGE_RXABORT | PURGE_TXABORT;
  PurgeComm(entry->Handle, flags);
  AwaitTheStopIfReleased();
}

std::size_t PortWrite(PortHandle port, const std::uint8_t* bytes, std::size_t count, std::uint32_t limitMs) {
  OpenPort* entry = Find(port);
  if (entry == nullptr) return 0;
  DWORD written = 0;
  // The device's write time-out limits this one call.
  if (UseTimeouts(*entry, entry->Timeouts.ReadTotalTimeoutConstant, limitMs)) {
    if (WriteFile(entry->Handle, bytes, static_cast<DWORD>(count), &written, nullptr) == 0)
      NoteIfGone(*entry);
    // WriteFile may return once the driver holds the bytes; the flush returns
    // once the device has sent them. No flow control is on, so it cannot stall.
    if (written == count) FlushFileBuffers(entry->Handle);
  }
  AwaitTheStopIfReleased();
  return written;
}

std::size_t PortRead(PortHandle port, std::uint8_t* bytes, std::size_t count,
                     const PortReadDeadlines& deadlines, const PortReadWatch& watch) {
  OpenPort* entry = Find(port);
  if (entry == nullptr) return 0;
  PortReadLimits limits = PortReadStart(deadlines);
  std::size_t got = 0;
  while (got < count && Clock::now() < limits.Deadline) {
    // After the first chunk the wait is the interval until the total limit
    // comes near, so the device's setting is mostly reused.
    if (!UseTimeouts(*entry, WaitUntil(limits.Deadline), entry->Timeouts.WriteTotalTimeoutConstant)) break;
    DWORD n = 0;
    if (ReadFile(entry->Handle, bytes + got, static_cast<DWORD>(count - got), &n, nullptr) == 0) {
      NoteIfGone(*entry);
      break;
    }
    if (n == 0) continue;
    const std::uint8_t* chunk = bytes + got;
    got += n;
    if (PortReadTook(limits, deadlines, watch, chunk, n)) break;
  }
  AwaitTheStopIfReleased();
  return got;
}

bool PortGone(PortHandle port) {
  const OpenPort* entry = Find(port);
  return entry != nullptr && entry->Gone;
}

std::size_t PortReadWaiting(PortHandle port, std::uint8_t* bytes, std::size_t count) {
  OpenPort* entry = Find(port);
  if (entry == nullptr) return 0;
  DWORD errors = 0;
  COMSTAT status{};
  if (ClearCommError(entry->Handle, &errors, &status) == 0 || status.cbInQue == 0) return 0;
  // The bytes asked for are in the driver's queue already: the read takes
  // them without waiting.
  const auto want = static_cast<DWORD>(std::min<std::size_t>(status.cbInQue, count));
  DWORD n = 0;
  const bool read = UseTimeouts(*entry, SHORTEST_WAIT_MS, entry->Timeouts.WriteTotalTimeoutConstant) &&
                    ReadFile(entry->Handle, bytes, want, &n, nullptr) != 0;
  AwaitTheStopIfReleased();
  return read ? n : 0;
}

void PortClose(PortHandle port) {
  OpenPort* entry = Find(port);
  if (entry == nullptr) return;
  InterruptHold hold;
  ReleasePort(*entry);
  *entry = OpenPort{};
}

std::chrono::steady_clock::time_point PortNow() { return Clock::now(); }

void PortPause(std::uint32_t milliseconds) { Sleep(milliseconds); }

// Opening a file for appending does not wait on Windows.
std::FILE* PortOpenTraceFile(const std::string& path) { return std::fopen(path.c_str(), "a"); }

std::size_t PortWriteTraceLine(std::FILE* file, const std::string& line) {
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), file);
  return std::fflush(file) == 0 ? written : 0;
}
