// Splitting and completing names in DOS form: remote names always use "\",
// and local names reach these helpers as the command line spelled them.
#include "app/dovrelfile.h"

std::string DirectoryPart(const std::string& name) {
  const std::size_t end = name.find_last_of("\\:");
  if (end == std::string::npos) return std::string();
  return name.substr(0, end + 1);
}

std::string FileNamePart(const std::string& name) { return name.substr(DirectoryPart(name).size()); }

std::string CompleteDirectory(const std::string& name) {
  if (!name.empty() && name.back() == '\\') return name;
  return name + '\\';
}
