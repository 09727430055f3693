// The low-latency request: made and put back where the driver offers its
// serial flags (a stand-in for the driver), skipped where it does not (a
// real pseudo-terminal).
#include "platform/posix/low_latency.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace {

// A driver that keeps its flags in memory and records every change.
struct FakeDriver {
  bool Offers = true;       // the flags can be read
  bool RefusesSet = false;  // a change is refused
  int Flags = 0;
  std::vector<int> Sets;
};

FakeDriver fake;

int FakeGet(int, int* flags) {
  if (!fake.Offers) return -1;
  *flags = fake.Flags;
  return 0;
}

int FakeSet(int, int flags) {
  if (!fake.Offers || fake.RefusesSet) return -1;
  fake.Sets.push_back(flags);
  fake.Flags = flags;
  return 0;
}

constexpr DriverFlags FAKE{FakeGet, FakeSet};
constexpr int SOME_FLAGS = static_cast<int>(ASYNC_SPD_HI | ASYNC_SKIP_TEST);
constexpr int LOW = static_cast<int>(ASYNC_LOW_LATENCY);

struct LatencyCase {
  const char* Name;
  bool Offers;
  bool RefusesSet;
  int FlagsBefore;
  bool Made;
  std::vector<int> SetsAfterClose;  // every change the driver saw, in order
  int FlagsAfterClose;
};

const LatencyCase CASES[] = {
    {"TurnedOnAndBack", true, false, SOME_FLAGS, true, {SOME_FLAGS | LOW, SOME_FLAGS}, SOME_FLAGS},
    {"AlreadyOnIsLeftAlone", true, false, SOME_FLAGS | LOW, false, {}, SOME_FLAGS | LOW},
    {"NotOfferedIsSkipped", false, false, SOME_FLAGS, false, {}, SOME_FLAGS},
    {"RefusedIsSkipped", true, true, SOME_FLAGS, false, {}, SOME_FLAGS},
};

class LowLatency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(LowLatency, RequestAndPutBack) {
  const LatencyCase& c = GetParam();
  fake = FakeDriver{c.Offers, c.RefusesSet, c.FlagsBefore, {}};
  const LowLatencyChange change = LowLatencyRequest(3, FAKE);
  EXPECT_EQ(change.Made, c.Made);
  LowLatencyPutBack(3, change, FAKE);
  EXPECT_EQ(fake.Sets, c.SetsAfterClose);
  EXPECT_EQ(fake.Flags, c.FlagsAfterClose);
}

INSTANTIATE_TEST_SUITE_P(Cases, LowLatency, ::testing::ValuesIn(CASES),
                         [](const auto& test) { return std::string(test.param.Name); });

// A pseudo-terminal has no serial flags: the request through the device's
// own driver changes nothing and reports nothing.
TEST(LowLatencyOnAPty, IsSkipped) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int flags = 0;
  EXPECT_NE(DeviceDriverFlags().Get(terminal, &flags), 0);
  const LowLatencyChange change = LowLatencyRequest(terminal, DeviceDriverFlags());
  EXPECT_FALSE(change.Made);
  LowLatencyPutBack(terminal, change, DeviceDriverFlags());
  close(terminal);
  close(master);
}

}  // namespace
