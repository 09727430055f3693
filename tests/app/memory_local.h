// An in-memory realisation of the local interface (app/local.h) for the unit
// tests of the command procedures: files with their bytes, attribute bytes
// and stamps, folders, a clock, a console, faults on chosen names, and a
// record of what was touched. The process services that only main() uses
// (ProcessArguments, ProcessInit) are left out.
//
// Names are DOS names ("E:\OUT\A.TXT"): "/" separates as "\" does and case
// does not matter; the records hold every name in its canonical form
// (upper case, "\" between folders). A drive's root ("E:\") always exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/local.h"

using Bytes = std::vector<std::uint8_t>;

struct MemoryFile {
  Bytes Data;
  std::uint8_t Attr = ATTR_ARCHIVE;
  std::uint32_t Stamp = DOS_OLDEST_STAMP;
};

struct MemoryLocalState {
  // The file system, by canonical name.
  std::map<std::string, MemoryFile> Files;
  std::set<std::string> Folders;
  // The stamp a file takes when it is created or written.
  std::uint32_t Clock = DOS_OLDEST_STAMP;

  // Faults, by canonical name.
  std::set<std::string> FailCreate;    // create or create-beside raises "File access denied"
  std::set<std::string> FailReplace;   // putting a temporary file over it raises "File access denied"
  std::set<std::string> RefuseDelete;  // the delete answers false, "Operation not permitted"
  std::set<std::string> FailMkDir;     // making it raises "File access denied"
  std::set<std::string> FailSetAttr;   // setting its attribute byte answers false
  // Bytes the disk still takes; a write beyond them stores what fits and
  // raises "Disk full". None: no limit.
  std::optional<std::size_t> DiskRoom;

  // What happened: "create-beside E:\IN\A.TXT", "replace E:\IN\~TMP1 E:\IN\A.TXT",
  // "discard E:\IN\~TMP1", "delete E:\OUT\A.TXT", "mkdir E:\BAK\SUB",
  // "set-attr E:\IN\A.TXT 21", "set-stamp E:\IN\~TMP1", in order.
  std::vector<std::string> Touched;
  int Holds = 0;                       // stop-signal holds in force
  std::vector<std::string> StopNotes;  // each text given LocalSetStopNote, in order
  std::string Out;                     // the standard output
  std::string Err;                     // the standard error stream
  // What the console's streams are (ConsoleLook).
  ConsoleFacts Console;
  // The run's clock (LocalClockMs): each read gives ClockMs and then moves
  // it on by ClockStepMs.
  std::uint64_t ClockMs = 0;
  std::uint64_t ClockStepMs = 0;
  // The command-line words that name host entries (LocalNamesHostEntry),
  // as typed, and the platform's command-line conventions.
  std::set<std::string> HostEntries;
  bool SwitchesExact = false;     // LocalSwitchesExact
  bool ShellCommandLine = false;  // LocalShellCommandLine
  std::size_t OpenFiles = 0;
  std::size_t TempsMade = 0;
};

// The realisation's state; reset it in each test.
MemoryLocalState& MemoryLocal();
void MemoryLocalReset();
// The canonical form of a DOS name.
std::string MemoryName(const std::string& name);
// Adds a file and the folders above it.
void MemoryPutFile(const std::string& name, const Bytes& data, std::uint8_t attr = ATTR_ARCHIVE);
// Adds a folder and the folders above it.
void MemoryPutFolder(const std::string& name);
