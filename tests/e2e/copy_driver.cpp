// A test-only driver of the two single-file copies, run under the emulator
// the way the program runs, with the program's own error trap and exit codes:
//   copy_driver down REMOTE LOCAL [ATTR]   download (copying the attribute byte with ATTR)
//   copy_driver up LOCAL REMOTE            upload
#include <string>
#include <vector>

#include "app/dovrelfile.h"

namespace {

bool copyAttributes = false;

int RunDownload(const RunSettings& settings) {
  DownloadFile(settings.FirstArg, settings.SecondArg, copyAttributes ? ASK_REMOTE_ATTR : KEEP_LOCAL_ATTR);
  return EXIT_DONE;
}
int RunUpload(const RunSettings& settings) {
  UploadRun run;
  UploadFile(settings.FirstArg, settings.FirstArg, settings.SecondArg, run, false);
  return EXIT_DONE;
}

}  // namespace

int main(int argc, char** argv) {
  ProcessInit();
  const std::vector<std::string> words = ProcessArguments(argc, argv);
  if (words.size() < 3) return EXIT_SYNTAX;
  const bool download = words[0] == "down";
  copyAttributes = words.size() > 3 && words[3] == "ATTR";
  RunSettings settings;
  settings.FirstArg = words[1];
  settings.SecondArg = words[2];
  RemoteConnection connection = ConnectRemote(settings);
  if (!connection.isOpen()) return EXIT_NO_CONNECTION;
  return RunCommand(CommandEntry{.Letter = 'X', .Run = download ? RunDownload : RunUpload}, settings,
                    connection);
}
