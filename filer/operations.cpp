// Remote file operations: one exchange each, on the caller's data areas.
#include <algorithm>
#include <cstring>

#include "filer/filer.h"

namespace {

bool IsControlCharacter(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

}  // namespace

bool IsBareEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:*?") == std::string::npos &&
         std::none_of(name.begin(), name.end(), IsControlCharacter);
}

std::string RemoteEntryName(const RemoteDirEntry& entry) {
  const auto* name = reinterpret_cast<const char*>(entry.Name);
  return std::string(name, strnlen(name, sizeof entry.Name));
}

void FilerOpen(const std::string& name) { ExecuteWithName(name, CMD_OPEN); }

void FilerCreate(const std::string& name) { ExecuteWithName(name, CMD_CREATE); }

void FilerRead(std::uint8_t* buffer, std::uint16_t count, std::uint16_t& got) {
  LinkState& link = FilerLink();
  link.DataLen = count;
  link.DataPtr = buffer;
  link.DataRoom = MAX_DATA_BYTES;
  Execute(CMD_READ);
  got = link.DataLen;
}

std::uint16_t FilerWrite(const std::uint8_t* buffer, std::uint16_t count) {
  LinkState& link = FilerLink();
  link.DataLen = count;
  link.DataPtr = const_cast<std::uint8_t*>(buffer);  // sent only: room stays 0
  Execute(CMD_WRITE);
  return link.DataLen;
}

void FilerClose() { Execute(CMD_CLOSE); }

std::uint32_t FilerGetTime() {
  LinkState& link = FilerLink();
  std::uint8_t bytes[4] = {};
  link.DataPtr = bytes;
  link.DataRoom = sizeof bytes;
  Execute(CMD_GET_TIME);
  return DosGetUint32(bytes);
}

void FilerSetTime(std::uint32_t stamp) {
  LinkState& link = FilerLink();
  std::uint8_t bytes[4];
  DosPutUint32(stamp, bytes);
  link.DataPtr = bytes;
  Execute(CMD_SET_TIME);
}

std::uint8_t FilerGetAttr(const std::string& name) {
  LinkState& link = FilerLink();
  std::uint8_t attr = 0;
  link.Data2Ptr = &attr;
  link.Data2Room = 1;
  ExecuteWithName(name, CMD_GET_ATTR);
  return attr;
}

void FilerSetAttr(const std::string& name, std::uint8_t attr) {
  LinkState& link = FilerLink();
  link.Data2Ptr = &attr;
  ExecuteWithName(name, CMD_SET_ATTR);
}

void FilerDelete(const std::string& name) { ExecuteWithName(name, CMD_DELETE); }

void FilerRename(const std::string& oldName, const std::string& newName) {
  // A new name beyond one data area cannot be framed: refuse it unsent.
  if (newName.size() > MAX_DATA_BYTES) return ExecuteRefused(CMD_RENAME);
  LinkState& link = FilerLink();
  link.Data2Ptr = reinterpret_cast<std::uint8_t*>(const_cast<char*>(newName.data()));
  link.Data2Len = static_cast<std::uint16_t>(newName.size());
  ExecuteWithName(oldName, CMD_RENAME);
}

void FilerMkDir(const std::string& name) { ExecuteWithName(name, CMD_MKDIR); }

void FilerRmDir(const std::string& name) { ExecuteWithName(name, CMD_RMDIR); }

bool FilerExists(const std::string& name) {
  ExecuteWithName(name, CMD_EXISTS);
  return FilerLink().ResultFlag;
}

void FilerFindFirst(const std::string& pattern) { ExecuteWithName(pattern, CMD_FIND_FIRST); }

bool FilerFindNext(RemoteDirEntry& entry) {
  LinkState& link = FilerLink();
  link.ResultFlag = false;
  link.DataPtr = reinterpret_cast<std::uint8_t*>(&entry);
  link.DataRoom = sizeof entry;
  Execute(CMD_FIND_NEXT);
  return link.ResultFlag;
}
