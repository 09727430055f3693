// Support for the tests of the listing commands (wildcard transfers, delete,
// archive backup): files with DOS attribute bytes on either side, kept as
// the client and the emulator keep them, and the commands of an emulator log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/dos_posix.h"
#include "tests/e2e/client_test.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {

using Lines = std::vector<std::string>;

// The commands of the exchanges in an emulator log, in order.
inline Lines ExchangeCommands(const std::string& log) {
  Lines commands;
  for (const std::string& line : ExchangeLines(log)) {
    const std::size_t start = line.find("CMD_");
    const std::size_t end = line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", start);
    commands.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  return commands;
}

inline std::size_t CountOf(const Lines& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

inline Lines Sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The attribute byte as the client and the emulator see it.
inline std::uint8_t AttrOf(const fs::path& path) {
  const std::optional<std::uint8_t> attr = DosGetAttr(path.string());
  if (!attr) throw std::runtime_error("no attributes: " + path.string());
  return *attr;
}

// A file with its attribute byte, its folders made as needed.
inline void PutFile(const fs::path& path, std::uint8_t attr, const Bytes& contents = {'x'}) {
  fs::create_directories(path.parent_path());
  WriteBytes(path, contents);
  if (!DosSetAttr(path.string(), attr)) throw std::runtime_error("cannot set attributes: " + path.string());
}

inline void PutFolder(const fs::path& path, std::uint8_t attr) {
  fs::create_directories(path);
  if (!DosSetAttr(path.string(), attr)) throw std::runtime_error("cannot set attributes: " + path.string());
}

// Keeps a file from being deleted, even by root, while it lives.
class UndeletableFile {
 public:
  explicit UndeletableFile(const fs::path& path) : path_(path) { set_ = SetImmutable(true); }
  UndeletableFile(const UndeletableFile&) = delete;
  UndeletableFile& operator=(const UndeletableFile&) = delete;
  ~UndeletableFile() {
    if (set_) SetImmutable(false);
  }
  bool isSet() const { return set_; }

 private:
  bool SetImmutable(bool on) const {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }

  fs::path path_;
  bool set_ = false;
};

// ---------------------------------------------------------------- a download's temporary file

inline constexpr const char* TEMP_PREFIX = ".DVR";

// The temporary files of a folder: the names that start with ".DVR".
inline Lines TempFiles(const fs::path& folder) {
  Lines temps;
  for (const std::string& name : EntryNames(folder)) {
    if (name.starts_with(TEMP_PREFIX)) temps.push_back(name);
  }
  return temps;
}

// Waits until the folder holds one temporary file of at least minimum
// bytes; its path, or none after a generous limit.
inline std::optional<fs::path> WaitForTempFile(const fs::path& folder, std::uintmax_t minimum) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const Lines temps = TempFiles(folder);
    std::error_code error;
    if (temps.size() == 1 && fs::file_size(folder / temps.front(), error) >= minimum && !error) {
      return folder / temps.front();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// A sandbox with names for the host paths of remote drives C: and D: and of
// the local drive E:, written with "/".
class ListingTest : public ClientTest {
 protected:
  static void SetUpTestSuite() { UseUtc(); }

  fs::path C(const std::string& relative) const { return box_.Root / "C" / relative; }
  fs::path D(const std::string& relative) const { return box_.Root / "D" / relative; }
  fs::path E(const std::string& relative) const { return box_.Local / relative; }

  Sandbox box_;
};

}  // namespace e2e
