// Archive backup ("/A", "/AS"): copies every remote file whose archive bit
// is set, then clears the bit, so the next backup copies only what changed.
//
// A find-next request names no listing, so it continues only the listing
// started last: each level reads its whole listing into a table of its own
// before it handles an entry, since descending starts another listing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/dovrelfile.h"

namespace {

// Entries read from one listing; the rest of a longer listing is not read.
constexpr std::size_t DIR_TABLE_ENTRIES = 1024;
// A file with any of these bits is not backed up: hidden, system, volume
// label, directory. Read-only does not matter.
constexpr std::uint8_t BACKUP_SKIP_MASK = ATTR_HIDDEN | ATTR_SYSTEM | ATTR_VOLUME | ATTR_DIRECTORY;

bool IsFileToBackUp(std::uint8_t attr) {
  return (attr & BACKUP_SKIP_MASK) == 0 && (attr & ATTR_ARCHIVE) != 0;
}

// "." and "..", and every other dot-name, are never descended into; hidden
// and system directories are.
bool IsDirectoryToDescend(std::uint8_t attr, const std::string& name) {
  return (attr & ATTR_DIRECTORY) != 0 && !name.starts_with('.') && Settings().WithSubdirs;
}

// The table lives on the heap: 22 KiB per level of a deep tree would
// overflow the stack long before the remote name limit is reached.
std::vector<RemoteDirEntry> ReadDirTable(const std::string& pattern) {
  std::vector<RemoteDirEntry> table(DIR_TABLE_ENTRIES);
  FilerFindFirst(pattern);
  std::size_t count = 0;
  while (count < DIR_TABLE_ENTRIES && FilerFindNext(table[count])) ++count;
  table.resize(count);
  return table;
}

void BackUpFile(const std::string& remoteName, const std::string& localName, std::uint8_t attr) {
  DownloadFile(remoteName, localName, false);
  // Only after a complete copy: a failed one keeps the bit for the next run.
  FilerSetAttr(remoteName, static_cast<std::uint8_t>(attr & ~ATTR_ARCHIVE));
}

// The search does not see hidden or system entries; making such a folder
// then fails, which stops the backup rather than copy into a hidden place.
void EnsureLocalDirectory(const std::string& name) {
  if (LocalList(name, ListFilter::FilesAndDirectories).empty()) LocalMkDir(name);
}

}  // namespace

void ArchiveTree(const std::string& pattern, const std::string& localDirectory) {
  const std::string path = DirectoryPart(pattern);
  const std::string mask = FileNamePart(pattern);
  const std::string dir = CompleteDirectory(localDirectory);
  ConsoleWrite("Reading directory " + path);
  ConsoleLineEnd();
  for (const RemoteDirEntry& entry : ReadDirTable(pattern)) {
    const std::string name = RemoteEntryName(entry);
    if (IsFileToBackUp(entry.Attr)) {
      CheckEntryName(name);
      BackUpFile(path + name, dir + name, entry.Attr);
    } else if (IsDirectoryToDescend(entry.Attr, name)) {
      CheckEntryName(name);
      EnsureLocalDirectory(dir + name);
      ArchiveTree(path + name + "\\" + mask, dir + name);
    }
  }
}
