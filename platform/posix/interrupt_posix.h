// What a stop signal does to dovrelfile (every signal that ends a process by
// default and comes from outside it: SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1, SIGALRM, SIGXCPU, the real-time signals and the like): the
// handler runs the cleanups that the POSIX realisations registered (remove
// an unfinished download, release the serial port), writes one line to the
// standard error stream and ends the process by the same signal, so that
// its parent sees death by that signal (a shell shows 128 + its number).
//
// A cleanup runs inside the handler: it may only make async-signal-safe
// calls (unlink, tcsetattr, ioctl, flock, close) on plain records, and every
// record it reads is written only while the signals are held.
#pragma once

#include <signal.h>

// A cleanup for the handler to run; async-signal-safe work only.
using InterruptCleanup = void (*)();

// Installs the handler for every stop signal. A signal that was
// ignored when the process started (nohup, a background job of a script)
// stays ignored.
void InterruptInstall();

// Adds a cleanup for the handler, run in the order added; adding one again
// changes nothing. At most 4 cleanups; a fifth is not added.
void InterruptAddCleanup(InterruptCleanup cleanup);

// Holds the stop signals while it lives, so that the handler never
// sees a record half-written; a signal that arrives meanwhile is handled
// when the hold ends.
class InterruptHold {
 public:
  InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
  ~InterruptHold();

 private:
  sigset_t saved_;  // the signal mask before the hold
};
