// Copying one file across the link, and bringing a file pair up to date.
//
// Neither direction may destroy a good copy on a failure: an upload writes
// into a temporary remote file in the target's folder and puts it in place
// only once every block, the date and the close went through, and a download
// writes into a temporary file beside its destination that replaces the
// destination only once every block and the date are on disk.
// Nothing here catches: each copy's TransferFile closes the local file and
// removes an unfinished temporary file as the failure passes, and the front
// end reports it.
#include <cstdint>

#include "app/dovrelfile.h"

namespace {

// One block per exchange; a shorter block ends the file.
constexpr std::uint16_t BLOCK_BYTES = MAX_DATA_BYTES;

// The platform gives no stamp only when it cannot read the file's time at
// all; the file then counts as the oldest one possible, so a remote copy is
// never made to look newer than it is.
std::uint32_t LocalStampOrOldest(LocalFile& file) { return LocalGetStamp(file).value_or(DOS_OLDEST_STAMP); }

// The remote name takes the short (8.3) form of the local source's file name
// when the platform has one that differs from the long name; otherwise it
// stays as the caller built it, whatever the local file is called.
std::string UploadRemoteName(const std::string& localName, const std::string& remoteName) {
  const std::string shortPart = FileNamePart(ShortLocalName(localName));
  if (AsciiUpper(shortPart) == AsciiUpper(FileNamePart(localName))) return remoteName;
  return DirectoryPart(remoteName) + shortPart;
}

// The stamp of a local file, read through a TransferFile of its own.
std::uint32_t LocalFileStamp(const std::string& name) {
  TransferFile transfer;
  transfer.File = LocalOpenRead(name);
  const std::uint32_t stamp = LocalStampOrOldest(transfer.File);
  LocalClose(transfer.File);
  return stamp;
}

void PrintCopyLine(const std::string& source, const std::string& destination) {
  ConsoleWrite("Copy " + source + " to " + destination);
}

}  // namespace

TransferFile::~TransferFile() {
  if (File.isOpen()) {
    try {
      LocalClose(File);
    } catch (const EInOutError&) {
      // The copy's outcome is already decided; a failed close changes nothing.
    }
  }
  if (!TempName.empty()) LocalDiscardTemp(TempName);
}

std::string ShortLocalName(const std::string& name) { return LocalShortName(name).value_or(name); }

void DownloadFile(const std::string& remoteName, const std::string& localName, bool copyAttributes) {
  FilerOpen(remoteName);
  TransferFile transfer;
  // Refuses a read-only destination before any block is read.
  transfer.File = LocalCreateBeside(localName, transfer.TempName);
  PrintCopyLine(remoteName, localName);
  std::uint8_t block[BLOCK_BYTES];
  std::uint16_t got = 0;
  do {
    got = FilerRead(block, BLOCK_BYTES);
    LocalWrite(transfer.File, block, got);
    ConsoleWrite("*");
  } while (got >= BLOCK_BYTES);
  ConsoleLineEnd();
  // A date the local file system cannot take leaves the copy's own date.
  LocalSetStamp(transfer.File, FilerGetTime());
  FilerClose();
  LocalClose(transfer.File);
  LocalReplace(transfer.TempName, localName);
  transfer.TempName.clear();
  if (copyAttributes) LocalSetAttr(localName, FilerGetAttr(remoteName));
}

namespace {

// The name in remote's folder that an upload writes before it renames. It
// is a legal 8.3 name with braces, which DOS allows and people do not type,
// so no user file carries it: the program may create over it, and a stale
// one left by a failed run is simply replaced by the next upload into that
// folder.
std::string UploadTemporaryName(const std::string& remote) { return DirectoryPart(remote) + "~DVRUP{}.$$$"; }

// Replaces the old remote file by the complete new one. The old one is
// deleted only now, and its delete may fail: there may be none, or it is
// read-only. Either way the server refuses the rename while a file holds the
// target's name, so a refused rename leaves the old file as it was, and the
// new copy stays under the temporary name. Only a link that fails between
// the two exchanges leaves no file under the target's name.
void PutUploadInPlace(const std::string& temporary, const std::string& remote) {
  FilerTryDelete(remote);
  FilerRename(temporary, remote);
}

}  // namespace

void UploadFile(const std::string& localName, const std::string& shownName, const std::string& remoteName) {
  TransferFile transfer;
  transfer.File = LocalOpenRead(localName);
  const std::string remote = UploadRemoteName(localName, remoteName);
  // An upload of a file that has the temporary name itself goes straight in.
  const std::string temporary = UploadTemporaryName(remote);
  const bool viaTemporary = AsciiUpper(remote) != AsciiUpper(temporary);
  FilerCreate(viaTemporary ? temporary : remote);
  PrintCopyLine(shownName, remote);
  std::uint8_t block[BLOCK_BYTES];
  std::size_t got = 0;
  do {
    got = LocalRead(transfer.File, block, BLOCK_BYTES);
    // The count the server reports back is not examined.
    FilerWrite(std::span<const std::uint8_t>(block, got));
    ConsoleWrite("*");
  } while (got >= BLOCK_BYTES);
  ConsoleLineEnd();
  FilerSetTime(LocalStampOrOldest(transfer.File));
  FilerClose();
  LocalClose(transfer.File);
  if (viaTemporary) PutUploadInPlace(temporary, remote);
  // The file was just read, so its attributes are expected to be readable;
  // if not, it goes across as a plain file that still needs a backup.
  const std::uint8_t attr = LocalGetAttr(localName).value_or(ATTR_ARCHIVE);
  FilerSetAttr(remote, static_cast<std::uint8_t>(attr & ATTR_SETTABLE));
}

void SyncFile(const std::string& first, const std::string& second) {
  // Only the first name is tested: when neither is a local file, the second
  // is taken as the local one and its open fails below.
  const bool firstIsLocal = LocalFileExists(first);
  const std::string& localName = firstIsLocal ? first : second;
  const std::string& remoteName = firstIsLocal ? second : first;

  FilerOpen(remoteName);
  const std::uint32_t remoteStamp = FilerGetTime();
  FilerClose();

  const std::uint32_t localStamp = LocalFileStamp(localName);

  // The date sits in the high half, year first, so an unsigned compare
  // orders the stamps by date and then time of day.
  if (remoteStamp > localStamp) {
    DownloadFile(remoteName, localName, true);
  } else if (remoteStamp < localStamp) {
    UploadFile(localName, localName, remoteName);
  }
}
