// Remote file operations: one exchange each, from a request value to a reply
// value over the caller's data areas.
#include <algorithm>
#include <cstring>

#include "filer/filer.h"

namespace {

// What the requests that carry no name act on, for the words of their
// failures: the remote holds one open file and continues one listing, the
// ones opened and started last.
struct Subjects {
  std::string File;
  std::string Listing;
};

Subjects subjects;

// A name travels as its bytes, without a terminating zero.
std::span<const std::uint8_t> NameBytes(const std::string& name) {
  // The span only borrows the string's storage, so the name has to outlive the exchange and stay
  // unmodified until Execute returns.
  return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

// A request that states no length: the link goes by the one left over.
FilerRequest BareRequest(std::uint8_t command) {
  FilerRequest request;
  request.Command = command;
  return request;
}

// An exchange of a request that carries no name, whose failure names what
// it acted on.
void ExecuteFor(const std::string& subject, const FilerRequest& request, FilerReply& reply) {
  try {
    Execute(request, reply);
  } catch (const EDovrelException& error) {
    throw EDovrelException(error.commandCode(), error.detail() + " (for " + DosPrintable(subject) + ")");
  }
}

FilerRequest NameRequest(std::uint8_t command, const std::string& name) {
  FilerRequest request = BareRequest(command);
  // Length covers the name alone; a caller that adds Data2 afterwards, as FilerSetAttr and
  // FilerRename do, leaves it unchanged.
  request.Length = name.size();
  request.Data = NameBytes(name);
  return request;
}

// An exchange that sends only the name and takes no data.
void ExecuteWithName(const std::string& name, std::uint8_t command) {
  FilerReply reply;
  Execute(NameRequest(command, name), reply);
}

}  // namespace

std::string RemoteEntryName(const RemoteDirEntry& entry) {
  const auto* name = reinterpret_cast<const char*>(entry.Name);
  // The bound matters for a name that fills the whole field and so has no terminating zero; a
  // shorter one ends at its first zero.
  return std::string(name, strnlen(name, sizeof entry.Name));
}

void FilerOpen(const std::string& name) {
  subjects.File = name;
  ExecuteWithName(name, CMD_OPEN);
}

void FilerCreate(const std::string& name) {
  subjects.File = name;
  ExecuteWithName(name, CMD_CREATE);
}

std::uint16_t FilerRead(std::span<std::uint8_t, MAX_DATA_BYTES> block, std::uint16_t count) {
  FilerRequest request = BareRequest(CMD_READ);
  request.Length = count;
  FilerReply reply;
  reply.Data = block;
  // A remote that sends more than asked moved its file position by what it
  // sent: those are the file's next bytes. The block's room holds the most
  // any reply carries; a longer one does not parse.
  ExecuteFor(subjects.File, request, reply);
  return reply.Count.value_or(0);
}

std::uint16_t FilerWrite(std::span<const std::uint8_t> block) {
  FilerRequest request = BareRequest(CMD_WRITE);
  request.Length = block.size();
  request.Data = block;
  FilerReply reply;
  ExecuteFor(subjects.File, request, reply);
  return reply.Count.value_or(0);
}

void FilerClose() {
  FilerReply reply;
  ExecuteFor(subjects.File, BareRequest(CMD_CLOSE), reply);
}

std::uint32_t FilerGetTime() {
  std::uint8_t bytes[4] = {};
  FilerReply reply;
  reply.Data = bytes;
  ExecuteFor(subjects.File, BareRequest(CMD_GET_TIME), reply);
  return DosGetUint32(bytes);
}

void FilerSetTime(std::uint32_t stamp) {
  std::uint8_t bytes[4];
  DosPutUint32(stamp, bytes);
  FilerRequest request = BareRequest(CMD_SET_TIME);
  request.Data = bytes;
  FilerReply reply;
  ExecuteFor(subjects.File, request, reply);
}

std::uint8_t FilerGetAttr(const std::string& name) {
  std::uint8_t attr = 0;
  FilerReply reply;
  // The name occupies the request's first area, while the attribute byte returns through the
  // reply's second; attr stays 0 if nothing is stored there.
  reply.Data2 = {&attr, 1};
  Execute(NameRequest(CMD_GET_ATTR, name), reply);
  return attr;
}

void FilerSetAttr(const std::string& name, std::uint8_t attr) {
  FilerRequest request = NameRequest(CMD_SET_ATTR, name);
  request.Data2 = {&attr, 1};
  FilerReply reply;
  Execute(request, reply);
}

void FilerDelete(const std::string& name) { ExecuteWithName(name, CMD_DELETE); }

void FilerRename(const std::string& oldName, const std::string& newName) {
  // A new name beyond one data area cannot be framed: refuse it unsent.
  if (newName.size() > MAX_DATA_BYTES) {
    throw EDovrelException(
        CMD_RENAME, "remote CMD_RENAME " + oldName + ": nothing sent: the new name is over 2048 bytes");
  }
  FilerRequest request = NameRequest(CMD_RENAME, oldName);
  request.Data2 = NameBytes(newName);
  FilerReply reply;
  Execute(request, reply);
}

void FilerMkDir(const std::string& name) { ExecuteWithName(name, CMD_MKDIR); }

void FilerRmDir(const std::string& name) { ExecuteWithName(name, CMD_RMDIR); }

bool FilerExists(const std::string& name) {
  FilerReply reply;
  Execute(NameRequest(CMD_EXISTS, name), reply);
  // The result is the reply's yes or no, so no data area is supplied.
  return reply.Answer;
}

void FilerFindFirst(const std::string& pattern) {
  subjects.Listing = "the listing of " + pattern;
  ExecuteWithName(pattern, CMD_FIND_FIRST);
}

bool FilerFindNext(RemoteDirEntry& entry) {
  FilerReply reply;
  reply.Data = {reinterpret_cast<std::uint8_t*>(&entry), sizeof entry};
  ExecuteFor(subjects.Listing, BareRequest(CMD_FIND_NEXT), reply);
  return reply.Answer;
}
