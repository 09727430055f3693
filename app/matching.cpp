// Wildcard transfers ("/D", "/DM", "/U", "/UM"), remote delete ("/L") and
// rename ("/N").
//
// Every file is handled completely (copied, and deleted when moving) before
// the next entry is asked for, so a failure leaves the earlier files done and
// the later ones untouched. The remote listing stays open across the copies'
// exchanges: the server continues it after them.
#include <cstdint>
#include <set>
#include <string>

#include "app/dovrelfile.h"

namespace {

// Only plain files are copied; a delete keeps read-only files as well.
constexpr std::uint8_t DELETE_SKIP_MASK = ATTR_NOT_PLAIN | ATTR_READ_ONLY;

bool HasAnyBit(std::uint8_t attr, std::uint8_t mask) { return (attr & mask) != 0; }

bool IsReadOnly(std::uint8_t attr) { return HasAnyBit(attr, ATTR_READ_ONLY); }

void PrintLine(const std::string& text) {
  ConsoleWrite(text);
  ConsoleLineEnd();
}

// A host file whose name the remote cannot hold would go across and then
// fail to be renamed into place, so it is refused before anything of it is
// sent. Where the platform has short names, remote carries the short one.
void RefuseNonDosName(const std::string& source, const std::string& remote) {
  if (DosIsShortName(FileNamePart(remote))) return;
  ConsoleErrorLine("dovrelfile: " + source + " cannot be sent: its name is not a DOS name (8.3)");
  LocalRaiseInvalidName();
}

}  // namespace

// The listing's names come from the remote machine and are joined straight
// onto local and remote folders; anything but a bare name could reach
// outside them ("..\X", "C:X"), name the folder itself ("", "."), stand for
// many files when sent back ("*.*" to a delete) or break the console line.
void CheckEntryName(const std::string& name) {
  if (!IsBareEntryName(name)) throw EDovrelException(CMD_FIND_NEXT);
}

void DownloadMatching(const std::string& pattern, const std::string& localDirectory, bool moveFiles) {
  const std::string path = DirectoryPart(pattern);
  const std::string dir = CompleteDirectory(localDirectory);
  FilerFindFirst(pattern);
  RemoteDirEntry entry{};
  while (FilerFindNext(entry)) {
    const std::uint8_t attr = entry.Attr;
    if (HasAnyBit(attr, ATTR_NOT_PLAIN)) continue;
    const std::string name = RemoteEntryName(entry);
    CheckEntryName(name);
    DownloadFile(path + name, dir + name, true);
    if (moveFiles && !IsReadOnly(attr)) FilerDelete(path + name);
  }
}

void UploadMatching(const std::string& pattern, const std::string& remoteDirectory, bool moveFiles) {
  const std::string path = DirectoryPart(pattern);
  const std::string dir = CompleteDirectory(remoteDirectory);
  std::set<std::string> sent;
  for (const LocalEntry& found : LocalList(pattern, ListFilter::FilesOnly)) {
    // The remote side keeps upper-case names. Two local names that differ
    // only in case would land on one remote file, the later copy replacing
    // the earlier one, so the later one is refused before it is sent.
    const std::string name = AsciiUpper(found.Name);
    if (!sent.insert(name).second) LocalRaiseInvalidName();
    // The listed file itself is read and deleted, by its own spelling: a
    // fresh lookup of the upper-cased name could reach another file.
    const std::string source = path + found.Name;
    RefuseNonDosName(source, UploadRemoteName(source, dir + name));
    UploadFile(source, path + name, dir + name);
    // A source that stays behind would be sent again by the next move, so
    // the whole run stops rather than report and go on.
    if (moveFiles && !IsReadOnly(found.Attr) && !LocalDelete(source)) throw EAbort();
  }
}

void DeleteMatching(const std::string& pattern) {
  const std::string dir = DirectoryPart(pattern);
  FilerFindFirst(pattern);
  RemoteDirEntry entry{};
  while (FilerFindNext(entry)) {
    if (HasAnyBit(entry.Attr, DELETE_SKIP_MASK)) continue;
    const std::string name = RemoteEntryName(entry);
    CheckEntryName(name);
    FilerDelete(dir + name);
    PrintLine("Delete " + dir + name);
  }
}

void RenameRemote(const std::string& oldName, const std::string& newName) {
  const std::string target = DirectoryPart(newName).empty() ? DirectoryPart(oldName) + newName : newName;
  FilerRename(oldName, target);
  PrintLine("Rename " + oldName + " to " + target);
}
