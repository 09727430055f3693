// A file's date crosses the link as the local time of its own day: by the
// daylight-saving rule of that day's year, also where a zone's rule has
// changed since. Each row is a date on which the old rule and today's
// disagree; the Windows client under Wine must give the Linux client's
// stamps, both ways, for every year whose rule the system keeps.
#include <gtest/gtest.h>

#include "tests/e2e/case_names.h"
#include "tests/e2e/client_test.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

struct LocalDateCase {
  const char* Name;
  const char* Zone;
  int Year, Month, Day, Hour, Minute;
  int OffsetHours;      // the zone's offset from UTC on that day, by that year's rule
  std::uint32_t Stamp;  // the local time as a DOS stamp
};

const LocalDateCase LOCAL_DATE_CASES[] = {
    // Daylight saving began on the first Sunday of April until 2006.
    {"NewYork2005March", "America/New_York", 2005, 3, 20, 12, 0, -5, 0x32746000},
    // And it ended on the last Sunday of October.
    {"NewYork2006October", "America/New_York", 2006, 10, 30, 12, 0, -5, 0x355E6000},
    // Until 1995 it ended on the last Sunday of September.
    {"Berlin1995October", "Europe/Berlin", 1995, 10, 15, 12, 0, 1, 0x1F4F6000},
    // It began on the last Sunday of October until 2007.
    {"Sydney2005October", "Australia/Sydney", 2005, 10, 18, 12, 0, 10, 0x33526000},
    {"Sydney1995October", "Australia/Sydney", 1995, 10, 15, 12, 0, 10, 0x1F4F6000},
    // Days on which both rules agree, one of them in daylight saving time.
    {"NewYork2021July", "America/New_York", 2021, 7, 1, 12, 0, -4, 0x52E16000},
    {"Sydney2021January", "Australia/Sydney", 2021, 1, 10, 12, 0, 11, 0x522A6000},
};

// The universal time of the row's local time: its file date on the host.
std::time_t UniversalTime(const LocalDateCase& c) {
  return UtcTime(c.Year, c.Month, c.Day, c.Hour, c.Minute, 0) - c.OffsetHours * 3600;
}

// The row's stamp as the emulator's log shows it, in the reply to a
// download's date query and in an upload's date request.
std::string StampText(const LocalDateCase& c) {
  char text[32];
  std::snprintf(text, sizeof text, "stamp 0x%08X", static_cast<unsigned>(c.Stamp));
  return text;
}

enum class Direction { Download, Upload };

// The host date that one copy leaves on its destination, the source dated
// at the row's universal time, every program in the row's zone.
std::time_t DateAfterCopy(const LocalDateCase& c, Direction direction, const fs::path& program,
                          std::string& log) {
  const Sandbox box;
  const bool download = direction == Direction::Download;
  const fs::path source = download ? box.RemoteD("F.TXT") : box.LocalE("F.TXT");
  const fs::path destination = download ? box.LocalE("IN/F.TXT") : box.RemoteD("IN/F.TXT");
  fs::create_directories(destination.parent_path());
  WriteBytes(source, {'d', 'a', 't', 'e'});
  SetModified(source, UniversalTime(c));
  RunOptions options;
  options.Environment = {std::string("TZ=") + c.Zone};
  const std::vector<std::string> args = download ? std::vector<std::string>{"/D", "D:\\F.TXT", "E:\\IN"}
                                                 : std::vector<std::string>{"/U", "E:\\F.TXT", "D:\\IN"};
  const RunResult run = RunWithServer(box, args, options, program);
  log = run.ServerLog;
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err << run.ServerLog;
  if (!fs::exists(destination)) {
    ADD_FAILURE() << destination << " was not copied:\n" << run.Out << run.ServerLog;
    return 0;
  }
  return Modified(destination);
}

class LocalDates : public ClientTestWithParam<LocalDateCase> {};

TEST_P(LocalDates, CrossAsTheLocalTimeOfTheirOwnYearBothWays) {
  const LocalDateCase& c = GetParam();
  for (const Direction direction : {Direction::Download, Direction::Upload}) {
    SCOPED_TRACE(direction == Direction::Download ? "download" : "upload");
    std::string log;
    const std::time_t date = DateAfterCopy(c, direction, {}, log);
    EXPECT_EQ(date, UniversalTime(c)) << log;
    EXPECT_NE(log.find(StampText(c)), std::string::npos) << "no " << StampText(c) << " on the line:\n" << log;
    if (WindowsClient()) {
      std::string linuxLog;
      EXPECT_EQ(date, DateAfterCopy(c, direction, CLIENT, linuxLog)) << "the Linux client differs";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, LocalDates, testing::ValuesIn(LOCAL_DATE_CASES), CaseName<LocalDateCase>);

}  // namespace
}  // namespace e2e
