// Wildcard transfers ("/D", "/DM", "/U", "/UM"), remote delete ("/L") and
// rename ("/N").
//
// Every file is handled completely (copied, and deleted when moving) before
// the next entry is asked for, so a failure leaves the earlier files done and
// the later ones untouched. The remote listing stays open across the copies'
// exchanges: the server continues it after them.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "app/dovrelfile.h"

namespace {

bool HasAnyBit(std::uint8_t attr, std::uint8_t mask) { return (attr & mask) != 0; }

bool IsReadOnly(std::uint8_t attr) { return HasAnyBit(attr, ATTR_READ_ONLY); }

// A host file whose name the remote cannot hold would go across and then
// fail to be renamed into place, so it is refused before anything of it is
// sent. Where the platform has short names, remote carries the short one.
void RefuseNonDosName(const std::string& source, const std::string& remote) {
  if (DosIsShortName(FileNamePart(remote))) return;
  LocalRaiseInvalidName("local " + source + " cannot be sent: its name is not a DOS name (8.3)");
}

// A source that stays behind would be sent again by the next move, so the
// whole run stops rather than report and go on; the user hears which file
// stayed and why.
void DeleteMovedSource(const std::string& source, const std::string& remote) {
  std::string reason;
  if (LocalDelete(source, &reason)) return;
  TellUser("local " + source + " went across as " + remote + " but cannot be deleted: " + reason);
  throw EAbort();
}

}  // namespace

// The listing's names come from the remote machine and are joined straight
// onto local and remote folders; anything but a bare name could reach
// outside them ("..\X", "C:X"), name the folder itself ("", "."), stand for
// many files when sent back ("*.*" to a delete) or break the console line.
void CheckEntryName(const std::string& name) {
  if (!DosIsBareName(name)) {
    throw EDovrelException(CMD_FIND_NEXT, "remote listing entry \"" + DosPrintable(name) +
                                              "\" is not a bare file name; the listing is refused");
  }
}

namespace {

// "1 folder", "2 folders".
std::string Counted(int count, const std::string& what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

void Tell(const std::string& text) { TellUser(text); }

// A shell drops the backslashes of a name that was not quoted
// ("D:\DATA\*.TXT" arrives as "D:DATA*.TXT"), and what is left matches nothing.
std::string NothingMatches(const std::string& pattern) {
  std::string text = "nothing on the remote matches " + pattern;
  if (LocalShellCommandLine() && pattern.find_first_of("\\/") == std::string::npos) {
    text += " (a shell drops the \\ of names not quoted: quote them, as in 'D:\\DATA\\*.TXT')";
  }
  return text;
}

}  // namespace

// Only plain files are copied; a delete keeps read-only files as well.
bool PassOver(PassedOver& passed, const std::string& name, std::uint8_t attr, bool keepReadOnly) {
  // A listing of a folder may hold its own "." and ".." folders; a file of
  // such a name is refused like any entry that is not a bare name.
  const bool folder = HasAnyBit(attr, ATTR_DIRECTORY);
  if (folder && (name == "." || name == "..")) return true;
  ++passed.Listed;
  if (folder) {
    ++passed.Folders;
  } else if (HasAnyBit(attr, ATTR_VOLUME)) {
    ++passed.Labels;
  } else if (HasAnyBit(attr, ATTR_HIDDEN | ATTR_SYSTEM)) {
    ++passed.HiddenOrSystem;
  } else if (keepReadOnly && IsReadOnly(attr)) {
    ++passed.ReadOnly;
  } else {
    return false;
  }
  return true;
}

void TellPassedOver(const PassedOver& passed, const std::string& pattern) {
  if (passed.Listed == 0) Tell(NothingMatches(pattern));
  if (passed.Folders > 0) Tell("passed over " + Counted(passed.Folders, "folder") + " matching " + pattern);
  if (passed.Labels > 0)
    Tell("passed over " + Counted(passed.Labels, "volume label") + " matching " + pattern);
  if (passed.HiddenOrSystem > 0) {
    Tell("passed over " + Counted(passed.HiddenOrSystem, "hidden or system file") + " matching " + pattern);
  }
  if (passed.ReadOnly > 0)
    Tell("kept " + Counted(passed.ReadOnly, "read-only file") + " matching " + pattern);
}

void DownloadMatching(const std::string& pattern, const std::string& localDirectory, bool moveFiles,
                      bool dryRun) {
  const std::string path = DosFolderPart(pattern);
  const std::string dir = CompleteDirectory(localDirectory);
  FilerFindFirst(pattern);
  RemoteDirEntry entry{};
  PassedOver passed;
  while (FilerFindNext(entry)) {
    const std::uint8_t attr = entry.Attr;
    const std::string name = RemoteEntryName(entry);
    if (PassOver(passed, name, attr, false)) continue;
    CheckEntryName(name);
    if (dryRun) {
      PrintLine(CopyLine(path + name, dir + name));
      continue;
    }
    DownloadFile(path + name, dir + name, true);
    if (moveFiles && !IsReadOnly(attr)) FilerDelete(path + name);
  }
  TellPassedOver(passed, pattern);
}

void UploadMatching(const std::string& pattern, const std::string& remoteDirectory, bool moveFiles,
                    bool dryRun) {
  const std::string path = DosFolderPart(pattern);
  const std::string dir = CompleteDirectory(remoteDirectory);
  std::set<std::string> sent;
  const std::vector<LocalEntry> listed = LocalList(pattern, ListFilter::FilesOnly);
  if (listed.empty()) Tell("no local file matches " + pattern + " (hidden and system files are passed over)");
  for (const LocalEntry& found : listed) {
    // The remote side keeps upper-case names. Two local names that differ
    // only in case would land on one remote file, the later copy replacing
    // the earlier one, so the later one is refused before it is sent.
    const std::string name = AsciiUpper(found.Name);
    if (!sent.insert(name).second) {
      LocalRaiseInvalidName("local " + path + found.Name +
                            " cannot be sent: another listed file differs from it "
                            "only in case, and both would be " +
                            dir + name);
    }
    // The listed file itself is read and deleted, by its own spelling: a
    // fresh lookup of the upper-cased name could reach another file.
    const std::string source = path + found.Name;
    RefuseNonDosName(source, UploadRemoteName(source, dir + name));
    UploadFile(source, path + name, dir + name, dryRun);
    if (moveFiles && !dryRun && !IsReadOnly(found.Attr))
      DeleteMovedSource(source, UploadRemoteName(source, dir + name));
  }
}

void DeleteMatching(const std::string& pattern, bool dryRun) {
  const std::string dir = DosFolderPart(pattern);
  FilerFindFirst(pattern);
  RemoteDirEntry entry{};
  PassedOver passed;
  while (FilerFindNext(entry)) {
    const std::string name = RemoteEntryName(entry);
    if (PassOver(passed, name, entry.Attr, true)) continue;
    CheckEntryName(name);
    if (!dryRun) FilerDelete(dir + name);
    PrintLine("Delete " + dir + name);
  }
  TellPassedOver(passed, pattern);
}

namespace {

// "A.TXT         file    RA".
std::string ListingLine(const std::string& name, std::uint8_t attr) {
  std::string line = DosPrintable(name);
  line.resize(std::max<std::size_t>(line.size() + 2, 14), ' ');
  line += HasAnyBit(attr, ATTR_DIRECTORY) ? "folder  "
          : HasAnyBit(attr, ATTR_VOLUME)  ? "label   "
                                          : "file    ";
  constexpr std::pair<std::uint8_t, char> LETTERS[] = {
      {ATTR_READ_ONLY, 'R'}, {ATTR_HIDDEN, 'H'}, {ATTR_SYSTEM, 'S'}, {ATTR_ARCHIVE, 'A'}};
  std::string letters;
  for (const auto& [bit, letter] : LETTERS) {
    if (HasAnyBit(attr, bit)) letters += letter;
  }
  return line + (letters.empty() ? "-" : letters);
}

}  // namespace

int ListRemote(const std::string& pattern) {
  FilerFindFirst(pattern);
  RemoteDirEntry entry{};
  int listed = 0;
  while (FilerFindNext(entry)) {
    const std::string name = RemoteEntryName(entry);
    if (HasAnyBit(entry.Attr, ATTR_DIRECTORY) && (name == "." || name == "..")) continue;
    // A script takes these lines for names to act on, as the other
    // commands would: a listing they refuse is refused here too.
    CheckEntryName(name);
    PrintLine(ListingLine(name, entry.Attr));
    ++listed;
    entry = RemoteDirEntry{};
  }
  return listed;
}

void RenameRemote(const std::string& oldName, const std::string& newName) {
  const std::string target = DosFolderPart(newName).empty() ? DosFolderPart(oldName) + newName : newName;
  FilerRename(oldName, target);
  PrintLine("Rename " + oldName + " to " + target);
}
