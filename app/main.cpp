// dovrelfile: exchanges files with a remote file server over a serial line.
#include <cstdio>
#include <exception>

#include "app/dovrelfile.h"
#include "filer/trace.h"

namespace {

// An error the front end does not take ends the run here, without the
// disconnect exchange; on its way out the owners have closed the local file,
// removed an unfinished download and given the port back.
int ReportUncaught(const char* message) {
  std::fflush(stdout);
  TellUser(message);
  FilerTraceRunEnd(EXIT_NOT_FOUND_OR_UNCAUGHT);
  return EXIT_NOT_FOUND_OR_UNCAUGHT;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    ProcessInit();
    return RunCommandLine(argc, argv);
  } catch (const std::exception& error) {
    return ReportUncaught(error.what());
  } catch (...) {
    return ReportUncaught("unexpected error");
  }
}
