// The limit of the line itself: round trips of a request of one size and a
// reply of another over a raw pseudo-terminal pair, between two processes as
// the client and the emulator are, with nothing in between but a blocking
// write and blocking reads until the bytes are in. The client end holds the
// terminal side, the answering end the master, as in the real runs.
//
// Usage: pty_roundtrip REQUEST_BYTES REPLY_BYTES ROUND_TRIPS
// Prints the microseconds per round trip (after a warm-up) on one line.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr long WARM_UP_ROUND_TRIPS = 200;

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

// The answering end: a reply for every request, until the line closes.
[[noreturn]] void Answer(int fd, std::size_t requestBytes, std::size_t replyBytes) {
  std::vector<unsigned char> request(requestBytes);
  std::vector<unsigned char> reply(replyBytes, 0x5A);
  while (ReadAll(fd, request.data(), requestBytes)) {
    if (!WriteAll(fd, reply.data(), replyBytes)) break;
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
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s REQUEST_BYTES REPLY_BYTES ROUND_TRIPS\n", argv[0]);
    return 2;
  }
  const std::size_t requestBytes = std::strtoul(argv[1], nullptr, 10);
  const std::size_t replyBytes = std::strtoul(argv[2], nullptr, 10);
  const long count = std::strtol(argv[3], nullptr, 10);
  if (requestBytes == 0 || replyBytes == 0 || count <= 0) {
    std::fprintf(stderr, "%s: sizes and count must be positive\n", argv[0]);
    return 2;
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
    Answer(master, requestBytes, replyBytes);
  }
  close(master);
  if (!RoundTrips(terminal, requestBytes, replyBytes, WARM_UP_ROUND_TRIPS)) Die("warm-up");
  const auto start = std::chrono::steady_clock::now();
  const bool ok = RoundTrips(terminal, requestBytes, replyBytes, count);
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  close(terminal);
  waitpid(child, nullptr, 0);
  if (!ok) Die("round trip");
  std::printf("%.2f\n", spent.count() / static_cast<double>(count));
  return 0;
}
