// The remote file model on a host folder: DOS names resolved inside the
// drive folders, one open file, one listing, attributes and dates kept as
// the client keeps its local ones.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

std::optional<std::string> RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Within(const std::string& base, const std::string& path) {
  if (base == "/") return true;
  return path == base ||
         (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/');
}

// The real path of drive letter's folder; C: and D: are made on demand.
std::optional<std::string> DriveFolder(char letter) {
  const std::string& mapped = model.Config.Drives[letter - 'A'];
  if (!mapped.empty()) return RealPath(mapped);
  const std::string folder = model.Config.Root + "/" + letter;
  if ((letter == 'C' || letter == 'D') && !IsFolder(folder)) mkdir(folder.c_str(), 0777);
  if (!IsFolder(folder)) return std::nullopt;
  return RealPath(folder);
}

// Where a remote name lands on the host.
struct HostEntry {
  std::uint8_t Status = SERVER_STATUS_OK;
  std::string Base;  // the drive folder, resolved
  std::string Path;  // resolved when it exists; parent + name as given when not
  // The entry itself, in its resolved folder: the link, not what it points
  // to, when the last part is a link. A rename or a delete acts on it.
  std::string Entry;
  bool Exists = false;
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
std::map<std::string, std::string> DosNamesOf(const std::string& folder) {
  std::map<std::string, std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!IsShortName(name)) continue;
    const auto [at, added] = names.emplace(AsciiUpper(name), name);
    if (!added && StandsBefore(name, at->second)) at->second = name;
  }
  closedir(dir);
  return names;
}

// The host name that stands for part inside folder (see DosNamesOf).
std::optional<std::string> FindInFolder(const std::string& folder, const std::string& part) {
  if (!IsShortName(part)) return std::nullopt;
  // The upper-case spelling always stands for its DOS name.
  struct stat info {};
  const std::string dosName = AsciiUpper(part);
  if (lstat((folder + "/" + dosName).c_str(), &info) == 0) return dosName;
  const std::map<std::string, std::string> names = DosNamesOf(folder);
  const auto found = names.find(dosName);
  if (found == names.end()) return std::nullopt;
  return found->second;
}

// Follows a symlink only as far as the drive folder reaches.
std::uint8_t Confine(const std::string& base, std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return StatusFromErrno(errno);
  if (!S_ISLNK(info.st_mode)) return SERVER_STATUS_OK;
  const std::optional<std::string> target = RealPath(path);
  if (!target || !Within(base, *target)) return SERVER_STATUS_ACCESS_DENIED;
  path = *target;
  return SERVER_STATUS_OK;
}

// Resolves every part but the last as a folder, then looks the last one up.
HostEntry Resolve(const RemotePath& remote) {
  HostEntry entry;
  const std::optional<std::string> base = DriveFolder(remote.Drive);
  if (!base) {
    entry.Status = SERVER_STATUS_NOT_FOUND;
    return entry;
  }
  entry.Base = *base;
  entry.Path = *base;
  entry.Entry = *base;
  entry.Exists = true;
  for (std::size_t i = 0; i < remote.Parts.size(); ++i) {
    const bool last = i + 1 == remote.Parts.size();
    const std::optional<std::string> name = FindInFolder(entry.Path, remote.Parts[i]);
    if (!name) {
      entry.Exists = false;
      if (!last) entry.Status = SERVER_STATUS_NOT_FOUND;
      entry.Path += "/" + remote.Parts[i];
      entry.Entry = entry.Path;
      return entry;
    }
    entry.Path += "/" + *name;
    entry.Entry = entry.Path;
    entry.Status = Confine(entry.Base, entry.Path);
    if (entry.Status != SERVER_STATUS_OK) return entry;
    if (!last && !IsFolder(entry.Path)) {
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

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::uint8_t AttrOf(const std::string& path) { return DosGetAttr(path).value_or(0); }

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
  // O_NONBLOCK keeps a FIFO from hanging the server; it is refused below.
  OwnedFd fd(open(entry.Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    reply.Status = StatusFromErrno(errno);
    return;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    reply.Status = SERVER_STATUS_ACCESS_DENIED;
    return;
  }
  model.Open = OpenFile{std::move(fd), false};
}

// Writing a file sets its archive bit, as DOS does.
void MarkArchive(const std::string& path) {
  const std::uint8_t attr = AttrOf(path);
  if ((attr & ATTR_ARCHIVE) == 0) DosSetAttr(path, static_cast<std::uint8_t>(attr | ATTR_ARCHIVE));
}

void HandleCreate(const ServerRequest& request, ServerReply& reply) {
  CloseOpenFile();
  const HostEntry entry = ResolveNew(ServerAreaText(request, 0));
  if (entry.Status != SERVER_STATUS_OK) {
    reply.Status = entry.Status;
    return;
  }
  if (entry.Exists && (!IsRegularFile(entry.Path) || (AttrOf(entry.Path) & ATTR_READ_ONLY) != 0)) {
    reply.Status = SERVER_STATUS_ACCESS_DENIED;
    return;
  }
  OwnedFd fd(open(entry.Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    reply.Status = StatusFromErrno(errno);
    return;
  }
  MarkArchive(entry.Path);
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
  const std::optional<std::uint8_t> attr = DosGetAttr(entry.Path);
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
  const std::uint8_t kind = IsFolder(entry.Path) ? ATTR_DIRECTORY : 0;
  const auto attr = static_cast<std::uint8_t>((request.Area[1][0] & ATTR_SETTABLE) | kind);
  if (!DosSetAttr(entry.Path, attr)) reply.Status = SERVER_STATUS_ACCESS_DENIED;
}

void HandleDelete(const ServerRequest& request, ServerReply& reply) {
  const HostEntry entry = ResolveExisting(ServerAreaText(request, 0));
  if (entry.Status != SERVER_STATUS_OK) {
    reply.Status = entry.Status;
    return;
  }
  if (!IsRegularFile(entry.Path) || (AttrOf(entry.Path) & ATTR_READ_ONLY) != 0) {
    reply.Status = SERVER_STATUS_ACCESS_DENIED;
    return;
  }
  if (unlink(entry.Entry.c_str()) != 0) reply.Status = StatusFromErrno(errno);
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A link whose target is written relative to its folder: moved to another
// folder, it would point at something else, or nowhere.
bool IsRelativeLink(const std::string& path) {
  char first = 0;
  return readlink(path.c_str(), &first, 1) == 1 && first != '/';
}

void HandleRename(const ServerRequest& request, ServerReply& reply) {
  const HostEntry from = ResolveExisting(ServerAreaText(request, 0));
  const HostEntry to = ResolveNew(ServerAreaText(request, 1));
  if (from.Status != SERVER_STATUS_OK || to.Status != SERVER_STATUS_OK) {
    reply.Status = from.Status != SERVER_STATUS_OK ? from.Status : to.Status;
    return;
  }
  if (from.Base != to.Base) {
    reply.Status = SERVER_STATUS_BAD_REQUEST;  // DOS renames within one drive
    return;
  }
  const bool linkLosesItsTarget = FolderOf(from.Entry) != FolderOf(to.Path) && IsRelativeLink(from.Entry);
  if (from.Path == from.Base || to.Exists || linkLosesItsTarget) {
    reply.Status = SERVER_STATUS_ACCESS_DENIED;
    return;
  }
  if (rename(from.Entry.c_str(), to.Path.c_str()) != 0) reply.Status = StatusFromErrno(errno);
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
  if (mkdir(entry.Path.c_str(), 0777) != 0) reply.Status = StatusFromErrno(errno);
}

void HandleRmDir(const ServerRequest& request, ServerReply& reply) {
  const HostEntry entry = ResolveExisting(ServerAreaText(request, 0));
  if (entry.Status != SERVER_STATUS_OK) {
    reply.Status = entry.Status;
    return;
  }
  if (!IsFolder(entry.Path)) {
    reply.Status = SERVER_STATUS_NOT_FOUND;
    return;
  }
  if (entry.Path == entry.Base) {
    reply.Status = SERVER_STATUS_ACCESS_DENIED;
    return;
  }
  if (rmdir(entry.Path.c_str()) != 0) reply.Status = StatusFromErrno(errno);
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
  reply.Answer = IsFolder(entry.Path) ? SERVER_EXISTS_FOLDER : SERVER_EXISTS_FILE;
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

std::uint32_t StampOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? DosStampFromTime(info.st_mtime) : 0;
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
  for (const auto& [dosName, hostName] : DosNamesOf(folder.Path)) {
    if (!DosWildcardMatch(mask, dosName)) continue;
    std::string path = folder.Path + "/" + hostName;
    if (Confine(folder.Base, path) != SERVER_STATUS_OK) continue;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) continue;
    const auto size = static_cast<std::uint32_t>(
        S_ISREG(info.st_mode) ? std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), UINT32_MAX)
                              : 0);
    listing.Entries.push_back(MakeEntry(AttrOf(path), DosStampFromTime(info.st_mtime), size, dosName));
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
  if (folder.Status != SERVER_STATUS_OK || !folder.Exists || !IsFolder(folder.Path)) {
    reply.Status = folder.Status == SERVER_STATUS_OK ? SERVER_STATUS_NOT_FOUND : folder.Status;
    return;
  }
  Listing listing;
  const std::uint32_t stamp = StampOf(folder.Path);
  if (!model.Config.HostileLast) AddHostileEntries(listing, stamp);
  // Subfolders list "." and ".." first, as DOS does; a drive's top has neither.
  if (folder.Path != folder.Base) {
    if (DosWildcardMatch(mask, ".")) listing.Entries.push_back(MakeEntry(ATTR_DIRECTORY, stamp, 0, "."));
    if (DosWildcardMatch(mask, "..")) {
      listing.Entries.push_back(MakeEntry(ATTR_DIRECTORY, StampOf(folder.Path + "/.."), 0, ".."));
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
