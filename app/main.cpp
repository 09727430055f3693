// dovrelfile: exchanges files with a remote file server over a serial line.
#include <cstdio>
#include <exception>

#include "app/dovrelfile.h"

namespace {

// An error the front end does not take ends the run here, without the
// closing steps: the operating system releases the file and the port.
int ReportUncaught(const char* message) {
  std::fflush(stdout);
  ConsoleErrorLine(std::string("dovrelfile: ") + message);
  return EXIT_NOT_FOUND_OR_UNCAUGHT;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    ProcessInit();
    return RunProgram(ProcessArguments(argc, argv));
  } catch (const std::exception& error) {
    return ReportUncaught(error.what());
  } catch (...) {
    return ReportUncaught("unexpected error");
  }
}
