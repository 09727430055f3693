// Terminal devices on POSIX: the raw serial line settings that the client's
// port and the server emulator's device both need.
#pragma once

#include <cstdint>

// Puts an open terminal into raw 8N1 at speed bit/s (any positive speed):
// no parity, one stop bit, CLOCAL and CREAD, no hardware or software flow
// control, no translation of any byte in either direction. False when the
// settings cannot be read, the speed is not positive or the device refuses
// the settings.
bool TtyMakeRaw(int fd, std::int32_t speed);
// Holds DTR and RTS off; a pseudo-terminal refuses, which is not an error.
// The lines of the two that were on (TIOCM_DTR, TIOCM_RTS), for
// TtyRaiseModemLines; 0 where they cannot be read.
int TtyDropModemLines(int fd);
// Raises the lines given (TIOCM_DTR, TIOCM_RTS) again. Async-signal-safe: a
// stop signal calls it.
void TtyRaiseModemLines(int fd, int lines);
