// The limit of the line itself: round trips of a request of one size and a
// reply of another over a raw pseudo-terminal pair, between two processes as
// the client and the emulator are, with nothing in between but a blocking
// write and blocking reads until the bytes are in. The client end holds the
// terminal side, the answering end the master, as in the real runs.
//
// Given a speed, the answering end paces the line as the emulator does: it
// waits until the request's bytes would have come in at that speed, counted
// from its first read of them, sends the reply in steps of about a
// millisecond's bytes, each when the line would have delivered its last
// byte, and looks for the next request without sleeping for a while after
// each reply. What such round trips take beyond the line time of the two
// frames is the least that any pair of programs pays per exchange on this
// machine with this pacing.
//
// Usage: pty_roundtrip REQUEST_BYTES REPLY_BYTES ROUND_TRIPS [BIT_PER_SECOND]
// Prints the microseconds per round trip (after a warm-up) on one line.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "server/server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long WARM_UP_ROUND_TRIPS = 200;
constexpr long PACED_WARM_UP_ROUND_TRIPS = 2;

void Die(const char* what) {
  std::perror(what);
  std::exit(2);
}

void MakeRaw(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) Die("tcgetattr");
  cfmakeraw(&settings);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &settings) != 0) Die("tcsetattr");
}

// Reads until count bytes are in; false when the other end went away.
bool ReadAll(int fd, unsigned char* bytes, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = read(fd, bytes + got, count - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = write(fd, bytes + done, count - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void WatchForRequest(int fd, Clock::time_point until) {
  pollfd entry{fd, POLLIN, 0};
  while (Clock::now() < until && poll(&entry, 1, 0) == 0) sched_yield();
}

// The request a step at a time, no faster than the line would bring it,
// counted from the first read of it; due becomes the time its last byte is in.
bool ReadPaced(int fd, std::vector<unsigned char>& request, const LinePace& pace, Clock::time_point& due) {
  bool first = true;
  for (std::size_t got = 0; got < request.size();) {
    const ssize_t n = read(fd, request.data() + got, std::min(pace.Step, request.size() - got));
    if (n <= 0) return false;
    if (first) due = std::max(due, Clock::now());
    first = false;
    due += pace.ByteTime * n;
    got += static_cast<std::size_t>(n);
    PaceWaitUntil(due);
  }
  return true;
}

// The reply in steps, each when the line would have delivered its last byte.
bool WritePaced(int fd, const std::vector<unsigned char>& reply, const LinePace& pace,
                Clock::time_point& due) {
  for (std::size_t done = 0; done < reply.size();) {
    const std::size_t step = std::min(pace.Step, reply.size() - done);
    due += pace.ByteTime * static_cast<std::int64_t>(step);
    PaceWaitUntil(due);
    if (!WriteAll(fd, reply.data() + done, step)) return false;
    done += step;
  }
  return true;
}

// The answering end: a reply for every request, until the line closes.
[[noreturn]] void Answer(int fd, std::size_t requestBytes, std::size_t replyBytes,
                         const std::optional<LinePace>& pace) {
  std::vector<unsigned char> request(requestBytes);
  std::vector<unsigned char> reply(replyBytes, 0x5A);
  Clock::time_point due = Clock::now();
  for (;;) {
    if (!pace) {
      if (!ReadAll(fd, request.data(), requestBytes) || !WriteAll(fd, reply.data(), replyBytes)) break;
      continue;
    }
    WatchForRequest(fd, due + PACE_WATCH_AFTER_REPLY);
    if (!ReadPaced(fd, request, *pace, due) || !WritePaced(fd, reply, *pace, due)) break;
  }
  _exit(0);
}

bool RoundTrips(int fd, std::size_t requestBytes, std::size_t replyBytes, long count) {
  std::vector<unsigned char> request(requestBytes, 0xA5);
  std::vector<unsigned char> reply(replyBytes);
  for (long i = 0; i < count; ++i) {
    if (!WriteAll(fd, request.data(), requestBytes) || !ReadAll(fd, reply.data(), replyBytes)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s REQUEST_BYTES REPLY_BYTES ROUND_TRIPS [BIT_PER_SECOND]\n", argv[0]);
    return 2;
  }
  const std::size_t requestBytes = std::strtoul(argv[1], nullptr, 10);
  const std::size_t replyBytes = std::strtoul(argv[2], nullptr, 10);
  const long count = std::strtol(argv[3], nullptr, 10);
  const long speed = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 0;
  if (requestBytes == 0 || replyBytes == 0 || count <= 0 || speed < 0 || (argc == 5 && speed == 0)) {
    std::fprintf(stderr, "%s: sizes, count and speed must be positive\n", argv[0]);
    return 2;
  }
  std::optional<LinePace> pace;
  if (speed > 0) {
    pace = LinePaceAt(static_cast<std::int32_t>(speed));
    prctl(PR_SET_TIMERSLACK, 1UL);
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) Die("posix_openpt");
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (terminal < 0) Die("open the terminal side");
  MakeRaw(terminal);
  MakeRaw(master);
  const pid_t child = fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    close(terminal);
    Answer(master, requestBytes, replyBytes, pace);
  }
  close(master);
  const long warmUp = pace ? PACED_WARM_UP_ROUND_TRIPS : WARM_UP_ROUND_TRIPS;
  if (!RoundTrips(terminal, requestBytes, replyBytes, warmUp)) Die("warm-up");
  const auto start = std::chrono::steady_clock::now();
  const bool ok = RoundTrips(terminal, requestBytes, replyBytes, count);
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  close(terminal);
  waitpid(child, nullptr, 0);
  if (!ok) Die("round trip");
  std::printf("%.2f\n", spent.count() / static_cast<double>(count));
  return 0;
}
