// What a console control event (Ctrl+C, Ctrl+Break, closing the console
// window, logging off, shutting down) does to dovrelfile: the handler runs
// the cleanups that the Windows realisations registered (remove an
// unfinished download, release the serial port), writes one line to the
// standard error stream and ends the process with STATUS_CONTROL_C_EXIT,
// the code that the system's own handler gives.
//
// The handler runs on a thread of its own while the program goes on: a
// cleanup reads only plain records, and every record it reads is written
// only under an InterruptHold, which the handler takes before the cleanups
// and never gives back.
#pragma once

#include <windows.h>

// A cleanup for the handler to run.
using InterruptCleanup = void (*)();

// Installs the handler. Ctrl+C stays ignored when the process started with
// it ignored (a new process group); the other events still reach the handler.
void InterruptInstall();

// Adds a cleanup for the handler, run in the order added; adding one again
// changes nothing. At most 4 cleanups; a fifth is not added.
void InterruptAddCleanup(InterruptCleanup cleanup);

// Keeps the handler out while it lives, so that it never sees a record
// half-written; an event that arrives meanwhile is handled when the hold
// ends. Holds do not nest.
class InterruptHold {
 public:
  InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
  ~InterruptHold();
};
