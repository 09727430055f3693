// Copying one file across the link, and bringing a file pair up to date.
//
// Neither direction may destroy a good copy on a failure: an upload writes
// into a temporary remote file in the target's folder and puts it in place
// only once every block, the date and the close went through, and a download
// writes into a temporary file beside its destination that replaces the
// destination only once every block and the date are on disk.
// Nothing here handles a failure: each copy's TransferFile closes the local
// file and removes an unfinished temporary file as the failure passes, and
// the front end reports it (an upload that fails while putting its file in
// place says first where the new copy is).
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "app/dovrelfile.h"

namespace {

// One block per exchange, as large as the link suggests; a block shorter
// than the one asked for ends the file.
constexpr std::uint16_t BLOCK_BYTES = MAX_DATA_BYTES;

// The platform gives no stamp only when it cannot read the file's time at
// all; the file then counts as the oldest one possible, so a remote copy is
// never made to look newer than it is.
std::uint32_t LocalStampOrOldest(LocalFile& file) { return LocalGetStamp(file).value_or(DOS_OLDEST_STAMP); }

// The stamp of a local file, read through a TransferFile of its own.
std::uint32_t LocalFileStamp(const std::string& name) {
  TransferFile transfer;
  transfer.File = LocalOpenRead(name);
  const std::uint32_t stamp = LocalStampOrOldest(transfer.File);
  LocalClose(transfer.File);
  return stamp;
}

}  // namespace

std::string CopyLine(const std::string& source, const std::string& destination) {
  return "Copy " + source + " to " + destination;
}

TransferFile::~TransferFile() {
  if (File.isOpen()) {
    try {
      LocalClose(File);
    } catch (const EInOutError&) {
      // The copy's outcome is already decided; a failed close changes nothing.
    }
  }
}

std::string ShortLocalName(const std::string& name) { return LocalShortName(name).value_or(name); }

void DownloadFile(const std::string& remoteName, const std::string& localName, bool copyAttributes) {
  FilerOpen(remoteName);
  TransferFile transfer;
  // Refuses a read-only destination before any block is read.
  transfer.File = LocalCreateBeside(localName, transfer.Temp);
  // The remote tells no size: the progress line counts without a total.
  CopyStart(remoteName, localName, std::nullopt);
  std::uint8_t block[BLOCK_BYTES];
  std::uint16_t asked = 0;
  std::uint16_t got = 0;
  do {
    asked = FilerBlockBytes();
    got = FilerRead(block, asked);
    LocalWrite(transfer.File, block, got);
    CopyBlock(got);
  } while (got >= asked);
  CopyEnd();
  // A date the local file system cannot take leaves the copy's own date.
  LocalSetStamp(transfer.File, FilerGetTime());
  FilerClose();
  LocalClose(transfer.File);
  LocalReplace(transfer.Temp);
  if (copyAttributes) LocalSetAttr(localName, FilerGetAttr(remoteName));
}

namespace {

// Names that an upload writes into the target's folder before it renames:
// legal 8.3 names with braces, which DOS allows and people do not type. The
// first one the folder does not hold as something that cannot be replaced
// is used; a stale one left by a failed run is simply written over.
constexpr const char* UPLOAD_TEMPORARY_NAMES[] = {
    "~DVRUP{}.$$$", "~DVRU{1}.$$$", "~DVRU{2}.$$$", "~DVRU{3}.$$$", "~DVRU{4}.$$$",
    "~DVRU{5}.$$$", "~DVRU{6}.$$$", "~DVRU{7}.$$$", "~DVRU{8}.$$$", "~DVRU{9}.$$$",
};

// What a remote name stands for, as far as an upload is concerned.
enum class RemoteSlot {
  Free,         // nothing there
  Replaceable,  // a file that may be deleted or written over
  Blocked,      // a read-only file, a folder or a label: the server refuses both
};

// Asks before it acts: a refused exchange would end the run, so the
// attributes are read only of a name that exists.
RemoteSlot RemoteSlotOf(const std::string& name) {
  if (!FilerExists(name)) return RemoteSlot::Free;
  constexpr std::uint8_t IRREPLACEABLE = ATTR_READ_ONLY | ATTR_VOLUME | ATTR_DIRECTORY;
  return (FilerGetAttr(name) & IRREPLACEABLE) != 0 ? RemoteSlot::Blocked : RemoteSlot::Replaceable;
}

// The temporary name the upload into remote's folder writes. When every
// candidate is blocked, the upload is refused as the server would refuse
// its create.
std::string ChooseTemporaryName(const std::string& remote) {
  for (const char* candidate : UPLOAD_TEMPORARY_NAMES) {
    const std::string name = DosFolderPart(remote) + candidate;
    if (RemoteSlotOf(name) != RemoteSlot::Blocked) return name;
  }
  throw EDovrelException(CMD_CREATE, "remote " + DosFolderPart(remote) +
                                         ": every temporary name is held by a read-only file or a folder");
}

// A file of one of those names would be written over, or renamed away, by
// the upload of the next file into its folder.
void RefuseTemporaryName(const std::string& localName, const std::string& remote) {
  if (!IsUploadTemporaryName(FileNamePart(remote))) return;
  LocalRaiseInvalidName("local " + localName + " cannot be sent: " + remote +
                        " is a name this program keeps for its own temporary files");
}

// A remote whose disk is full stores what fits and says so only by the
// count it answers: the upload ends there, before the old copy is touched.
[[noreturn]] void RaiseShortWrite(const std::string& remote, std::uint16_t written, std::size_t sent,
                                  std::uint64_t stored) {
  throw EDovrelException(CMD_WRITE, "remote CMD_WRITE " + remote + ": " + std::to_string(written) + " of " +
                                        std::to_string(sent) + " bytes written, " + std::to_string(stored) +
                                        " in all (disk full?)");
}

// The failure of a step of the put-in-place, with where the new copy is: a
// rename that the remote may have carried out all the same leaves it under
// either name.
EDovrelException WithWhereTheNewCopyIs(const EDovrelException& error, const std::string& temporary,
                                       const std::string& remote) {
  const bool eitherName = error.commandCode() == CMD_RENAME && FilerFailureMayHaveRun();
  const std::string where =
      eitherName ? "; the rename may have gone through: the complete new copy of " + remote +
                       " is on the remote machine as " + remote + " or as " + temporary
                 : "; the complete new copy of " + remote + " is on the remote machine as " + temporary;
  return EDovrelException(error.commandCode(), error.detail() + where);
}

// Replaces the old remote file, when there is one, by the complete new one.
// A stop signal meanwhile takes effect only after both steps, so that it
// cannot leave the target's name empty; a link that fails between them
// does, and the report says where the new copy is. A stop held meanwhile
// ends the run before that report: it says the same first.
void PutUploadInPlace(const std::string& temporary, const std::string& remote, bool replacing) {
  LocalWithStopsHeld([&] {
    try {
      if (replacing) FilerDelete(remote);
      FilerRename(temporary, remote);
    } catch (const EDovrelException& error) {
      const EDovrelException placed = WithWhereTheNewCopyIs(error, temporary, remote);
      LocalSetStopNote("dovrelfile: " + placed.detail());
      throw placed;
    }
  });
}

}  // namespace

bool IsUploadTemporaryName(const std::string& name) {
  const std::string folded = AsciiUpper(name);
  return std::any_of(std::begin(UPLOAD_TEMPORARY_NAMES), std::end(UPLOAD_TEMPORARY_NAMES),
                     [&](const char* candidate) { return folded == candidate; });
}

std::string UploadRemoteName(const std::string& localName, const std::string& remoteName) {
  const std::string shortPart = FileNamePart(ShortLocalName(localName));
  if (AsciiUpper(shortPart) == AsciiUpper(FileNamePart(localName))) return remoteName;
  return DosFolderPart(remoteName) + shortPart;
}

void UploadFile(const std::string& localName, const std::string& shownName, const std::string& remoteName,
                bool dryRun) {
  TransferFile transfer;
  transfer.File = LocalOpenRead(localName);
  const std::string remote = UploadRemoteName(localName, remoteName);
  RefuseTemporaryName(localName, remote);
  const RemoteSlot target = RemoteSlotOf(remote);
  if (target == RemoteSlot::Blocked) {
    throw EDovrelException(CMD_CREATE,
                           "remote " + remote + ": read-only or a folder, which an upload does not replace");
  }
  if (dryRun) {
    PrintLine(CopyLine(shownName, remote));
    return;
  }
  const std::string temporary = ChooseTemporaryName(remote);
  FilerCreate(temporary);
  // The size is asked only for a progress line, which shows the time left.
  CopyStart(shownName, remote, ProgressShown() ? LocalFileSize(transfer.File) : std::nullopt);
  std::uint8_t block[BLOCK_BYTES];
  std::size_t asked = 0;
  std::size_t got = 0;
  std::uint64_t stored = 0;
  do {
    asked = FilerBlockBytes();
    got = LocalRead(transfer.File, block, asked);
    const std::uint16_t written = FilerWrite(std::span<const std::uint8_t>(block, got));
    stored += std::min<std::size_t>(written, got);
    if (written < got) RaiseShortWrite(remote, written, got, stored);
    CopyBlock(got);
  } while (got >= asked);
  CopyEnd();
  FilerSetTime(LocalStampOrOldest(transfer.File));
  FilerClose();
  LocalClose(transfer.File);
  PutUploadInPlace(temporary, remote, target == RemoteSlot::Replaceable);
  // The file was just read, so its attributes are expected to be readable;
  // if not, it goes across as a plain file that still needs a backup.
  const std::uint8_t attr = LocalGetAttr(localName).value_or(ATTR_ARCHIVE);
  FilerSetAttr(remote, static_cast<std::uint8_t>(attr & ATTR_SETTABLE));
}

void SyncFile(const std::string& first, const std::string& second, bool dryRun) {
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
  if (remoteStamp > localStamp && dryRun) {
    PrintLine(CopyLine(remoteName, localName));
  } else if (remoteStamp > localStamp) {
    DownloadFile(remoteName, localName, true);
  } else if (remoteStamp < localStamp) {
    UploadFile(localName, localName, remoteName, dryRun);
  }
}
