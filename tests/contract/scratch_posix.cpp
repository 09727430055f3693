// The scratch folder on POSIX: a temporary folder mapped as drive E: through
// a configuration folder of its own (XDG_CONFIG_HOME), as a user maps one.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "tests/contract/scratch.h"

namespace {

std::filesystem::path base;

}  // namespace

std::string ScratchFolderMake() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dovrel-contract-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  base = pattern;
  std::filesystem::create_directories(base / "config" / "dovrelfile" / "dosdevices");
  std::filesystem::create_directory(base / "e");
  std::filesystem::create_symlink(base / "e", base / "config" / "dovrelfile" / "dosdevices" / "e:");
  setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  return "E:\\";
}

void ScratchFolderRemove() {
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
}
