// Local files and console on POSIX.
//
// Local names arrive in DOS form, upper-cased by the command line. They map
// onto the host like this:
//   - "\" and "/" both separate components;
//   - a leading "X:" stands for the folder that dosdevices/x: in the
//     configuration folder links to; "Z:" is "/" unless linked otherwise; any
//     other drive without a link is "Invalid filename" (3);
//   - without a drive, a name starting with a separator is an absolute host
//     path and any other name is relative to the current directory;
//   - the leading components that a command-line name typed give their
//     typed spelling back (LocalUseTypedNames), the rest stay upper case;
//   - each component is looked up as spelled, and when no entry has exactly
//     that name, the one entry whose name matches it case-insensitively
//     stands for it; when several match, the name stands for no single entry
//     and is "Invalid filename" (3); a component that matches nothing keeps
//     its spelling, so new files and folders get the name as given;
//   - a listing shows only host names that can travel as DOS names: none
//     with "\", ":", "*", "?" or a control character.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

#include "app/local.h"
#include "platform/posix/dos_posix.h"
#include "platform/posix/fd_posix.h"
#include "platform/posix/interrupt_posix.h"

namespace {

constexpr int TEMP_NAME_ATTEMPTS = 100;
// The links one name may lead through before it counts as leading nowhere,
// as many as the kernel follows (ELOOP).
constexpr std::size_t LINKS_FOLLOWED = 40;

// The unfinished download's temporary file, as the descriptor of its folder
// and its name there, for the stop-signal handler: written only under
// InterruptHold.
struct PendingTemp {
  int Folder = -1;
  char Entry[NAME_MAX + 1] = {};
  bool Set = false;
};

PendingTemp pendingTemp;

// The command line's local names as typed (LocalUseTypedNames).
std::vector<std::string> typedNames;

void RemoveTempOnSignal() {
  if (pendingTemp.Set) unlinkat(pendingTemp.Folder, pendingTemp.Entry, 0);
}

// The line of LocalSetStopNote, its line end included: written only under
// InterruptHold, so that the handler never meets it half made.
std::string stopNote;

void WriteStopNoteOnSignal() { FdWriteFull(STDERR_FILENO, stopNote.data(), stopNote.size()); }

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The words of a failure for the user: the side, the host path and why.
std::string LocalDetail(const std::string& path, const std::string& reason) {
  return "local " + (path.empty() ? std::string(".") : path) + ": " + reason;
}

[[noreturn]] void RaiseDosError(std::int32_t code, const std::string& path, const std::string& reason) {
  throw EInOutError(DosErrorMessage(code), code, LocalDetail(path, reason));
}

[[noreturn]] void RaiseErrno(int error, const std::string& path) {
  DosError dos = DosErrorFromErrno(error);
  throw EInOutError(dos.Message, dos.Code, LocalDetail(path, std::strerror(error)));
}

int Fd(const LocalFile& file) { return static_cast<int>(file.Handle); }

// The host path a descriptor was opened by, for the words of a failure.
std::string FdPath(int fd) {
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length))
                    : "descriptor " + std::to_string(fd);
}

std::string OpenFilePath(const LocalFile& file) { return FdPath(Fd(file)); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasDrive(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' && AsciiLower(name[0]) >= 'a' && AsciiLower(name[0]) <= 'z';
}

std::optional<std::string> DriveRoot(char letter) {
  const char drive = AsciiLower(letter);
  if (std::optional<std::string> target = DosDeviceTarget(std::string(1, drive) + ":")) return target;
  if (drive == 'z') return "/";
  return std::nullopt;
}

// An empty folder is the current directory.
std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string FolderToOpen(const std::string& folder) { return folder.empty() ? "." : folder; }

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The entry of folder that stands for component. Picking one of several
// entries that differ only in case could read, replace or delete a file the
// user never meant, so such a name is refused.
std::string LookUpComponent(const std::string& folder, const std::string& component) {
  if (component == "." || component == ".." || Exists(Join(folder, component))) return component;
  DirHandle dir(opendir(FolderToOpen(folder).c_str()));
  if (!dir) return component;
  std::optional<std::string> found;
  while (const dirent* entry = readdir(dir.get())) {
    std::string candidate = entry->d_name;
    if (!AsciiEqualFolded(candidate, component)) continue;
    if (found) {
      RaiseDosError(DOS_INVALID_FILENAME, Join(folder, component),
                    "more than one entry differs from it only in case, none is spelled so");
    }
    found = candidate;
  }
  return found.value_or(component);
}

// Whether the first length characters of text end at a component boundary.
bool EndsAtBoundary(const std::string& text, std::size_t length) {
  return length == text.size() || IsSeparator(text[length]) || (length > 0 && IsSeparator(text[length - 1]));
}

// How many leading characters of name are typed, but for case, whole
// components at a time.
std::size_t TypedPrefixLength(const std::string& name, const std::string& typed) {
  std::size_t length = 0;
  while (length < name.size() && length < typed.size() &&
         AsciiUpper(name[length]) == AsciiUpper(typed[length])) {
    ++length;
  }
  while (length > 0 && !(EndsAtBoundary(name, length) && EndsAtBoundary(typed, length))) --length;
  return length;
}

// The name with as many of its leading components as a typed name gives in
// the spelling the user typed; the longest match wins.
std::string TypedSpelling(const std::string& name) {
  std::string spelled = name;
  std::size_t best = 0;
  for (const std::string& typed : typedNames) {
    const std::size_t length = TypedPrefixLength(name, typed);
    if (length > best) {
      best = length;
      spelled = typed.substr(0, length) + name.substr(length);
    }
  }
  return spelled;
}

// The host path of a local name; none for a drive without a mapping. Raises
// "Invalid filename" for a name that stands for several host entries.
std::optional<std::string> HostPath(const std::string& dosName) {
  const std::string name = TypedSpelling(dosName);
  std::string path;
  std::size_t at = 0;
  if (HasDrive(name)) {
    std::optional<std::string> root = DriveRoot(name[0]);
    if (!root) return std::nullopt;
    path = *root;
    at = 2;
  } else if (!name.empty() && IsSeparator(name[0])) {
    // Appended, not assigned: GCC 12 warns falsely (-Wrestrict) on the assignment.
    path.push_back('/');
  }
  while (at < name.size()) {
    std::size_t end = at;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    if (end > at) path = Join(path, LookUpComponent(path, name.substr(at, end - at)));
    at = end + 1;
  }
  return path;
}

// The host path for the services that report by their result: none also
// for a name that stands for several host entries.
std::optional<std::string> QuietHostPath(const std::string& name) {
  try {
    return HostPath(name);
  } catch (const EInOutError&) {
    return std::nullopt;
  }
}

std::string HostPathOrRaise(const std::string& name) {
  std::optional<std::string> path = HostPath(name);
  if (!path) {
    const std::string drive = AsciiLower(name.substr(0, 2));
    throw EInOutError(DosErrorMessage(DOS_INVALID_FILENAME), DOS_INVALID_FILENAME,
                      "local " + name + ": drive " + AsciiUpper(drive) + " has no mapping; link " +
                          DosConfigFolder() + "/dosdevices/" + drive + " to its folder");
  }
  return *path;
}

std::string HostFolderPart(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

bool IsReadOnly(const std::string& path) {
  std::optional<std::uint8_t> attr = DosGetAttr(path);
  return attr && (*attr & ATTR_READ_ONLY) != 0 && (*attr & ATTR_DIRECTORY) == 0;
}

// The kernel lets root write to a file without write bits, so the DOS
// read-only flag is checked here rather than left to open().
void RefuseReadOnlyOrFolder(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) RaiseErrno(EISDIR, path);
  if (IsReadOnly(path)) RaiseDosError(DOS_ACCESS_DENIED, path, "read-only");
}

// Where a download's destination leads, link by link, as it was found.
struct Destination {
  OwnedFd Reached;                   // the folder the last link led into; none before a link
  int Folder = -1;                   // the folder that holds Entry: Reached, or where the walk began
  std::string Entry;                 // the name in that folder
  std::string Path;                  // its host path, for the words of a failure
  std::vector<std::string> Links;    // what each link on the way held, in order
  std::optional<struct stat> Found;  // what Entry is, not followed; none when nothing is there
};

// A folder held for the names in it: O_PATH asks no read permission of it,
// as the names alone did not.
int OpenFolderAt(int folder, const std::string& path) {
  return openat(folder, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The host path by which an entry of a held folder is reached, for the
// services that take a path.
std::string EntryPath(const Destination& at) {
  return "/proc/self/fd/" + std::to_string(at.Folder) + "/" + at.Entry;
}

[[noreturn]] void RaiseLeadsNowhere(const std::string& path, int error) {
  RaiseDosError(DOS_ACCESS_DENIED, path,
                std::string("a link that leads nowhere (") + std::strerror(error) + ")");
}

// A link that another user owns in a sticky folder that everyone may write
// to (a shared temporary folder) may have been planted there to lead a run
// of root onto a file of its choosing. Such a link is followed only for its
// owner, or when it is the folder owner's: the rule that the kernel's
// protected_symlinks applies to the links it follows itself.
void RefusePlantedLink(int folder, const struct stat& link, const std::string& path) {
  if (link.st_uid == geteuid()) return;
  struct stat holder {};
  if (fstat(folder, &holder) != 0) RaiseErrno(errno, path);
  const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
  if (shared && link.st_uid != holder.st_uid) {
    RaiseDosError(DOS_ACCESS_DENIED, path,
                  "a link that another user owns in a shared folder (sticky, writable by all); "
                  "it is not followed");
  }
}

std::string ReadLinkAt(int folder, const std::string& entry, const std::string& path) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = readlinkat(folder, entry.c_str(), target.data(), target.size());
  if (length < 0) RaiseErrno(errno, path);
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// One step along the link that at names: at then names what it leads to,
// in the folder it leads into.
void FollowLink(Destination& at, const struct stat& link) {
  RefusePlantedLink(at.Folder, link, at.Path);
  const std::string target = ReadLinkAt(at.Folder, at.Entry, at.Path);
  const std::size_t slash = target.rfind('/');
  OwnedFd next(OpenFolderAt(at.Folder, slash == std::string::npos ? "." : target.substr(0, slash + 1)));
  if (!next.valid()) RaiseLeadsNowhere(at.Path, errno);
  const std::string entry = slash == std::string::npos ? target : target.substr(slash + 1);
  at.Path = target[0] == '/' ? target : HostFolderPart(at.Path) + target;
  at.Links.push_back(target);
  at.Entry = entry.empty() ? "." : entry;
  at.Reached = std::move(next);
  at.Folder = at.Reached.get();
}

// What the entry of folder leads to, each link read as it is now, without
// a second look at any name on the way.
Destination WalkDestination(int folder, const std::string& entry, const std::string& path) {
  Destination at;
  at.Folder = folder;
  at.Entry = entry;
  at.Path = path;
  for (;;) {
    struct stat info {};
    if (fstatat(at.Folder, at.Entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) RaiseErrno(errno, at.Path);
      if (!at.Links.empty()) RaiseLeadsNowhere(at.Path, ENOENT);
      return at;
    }
    if (!S_ISLNK(info.st_mode)) {
      at.Found = info;
      return at;
    }
    if (at.Links.size() == LINKS_FOLLOWED) RaiseLeadsNowhere(at.Path, ELOOP);
    FollowLink(at, info);
  }
}

// What a download may replace: nothing yet, or a plain file that is not
// read-only. A folder, a FIFO or a device is refused, since renaming over it
// would put a file in its place.
std::optional<struct stat> ReplaceableTarget(const Destination& at) {
  if (!at.Found) return std::nullopt;
  if (S_ISDIR(at.Found->st_mode)) RaiseErrno(EISDIR, at.Path);
  if (!S_ISREG(at.Found->st_mode)) RaiseDosError(DOS_ACCESS_DENIED, at.Path, "not a plain file");
  if (IsReadOnly(EntryPath(at))) RaiseDosError(DOS_ACCESS_DENIED, at.Path, "read-only");
  return at.Found;
}

[[noreturn]] void RaiseChanged(const std::string& path, const std::string& change) {
  RaiseDosError(DOS_ACCESS_DENIED, path,
                "changed during the download (" + change + "); the new copy is not put in place");
}

// How the links on the way differ from those that were read before; none
// when they hold the same.
std::optional<std::string> LinkChange(const std::vector<std::string>& before,
                                      const std::vector<std::string>& now) {
  for (std::size_t step = 0; step < before.size(); ++step) {
    if (step == now.size()) return "no longer a link to " + before[step];
    if (now[step] != before[step]) return "the link now leads to " + now[step] + ", not " + before[step];
  }
  if (now.size() > before.size()) return "now a link to " + now[before.size()];
  return std::nullopt;
}

bool SameFolder(int first, int second) {
  if (first == second) return true;
  struct stat a {};
  struct stat b {};
  return fstat(first, &a) == 0 && fstat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

}  // namespace

// The destination's folder as the name given reached it, the destination
// there as it was found, and the temporary file beside it.
struct LocalPlace {
  OwnedFd Named;          // the folder of the name given
  std::string Entry;      // the name given, in that folder
  std::string Path;       // its host path
  Destination Checked;    // where it led when the temporary file was made
  std::string TempEntry;  // the temporary file's name in Checked.Folder; empty before it is made
};

namespace {

// The destination is looked at again, without following any name twice:
// whatever a link leads to now, or whatever now stands at its name, is not
// what was checked, and the new copy would land somewhere the user did not
// choose, or replace what was made read-only meanwhile.
void RefuseChangedDestination(const LocalPlace& place) {
  const Destination& before = place.Checked;
  Destination now;
  try {
    now = WalkDestination(place.Named.get(), place.Entry, place.Path);
  } catch (const EInOutError& error) {
    RaiseChanged(place.Path, error.detail());
  }
  if (std::optional<std::string> change = LinkChange(before.Links, now.Links))
    RaiseChanged(place.Path, *change);
  if (!SameFolder(before.Folder, now.Folder)) RaiseChanged(now.Path, "its folder is now another one");
  if (!now.Found) return;
  if (!S_ISREG(now.Found->st_mode)) RaiseChanged(now.Path, "now " + KindOf(now.Found->st_mode));
  if (IsReadOnly(EntryPath(now))) RaiseChanged(now.Path, "now read-only");
}

// The copy takes the place of the file it replaces with that file's
// permissions: its owner and group where this process may give them, and
// its permission bits, but no set-id or sticky bit. When the group cannot be
// given, neither are the group's bits, which would then reach another group.
void TakeOverPermissions(int fd, const struct stat& replaced) {
  mode_t mode = replaced.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
  if (fchown(fd, replaced.st_uid, replaced.st_gid) != 0 &&
      fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) != 0) {
    mode &= ~static_cast<mode_t>(S_IRWXG);
  }
  fchmod(fd, mode);
}

// Makes the temporary file and records it for the handler in one step, so
// that a stop signal never finds it made and not recorded.
int CreateRecordedTemp(int folder, const std::string& entry, mode_t mode) {
  if (entry.size() >= sizeof pendingTemp.Entry) {
    errno = ENAMETOOLONG;
    return -1;
  }
  InterruptHold hold;
  const int fd = openat(folder, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    pendingTemp.Folder = folder;
    std::memcpy(pendingTemp.Entry, entry.c_str(), entry.size() + 1);
    pendingTemp.Set = true;
  }
  return fd;
}

void ClearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void WriteAll(int fd, const std::uint8_t* buffer, std::size_t count) {
  const FdTransfer written = FdWriteFull(fd, buffer, count);
  if (written.Error != 0) RaiseErrno(written.Error, FdPath(fd));
  if (written.Done < count) {
    RaiseDosError(DOS_DISK_FULL, FdPath(fd),
                  "took " + std::to_string(written.Done) + " of " + std::to_string(count) + " bytes");
  }
}

bool IsListed(const struct stat& info, std::uint8_t attr, ListFilter filter) {
  if ((attr & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_VOLUME)) != 0) return false;
  if (S_ISREG(info.st_mode)) return true;
  return S_ISDIR(info.st_mode) && filter == ListFilter::FilesAndDirectories;
}

}  // namespace

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    if (isOpen()) close(Fd(*this));
    Handle = other.release();
  }
  return *this;
}

LocalFile::~LocalFile() {
  if (isOpen()) close(Fd(*this));
}

// ---------------------------------------------------------------- files

LocalFile LocalCreate(const std::string& name) {
  const std::string path = HostPathOrRaise(name);
  RefuseReadOnlyOrFolder(path);
  // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting.
  LocalFile file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!file.isOpen()) RaiseErrno(errno, path);
  ClearNonBlocking(Fd(file));
  return file;
}

LocalFile LocalCreateBeside(const std::string& target, LocalTemp& temp) {
  LocalDiscardTemp(temp);
  auto place = std::make_unique<LocalPlace>();
  place->Path = HostPathOrRaise(target);
  const std::string namedFolder = FolderToOpen(HostFolderPart(place->Path));
  place->Named = OwnedFd(OpenFolderAt(AT_FDCWD, namedFolder));
  if (!place->Named.valid()) RaiseErrno(errno, namedFolder);
  const std::string entry = place->Path.substr(HostFolderPart(place->Path).size());
  place->Entry = entry.empty() ? "." : entry;
  place->Checked = WalkDestination(place->Named.get(), place->Entry, place->Path);
  const std::optional<struct stat> replaced = ReplaceableTarget(place->Checked);
  // A new file gets what the umask gives; a replacement is made for its
  // owner alone until it has the permissions of the file it replaces.
  const mode_t mode = replaced ? S_IRUSR | S_IWUSR : 0666;
  const int folder = place->Checked.Folder;
  const std::string hostFolder = HostFolderPart(place->Checked.Path);
  // Beside a link's target, the temporary file is named by its host path.
  const std::string namePrefix = place->Checked.Links.empty() ? DosFolderPart(target) : hostFolder;
  temp.Place = std::move(place);
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    const std::string base = DosTempBase(std::random_device{}());
    const int fd = CreateRecordedTemp(folder, base, mode);
    if (fd < 0 && errno == EEXIST) continue;
    // Named by its folder: the temporary name means nothing to the user.
    if (fd < 0) RaiseErrno(errno, FolderToOpen(hostFolder));
    LocalFile file(fd);
    temp.Place->TempEntry = base;
    temp.Name = namePrefix + base;
    if (replaced) TakeOverPermissions(fd, *replaced);
    return file;
  }
  RaiseErrno(EEXIST, FolderToOpen(hostFolder));
}

void LocalReplace(LocalTemp& temp) {
  if (!temp.Place || temp.Place->TempEntry.empty()) RaiseErrno(ENOENT, temp.Name);
  const LocalPlace& place = *temp.Place;
  RefuseChangedDestination(place);
  const Destination& at = place.Checked;
  {
    InterruptHold hold;
    if (renameat(at.Folder, place.TempEntry.c_str(), at.Folder, at.Entry.c_str()) != 0)
      RaiseErrno(errno, at.Path);
    pendingTemp.Set = false;
  }
  temp.Place.reset();
}

void LocalWithStopsHeld(const std::function<void()>& steps) {
  InterruptHold hold;
  steps();
}

void LocalSetStopNote(const std::string& text) {
  std::string line = text.empty() ? std::string() : text + "\n";
  InterruptHold hold;
  stopNote.swap(line);
}

void LocalDiscardTemp(LocalTemp& temp) {
  if (!temp.Place) return;
  {
    InterruptHold hold;
    if (!temp.Place->TempEntry.empty())
      unlinkat(temp.Place->Checked.Folder, temp.Place->TempEntry.c_str(), 0);
    pendingTemp.Set = false;
  }
  temp.Place.reset();
}

LocalTemp::LocalTemp() = default;

LocalTemp::~LocalTemp() { LocalDiscardTemp(*this); }

LocalFile LocalOpenRead(const std::string& name) {
  const std::string path = HostPathOrRaise(name);
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  LocalFile file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.isOpen()) RaiseErrno(errno, path);
  struct stat info {};
  if (fstat(Fd(file), &info) != 0) RaiseErrno(errno, path);
  // A folder opens for reading on POSIX; DOS refuses it. A FIFO or a device
  // is no file to copy: its data never end, or never come.
  if (S_ISDIR(info.st_mode)) RaiseErrno(EISDIR, path);
  if (!S_ISREG(info.st_mode)) RaiseDosError(DOS_ACCESS_DENIED, path, "not a plain file");
  ClearNonBlocking(Fd(file));
  return file;
}

std::size_t LocalRead(LocalFile& file, std::uint8_t* buffer, std::size_t count) {
  const FdTransfer got = FdReadFull(Fd(file), buffer, count);
  if (got.Error != 0) RaiseErrno(got.Error, OpenFilePath(file));
  return got.Done;
}

void LocalWrite(LocalFile& file, const std::uint8_t* buffer, std::size_t count) {
  WriteAll(Fd(file), buffer, count);
}

void LocalClose(LocalFile& file) {
  if (!file.isOpen()) return;
  const std::string path = OpenFilePath(file);
  if (close(static_cast<int>(file.release())) != 0) RaiseErrno(errno, path);
}

std::optional<std::uint64_t> LocalFileSize(LocalFile& file) {
  struct stat info {};
  if (fstat(Fd(file), &info) != 0 || info.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::uint32_t> LocalGetStamp(LocalFile& file) {
  struct stat info {};
  if (fstat(Fd(file), &info) != 0) return std::nullopt;
  return DosStampFromTime(info.st_mtime);
}

bool LocalSetStamp(LocalFile& file, std::uint32_t stamp) {
  std::optional<std::time_t> time = DosTimeFromStamp(stamp);
  if (!time) return false;
  const timespec times[2] = {{0, UTIME_OMIT}, {*time, 0}};
  return futimens(Fd(file), times) == 0;
}

std::optional<std::uint8_t> LocalGetAttr(const std::string& name) {
  std::optional<std::string> path = QuietHostPath(name);
  if (!path) return std::nullopt;
  return DosGetAttr(*path);
}

bool LocalSetAttr(const std::string& name, std::uint8_t attr) {
  std::optional<std::string> path = QuietHostPath(name);
  return path && DosSetAttr(*path, attr);
}

bool LocalFileExists(const std::string& name) {
  std::optional<std::string> path = QuietHostPath(name);
  struct stat info {};
  return path && stat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool LocalDelete(const std::string& name, std::string* reason) {
  std::optional<std::string> path = QuietHostPath(name);
  const auto refused = [&](const std::string& why) {
    if (reason != nullptr) *reason = why;
    return false;
  };
  if (!path) return refused("no such file");
  // DOS does not delete a read-only file.
  if (IsReadOnly(*path)) return refused("read-only");
  if (unlink(path->c_str()) != 0) return refused(std::strerror(errno));
  return true;
}

void LocalRaiseInvalidName(const std::string& detail) {
  throw EInOutError(DosErrorMessage(DOS_INVALID_FILENAME), DOS_INVALID_FILENAME, detail);
}

void LocalMkDir(const std::string& name) {
  const std::string path = HostPathOrRaise(name);
  if (mkdir(path.c_str(), 0777) != 0) RaiseErrno(errno, path);
}

std::optional<std::string> LocalShortName(const std::string&) { return std::nullopt; }

// ---------------------------------------------------------------- listings

std::vector<LocalEntry> LocalList(const std::string& pattern, ListFilter filter) {
  const std::string dosFolder = DosFolderPart(pattern);
  const std::string mask = pattern.substr(dosFolder.size());
  const std::string folder = dosFolder.empty() ? std::string() : HostPathOrRaise(dosFolder);
  DirHandle dir(opendir(FolderToOpen(folder).c_str()));
  // A folder that is not there holds nothing that matches; one that cannot
  // be read is a failure, not an empty folder.
  if (!dir && (errno == ENOENT || errno == ENOTDIR)) return {};
  if (!dir) RaiseErrno(errno, FolderToOpen(folder));
  std::vector<LocalEntry> entries;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    // A host name that a DOS name cannot carry would, joined onto a folder,
    // reach elsewhere ("X\..\..\A"), act as a wildcard ("*") or break the
    // console line: it is not seen, as hidden entries are not.
    if (!DosIsBareName(name) || !DosWildcardMatch(mask, name)) continue;
    const std::string path = Join(folder, name);
    struct stat info {};
    std::optional<std::uint8_t> attr = stat(path.c_str(), &info) == 0 ? DosGetAttr(path) : std::nullopt;
    if (attr && IsListed(info, *attr, filter)) entries.push_back({name, *attr});
  }
  std::sort(entries.begin(), entries.end(),
            [](const LocalEntry& a, const LocalEntry& b) { return a.Name < b.Name; });
  return entries;
}

// ---------------------------------------------------------------- process and console

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  std::vector<std::string> words;
  for (int index = 1; index < argc; ++index) {
    if (argv[index] != nullptr && argv[index][0] != '\0') words.emplace_back(argv[index]);
  }
  return words;
}

bool LocalNamesHostEntry(const std::string& argument) {
  return !argument.empty() && argument[0] == '/' && Exists(argument);
}

bool LocalSwitchesExact() { return true; }

bool LocalShellCommandLine() { return true; }

void LocalUseTypedNames(const std::vector<std::string>& typed) { typedNames = typed; }

void ConsoleWrite(const std::string& text) {
  WriteAll(STDOUT_FILENO, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void ConsoleLineEnd() { ConsoleWrite("\n"); }

void ConsoleErrorLine(const std::string& text) {
  const std::string line = text + "\n";
  FdWriteFull(STDERR_FILENO, line.data(), line.size());
}

void ConsoleErrorWrite(const std::string& text) { FdWriteFull(STDERR_FILENO, text.data(), text.size()); }

namespace {

// The terminal a descriptor is open on; none for anything else.
std::optional<dev_t> TerminalOf(int fd) {
  struct stat info {};
  if (isatty(fd) == 0 || fstat(fd, &info) != 0) return std::nullopt;
  return info.st_rdev;
}

}  // namespace

ConsoleFacts ConsoleLook() {
  const std::optional<dev_t> output = TerminalOf(STDOUT_FILENO);
  const std::optional<dev_t> error = TerminalOf(STDERR_FILENO);
  ConsoleFacts facts;
  facts.OutputTerminal = output.has_value();
  facts.ErrorTerminal = error.has_value();
  facts.SameTerminal = output && error && *output == *error;
  winsize size{};
  if (error && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    facts.ErrorColumns = size.ws_col;
  return facts;
}

std::uint64_t LocalClockMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void ProcessInit() {
  if (!FdFillStandardDescriptors())
    throw std::runtime_error(std::string("cannot open /dev/null for a closed standard stream: ") +
                             std::strerror(errno));
  // A closed pipe or a file-size limit then fails the write (EPIPE, EFBIG)
  // and raises EInOutError, instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // A stop signal removes an unfinished download and gives the port back.
  InterruptAddCleanup(RemoveTempOnSignal);
  InterruptAddCleanup(WriteStopNoteOnSignal);
  InterruptInstall();
}
