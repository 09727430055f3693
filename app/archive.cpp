// Archive backup ("/A", "/AS"): copies every remote file whose archive bit
// is set, then clears the bit, so the next backup copies only what changed.
//
// A find-next request names no listing, so it continues only the listing
// started last: each level reads its whole listing into a table of its own
// before it handles an entry, since descending starts another listing.
#include <cstdint>
#include <string>
#include <vector>

#include "app/dovrelfile.h"

namespace {

// Only plain files are backed up; read-only does not matter.
bool IsFileToBackUp(std::uint8_t attr) { return (attr & ATTR_NOT_PLAIN) == 0 && (attr & ATTR_ARCHIVE) != 0; }

// "." and "..", and every other dot-name, are never descended into; hidden
// and system directories are.
bool IsDirectoryToDescend(std::uint8_t attr, const std::string& name) {
  return (attr & ATTR_DIRECTORY) != 0 && !name.starts_with('.');
}

// The whole listing is read, however long: the table grows with the folder.
// It lives on the heap, so a deep tree costs no stack for it.
std::vector<RemoteDirEntry> ReadDirTable(const std::string& pattern) {
  std::vector<RemoteDirEntry> table;
  FilerFindFirst(pattern);
  for (;;) {
    // A fresh entry each time: a short reply leaves nothing of the last one.
    RemoteDirEntry entry{};
    if (!FilerFindNext(entry)) return table;
    table.push_back(entry);
  }
}

void BackUpFile(const std::string& remoteName, const std::string& localName, std::uint8_t attr, bool dryRun) {
  if (dryRun) {
    PrintLine(CopyLine(remoteName, localName));
    return;
  }
  DownloadFile(remoteName, localName, false);
  // Only after a complete copy: a failed one keeps the bit for the next run.
  FilerSetAttr(remoteName, static_cast<std::uint8_t>(attr & ~ATTR_ARCHIVE));
}

// The search does not see hidden or system entries; making such a folder
// then fails, which stops the backup rather than copy into a hidden place.
void EnsureLocalDirectory(const std::string& name, bool dryRun) {
  if (LocalList(name, ListFilter::FilesAndDirectories).empty() && !dryRun) LocalMkDir(name);
}

}  // namespace

namespace {

// One folder level of the backup, and the levels below it; passed gathers
// what the whole tree passed over.
void BackUpLevel(const std::string& pattern, const std::string& localDirectory, bool withSubdirs, bool dryRun,
                 PassedOver& passed) {
  const std::string path = DosFolderPart(pattern);
  const std::string mask = FileNamePart(pattern);
  const std::string dir = CompleteDirectory(localDirectory);
  PrintLine("Reading directory " + path);
  for (const RemoteDirEntry& entry : ReadDirTable(pattern)) {
    const std::string name = RemoteEntryName(entry);
    if (IsFileToBackUp(entry.Attr)) {
      ++passed.Listed;
      CheckEntryName(name);
      BackUpFile(path + name, dir + name, entry.Attr, dryRun);
    } else if (withSubdirs && IsDirectoryToDescend(entry.Attr, name)) {
      ++passed.Listed;
      CheckEntryName(name);
      EnsureLocalDirectory(dir + name, dryRun);
      BackUpLevel(path + name + "\\" + mask, dir + name, withSubdirs, dryRun, passed);
    } else {
      PassOver(passed, name, entry.Attr, false);
    }
  }
}

}  // namespace

void ArchiveTree(const std::string& pattern, const std::string& localDirectory, bool withSubdirs,
                 bool dryRun) {
  PassedOver passed;
  BackUpLevel(pattern, localDirectory, withSubdirs, dryRun, passed);
  TellPassedOver(passed, pattern);
}
