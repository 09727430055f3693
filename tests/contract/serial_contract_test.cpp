// The contract of the serial-port interface (filer/serial_port.h), run against
// the realisation of the platform it is built for: the POSIX one here, the
// Windows one under Wine. The far end of the line is a real peer on a real
// pseudo-terminal (tests/contract/line-peer, started by with-line-peer, which
// names the port in DOVREL_CONTRACT_PORT); the test drives it with commands
// sent over the line itself. Only what the interface promises is checked,
// and only through the interface. Times are bounded loosely (Wine is slow
// and the machine is shared): a bound that fails shows a fault, not a figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "filer/serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The speed the line runs at while a case does not ask for another.
constexpr std::int32_t LINE_SPEED = 115200;
// The deadlines of a read, in milliseconds, the total counted from its start.
constexpr PortReadDeadlines Within(std::uint32_t totalMs, std::uint32_t intervalMs) {
  PortReadDeadlines deadlines;
  deadlines.TotalMs = totalMs;
  deadlines.IntervalMs = intervalMs;
  return deadlines;
}

// Long enough for any answer of the peer, even under Wine on a busy machine.
constexpr PortReadDeadlines GENEROUS = Within(10000, 2000);
constexpr std::uint32_t WRITE_LIMIT_MS = 10000;
// What a port configured raw 8N1 without flow control shows to the peer.
constexpr const char* RAW_LINE = " format 8N1 flow none translation none control clocal,cread";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string PeerPort() { return Environment("DOVREL_CONTRACT_PORT"); }

long ElapsedMs(Clock::time_point since, Clock::time_point until = Clock::now()) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(until - since).count());
}

// The bytes the peer's "send" makes: byte i is (seed + i) mod 256.
Bytes Pattern(unsigned seed, std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>((seed + i) % 256);
  return bytes;
}

// A status answer of the peer, field by field: "speed 9600 format 8N2 ..."
std::map<std::string, std::string> Fields(const std::string& status) {
  std::map<std::string, std::string> fields;
  std::istringstream words(status);
  std::string key, value;
  while (words >> key >> value) {
    // "speed 9600 input 4800": the input speed belongs to the speed.
    if (key == "input") {
      fields["speed"] += " input " + value;
    } else {
      fields[key] = value;
    }
  }
  return fields;
}

// A watch that ends the read once the bytes so far end with Ending.
struct EndingWatch {
  std::string Ending;
  std::string Seen;

  bool Done() const {
    return Seen.size() >= Ending.size() &&
           Seen.compare(Seen.size() - Ending.size(), Ending.size(), Ending) == 0;
  }

  static bool Arrived(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& watch = *static_cast<EndingWatch*>(context);
    watch.Seen.append(bytes, bytes + count);
    return watch.Done();
  }
};

// A watch that ends the read once Enough bytes have come, and notes when
// each chunk came.
struct CountingWatch {
  std::size_t Enough = SIZE_MAX;
  std::size_t Seen = 0;
  std::size_t Calls = 0;
  Clock::time_point Last;

  static bool Arrived(void* context, const std::uint8_t*, std::size_t count) {
    auto& watch = *static_cast<CountingWatch*>(context);
    watch.Seen += count;
    watch.Calls += 1;
    watch.Last = Clock::now();
    return watch.Seen >= watch.Enough;
  }
};

// One read and how long it took.
struct TimedRead {
  Bytes Got;
  long Ms = 0;
  Clock::time_point End;
};

// The port open and configured at a speed, the peer quiet and nothing left
// on the line from an earlier case.
class SerialContract : public testing::Test {
 protected:
  void SetUp() override { Start(LINE_SPEED); }

  void TearDown() override {
    if (port_ != NO_PORT) PortClose(port_);
  }

  void Start(std::int32_t speed) {
    ASSERT_FALSE(PeerPort().empty()) << "run through tests/contract/with-line-peer, which names the port";
    ASSERT_NO_FATAL_FAILURE(OpenAndConfigure(speed));
    Sync();
  }

  void OpenAndConfigure(std::int32_t speed) {
    PortReport report;
    port_ = PortOpen(PeerPort(), &report);
    ASSERT_NE(port_, NO_PORT) << report.Device << ": " << report.Reason;
    EXPECT_EQ(report.Failure, PortFailure::None);
    PortSettings settings;
    settings.Speed = speed;
    ASSERT_EQ(PortConfigure(port_, settings), PortFailure::None);
  }

  void Say(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(
        PortWrite(port_, reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), WRITE_LIMIT_MS),
        line.size());
  }

  // Reads until the bytes end with ending; what came, ending included.
  std::string ReadThrough(const std::string& ending) {
    EndingWatch watch{ending, {}};
    std::uint8_t buffer[65536];
    const auto limit = Clock::now() + std::chrono::milliseconds(GENEROUS.TotalMs);
    while (!watch.Done() && Clock::now() < limit) {
      if (PortRead(port_, buffer, sizeof buffer, GENEROUS, {EndingWatch::Arrived, &watch}) == 0) break;
    }
    return watch.Seen;
  }

  // The peer's answer to a command, without its line end.
  std::string Ask(const std::string& command) {
    Say(command);
    std::string answer = ReadThrough("\n");
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

  // Stops what the peer was still doing and reads the line empty.
  void Sync() {
    Say("reset");
    const std::string seen = ReadThrough("ready\n");
    ASSERT_TRUE((EndingWatch{"ready\n", seen}.Done())) << seen;
  }

  TimedRead Read(std::size_t count, const PortReadDeadlines& deadlines, const PortReadWatch& watch = {}) {
    TimedRead read;
    read.Got.resize(count);
    const auto start = Clock::now();
    read.Got.resize(PortRead(port_, read.Got.data(), count, deadlines, watch));
    read.End = Clock::now();
    read.Ms = ElapsedMs(start, read.End);
    return read;
  }

  // Reads count bytes in as many reads as it takes, within the generous limits.
  Bytes ReadAll(std::size_t count) {
    Bytes all;
    while (all.size() < count) {
      const TimedRead read = Read(count - all.size(), GENEROUS);
      if (read.Got.empty()) break;
      all.insert(all.end(), read.Got.begin(), read.Got.end());
    }
    return all;
  }

  PortHandle port_ = NO_PORT;
};

class ConfiguredSpeed : public SerialContract, public testing::WithParamInterface<std::int32_t> {
 protected:
  void SetUp() override { Start(GetParam()); }
};

TEST_P(ConfiguredSpeed, ThePeerSeesARawLineAtTheSpeedAndItsOwnSettingsAfterTheClose) {
  EXPECT_EQ(Ask("status"), "speed " + std::to_string(GetParam()) + RAW_LINE);

  const auto own = Fields(Ask("own"));
  ASSERT_EQ(own.at("speed"), "9600");
  ASSERT_NE(own.at("flow"), "none");
  Say("watch-restore");
  PortClose(port_);
  port_ = NO_PORT;
  // The peer looks every few milliseconds; the close has restored the line
  // by the time it returns.
  PortPause(300);
  ASSERT_NO_FATAL_FAILURE(OpenAndConfigure(LINE_SPEED));
  const std::string restored = Ask("restored");
  ASSERT_NE(restored, "not restored");
  // What a Windows port keeps of a line is its device control block: the
  // speed, the format and the flow control, which are checked here. (Wine
  // rebuilds the terminal's other flags from the block, so a terminal's
  // translations do not come back; the POSIX port's own tests check that
  // they do there.)
  const auto back = Fields(restored);
  EXPECT_EQ(back.at("speed"), own.at("speed")) << restored;
  EXPECT_EQ(back.at("format"), own.at("format")) << restored;
  EXPECT_EQ(back.at("flow"), own.at("flow")) << restored;
}

INSTANTIATE_TEST_SUITE_P(Speeds, ConfiguredSpeed, testing::Values(115200, 57600));

TEST_F(SerialContract, AReadReturnsAsSoonAsItsCountHasArrived) {
  const PortReadDeadlines patient = Within(10000, 5000);
  Say("send 64 100 64 0 1");
  const TimedRead first = Read(32, patient);
  const TimedRead second = Read(32, patient);
  EXPECT_LT(first.Ms, 2000);
  EXPECT_LT(second.Ms, 1000);
  Bytes both = first.Got;
  both.insert(both.end(), second.Got.begin(), second.Got.end());
  EXPECT_EQ(both, Pattern(1, 64));
}

TEST_F(SerialContract, EveryByteValuePassesUnchangedBothWays) {
  // Every value, CR, LF, XON, XOFF, NUL, DEL and 0xFF among them, 32 times
  // over, in one write. (Wine ignores the block's NUL discarding, so under
  // Wine this cannot show a Windows port that asks for it.)
  const Bytes sent = Pattern(0, 8192);
  Say("echo " + std::to_string(sent.size()));
  ASSERT_EQ(PortWrite(port_, sent.data(), sent.size(), WRITE_LIMIT_MS), sent.size());
  EXPECT_EQ(ReadAll(sent.size()), sent);

  Say("send 256 0 256 0 0");
  EXPECT_EQ(ReadAll(256), Pattern(0, 256));
}

TEST_F(SerialContract, TheWatchEndsTheReadOnceTheBytesDecideIt) {
  // Ten bytes every 40 ms: 1.6 s for them all.
  Say("send 400 0 10 40 7");
  CountingWatch watch;
  watch.Enough = 30;
  const TimedRead early = Read(400, Within(20000, 2000), {CountingWatch::Arrived, &watch});
  EXPECT_GE(early.Got.size(), 30u);
  EXPECT_LT(early.Got.size(), 200u);
  EXPECT_EQ(early.Got.size(), watch.Seen);
  EXPECT_LT(early.Ms, 1200);

  // Nothing was lost by ending early: the rest follows in order.
  Bytes all = early.Got;
  const Bytes rest = ReadAll(400 - early.Got.size());
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, Pattern(7, 400));
}

// When the read's data is off the line and in the watch's hands, the read
// ends there: a read that waited for the interval after the last byte would
// take two seconds more.
TEST_F(SerialContract, TheWatchEndsTheReadAtTheDecidingByteOfAQuietLine) {
  Say("send 16 0 16 0 9");
  CountingWatch watch;
  watch.Enough = 16;
  const TimedRead read = Read(400, Within(20000, 2000), {CountingWatch::Arrived, &watch});
  EXPECT_EQ(read.Got, Pattern(9, 16));
  ASSERT_GT(watch.Calls, 0u);
  EXPECT_LT(ElapsedMs(watch.Last, read.End), 500);
}

struct SilenceCase {
  const char* Name;
  std::uint32_t TotalMs;
  std::uint32_t PutOffMs;  // how far ahead of the read's start its total counts from
  std::size_t Count;
};

class SilentLine : public SerialContract, public testing::WithParamInterface<SilenceCase> {};

TEST_P(SilentLine, AReadOfNothingEndsAtTheTotalTimeout) {
  const SilenceCase& c = GetParam();
  PortReadDeadlines deadlines = Within(c.TotalMs, 50);
  deadlines.From = Clock::now() + std::chrono::milliseconds(c.PutOffMs);
  const long total = static_cast<long>(c.PutOffMs + c.TotalMs);
  const TimedRead read = Read(c.Count, deadlines);
  EXPECT_TRUE(read.Got.empty());
  EXPECT_GE(read.Ms, total - 1);
  EXPECT_LT(read.Ms, 5 * total);
}

INSTANTIATE_TEST_SUITE_P(Totals, SilentLine,
                         testing::Values(SilenceCase{"Short", 300, 0, 10}, SilenceCase{"Long", 600, 0, 200},
                                         SilenceCase{"PutOff", 300, 300, 20}),
                         [](const testing::TestParamInfo<SilenceCase>& row) { return row.param.Name; });

TEST_F(SerialContract, TheIntervalEndsTheReadAfterTheLastByte) {
  Say("send 5 100 1 10 3");
  CountingWatch watch;
  const TimedRead read = Read(100, Within(10000, 200), {CountingWatch::Arrived, &watch});
  EXPECT_EQ(read.Got, Pattern(3, 5));
  ASSERT_GT(watch.Calls, 0u);
  const long quiet = ElapsedMs(watch.Last, read.End);
  EXPECT_GE(quiet, 200);
  EXPECT_LT(quiet, 1000);
  EXPECT_LT(read.Ms, 5000);
}

struct GatherCase {
  const char* Name;
  std::uint32_t GapMs;     // between the peer's chunks of ten bytes
  std::uint32_t Interval;  // the port's
  std::size_t Read;        // what one read returns of the 80 bytes sent
};

class ChunkGaps : public SerialContract, public testing::WithParamInterface<GatherCase> {};

TEST_P(ChunkGaps, ChunksCloserThanTheIntervalAreGatheredIntoOneRead) {
  const GatherCase& c = GetParam();
  Say("send 80 0 10 " + std::to_string(c.GapMs) + " 5");
  const TimedRead read = Read(80, Within(20000, c.Interval));
  EXPECT_EQ(read.Got, Pattern(5, c.Read));
  EXPECT_LT(read.Ms, 10000);
}

INSTANTIATE_TEST_SUITE_P(Gaps, ChunkGaps,
                         testing::Values(GatherCase{"CloserThanTheInterval", 50, 300, 80},
                                         GatherCase{"FartherThanTheInterval", 600, 150, 10}),
                         [](const testing::TestParamInfo<GatherCase>& row) { return row.param.Name; });

class Purge : public SerialContract, public testing::WithParamInterface<PortPurge> {};

TEST_P(Purge, DropsWhatWasReceivedAndNotRead) {
  Say("send 100 0 100 0 0");
  // Time for the bytes to arrive and wait in the port's queue.
  PortPause(300);
  PortPurgeQueues(port_, GetParam());
  Say("send 50 0 50 0 128");
  EXPECT_EQ(Read(150, Within(3000, 500)).Got, Pattern(128, 50));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Purge, testing::Values(PortPurge::Queues, PortPurge::QueuesAbort));

TEST_F(SerialContract, WhatWaitsIsReadWithoutWaitingAndThePurgeDropsTheRest) {
  std::uint8_t bytes[4096];
  Clock::time_point start = Clock::now();
  EXPECT_EQ(PortReadWaiting(port_, bytes, sizeof bytes), 0u);
  EXPECT_LT(ElapsedMs(start), 500);
  Say("send 100 0 100 0 0");
  // Time for the bytes to arrive and wait in the port's queue.
  PortPause(300);
  start = Clock::now();
  const std::size_t got = PortReadWaiting(port_, bytes, 60);
  EXPECT_LT(ElapsedMs(start), 500);
  EXPECT_EQ(Bytes(bytes, bytes + got), Pattern(0, 60));
  PortPurgeQueues(port_, PortPurge::Queues);
  EXPECT_EQ(PortReadWaiting(port_, bytes, sizeof bytes), 0u);
  Say("send 50 0 50 0 128");
  EXPECT_EQ(Read(150, Within(3000, 500)).Got, Pattern(128, 50));
}

TEST_F(SerialContract, ASecondOpenOfAHeldPortIsBusyUntilTheClose) {
  PortReport report;
  const PortHandle second = PortOpen(PeerPort(), &report);
  if (second != NO_PORT) PortClose(second);
  EXPECT_EQ(second, NO_PORT);
  EXPECT_EQ(report.Failure, PortFailure::Busy) << report.Reason;
  EXPECT_EQ(report.Reason, "in use by another process");

  // The report of the open that succeeds keeps nothing of the failure.
  PortClose(port_);
  port_ = PortOpen(PeerPort(), &report);
  EXPECT_NE(port_, NO_PORT) << report.Reason;
  EXPECT_EQ(report.Failure, PortFailure::None);
  EXPECT_EQ(report.Reason, "");
}

// No speed is a line refused, as one the device would not take, for the
// connect to tell the user.
TEST_F(SerialContract, AConfigureWithoutASpeedIsALineRefusal) {
  PortClose(port_);
  port_ = PortOpen(PeerPort());
  ASSERT_NE(port_, NO_PORT);
  PortSettings settings;
  settings.Speed = 0;
  EXPECT_EQ(PortConfigure(port_, settings), PortFailure::LineRefused);
}

TEST(SerialContractWithoutAPort, AConfigureReadOrWriteOfAPortThatIsNotOpenDoesNothing) {
  const PortHandle never = 12345;
  PortSettings settings;
  settings.Speed = LINE_SPEED;
  EXPECT_EQ(PortConfigure(never, settings), PortFailure::SettingsUnreadable);
  std::uint8_t byte = 0;
  EXPECT_EQ(PortWrite(never, &byte, 1, WRITE_LIMIT_MS), 0u);
  const auto start = Clock::now();
  EXPECT_EQ(PortRead(never, &byte, 1, GENEROUS, {}), 0u);
  EXPECT_LT(ElapsedMs(start), 1000) << "the read of no port waited";
}

struct MissingCase {
  const char* Name;
  std::string Port;
  const char* Reason;  // the same words on every platform, where there are
};

void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.Name; }

class MissingDevice : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingDevice, OpensNothing) {
  const MissingCase& c = GetParam();
  ASSERT_FALSE(c.Port.empty()) << "run through tests/contract/with-line-peer, which names the ports";
  PortReport report;
  const PortHandle port = PortOpen(c.Port, &report);
  if (port != NO_PORT) PortClose(port);
  EXPECT_EQ(port, NO_PORT);
  EXPECT_EQ(report.Failure, PortFailure::NoDevice) << report.Reason;
  EXPECT_FALSE(report.Reason.empty());
  if (c.Reason != nullptr) {
    EXPECT_EQ(report.Reason, c.Reason);
  }
}

// COM0 has no mapping (a POSIX port tells the link to make); the other is
// mapped to a device that is not there.
INSTANTIATE_TEST_SUITE_P(Names, MissingDevice,
                         testing::Values(MissingCase{"Unmapped", "COM0", nullptr},
                                         MissingCase{"MappedToNothing",
                                                     Environment("DOVREL_CONTRACT_MISSING_PORT"),
                                                     "no such device"}),
                         [](const testing::TestParamInfo<MissingCase>& row) { return row.param.Name; });

}  // namespace
