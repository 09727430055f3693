// Splitting and completing names in DOS form. "\" and "/" both separate
// folders, on the local side (a POSIX path) and on the remote one (DOS reads
// "/" as a separator too), so a name is split at either and at a drive's ":".
#include "app/dovrelfile.h"

namespace {

bool IsFolderSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string FileNamePart(const std::string& name) { return name.substr(DosFolderPart(name).size()); }

std::string CompleteDirectory(const std::string& name) {
  if (!name.empty() && IsFolderSeparator(name.back())) return name;
  return name + '\\';
}
