// The console control handler: registered cleanups, a line on standard
// error, then the end of the process.
#include "platform/win32/interrupt_win32.h"

#include <cstddef>
#include <cstring>

namespace {

// NTSTATUS 0xC000013A, what a console process stopped by Ctrl+C ends with.
constexpr UINT STOPPED_EXIT_CODE = 0xC000013A;

struct StopEvent {
  DWORD Event;
  const char* Line;  // written to standard error as it is
};

constexpr StopEvent STOP_EVENTS[] = {
    {CTRL_C_EVENT, "dovrelfile: stopped by Ctrl+C\r\n"},
    {CTRL_BREAK_EVENT, "dovrelfile: stopped by Ctrl+Break\r\n"},
    {CTRL_CLOSE_EVENT, "dovrelfile: stopped by closing the console\r\n"},
    {CTRL_LOGOFF_EVENT, "dovrelfile: stopped by the end of the session\r\n"},
    {CTRL_SHUTDOWN_EVENT, "dovrelfile: stopped by the system shutting down\r\n"},
};

constexpr std::size_t MAX_CLEANUPS = 4;

// Written only under the lock.
struct InterruptState {
  SRWLOCK Lock = SRWLOCK_INIT;
  InterruptCleanup Cleanups[MAX_CLEANUPS] = {};
  std::size_t Count = 0;
};

InterruptState state;

void WriteLine(const char* line) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
}

// The lock is never given back: the program's thread stops at its next hold
// instead of changing what the cleanups just undid. The process ends at
// once, without running the run-time's exit code, which could wait for a
// lock that the program's thread holds.
BOOL WINAPI OnStopEvent(DWORD event) {
  AcquireSRWLockExclusive(&state.Lock);
  for (std::size_t i = 0; i < state.Count; ++i) state.Cleanups[i]();
  for (const StopEvent& stop : STOP_EVENTS) {
    if (stop.Event == event) WriteLine(stop.Line);
  }
  TerminateProcess(GetCurrentProcess(), STOPPED_EXIT_CODE);
  return TRUE;
}

}  // namespace

void InterruptInstall() { SetConsoleCtrlHandler(OnStopEvent, TRUE); }

void InterruptAddCleanup(InterruptCleanup cleanup) {
  InterruptHold hold;
  for (std::size_t i = 0; i < state.Count; ++i) {
    if (state.Cleanups[i] == cleanup) return;
  }
  if (state.Count < MAX_CLEANUPS) state.Cleanups[state.Count++] = cleanup;
}

// A hold often ends right after a failed call whose error the caller reads.
InterruptHold::InterruptHold() {
  const DWORD error = GetLastError();
  AcquireSRWLockExclusive(&state.Lock);
  SetLastError(error);
}

InterruptHold::~InterruptHold() {
  const DWORD error = GetLastError();
  ReleaseSRWLockExclusive(&state.Lock);
  SetLastError(error);
}
