// DOS conventions on a POSIX file system, shared by the POSIX realisations of
// the platform interfaces and by the server emulator, so that the client's
// local files and the emulated remote files behave alike:
//   - the configuration folder and its dosdevices links (ports and drives);
//   - the DOS attribute byte kept in the user.DOSATTRIB extended attribute;
//   - DOS date-time stamps in local time;
//   - errno mapped to the DOS error numbers and their messages.
// The platform-free facts these build on are in dos/dos.h.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "dos/dos.h"

// $XDG_CONFIG_HOME/dovrelfile, or ~/.config/dovrelfile when XDG_CONFIG_HOME
// is unset or empty.
std::string DosConfigFolder();
// Where dosdevices/<entry> in the configuration folder points ("com1",
// "e:"); none when there is no such entry.
std::optional<std::string> DosDeviceTarget(const std::string& entry);

// The attribute byte of a path: user.DOSATTRIB when it holds "0x.." text,
// otherwise derived (archive for a file, 0x10 for a folder, hidden for a
// dot-name); read-only also when no write bit is set. None when the path
// cannot be examined.
std::optional<std::uint8_t> DosGetAttr(const std::string& path);
// Writes the whole byte as user.DOSATTRIB text and maps read-only onto the
// write bits. False when the path cannot be changed; a file system without
// extended attributes is not a failure.
bool DosSetAttr(const std::string& path, std::uint8_t attr);

// A host time as a DOS stamp in local time, seconds rounded down to even;
// clamped to 1980-01-01 00:00:00 and 2107-12-31 23:59:58.
std::uint32_t DosStampFromTime(std::time_t time);
// A DOS stamp as a host time; none when the stamp is not a real date.
std::optional<std::time_t> DosTimeFromStamp(std::uint32_t stamp);

struct DosError {
  std::int32_t Code;
  std::string Message;
};
// The DOS error number and message of an errno value ("File not found", 2;
// anything unmapped: "I/O error <errno>").
DosError DosErrorFromErrno(int error);
