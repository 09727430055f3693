// The Wine set-up that the Windows client's scenarios rely on, checked with
// a small Windows program of its own: a COM port reaching a pseudo-terminal,
// drive E: reaching the sandbox's local folder, CR LF line ends and the exit
// code coming through, and the tests' time zone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/e2e/client_test.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// A pseudo-terminal in raw mode: the test holds the far end.
struct Pty {
  int Far = -1;
  int Near = -1;
  fs::path NearPath;

  Pty() {
    char name[256];
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&Far, &Near, name, &raw, nullptr) != 0) throw std::runtime_error("openpty");
    NearPath = name;
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty() {
    close(Far);
    close(Near);
  }
};

// What arrives on a descriptor until a count of bytes is in or the time is up.
std::string ReadUpTo(int fd, std::size_t count, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

class WinePlumbing : public ClientTest {
 protected:
  static void SetUpTestSuite() { UseUtc(); }

  RunResult RunEcho(const std::vector<std::string>& args) {
    return RunProgram(WineWords(WindowsProgram("tests/wine/com_echo.exe"), args),
                      {"XDG_CONFIG_HOME=" + box_.Config.string()}, box_.Local);
  }

  Sandbox box_;
};

struct PortCase {
  const char* Name;
  const char* Entry;  // the dosdevices entry that points at the pseudo-terminal
  const char* Port;   // the port the program opens
};

const PortCase PORT_CASES[] = {
    {"Com1", "com1", "COM1"},
    {"Com2", "com2", "COM2"},
    {"Com12", "com12", "COM12"},
};

TEST_F(WinePlumbing, BytesCrossAMappedPortBothWaysAndReachDriveE) {
  for (const PortCase& c : PORT_CASES) {
    SCOPED_TRACE(c.Name);
    const Pty pty;
    box_.MapDevice(c.Entry, pty.NearPath);
    const std::string sent("\x16\x16\x16\x10\x02 hello \x00\x10\x03", 14);
    std::thread feeder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(write(pty.Far, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    });
    std::string echoed;
    std::thread reader([&] { echoed = ReadUpTo(pty.Far, sent.size(), std::chrono::seconds(30)); });
    const RunResult run = RunEcho({c.Port, "E:\\ECHO.BIN"});
    feeder.join();
    reader.join();
    ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "echoed 14 bytes\r\nbias 0 minutes\r\n");
    EXPECT_EQ(echoed, sent);
    const Bytes kept = ReadBytes(box_.LocalE("ECHO.BIN"));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), sent);
    fs::remove(box_.LocalE("ECHO.BIN"));
  }
}

TEST_F(WinePlumbing, APortOfAnotherTestOrAnUnmappedOneDoesNotOpen) {
  // A port that an earlier run of this prefix mapped is gone with the
  // sandbox that mapped it; COM7 was never mapped.
  {
    const Pty pty;
    box_.MapDevice("com7", pty.NearPath);
    std::thread feeder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(write(pty.Far, "x", 1), 1);
    });
    const RunResult run = RunEcho({"COM7", "E:\\ECHO.BIN"});
    feeder.join();
    ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  }
  const Sandbox other;
  const RunResult run =
      RunProgram(WineWords(WindowsProgram("tests/wine/com_echo.exe"), {"COM7", "E:\\X.BIN"}),
                 {"XDG_CONFIG_HOME=" + other.Config.string()}, other.Local);
  EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
  EXPECT_EQ(run.Out.rfind("open failed", 0), 0u) << run.Out;
}

}  // namespace
}  // namespace e2e
