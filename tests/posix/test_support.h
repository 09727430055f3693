// Temporary folders, environment settings, raw file access and DOS stamps
// for the tests of the POSIX local services and DOS conventions.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/support/temp_folder.h"

using TempTree = testsupport::TempFolder;

// Sets (or with nullptr unsets) an environment variable for one scope.
struct ScopedEnv {
  std::string Name;
  std::optional<std::string> Saved;

  ScopedEnv(const std::string& name, const char* value) : Name(name) {
    if (const char* old = std::getenv(name.c_str())) Saved = old;
    if (value != nullptr) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (Saved) {
      setenv(Name.c_str(), Saved->c_str(), 1);
    } else {
      unsetenv(Name.c_str());
    }
  }
};

// A time zone with daylight saving for one scope, whatever the machine's zone.
struct ScopedZone {
  std::optional<ScopedEnv> Zone;

  explicit ScopedZone(const char* zone) {
    Zone.emplace("TZ", zone);
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;
  ~ScopedZone() {
    Zone.reset();
    tzset();
  }
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::optional<std::string> ReadXattr(const std::string& path, const char* name) {
  std::array<char, 256> buffer{};
  ssize_t length = getxattr(path.c_str(), name, buffer.data(), buffer.size());
  if (length < 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

inline void WriteXattr(const std::string& path, const char* name, const std::string& value) {
  if (setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0) {
    throw std::runtime_error("setxattr failed on " + path);
  }
}

inline mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("stat failed on " + path);
  return info.st_mode & 07777;
}

// A DOS stamp from its fields, packed by hand so that the tests do not rely
// on the code under test.
inline std::uint32_t Stamp(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                           unsigned second) {
  return static_cast<std::uint32_t>((year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 |
                                    second / 2);
}

using testsupport::UtcTime;
