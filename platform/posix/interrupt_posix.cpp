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

// Every signal that ends the process by default and may come from outside
// it: a user at the terminal (Ctrl-C, Ctrl-\), another process (kill),
// the terminal going away, or a limit or timer of the process. SIGPIPE and
// SIGXFSZ are ignored instead (ProcessInit), so that a failed write raises.
// Faults of the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP, SIGSYS) keep their default action: they mean that its memory
// can no longer be trusted, and their core dump is the report. The
// real-time signals end the process by default too (RealTimeLine).
constexpr StopSignal STOP_SIGNALS[] = {
    {SIGINT, "dovrelfile: stopped by SIGINT\n"},       {SIGTERM, "dovrelfile: stopped by SIGTERM\n"},
    {SIGHUP, "dovrelfile: stopped by SIGHUP\n"},       {SIGQUIT, "dovrelfile: stopped by SIGQUIT\n"},
    {SIGUSR1, "dovrelfile: stopped by SIGUSR1\n"},     {SIGUSR2, "dovrelfile: stopped by SIGUSR2\n"},
    {SIGALRM, "dovrelfile: stopped by SIGALRM\n"},     {SIGVTALRM, "dovrelfile: stopped by SIGVTALRM\n"},
    {SIGPROF, "dovrelfile: stopped by SIGPROF\n"},     {SIGXCPU, "dovrelfile: stopped by SIGXCPU\n"},
    {SIGPOLL, "dovrelfile: stopped by SIGPOLL\n"},     {SIGPWR, "dovrelfile: stopped by SIGPWR\n"},
    {SIGSTKFLT, "dovrelfile: stopped by SIGSTKFLT\n"},
};

constexpr std::size_t MAX_CLEANUPS = 4;

// Written only while the signals are held.
struct InterruptState {
  InterruptCleanup Cleanups[MAX_CLEANUPS] = {};
  std::size_t Count = 0;
};

InterruptState state;

bool IsRealTime(int number) { return number >= SIGRTMIN && number <= SIGRTMAX; }

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const StopSignal& stop : STOP_SIGNALS) sigaddset(&set, stop.Number);
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) sigaddset(&set, number);
  return set;
}

void WriteLine(const char* line) {
  std::size_t length = 0;
  while (line[length] != '\0') ++length;
  FdWriteFull(STDERR_FILENO, line, length);
}

// "dovrelfile: stopped by SIGRTMIN+3\n", built without the library's
// formatting, which a handler may not call.
void WriteRealTimeLine(int number) {
  static constexpr char START[] = "dovrelfile: stopped by SIGRTMIN+";
  char line[sizeof START + 8];
  std::size_t length = sizeof START - 1;
  for (std::size_t i = 0; i < length; ++i) line[i] = START[i];
  char digits[8];
  std::size_t count = 0;
  for (int offset = number - SIGRTMIN; count == 0 || offset > 0; offset /= 10) {
    digits[count++] = static_cast<char>('0' + offset % 10);
  }
  while (count > 0) line[length++] = digits[--count];
  line[length++] = '\n';
  line[length] = '\0';
  WriteLine(line);
}

void WriteStopLine(int number) {
  if (IsRealTime(number)) WriteRealTimeLine(number);
  for (const StopSignal& stop : STOP_SIGNALS) {
    if (stop.Number == number) WriteLine(stop.Line);
  }
}

// The other stop signals are held while this runs (the action's mask), so
// it runs once. The default action comes back before the signal is raised
// again and let through, which ends the process by it.
void OnStopSignal(int number) {
  for (std::size_t i = 0; i < state.Count; ++i) state.Cleanups[i]();
  WriteStopLine(number);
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

// A signal that was ignored when the process started stays ignored.
void InstallFor(int number, const sigset_t& held) {
  struct sigaction previous {};
  if (sigaction(number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  action.sa_mask = held;
  sigaction(number, &action, nullptr);
}

}  // namespace

void InterruptInstall() {
  const sigset_t held = StopSignalSet();
  for (const StopSignal& stop : STOP_SIGNALS) InstallFor(stop.Number, held);
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) InstallFor(number, held);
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
