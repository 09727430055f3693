// Copying one file across the link, and bringing a file pair up to date.
//
// Neither direction may destroy a good copy on a failure: an upload opens
// its local source before it creates (and so truncates) the remote file, and
// a download writes into a temporary file beside its destination that
// replaces the destination only once every block and the date are on disk.
// Nothing here catches: the front end reports the failure and its closing
// step closes TransferFile and removes an unfinished temporary file.
#include <cstdint>

#include "app/dovrelfile.h"

namespace {

// One block per exchange; a shorter block ends the file.
constexpr std::uint16_t BLOCK_BYTES = MAX_DATA_BYTES;

// Only these attribute bits describe a file the remote side can hold:
// read-only, hidden, system and archive.
constexpr std::uint8_t UPLOAD_ATTR_MASK = 0x27;

// 1980-01-01 00:00:00, the oldest DOS stamp.
constexpr std::uint32_t OLDEST_STAMP = 0x00210000;

// The platform gives no stamp only when it cannot read the file's time at
// all; the file then counts as the oldest one possible, so a remote copy is
// never made to look newer than it is.
std::uint32_t LocalStampOrOldest(LocalFile& file) { return LocalGetStamp(file).value_or(OLDEST_STAMP); }

// The remote name takes the short (8.3) form of the local source's file name
// when the platform has one that differs from the long name; otherwise it
// stays as the caller built it, whatever the local file is called.
std::string UploadRemoteName(const std::string& localName, const std::string& remoteName) {
  const std::string shortPart = FileNamePart(ShortLocalName(localName));
  if (UpperCaseAscii(shortPart) == UpperCaseAscii(FileNamePart(localName))) return remoteName;
  return DirectoryPart(remoteName) + shortPart;
}

void PrintCopyLine(const std::string& source, const std::string& destination) {
  ConsoleWrite("Copy " + source + " to " + destination);
}

}  // namespace

std::string ShortLocalName(const std::string& name) { return LocalShortName(name).value_or(name); }

void DownloadFile(const std::string& remoteName, const std::string& localName, bool copyAttributes) {
  FilerOpen(remoteName);
  TransferFileState& transfer = TransferFile();
  // Refuses a read-only destination before any block is read.
  transfer.File = LocalCreateBeside(localName, transfer.TempName);
  PrintCopyLine(remoteName, localName);
  std::uint8_t block[BLOCK_BYTES];
  std::uint16_t got = 0;
  do {
    FilerRead(block, BLOCK_BYTES, got);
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

void UploadFile(const std::string& localName, const std::string& remoteName) {
  TransferFileState& transfer = TransferFile();
  transfer.File = LocalOpenRead(localName);
  const std::string remote = UploadRemoteName(localName, remoteName);
  FilerCreate(remote);
  PrintCopyLine(localName, remote);
  std::uint8_t block[BLOCK_BYTES];
  std::size_t got = 0;
  do {
    got = LocalRead(transfer.File, block, BLOCK_BYTES);
    // The count the server reports back is not examined.
    FilerWrite(block, static_cast<std::uint16_t>(got));
    ConsoleWrite("*");
  } while (got >= BLOCK_BYTES);
  ConsoleLineEnd();
  FilerSetTime(LocalStampOrOldest(transfer.File));
  FilerClose();
  LocalClose(transfer.File);
  // The file was just read, so its attributes are expected to be readable;
  // if not, it goes across as a plain file that still needs a backup.
  const std::uint8_t attr = LocalGetAttr(localName).value_or(ATTR_ARCHIVE);
  FilerSetAttr(remote, static_cast<std::uint8_t>(attr & UPLOAD_ATTR_MASK));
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

  TransferFileState& transfer = TransferFile();
  transfer.File = LocalOpenRead(localName);
  const std::uint32_t localStamp = LocalStampOrOldest(transfer.File);
  LocalClose(transfer.File);

  // The date sits in the high half, year first, so an unsigned compare
  // orders the stamps by date and then time of day.
  if (remoteStamp > localStamp) {
    DownloadFile(remoteName, localName, true);
  } else if (remoteStamp < localStamp) {
    UploadFile(localName, remoteName);
  }
}
