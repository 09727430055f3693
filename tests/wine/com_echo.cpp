// A Windows console program that proves the Wine set-up of the end-to-end
// tests: it opens a COM port as the client does (\\.\COMn), sends back what
// arrives within a second, keeps a copy of it in a file and reports the time
// zone's bias, so that a test on the Linux side can check the port, the
// drive, the line ends, the exit code and the local time under Wine.
//
//   com_echo PORT FILE     exit 0; 2 when the port cannot be opened, 3 when
//                          the file cannot be made, 4 when the port fails
#include <windows.h>

#include <string>

namespace {

// Straight to the standard output handle, so the C run-time adds no CR of
// its own: the line ends are the CR LF written here.
void Say(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int Fail(const char* what, int code) {
  Say(std::string(what) + " failed (" + std::to_string(GetLastError()) + ")\r\n");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    Say("usage: com_echo PORT FILE\r\n");
    return 1;
  }
  const std::string device = std::string("\\\\.\\") + argv[1];
  HANDLE port =
      CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return Fail("open", 2);
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 200;
  timeouts.ReadTotalTimeoutConstant = 1000;
  if (!SetCommTimeouts(port, &timeouts)) return Fail("timeouts", 4);
  char data[256];
  DWORD received = 0;
  if (!ReadFile(port, data, sizeof data, &received, nullptr)) return Fail("read", 4);
  DWORD sent = 0;
  if (!WriteFile(port, data, received, &sent, nullptr) || sent != received) return Fail("write", 4);
  CloseHandle(port);

  HANDLE file =
      CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail("create", 3);
  DWORD written = 0;
  WriteFile(file, data, received, &written, nullptr);
  CloseHandle(file);

  TIME_ZONE_INFORMATION zone{};
  GetTimeZoneInformation(&zone);
  Say("echoed " + std::to_string(received) + " bytes\r\nbias " + std::to_string(zone.Bias) + " minutes\r\n");
  return 0;
}
