/*
 * Serves the app's local file, console and clock calls from one in-memory state, so that tests can
 * set up files and faults beforehand and read back what a run did. Names go through MemoryName
 * first, and the maps, fault sets and open handles then work on that canonical form. An open
 * handle is an index into a table of names and positions, and file bytes are looked up by name on
 * each access. Failures leave either as EInOutError or as a false or empty result, depending on
 * the call. Tests reset the state first, then arrange files and faults, then run.
 */
#include "tests/app/memory_local.h"

#include <algorithm>

namespace {

// One open local file: the handle is its index in the table.
struct OpenEntry {
  std::string Name;
  std::size_t Position = 0;
  bool Open = false;
};

struct MemoryModuleState {
  MemoryLocalState Local;
  std::vector<OpenEntry> Handles;
};

MemoryModuleState memory;

[[noreturn]] void Raise(std::int32_t code) { throw EInOutError(DosErrorMessage(code), code); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Everything up to and including the last "\" or the drive's ":".
std::string FolderPart(const std::string& canonical) {
  // "E:\OUT\A.TXT" gives "E:\OUT\", "E:A.TXT" gives "E:", and a bare "A.TXT" gives the empty
  // string.
  const std::size_t end = canonical.find_last_of("\\:");
  return end == std::string::npos ? std::string() : canonical.substr(0, end + 1);
}

// The folder a name sits in, without its trailing "\" unless it is a drive's root.
std::string ParentFolder(const std::string& canonical) {
  std::string folder = FolderPart(canonical);
  // "E:\OUT\A.TXT" gives "E:\OUT", the form Folders holds, while "E:\A.TXT" keeps "E:\". The size
  // test comes first because the character before the last is read.
  if (folder.size() > 1 && folder.back() == '\\' && folder[folder.size() - 2] != ':') folder.pop_back();
  return folder;
}

// An empty name counts as a root too: it is what ParentFolder gives for a bare "A.TXT", so such a
// file can be created without any entry in Folders.
bool IsDriveRoot(const std::string& canonical) {
  return canonical.empty() || (canonical.size() <= 3 && canonical.size() >= 2 && canonical[1] == ':');
}

bool FolderExists(const std::string& canonical) {
  return IsDriveRoot(canonical) || memory.Local.Folders.contains(canonical);
}

void Touch(const std::string& what) { memory.Local.Touched.push_back(what); }

// The reference points into the handle table, and OpenHandle may move that table when it grows, so
// don't keep it across an open.
OpenEntry& EntryOf(const LocalFile& file) {
  if (!file.isOpen() || static_cast<std::size_t>(file.Handle) >= memory.Handles.size())
    throw EInOutError(DosIoErrorMessage(6), 6);
  return memory.Handles[static_cast<std::size_t>(file.Handle)];
}

// Destructors come through here, so a negative or out-of-range handle is passed over rather than
// raised. The Open test keeps OpenFiles from going down twice for one entry.
void Release(std::intptr_t handle) {
  if (handle < 0 || static_cast<std::size_t>(handle) >= memory.Handles.size()) return;
  OpenEntry& entry = memory.Handles[static_cast<std::size_t>(handle)];
  if (entry.Open) --memory.Local.OpenFiles;
  entry.Open = false;
}

// Entries are not removed or reused before a reset, so an index keeps meaning the same entry. Each
// open has its own position, even on the same file.
LocalFile OpenHandle(const std::string& canonical) {
  memory.Handles.push_back(OpenEntry{canonical, 0, true});
  ++memory.Local.OpenFiles;
  return LocalFile(static_cast<std::intptr_t>(memory.Handles.size() - 1));
}

// A file may be made where its folder exists, unless the name is refused or
// names a read-only file or a folder.
void CheckCreatable(const std::string& canonical) {
  // An existing writable file passes all the checks here, and LocalCreate then replaces it with an
  // empty one.
  if (memory.Local.FailCreate.contains(canonical) || memory.Local.Folders.contains(canonical))
    Raise(DOS_ACCESS_DENIED);
  const auto found = memory.Local.Files.find(canonical);
  if (found != memory.Local.Files.end() && (found->second.Attr & ATTR_READ_ONLY) != 0)
    Raise(DOS_ACCESS_DENIED);
  if (!FolderExists(ParentFolder(canonical))) Raise(DOS_FILE_NOT_FOUND);
}

// Read-only and archive files stay listed; one of the three tested bits is enough to hide a file.
bool IsListed(std::uint8_t attr) { return (attr & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_VOLUME)) == 0; }

// The entry's own name, if it sits right in the folder.
std::optional<std::string> NameIn(const std::string& folder, const std::string& canonical) {
  if (FolderPart(canonical) != folder || canonical.size() == folder.size()) return std::nullopt;
  return canonical.substr(folder.size());
}

}  // namespace

MemoryLocalState& MemoryLocal() { return memory.Local; }

// The handle table goes with the rest, and so do the faults, so arrange them after the reset. A
// reference from MemoryLocal() stays valid, because the same object is assigned to.
void MemoryLocalReset() { memory = MemoryModuleState{}; }

// "e:/out//a.txt" becomes "E:\OUT\A.TXT". A canonical name comes out unchanged, so LocalReplace
// and LocalDiscardTemp can pass a temporary name through again.
std::string MemoryName(const std::string& name) {
  std::string canonical;
  for (char c : name) {
    const char folded = IsSeparator(c) ? '\\' : AsciiUpper(c);
    if (folded == '\\' && !canonical.empty() && canonical.back() == '\\') continue;
    canonical += folded;
  }
  // A trailing "\" goes, so that "E:\OUT\" and "E:\OUT" are one key; "E:\" keeps its own.
  if (canonical.size() > 1 && canonical.back() == '\\' && !IsDriveRoot(canonical)) canonical.pop_back();
  return canonical;
}

void MemoryPutFolder(const std::string& name) {
  std::string canonical = MemoryName(name);
  // For "E:\BAK\SUB" this adds "E:\BAK\SUB", then "E:\BAK", and stops at "E:\", which needs no
  // entry.
  while (!IsDriveRoot(canonical)) {
    memory.Local.Folders.insert(canonical);
    canonical = ParentFolder(canonical);
  }
}

// This bypasses the faults and leaves no mark in Touched. The file is stamped with Clock as it
// stands, so set Clock before the call to give files different ages.
void MemoryPutFile(const std::string& name, const Bytes& data, std::uint8_t attr) {
  const std::string canonical = MemoryName(name);
  MemoryPutFolder(ParentFolder(canonical));
  memory.Local.Files[canonical] = MemoryFile{data, attr, memory.Local.Clock};
}

// ---------------------------------------------------------------- the local interface

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  // Without this test a self-assignment would close the very handle it is meant to keep.
  if (this != &other) {
    Release(Handle);
    Handle = other.release();
  }
  return *this;
}

LocalFile::~LocalFile() { Release(Handle); }

LocalFile LocalCreate(const std::string& name) {
  const std::string canonical = MemoryName(name);
  CheckCreatable(canonical);
  // A refused create raises before this and leaves no record, whereas delete, mkdir, set-attr,
  // set-stamp and replace are recorded before their checks.
  Touch("create " + canonical);
  memory.Local.Files[canonical] = MemoryFile{{}, ATTR_ARCHIVE, memory.Local.Clock};
  return OpenHandle(canonical);
}

// A LocalTemp with a Place still owns a pending temporary file. Replacing or discarding it resets
// Place, which makes a later discard do nothing.
struct LocalPlace {
  std::string Target;  // the canonical name the temporary file is to take
};

LocalFile LocalCreateBeside(const std::string& target, LocalTemp& temp) {
  // A LocalTemp tracks one file, so an earlier pending one is removed before its name is
  // overwritten.
  LocalDiscardTemp(temp);
  const std::string canonical = MemoryName(target);
  CheckCreatable(canonical);
  // The first temporary file for "E:\IN\A.TXT" is "E:\IN\~TMP1". The counter does not go back on a
  // discard, so names don't repeat until a reset.
  temp.Name = FolderPart(canonical) + "~TMP" + std::to_string(++memory.Local.TempsMade);
  temp.Place = std::make_unique<LocalPlace>(LocalPlace{canonical});
  Touch("create-beside " + canonical);
  memory.Local.Files[temp.Name] = MemoryFile{{}, ATTR_ARCHIVE, memory.Local.Clock};
  return OpenHandle(temp.Name);
}

// A raise leaves Place set, so the temporary file is still there for LocalDiscardTemp or the
// destructor to remove. A handle open on the temporary name does not follow the file: afterwards
// LocalRead gives 0 and LocalSetStamp false, so stamp the file before this call.
void LocalReplace(LocalTemp& temp) {
  if (!temp.Place) Raise(DOS_FILE_NOT_FOUND);
  const std::string from = MemoryName(temp.Name);
  const std::string to = temp.Place->Target;
  Touch("replace " + from + " " + to);
  const auto found = memory.Local.Files.find(from);
  if (found == memory.Local.Files.end()) Raise(DOS_FILE_NOT_FOUND);
  if (memory.Local.FailReplace.contains(to)) Raise(DOS_ACCESS_DENIED);
  memory.Local.Files[to] = found->second;
  memory.Local.Files.erase(from);
  temp.Place.reset();
}

void LocalDiscardTemp(LocalTemp& temp) {
  if (!temp.Place) return;
  const std::string canonical = MemoryName(temp.Name);
  Touch("discard " + canonical);
  memory.Local.Files.erase(canonical);
  temp.Place.reset();
}

// Constructor and destructor are defined here because Place is a unique_ptr to LocalPlace, which
// must be a complete type when it is destroyed.
LocalTemp::LocalTemp() = default;

LocalTemp::~LocalTemp() { LocalDiscardTemp(*this); }

LocalFile LocalOpenRead(const std::string& name) {
  const std::string canonical = MemoryName(name);
  if (memory.Local.Folders.contains(canonical)) Raise(DOS_ACCESS_DENIED);
  if (!memory.Local.Files.contains(canonical)) Raise(DOS_FILE_NOT_FOUND);
  Touch("open " + canonical);
  return OpenHandle(canonical);
}

std::size_t LocalRead(LocalFile& file, std::uint8_t* buffer, std::size_t count) {
  OpenEntry& entry = EntryOf(file);
  const auto found = memory.Local.Files.find(entry.Name);
  if (found == memory.Local.Files.end()) return 0;
  const Bytes& data = found->second.Data;
  // Reading a 2500-byte file in blocks of 2048 gives 2048, then 452, then 0 at the end.
  const std::size_t got = std::min(count, data.size() - std::min(entry.Position, data.size()));
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(entry.Position), got, buffer);
  entry.Position += got;
  return got;
}

void LocalWrite(LocalFile& file, const std::uint8_t* buffer, std::size_t count) {
  OpenEntry& entry = EntryOf(file);
  MemoryFile& target = memory.Local.Files[entry.Name];
  // Bound by reference, so that the bytes stored below are taken off the state's own DiskRoom.
  std::optional<std::size_t>& room = memory.Local.DiskRoom;
  const std::size_t fits = room ? std::min(count, *room) : count;
  // Bytes go on the end of the file, whatever the position. With DiskRoom 100 and a count of 2048,
  // 100 bytes are stored, the room falls to 0, and only then is disk full raised.
  target.Data.insert(target.Data.end(), buffer, buffer + fits);
  target.Stamp = memory.Local.Clock;
  entry.Position += fits;
  if (room) *room -= fits;
  if (fits < count) Raise(DOS_DISK_FULL);
}

void LocalClose(LocalFile& file) {
  if (!file.isOpen()) return;
  // The handle is taken out of the file object first, so its destructor has nothing left to close.
  Release(file.release());
}

std::optional<std::uint64_t> LocalFileSize(LocalFile& file) {
  const auto found = memory.Local.Files.find(EntryOf(file).Name);
  if (found == memory.Local.Files.end()) return std::nullopt;
  return found->second.Data.size();
}

std::optional<std::uint32_t> LocalGetStamp(LocalFile& file) {
  const auto found = memory.Local.Files.find(EntryOf(file).Name);
  if (found == memory.Local.Files.end()) return std::nullopt;
  return found->second.Stamp;
}

bool LocalSetStamp(LocalFile& file, std::uint32_t stamp) {
  const std::string& name = EntryOf(file).Name;
  Touch("set-stamp " + name);
  const auto found = memory.Local.Files.find(name);
  if (found == memory.Local.Files.end() || !DosStampSplit(stamp)) return false;
  found->second.Stamp = stamp;
  return true;
}

std::optional<std::uint8_t> LocalGetAttr(const std::string& name) {
  const std::string canonical = MemoryName(name);
  if (memory.Local.Folders.contains(canonical)) return ATTR_DIRECTORY;
  const auto found = memory.Local.Files.find(canonical);
  if (found == memory.Local.Files.end()) return std::nullopt;
  return found->second.Attr;
}

bool LocalSetAttr(const std::string& name, std::uint8_t attr) {
  const std::string canonical = MemoryName(name);
  Touch("set-attr " + canonical + " " + std::to_string(attr));
  const auto found = memory.Local.Files.find(canonical);
  if (found == memory.Local.Files.end() || memory.Local.FailSetAttr.contains(canonical)) return false;
  found->second.Attr = attr;
  return true;
}

bool LocalFileExists(const std::string& name) { return memory.Local.Files.contains(MemoryName(name)); }

bool LocalDelete(const std::string& name, std::string* reason) {
  const std::string canonical = MemoryName(name);
  Touch("delete " + canonical);
  const auto found = memory.Local.Files.find(canonical);
  // A missing file, a refused name and a read-only file all give the same reason. On success the
  // reason is left as it was.
  if (found == memory.Local.Files.end() || memory.Local.RefuseDelete.contains(canonical) ||
      (found->second.Attr & ATTR_READ_ONLY) != 0) {
    if (reason != nullptr) *reason = "Operation not permitted";
    return false;
  }
  memory.Local.Files.erase(found);
  return true;
}

void LocalRaiseInvalidName(const std::string& detail) {
  throw EInOutError(DosErrorMessage(DOS_INVALID_FILENAME), DOS_INVALID_FILENAME, detail);
}

void LocalWithStopsHeld(const std::function<void()>& steps) {
  ++memory.Local.Holds;
  // The destructor takes the hold off even when a step throws. Holds is a count, so nested calls
  // stay held until the outermost one ends.
  struct Release {
    ~Release() { --memory.Local.Holds; }
  } release;
  steps();
}

void LocalSetStopNote(const std::string& text) { memory.Local.StopNotes.push_back(text); }

void LocalMkDir(const std::string& name) {
  const std::string canonical = MemoryName(name);
  Touch("mkdir " + canonical);
  // Making a folder that already exists raises as well, and only one level is made: the parent
  // must be there, unlike with MemoryPutFolder.
  if (memory.Local.FailMkDir.contains(canonical) || FolderExists(canonical) ||
      memory.Local.Files.contains(canonical))
    Raise(DOS_ACCESS_DENIED);
  if (!FolderExists(ParentFolder(canonical))) Raise(DOS_FILE_NOT_FOUND);
  memory.Local.Folders.insert(canonical);
}

std::optional<std::string> LocalShortName(const std::string&) { return std::nullopt; }

std::vector<LocalEntry> LocalList(const std::string& pattern, ListFilter filter) {
  const std::string canonical = MemoryName(pattern);
  const std::string folder = FolderPart(canonical);
  // The mask is the part after the last "\" or ":". "E:\OUT" therefore looks for the entry OUT in
  // "E:\", not for what OUT holds.
  const std::string mask = canonical.substr(folder.size());
  std::vector<LocalEntry> entries;
  for (const auto& [name, file] : memory.Local.Files) {
    const std::optional<std::string> own = NameIn(folder, name);
    if (own && IsListed(file.Attr) && DosWildcardMatch(mask, *own)) entries.push_back({*own, file.Attr});
  }
  if (filter == ListFilter::FilesAndDirectories) {
    for (const std::string& name : memory.Local.Folders) {
      const std::optional<std::string> own = NameIn(folder, name);
      if (own && DosWildcardMatch(mask, *own)) entries.push_back({*own, ATTR_DIRECTORY});
    }
  }
  // Files and folders were gathered one after the other, so the sort is what mixes them into one
  // order by name.
  std::sort(entries.begin(), entries.end(),
            [](const LocalEntry& a, const LocalEntry& b) { return a.Name < b.Name; });
  return entries;
}

bool LocalNamesHostEntry(const std::string& argument) { return memory.Local.HostEntries.contains(argument); }
bool LocalSwitchesExact() { return memory.Local.SwitchesExact; }
bool LocalShellCommandLine() { return memory.Local.ShellCommandLine; }
void LocalUseTypedNames(const std::vector<std::string>&) {}

// Leaves out argv[0], the program's own name; argc must be at least 1.
std::vector<std::string> ProcessArguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

void ConsoleWrite(const std::string& text) { memory.Local.Out += text; }

void ConsoleLineEnd() { memory.Local.Out += '\n'; }

void ConsoleErrorLine(const std::string& text) { memory.Local.Err += text + '\n'; }

void ConsoleErrorWrite(const std::string& text) { memory.Local.Err += text; }

ConsoleFacts ConsoleLook() { return memory.Local.Console; }

// With ClockStepMs at 100 the reads give 0, 100, 200 and so on. Elapsed times and rates in the
// console tests thus depend on how often the code reads the clock.
std::uint64_t LocalClockMs() {
  const std::uint64_t now = memory.Local.ClockMs;
  memory.Local.ClockMs += memory.Local.ClockStepMs;
  return now;
}
