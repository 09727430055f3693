// The remote file model on a host folder: DOS names resolved inside the
// drive folders, one open file, one listing, attributes and dates kept as
// the client keeps its local ones.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "platform/posix/dos_posix.h"
#include "server/server.h"

namespace {

struct OpenFile {
  OwnedFd Fd;
  bool ForWriting = false;
};

struct Listing {
  std::vector<RemoteDirEntry> Entries;
  std::size_t Next = 0;
};

struct ModelState {
  ServerModelConfig Config;
  std::optional<OpenFile> Open;
  std::optional<Listing> Current;
  std::optional<std::uint64_t> WriteRoomLeft;  // of Config.WriteRoom
  bool KernelLacksOpenat2 = false;             // openat2 answered ENOSYS: the walk resolves
};

ModelState model;

// ---------------------------------------------------------------- names

bool IsNameCharacter(unsigned char c) {
  return c > 0x20 && c != 0x7F && std::strchr("\"*+,/:;<=>?[\\]|.", c) == nullptr;
}

// An 8.3 name: one to eight name characters, then optionally a dot and one
// to three more. Only such names exist for a client.
bool IsShortName(const std::string& name) {
  const std::size_t dot = name.find('.');
  const std::size_t baseLength = dot == std::string::npos ? name.size() : dot;
  const std::size_t extLength = dot == std::string::npos ? 0 : name.size() - dot - 1;
  if (baseLength < 1 || baseLength > 8 || extLength > 3) return false;
  if (dot != std::string::npos && extLength == 0) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i != dot && !IsNameCharacter(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// A remote name taken apart: "D:\DATA\A.TXT" -> D, {DATA, A.TXT}.
struct RemotePath {
  char Drive = 'C';
  std::vector<std::string> Parts;
};

// Splits at "\" (and "/", which DOS takes as well); "." stays, ".." goes
// back one part. A ".." at the drive's top would leave the drive: refused.
std::uint8_t SplitRemote(const std::string& name, RemotePath& path) {
  std::string rest = name;
  if (rest.size() >= 2 && rest[1] == ':') {
    const char letter = AsciiUpper(rest.substr(0, 1))[0];
    if (letter < 'A' || letter > 'Z') return SERVER_STATUS_BAD_REQUEST;
    path.Drive = letter;
    rest.erase(0, 2);
  }
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of("\\/", start);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(start, end - start);
    if (part == "..") {
      if (path.Parts.empty()) return SERVER_STATUS_ACCESS_DENIED;
      path.Parts.pop_back();
    } else if (!part.empty() && part != ".") {
      path.Parts.push_back(part);
    }
    start = end + 1;
  }
  return SERVER_STATUS_OK;
}

// ---------------------------------------------------------------- host paths

std::uint8_t StatusFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return SERVER_STATUS_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
    case EBUSY:
    case ETXTBSY:
    case ELOOP:
      return SERVER_STATUS_ACCESS_DENIED;
    case ENAMETOOLONG:
    case EINVAL:
      return SERVER_STATUS_BAD_REQUEST;
    default:
      return SERVER_STATUS_OTHER;
  }
}

bool Within(const std::string& base, const std::string& path) {
  if (base == "/") return true;
  return path == base ||
         (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/');
}

// A descriptor as a path, for the calls that take only paths (attributes):
// the kernel's link to the very file the descriptor holds.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A second opening of what an O_PATH descriptor holds, for reading or
// writing: the same file, whatever its name has become since.
OwnedFd Reopen(int fd, int flags) { return OwnedFd(open(FdPath(fd).c_str(), flags | O_CLOEXEC)); }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder of drive letter, held open (O_PATH): every name of the drive
// is resolved from it and every operation acts relative to a folder reached
// from it, so that no link or rename met on the way can take a request
// outside. C: and D: are made on demand.
OwnedFd OpenDrive(char letter) {
  const std::string& mapped = model.Config.Drives[letter - 'A'];
  const std::string folder = mapped.empty() ? model.Config.Root + "/" + letter : mapped;
  const auto openFolder = [&] { return OwnedFd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); };
  OwnedFd drive = openFolder();
  if (!drive.valid() && errno == ENOENT && mapped.empty() && (letter == 'C' || letter == 'D') &&
      mkdir(folder.c_str(), 0777) == 0) {
    drive = openFolder();
  }
  return drive;
}

// The real path of a folder held open, as the kernel knows it now.
std::optional<std::string> RealPathOf(int folder) {
  char path[PATH_MAX];
  const ssize_t length = readlink(FdPath(folder).c_str(), path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return std::nullopt;
  return std::string(path, static_cast<std::size_t>(length));
}

std::vector<std::string> HostParts(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::optional<std::string> LinkTarget(int linkFd) {
  char target[PATH_MAX];
  const ssize_t length = readlinkat(linkFd, "", target, sizeof target);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

// As many links as the kernel follows in one name before ELOOP.
constexpr int MAX_LINKS_FOLLOWED = 40;

// Resolves rel beneath the drive folder one component at a time, each
// opened with O_NOFOLLOW in a folder already held: a link is read and its
// target walked in its place, an absolute one only when it names a place
// beneath the drive folder's real path; ".." goes back to the folder held
// before, never above the drive. The O_PATH descriptor of what rel names,
// or none with errno set (EXDEV: it would leave the drive).
OwnedFd WalkBeneath(int drive, const std::string& rel) {
  std::vector<OwnedFd> held;
  const auto current = [&] { return held.empty() ? drive : held.back().get(); };
  std::vector<std::string> rest = HostParts(rel);
  std::reverse(rest.begin(), rest.end());
  int links = 0;
  while (!rest.empty()) {
    const std::string part = rest.back();
    rest.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (held.empty()) {
        errno = EXDEV;
        return OwnedFd();
      }
      held.pop_back();
      continue;
    }
    OwnedFd fd(openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || fstat(fd.get(), &info) != 0) return OwnedFd();
    if (S_ISLNK(info.st_mode)) {
      std::optional<std::string> target = LinkTarget(fd.get());
      if (!target || target->empty()) {
        errno = ENOENT;
        return OwnedFd();
      }
      if (++links > MAX_LINKS_FOLLOWED) {
        errno = ELOOP;
        return OwnedFd();
      }
      if (!target->empty() && (*target)[0] == '/') {
        const std::optional<std::string> real = RealPathOf(drive);
        if (!real || !Within(*real, *target)) {
          errno = EXDEV;
          return OwnedFd();
        }
        held.clear();
        target->erase(0, *real == "/" ? 0 : real->size());
      }
      const std::vector<std::string> parts = HostParts(*target);
      rest.insert(rest.end(), parts.rbegin(), parts.rend());
      continue;
    }
    if (rest.empty()) return fd;
    if (!S_ISDIR(info.st_mode)) {
      errno = ENOTDIR;
      return OwnedFd();
    }
    held.push_back(std::move(fd));
  }
  return OwnedFd(openat(current(), ".", O_PATH | O_CLOEXEC));
}

// What rel (host names below the drive folder) names, links followed as
// far as they stay beneath the drive: by the kernel in one call where it
// has openat2, by the walk otherwise. An O_PATH descriptor, or none.
OwnedFd OpenBeneath(int drive, const std::string& rel) {
  if (!model.Config.WalkNames && !model.KernelLacksOpenat2) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    OwnedFd fd(static_cast<int>(syscall(SYS_openat2, drive, rel.c_str(), &how, sizeof how)));
    if (fd.valid()) return fd;
    // The kernel refuses every absolute link, even one to a place inside
    // the drive, and gives up when a rename races it: the walk decides those.
    if (errno == ENOSYS) {
      model.KernelLacksOpenat2 = true;
    } else if (errno != EXDEV && errno != EAGAIN) {
      return fd;
    }
  }
  return WalkBeneath(drive, rel);
}

// An entry of a folder as the name lookup opened it: itself, not what it
// may link to.
struct FoundEntry {
  std::string Name;
  OwnedFd Fd;  // O_PATH | O_NOFOLLOW
};

FoundEntry OpenInFolder(int folder, const std::string& name) {
  return {name, OwnedFd(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC))};
}

// Where a remote name lands on the host: the folder that holds its entry,
// held, and the entry's name in it.
struct HostEntry {
  std::uint8_t Status = SERVER_STATUS_OK;
  OwnedFd Drive;     // O_PATH: the drive's folder
  OwnedFd Folder;    // O_PATH; none when that is the drive's folder itself
  std::string Name;  // the host name in Folder, or the name as given when none; empty at the top
  std::string Rel;   // the host names from the drive folder to the entry
  bool Exists = false;
  bool IsLink = false;  // the entry itself is a link (Target is what it leads to)
  OwnedFd Target;       // O_PATH: what the entry is, a link followed beneath the drive; none at the top
  struct stat Info {};  // Target's
  bool IsTop() const { return Name.empty(); }
  int FolderFd() const { return Folder.valid() ? Folder.get() : Drive.get(); }
  int TargetFd() const { return IsTop() ? Drive.get() : Target.get(); }
};

// Of two host names with one DOS name, the one that stands for it: the name
// spelled in upper case, as the DOS name itself, else the first in byte order.
bool StandsBefore(const std::string& a, const std::string& b) {
  const bool aIsUpper = a == AsciiUpper(a);
  if (aIsUpper != (b == AsciiUpper(b))) return aIsUpper;
  return a < b;
}

// Each DOS name of a folder and the one host entry that stands for it. A
// DOS client sees one file per name: host names that differ only in case
// ("A.TXT", "a.txt") must not show as two entries that every request then
// resolves to one of, or a moving copy would delete both and keep one.
// Only 8.3 names are visible.
std::map<std::string, std::string> DosNamesOf(int folder) {
  std::map<std::string, std::string> names;
  const int listed = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return names;
  DIR* dir = fdopendir(listed);
  if (dir == nullptr) {
    close(listed);
    return names;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!IsShortName(name)) continue;
    const auto [at, added] = names.emplace(AsciiUpper(name), name);
    if (!added && StandsBefore(name, at->second)) at->second = name;
  }
  closedir(dir);
  return names;
}

// The host entry that stands for part inside folder (see DosNamesOf).
std::optional<FoundEntry> FindInFolder(int folder, const std::string& part) {
  if (!IsShortName(part)) return std::nullopt;
  // The upper-case spelling always stands for its DOS name.
  const std::string dosName = AsciiUpper(part);
  FoundEntry found = OpenInFolder(folder, dosName);
  if (found.Fd.valid()) return found;
  const std::map<std::string, std::string> names = DosNamesOf(folder);
  const auto named = names.find(dosName);
  if (named == names.end()) return std::nullopt;
  found = OpenInFolder(folder, named->second);
  if (!found.Fd.valid()) return std::nullopt;
  return found;
}

// The entry at rel, opened without following, and what it is; a link is
// followed only as far as the drive folder reaches. False when it leads
// outside, or nowhere.
bool Follow(int drive, const std::string& rel, OwnedFd& fd, bool& isLink, struct stat& info) {
  if (fstat(fd.get(), &info) != 0) return false;
  isLink = S_ISLNK(info.st_mode);
  if (!isLink) return true;
  fd = OpenBeneath(drive, rel);
  return fd.valid() && fstat(fd.get(), &info) == 0;
}

// Resolves every part but the last as a folder, then looks the last one up.
HostEntry Resolve(const RemotePath& remote) {
  HostEntry entry;
  entry.Drive = OpenDrive(remote.Drive);
  if (!entry.Drive.valid()) {
    entry.Status = SERVER_STATUS_NOT_FOUND;
    return entry;
  }
  if (fstat(entry.Drive.get(), &entry.Info) != 0) {
    entry.Status = StatusFromErrno(errno);
    return entry;
  }
  entry.Exists = true;
  for (std::size_t i = 0; i < remote.Parts.size(); ++i) {
    const bool last = i + 1 == remote.Parts.size();
    // The folder the part is looked up in: the drive's own, then the last part's.
    if (i > 0) entry.Folder = std::move(entry.Target);
    std::optional<FoundEntry> found = FindInFolder(entry.FolderFd(), remote.Parts[i]);
    entry.Name = found ? found->Name : remote.Parts[i];
    entry.Rel += (entry.Rel.empty() ? "" : "/") + entry.Name;
    if (!found) {
      entry.Exists = false;
      if (!last) entry.Status = SERVER_STATUS_NOT_FOUND;
      return entry;
    }
    entry.Target = std::move(found->Fd);
    if (!Follow(entry.Drive.get(), entry.Rel, entry.Target, entry.IsLink, entry.Info)) {
      entry.Status = SERVER_STATUS_ACCESS_DENIED;
      return entry;
    }
    if (!last && !S_ISDIR(entry.Info.st_mode)) {
      entry.Status = SERVER_STATUS_NOT_FOUND;
      return entry;
    }
  }
  return entry;
}

HostEntry ResolveName(const std::string& name) {
  RemotePath remote;
  HostEntry entry;
  entry.Status = SplitRemote(name, remote);
  if (entry.Status != SERVER_STATUS_OK) return entry;
  return Resolve(remote);
}

// An existing entry, or the reason there is none.
HostEntry ResolveExisting(const std::string& name) {
  HostEntry entry = ResolveName(name);
  if (entry.Status == SERVER_STATUS_OK && !entry.Exists) entry.Status = SERVER_STATUS_NOT_FOUND;
  return entry;
}

// A name about to be made: its last part must be 8.3 and below the drive.
HostEntry ResolveNew(const std::string& name) {
  RemotePath remote;
  HostEntry entry;
  entry.Status = SplitRemote(name, remote);
  if (entry.Status != SERVER_STATUS_OK) return entry;
  if (remote.Parts.empty() || !IsShortName(remote.Parts.back())) {
    entry.Status = SERVER_STATUS_BAD_REQUEST;
    return entry;
  }
  return Resolve(remote);
}

std::uint8_t AttrOf(int fd) { return DosGetAttr(FdPath(fd)).value_or(0); }

// ---------------------------------------------------------------- request text

// ---------------------------------------------------------------- files

void CloseOpenFile() { model.Open.reset(); }

void HandleOpen(const ServerRequest& request, ServerReply& reply) {
  CloseOpenFile();
  const HostEntry entry = ResolveExisting(ServerAreaText(request, 0));
  if (entry.Status != SERVER_STATUS_OK) {
    reply.Status = entry.Status;
    return;
  }
  // Only a plain file is opened: a FIFO would hang the server.
  if (!S_ISREG(entry.Info.st_mode)) {
    reply.Status = SERVER_STATUS_ACCESS_DENIED;
    return;
  }
  OwnedFd fd = Reopen(entry.TargetFd(), O_RDONLY);
  if (!fd.valid()) {
    reply.Status = StatusFromErrno(errno);
    return;
  }
  model.Open = OpenFile{std::move(fd), false};
}

// Writing a file sets its archive bit, as DOS does.
void MarkArchive(int fd) {
  const std::uint8_t attr = AttrOf(fd);
  if ((attr & ATTR_ARCHIVE) == 0) DosSetAttr(FdPath(fd), static_cast<std::uint8_t>(attr | ATTR_ARCHIVE));
}

void HandleCreate(const ServerRequest& request, ServerReply& reply) {
  CloseOpenFile();
  const HostEntry entry = ResolveNew(ServerAreaText(request, 0));
  if (entry.Status != SERVER_STATUS_OK) {
    reply.Status = entry.Status;
    return;
  }
  if (entry.Exists && (!S_ISREG(entry.Info.st_mode) || (AttrOf(entry.TargetFd()) & ATTR_READ_ONLY) != 0)) {
    reply.Status = SERVER_STATUS_ACCESS_DENIED;
    return;
  }
  // A new name is made in the folder held, and only if nothing took it since.
  OwnedFd fd = entry.Exists ? Reopen(entry.TargetFd(), O_WRONLY | O_TRUNC)
                            : OwnedFd(openat(entry.FolderFd(), entry.Name.c_str(),
                                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    reply.Status = StatusFromErrno(errno);
    return;
  }
  MarkArchive(fd.get());
  model.Open = OpenFile{std::move(fd), true};
}

// The open file for a read (forWriting false) or a write; sets the status
// when there is none or it was opened the other way.
OpenFile* OpenFileFor(bool forWriting, ServerReply& reply) {
  if (!model.Open) {
    reply.Status = SERVER_STATUS_BAD_REQUEST;
    return nullptr;
  }
  if (model.Open->ForWriting != forWriting) {
    reply.Status = SERVER_STATUS_ACCESS_DENIED;
    return nullptr;
  }
  return &*model.Open;
}

void HandleRead(const ServerRequest& request, ServerReply& reply) {
  if (request.Len[0] > MAX_DATA_BYTES) {
    reply.Status = SERVER_STATUS_BAD_REQUEST;
    return;
  }
  OpenFile* file = OpenFileFor(false, reply);
  if (file == nullptr) return;
  const std::size_t count = model.Config.ReadIgnoresCount ? MAX_DATA_BYTES : request.Len[0];
  const FdTransfer got = FdReadFull(file->Fd.get(), reply.Data, count);
  if (got.Error != 0) reply.Status = StatusFromErrno(got.Error);
  reply.Count = static_cast<std::uint16_t>(got.Done);
}

// How much of a write of count bytes the drives take (WriteRoom).
std::size_t FitsInWriteRoom(std::size_t count) {
  return model.WriteRoomLeft ? static_cast<std::size_t>(std::min<std::uint64_t>(count, *model.WriteRoomLeft))
                             : count;
}

void HandleWrite(const ServerRequest& request, ServerReply& reply) {
  OpenFile* file = OpenFileFor(true, reply);
  if (file == nullptr) return;
  const std::size_t fits = FitsInWriteRoom(request.Len[0]);
  const FdTransfer written = FdWriteFull(file->Fd.get(), request.Area[0], fits);
  if (written.Done < fits) {
    reply.Status = written.Error != 0 ? StatusFromErrno(written.Error) : SERVER_STATUS_OTHER;
  }
  if (model.WriteRoomLeft) *model.WriteRoomLeft -= written.Done;
  reply.Count = static_cast<std::uint16_t>(written.Done);
}

void HandleClose(const ServerRequest&, ServerReply&) { CloseOpenFile(); }

void HandleGetTime(const ServerRequest&, ServerReply& reply) {
  if (!model.Open) {
    reply.Status = SERVER_STATUS_BAD_REQUEST;
    return;
  }
  struct stat info {};
  if (fstat(model.Open->Fd.get(), &info) != 0) {
    reply.Status = StatusFromErrno(errno);
    return;
  }
  DosPutUint32(DosStampFromTime(info.st_mtime), reply.Data);
}

void HandleSetTime(const ServerRequest& request, ServerReply& reply) {
  if (!model.Open) {
    reply.Status = SERVER_STATUS_BAD_REQUEST;
    return;
  }
  const std::optional<std::time_t> time = DosTimeFromStamp(DosGetUint32(request.Area[0]));
  if (!time) {
    reply.Status = SERVER_STATUS_BAD_REQUEST;
    return;
  }
  const timespec times[2] = {{0, UTIME_OMIT}, {*time, 0}};
  if (futimens(model.Open->Fd.get(), times) != 0) reply.Status = StatusFromErrno(errno);
}

// ---------------------------------------------------------------- named entries

void HandleGetAttr(const ServerRequest& request, ServerReply& reply) {
  const HostEntry entry = ResolveExisting(ServerAreaText(request, 0));
  if (entry.Status != SERVER_STATUS_OK) {
    reply.Status = entry.Status;
    return;
  }
  const std::optional<std::uint8_t> attr = DosGetAttr(FdPath(entry.TargetFd()));
  if (!attr) {
    reply.Status = StatusFromErrno(errno);
    return;
  }
  reply.Attr = *attr;
}

void HandleSetAttr(const ServerRequest& request, ServerReply& reply) {
  const HostEntry entry = ResolveExisting(ServerAreaText(request, 0));
  if (entry.Status != SERVER_STATUS_OK) {
    reply.Status = entry.Status;
    return;
  }
  const std::uint8_t kind = S_ISDIR(entry.Info.st_mode) ? ATTR_DIRECTORY : 0;
  const auto attr = static_cast<std::uint8_t>((request.Area[1][0] & ATTR_SETTABLE) | kind);
  if (!DosSetAttr(FdPath(entry.TargetFd()), attr)) reply.Status = SERVER_STATUS_ACCESS_DENIED;
}

void HandleDelete(const ServerRequest& request, ServerReply& reply) {
  const HostEntry entry = ResolveExisting(ServerAreaText(request, 0));
  if (entry.Status != SERVER_STATUS_OK) {
    reply.Status = entry.Status;
    return;
  }
  if (!S_ISREG(entry.Info.st_mode) || (AttrOf(entry.TargetFd()) & ATTR_READ_ONLY) != 0) {
    reply.Status = SERVER_STATUS_ACCESS_DENIED;
    return;
  }
  if (unlinkat(entry.FolderFd(), entry.Name.c_str(), 0) != 0) reply.Status = StatusFromErrno(errno);
}

bool SameFolder(int a, int b) {
  struct stat infoA {};
  struct stat infoB {};
  return fstat(a, &infoA) == 0 && fstat(b, &infoB) == 0 && SameFile(infoA, infoB);
}

// A link whose target is written relative to its folder: moved to another
// folder, it would point at something else, or nowhere.
bool IsRelativeLink(const HostEntry& entry) {
  char first = 0;
  return entry.IsLink && readlinkat(entry.FolderFd(), entry.Name.c_str(), &first, 1) == 1 && first != '/';
}

void HandleRename(const ServerRequest& request, ServerReply& reply) {
  const HostEntry from = ResolveExisting(ServerAreaText(request, 0));
  const HostEntry to = ResolveNew(ServerAreaText(request, 1));
  if (from.Status != SERVER_STATUS_OK || to.Status != SERVER_STATUS_OK) {
    reply.Status = from.Status != SERVER_STATUS_OK ? from.Status : to.Status;
    return;
  }
  if (!SameFolder(from.Drive.get(), to.Drive.get())) {
    reply.Status = SERVER_STATUS_BAD_REQUEST;  // DOS renames within one drive
    return;
  }
  const bool linkLosesItsTarget = IsRelativeLink(from) && !SameFolder(from.FolderFd(), to.FolderFd());
  if (from.IsTop() || to.Exists || linkLosesItsTarget) {
    reply.Status = SERVER_STATUS_ACCESS_DENIED;
    return;
  }
  if (renameat(from.FolderFd(), from.Name.c_str(), to.FolderFd(), to.Name.c_str()) != 0) {
    reply.Status = StatusFromErrno(errno);
  }
}

void HandleMkDir(const ServerRequest& request, ServerReply& reply) {
  const HostEntry entry = ResolveNew(ServerAreaText(request, 0));
  if (entry.Status != SERVER_STATUS_OK) {
    reply.Status = entry.Status;
    return;
  }
  if (entry.Exists) {
    reply.Status = SERVER_STATUS_ACCESS_DENIED;
    return;
  }
  if (mkdirat(entry.FolderFd(), entry.Name.c_str(), 0777) != 0) reply.Status = StatusFromErrno(errno);
}

void HandleRmDir(const ServerRequest& request, ServerReply& reply) {
  const HostEntry entry = ResolveExisting(ServerAreaText(request, 0));
  if (entry.Status != SERVER_STATUS_OK) {
    reply.Status = entry.Status;
    return;
  }
  if (!S_ISDIR(entry.Info.st_mode)) {
    reply.Status = SERVER_STATUS_NOT_FOUND;
    return;
  }
  // A link to a folder is no folder of its own to remove.
  if (entry.IsTop() || entry.IsLink) {
    reply.Status = SERVER_STATUS_ACCESS_DENIED;
    return;
  }
  if (unlinkat(entry.FolderFd(), entry.Name.c_str(), AT_REMOVEDIR) != 0)
    reply.Status = StatusFromErrno(errno);
}

// Nothing there, or a name that cannot be there, answers 0; only a name
// that would leave its drive is refused.
void HandleExists(const ServerRequest& request, ServerReply& reply) {
  const HostEntry entry = ResolveName(ServerAreaText(request, 0));
  if (entry.Status == SERVER_STATUS_ACCESS_DENIED) {
    reply.Status = entry.Status;
    return;
  }
  if (entry.Status != SERVER_STATUS_OK || !entry.Exists) {
    reply.Answer = SERVER_EXISTS_NOTHING;
    return;
  }
  reply.Answer = S_ISDIR(entry.Info.st_mode) ? SERVER_EXISTS_FOLDER : SERVER_EXISTS_FILE;
}

// ---------------------------------------------------------------- listing

// Attribute; stamp and size least significant byte first in the eight
// bytes the client leaves alone; the name zero-padded.
RemoteDirEntry MakeEntry(std::uint8_t attr, std::uint32_t stamp, std::uint32_t size,
                         const std::string& name) {
  RemoteDirEntry entry{};
  entry.Attr = attr;
  DosPutUint32(stamp, entry.Reserved);
  DosPutUint32(size, entry.Reserved + 4);
  std::memcpy(entry.Name, name.data(), std::min(name.size(), sizeof entry.Name));
  return entry;
}

std::uint32_t StampAt(int folder, const char* name) {
  struct stat info {};
  return fstatat(folder, name, &info, 0) == 0 ? DosStampFromTime(info.st_mtime) : 0;
}

// Entries that a client must refuse to use as local or remote names.
void AddHostileEntries(Listing& listing, std::uint32_t stamp) {
  for (const std::string& name : model.Config.HostileNames) {
    listing.Entries.push_back(MakeEntry(ATTR_ARCHIVE, stamp, 0, name));
  }
  for (const std::string& name : model.Config.HostileFolders) {
    listing.Entries.push_back(MakeEntry(ATTR_DIRECTORY | ATTR_ARCHIVE, stamp, 0, name));
  }
}

// The real entries of a folder that match the mask, one per DOS name, in
// name order.
void AddFolderEntries(Listing& listing, const HostEntry& folder, const std::string& mask) {
  for (const auto& [dosName, hostName] : DosNamesOf(folder.TargetFd())) {
    if (!DosWildcardMatch(mask, dosName)) continue;
    FoundEntry found = OpenInFolder(folder.TargetFd(), hostName);
    const std::string rel = folder.Rel + (folder.Rel.empty() ? "" : "/") + hostName;
    bool isLink = false;
    struct stat info {};
    if (!found.Fd.valid() || !Follow(folder.Drive.get(), rel, found.Fd, isLink, info)) continue;
    if (!(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) continue;
    const auto size = static_cast<std::uint32_t>(
        S_ISREG(info.st_mode) ? std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), UINT32_MAX)
                              : 0);
    listing.Entries.push_back(
        MakeEntry(AttrOf(found.Fd.get()), DosStampFromTime(info.st_mtime), size, dosName));
  }
}

// Snapshots the listing, so that later operations cannot disturb it.
void HandleFindFirst(const ServerRequest& request, ServerReply& reply) {
  model.Current.reset();
  RemotePath remote;
  reply.Status = SplitRemote(ServerAreaText(request, 0), remote);
  if (reply.Status != SERVER_STATUS_OK) return;
  std::string mask;
  if (!remote.Parts.empty()) {
    mask = remote.Parts.back();
    remote.Parts.pop_back();
  }
  const HostEntry folder = Resolve(remote);
  if (folder.Status != SERVER_STATUS_OK || !folder.Exists || !S_ISDIR(folder.Info.st_mode)) {
    reply.Status = folder.Status == SERVER_STATUS_OK ? SERVER_STATUS_NOT_FOUND : folder.Status;
    return;
  }
  Listing listing;
  const std::uint32_t stamp = DosStampFromTime(folder.Info.st_mtime);
  if (!model.Config.HostileLast) AddHostileEntries(listing, stamp);
  // Subfolders list "." and ".." first, as DOS does; a drive's top has
  // neither, by whatever name (a link to it) it is listed.
  if (!SameFolder(folder.TargetFd(), folder.Drive.get())) {
    if (DosWildcardMatch(mask, ".")) listing.Entries.push_back(MakeEntry(ATTR_DIRECTORY, stamp, 0, "."));
    if (DosWildcardMatch(mask, "..")) {
      listing.Entries.push_back(MakeEntry(ATTR_DIRECTORY, StampAt(folder.TargetFd(), ".."), 0, ".."));
    }
  }
  AddFolderEntries(listing, folder, mask);
  if (model.Config.HostileLast) AddHostileEntries(listing, stamp);
  model.Current = std::move(listing);
}

// The end of a listing answers 0 with no entry bytes.
void HandleFindNext(const ServerRequest&, ServerReply& reply) {
  if (!model.Current || model.Current->Next >= model.Current->Entries.size()) return;
  const RemoteDirEntry& entry = model.Current->Entries[model.Current->Next++];
  std::memcpy(reply.Data, &entry, sizeof entry);
  reply.Count = sizeof entry;
  reply.Answer = 1;
}

void HandleSession(const ServerRequest&, ServerReply&) { ServerModelStartAfresh(); }

// ---------------------------------------------------------------- dispatch

struct Handler {
  std::uint8_t Command;
  void (*Run)(const ServerRequest& request, ServerReply& reply);
};

// Row by row as the command table, which the check below holds it to: a
// command added to the table needs its handler here, in its place.
constexpr Handler HANDLERS[] = {
    {CMD_CLOSE, HandleClose},
    {CMD_DELETE, HandleDelete},
    {CMD_CREATE, HandleCreate},
    {CMD_EXISTS, HandleExists},
    {CMD_FIND_NEXT, HandleFindNext},
    {CMD_MKDIR, HandleMkDir},
    {CMD_OPEN, HandleOpen},
    {CMD_READ, HandleRead},
    {CMD_RENAME, HandleRename},
    {CMD_RMDIR, HandleRmDir},
    {CMD_FIND_FIRST, HandleFindFirst},
    {CMD_WRITE, HandleWrite},
    {CMD_GET_TIME, HandleGetTime},
    {CMD_SET_TIME, HandleSetTime},
    {CMD_GET_ATTR, HandleGetAttr},
    {CMD_SET_ATTR, HandleSetAttr},
    {CMD_CONNECT, HandleSession},
    {CMD_DISCONNECT, HandleSession},
};

constexpr bool HandlersFollowTheCommandTable() {
  if (std::size(HANDLERS) != FILER_COMMAND_COUNT) return false;
  for (std::size_t i = 0; i < FILER_COMMAND_COUNT; ++i) {
    if (HANDLERS[i].Command != FILER_COMMANDS[i].Code || HANDLERS[i].Run == nullptr) return false;
  }
  return true;
}
static_assert(HandlersFollowTheCommandTable(), "every command of the table has its handler, in table order");

}  // namespace

void ServerModelReset(const ServerModelConfig& config) {
  model = ModelState{};
  model.Config = config;
  model.WriteRoomLeft = config.WriteRoom;
}

void ServerModelStartAfresh() {
  CloseOpenFile();
  model.Current.reset();
}

void ServerModelHandle(const ServerRequest& request, ServerReply& reply) {
  reply = ServerReply{};
  reply.Command = request.Command;
  reply.Sequence = request.Sequence;
  const std::size_t index = FilerCommandIndex(request.Command);
  if (index == FILER_COMMAND_COUNT) {
    reply.Status = SERVER_STATUS_BAD_REQUEST;
    return;
  }
  HANDLERS[index].Run(request, reply);
}

FrameFields ServerRequestFields(ServerRequest& request) {
  FrameFields fields;
  fields.Command = &request.Command;
  fields.Sequence = &request.Sequence;
  for (int k = 0; k < 2; ++k) {
    fields.Len[k] = &request.Len[k];
    fields.Source[k] = request.Area[k];
    fields.Store[k] = request.Area[k];
  }
  return fields;
}

FrameFields ServerReplyFields(ServerReply& reply) {
  FrameFields fields;
  fields.Command = &reply.Command;
  fields.Sequence = &reply.Sequence;
  fields.Status = &reply.Status;
  fields.Len[0] = &reply.Count;
  fields.Source[0] = reply.Data;
  fields.Store[0] = reply.Data;
  fields.Source[1] = {&reply.Attr, 1};
  fields.Store[1] = {&reply.Attr, 1};
  fields.AnswerValue = reply.Answer;
  return fields;
}
