// Splitting and completing names in DOS form. "\" and "/" both separate
// folders, on the local side (a POSIX path) and on the remote one (DOS reads
// "/" as a separator too), so a name is split at either and at a drive's ":".
#include "app/dovrelfile.h"

namespace {

constexpr const char* NAME_SEPARATORS = "\\/:";

bool IsFolderSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string DirectoryPart(const std::string& name) {
  const std::size_t end = name.find_last_of(NAME_SEPARATORS);
  if (end == std::string::npos) return std::string();
  return name.substr(0, end + 1);
}

std::string FileNamePart(const std::string& name) { return name.substr(DirectoryPart(name).size()); }

std::string CompleteDirectory(const std::string& name) {
  if (!name.empty() && IsFolderSeparator(name.back())) return name;
  return name + '\\';
}
