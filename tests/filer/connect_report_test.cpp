// What a failed connect tells the user, against the fake port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filer/filer.h"
#include "filer/trace.h"
#include "tests/filer/fake_port.h"

namespace {

// Each case switches on at most one fault in the fake port or picks a bad speed, runs one connect
// that must fail, and compares the whole failure text. The tests after the table check the notices
// sent while a silent connect repeats, and that a later success wipes the text an earlier failure
// left.
struct ReportCase {
  const char* Name = "";
  bool OpenFails = false;
  bool ReadSettingsFails = false;
  bool ApplySettingsFails = false;
  bool SetTimeoutsFails = false;
  // A speed the link accepts, so a case that leaves it alone fails only for the fault it switches
  // on.
  std::int32_t Speed = 115200;
  const char* Report = "";
};

class ConnectReport : public ::testing::TestWithParam<ReportCase> {
 protected:
  void SetUp() override {
    // Link and fake port outlive a test. A link still connected would make the next FilerConnect
    // return true without touching the port.
    FilerReset();
    FakePortReset();
  }
};

// The fake answers nothing, so every connect that gets as far as the
// exchange fails there.
TEST_P(ConnectReport, NamesThePortTheDeviceAndTheReason) {
  const ReportCase& c = GetParam();
  FakePort().OpenFails = c.OpenFails;
  FakePort().ReadSettingsFails = c.ReadSettingsFails;
  FakePort().ApplySettingsFails = c.ApplySettingsFails;
  FakePort().SetTimeoutsFails = c.SetTimeoutsFails;
  EXPECT_FALSE(FilerConnect("COM3", c.Speed));
  EXPECT_EQ(FilerConnectFailure(), c.Report);
}

// Designated initializers must follow the field order of ReportCase. Name becomes part of the
// test's name, so it must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectReport,
    ::testing::Values(
        ReportCase{.Name = "NoPort", .OpenFails = true, .Report = "COM3 (/dev/fake): no such device"},
        ReportCase{.Name = "NoSettings",
                   .ReadSettingsFails = true,
                   .Report = "COM3 (/dev/fake): cannot read the line settings"},
        ReportCase{.Name = "NoTimeouts",
                   .SetTimeoutsFails = true,
                   .Report = "COM3 (/dev/fake): cannot set the time-outs"},
        ReportCase{.Name = "SpeedZero", .Speed = 0, .Report = "COM3 (/dev/fake): speed 0 bit/s refused"},
        ReportCase{
            .Name = "SpeedNegative", .Speed = -9600, .Report = "COM3 (/dev/fake): speed -9600 bit/s refused"},
        ReportCase{.Name = "SpeedRefusedByTheDevice",
                   .ApplySettingsFails = true,
                   .Speed = 9600,
                   .Report = "COM3 (/dev/fake): speed 9600 bit/s refused by the device"},
        ReportCase{.Name = "Silence",
                   .Speed = 9600,
                   .Report = "COM3 (/dev/fake): no answer from the remote machine"}),
    [](const auto& test) { return std::string(test.param.Name); });

// Outlives each test, so a test that reads it clears it first.
std::vector<std::string> notices;

void KeepNotice(const std::string& text) { notices.push_back(text); }

// A connect met with silence takes seconds: each repeat is told as it
// starts, naming the port and its device.
TEST(ConnectSilence, EachRepeatIsToldWithThePort) {
  FilerReset();
  FakePortReset();
  notices.clear();
  FilerSetNoticeSink(KeepNotice);
  EXPECT_FALSE(FilerConnect("COM3", 9600));
  // Unhooked before the check, so connects in later tests add nothing to notices.
  FilerSetNoticeSink(nullptr);
  // Three attempts give two notices, because the first attempt is not announced.
  EXPECT_EQ(notices,
            (std::vector<std::string>{"no answer on COM3 (/dev/fake), trying again: attempt 2 of 3",
                                      "no answer on COM3 (/dev/fake), trying again: attempt 3 of 3"}));
}

TEST(ConnectReportAfterSuccess, IsEmpty) {
  FilerReset();
  FakePortReset();
  EXPECT_FALSE(FilerConnect("COM1", 115200));
  // Without a text left by the failure, the final check for an empty one would prove nothing.
  ASSERT_FALSE(FilerConnectFailure().empty());
  // Queued only now, since the first connect would otherwise have taken this reply and succeeded.
  FakePort().Replies.push_back(Whole(EncodeFrame({0x01, CMD_CONNECT, 0, 0x81, 0x02, 0, 0})));
  EXPECT_TRUE(FilerConnect("COM1", 115200));
  EXPECT_EQ(FilerConnectFailure(), "");
}

}  // namespace
