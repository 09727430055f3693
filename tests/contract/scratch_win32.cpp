// The scratch folder on Windows: a new folder in the user's temporary folder.
#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/contract/scratch.h"

namespace {

// Set by ScratchFolderMake once the folder exists; ScratchFolderRemove deletes whatever it names.
std::string folder;

}  // namespace

std::string ScratchFolderMake() {
  char temp[MAX_PATH + 1] = {};
  // A result above MAX_PATH means the buffer was too small.
  const DWORD length = GetTempPathA(sizeof temp, temp);
  if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetTempPathA");
  // Counts past names already taken, DVR1234-0 then DVR1234-1 for process 1234; another error
  // throws, since retrying might never end.
  for (unsigned attempt = 0;; ++attempt) {
    const std::string name =
        std::string(temp) + "DVR" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
    if (CreateDirectoryA(name.c_str(), nullptr) != 0) {
      folder = name + "\\";
      return folder;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("CreateDirectoryA " + name);
  }
}

void ScratchFolderRemove() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
