// The POSIX serial port on a real pseudo-terminal pair that the test opens:
// what is POSIX's own, the names found through the configuration folder,
// the lock and the exclusive mark, the terminal's settings, a device that
// goes away. What every platform's port promises (bytes both ways, the
// deadlines and the watch, a busy port, the configure's failures) is the
// serial-port contract's, checked for both platforms in tests/contract.
// Times are bounded loosely: a bound that fails shows a fault, not a figure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "filer/serial_port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A pseudo-terminal whose far end is published as dosdevices/com1 in a
// temporary configuration folder.
class PtyPort : public ::testing::Test {
 protected:
  int master_ = -1;
  fs::path config_;
  PortHandle port_ = NO_PORT;

  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    termios raw{};
    tcgetattr(master_, &raw);
    cfmakeraw(&raw);
    tcsetattr(master_, TCSANOW, &raw);
    char pattern[] = "/tmp/dovrel-port-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    config_ = pattern;
    fs::create_directories(config_ / "dovrelfile" / "dosdevices");
    fs::create_symlink(ptsname(master_), config_ / "dovrelfile" / "dosdevices" / "com1");
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }

  void TearDown() override {
    if (port_ != NO_PORT) PortClose(port_);
    if (master_ != -1) close(master_);
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(config_);
  }

  // Opens COM1 with the settings of a 115200 bit/s link.
  void OpenAt115200() {
    port_ = PortOpen("COM1");
    ASSERT_NE(port_, NO_PORT);
    PortSettings settings;
    settings.Speed = 115200;
    ASSERT_EQ(PortConfigure(port_, settings), PortFailure::None);
  }

  // Points dosdevices/<entry> somewhere else.
  void Link(const std::string& entry, const fs::path& target) {
    const fs::path link = config_ / "dovrelfile" / "dosdevices" / entry;
    fs::remove(link);
    fs::create_symlink(target, link);
  }
};

// The report names the device that the name's link leads to.
TEST_F(PtyPort, FoundThroughTheConfigurationFolder) {
  PortReport report;
  port_ = PortOpen("COM1", &report);
  EXPECT_NE(port_, NO_PORT);
  EXPECT_EQ(report.Device, ptsname(master_));
}

// Each way an open fails comes with its kind, for the front end, and its
// words. (A link to a device that is not there is the contract's.)
TEST_F(PtyPort, FailedOpensSayWhy) {
  struct Case {
    const char* Port;
    PortFailure Failure;
    const char* Reason;
  };
  fs::create_directory(config_ / "folder");
  { std::ofstream(config_ / "plain.txt") << "not a device"; }
  Link("com3", config_ / "folder");
  Link("com4", config_ / "plain.txt");
  const Case cases[] = {
      {"COM3", PortFailure::NotATerminal, "not a terminal (a folder)"},
      {"COM4", PortFailure::NotATerminal, "not a terminal"},
      {"LPT1", PortFailure::NoDevice, nullptr},
      {"COMX", PortFailure::NoDevice, nullptr},
      {"COM", PortFailure::NoDevice, nullptr},
      {"COM12", PortFailure::NoDevice, nullptr},
  };
  for (const Case& c : cases) {
    PortReport report;
    EXPECT_EQ(PortOpen(c.Port, &report), NO_PORT) << c.Port;
    EXPECT_EQ(report.Failure, c.Failure) << c.Port;
    if (c.Reason != nullptr) {
      EXPECT_EQ(report.Reason, c.Reason) << c.Port;
    }
    EXPECT_FALSE(report.Reason.empty()) << c.Port;
  }
}

// A user without the right to open the device is told so; root may open
// anything, so only another user can see the refusal.
TEST_F(PtyPort, AnUnopenableDeviceIsAPermissionFailure) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens every device";
  ASSERT_EQ(chmod(ptsname(master_), 0), 0);
  PortReport report;
  EXPECT_EQ(PortOpen("COM1", &report), NO_PORT);
  EXPECT_EQ(report.Failure, PortFailure::Permission);
  EXPECT_EQ(report.Reason, "permission denied");
}

TEST_F(PtyPort, ExclusiveUseEndsWithTheClose) {
  // Another holder of the device, like the emulator, sees the mark.
  const int other = open(ptsname(master_), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  port_ = PortOpen("COM1");
  ASSERT_NE(port_, NO_PORT);
  int exclusive = 0;
  ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  PortClose(port_);
  port_ = NO_PORT;
  ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  close(other);
}

// The settings a holder of the device found come back with the close.
TEST_F(PtyPort, SettingsComeBackWithTheClose) {
  const int other = open(ptsname(master_), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(other, &before), 0);
  OpenAt115200();
  termios during{};
  ASSERT_EQ(tcgetattr(other, &during), 0);
  ASSERT_NE(cfgetospeed(&during), cfgetospeed(&before)) << "the port's settings match the device's own";
  PortClose(port_);
  port_ = NO_PORT;
  termios after{};
  ASSERT_EQ(tcgetattr(other, &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  close(other);
}

// A device that goes away mid-run (the far end here, a pulled USB adapter on
// a real port) ends reads and writes at once, and the user hears of it once,
// by the port's name and its device.
TEST_F(PtyPort, ADeviceThatGoesAwayIsReportedOnceByName) {
  OpenAt115200();
  EXPECT_FALSE(PortGone(port_));
  const std::string device = ptsname(master_);
  close(master_);
  master_ = -1;
  std::uint8_t bytes[16] = {};
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  // What the link gives 16 bytes at 115200 bit/s: 1016 ms, and 50 ms of quiet.
  const PortReadDeadlines linkLike = {{}, 1016, 50};
  const std::size_t read = PortRead(port_, bytes, sizeof bytes, linkLike, PortReadWatch{});
  const std::size_t written = PortWrite(port_, bytes, sizeof bytes, 1016);
  PortRead(port_, bytes, sizeof bytes, linkLike, PortReadWatch{});
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(PortGone(port_));
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(written, 0u);
  EXPECT_LT(ElapsedMs(start), 500) << "the reads waited out their time-outs";
  EXPECT_EQ(said, "dovrelfile: COM1 (" + device + "): the device went away\n");
}

}  // namespace
