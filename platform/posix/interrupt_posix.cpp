// The stop-signal handler: registered cleanups, a line on standard error,
// then death by the same signal.
#include "platform/posix/interrupt_posix.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/posix/fd_posix.h"

namespace {

struct StopSignal {
  int Number;
  const char* Line;  // written to standard error as it is
};

constexpr StopSignal STOP_SIGNALS[] = {
    {SIGINT, "dovrelfile: stopped by SIGINT\n"},
    {SIGTERM, "dovrelfile: stopped by SIGTERM\n"},
    {SIGHUP, "dovrelfile: stopped by SIGHUP\n"},
};

constexpr std::size_t MAX_CLEANUPS = 4;

// Written only while the signals are held.
struct InterruptState {
  InterruptCleanup Cleanups[MAX_CLEANUPS] = {};
  std::size_t Count = 0;
};

InterruptState state;

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const StopSignal& stop : STOP_SIGNALS) sigaddset(&set, stop.Number);
  return set;
}

void WriteLine(const char* line) {
  std::size_t length = 0;
  while (line[length] != '\0') ++length;
  FdWriteFull(STDERR_FILENO, line, length);
}

// The other stop signals are held while this runs (the action's mask), so
// it runs once. The default action comes back before the signal is raised
// again and let through, which ends the process by it.
void OnStopSignal(int number) {
  for (std::size_t i = 0; i < state.Count; ++i) state.Cleanups[i]();
  for (const StopSignal& stop : STOP_SIGNALS) {
    if (stop.Number == number) WriteLine(stop.Line);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(number, &fallback, nullptr);
  raise(number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

}  // namespace

void InterruptInstall() {
  for (const StopSignal& stop : STOP_SIGNALS) {
    struct sigaction previous {};
    if (sigaction(stop.Number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_mask = StopSignalSet();
    sigaction(stop.Number, &action, nullptr);
  }
}

void InterruptAddCleanup(InterruptCleanup cleanup) {
  InterruptHold hold;
  for (std::size_t i = 0; i < state.Count; ++i) {
    if (state.Cleanups[i] == cleanup) return;
  }
  if (state.Count < MAX_CLEANUPS) state.Cleanups[state.Count++] = cleanup;
}

InterruptHold::InterruptHold() {
  const sigset_t stop = StopSignalSet();
  sigprocmask(SIG_BLOCK, &stop, &saved_);
}

// A hold often ends right after a failed call whose errno the caller reads.
InterruptHold::~InterruptHold() {
  const int error = errno;
  sigprocmask(SIG_SETMASK, &saved_, nullptr);
  errno = error;
}
