// serial-probe: what a serial device's driver shows, for the guest of the
// real-driver tests (busybox has no tool that reads modem lines or serial
// flags).
//
//   serial-probe hold DEV [CHANGE..]  keeps DEV open, as a user's terminal
//       program would, after the modem-line changes (+dtr -rts +loop -out2
//       ...); prints "held", then a state line at each SIGUSR1, and at
//       SIGTERM takes its changes back and ends
//   serial-probe state DEV            opens DEV and prints one state line
//
// A state line shows the terminal settings as numbers, the modem lines and
// the serial flags: "cflag=0x... ispeed=... lines dtr=1 ... flags=0x...
// low_latency=0". The kernel raises DTR and RTS at every open of a serial
// device (with a speed other than 0), so only a holder that is already open
// shows the lines as another program left them. Every open is non-blocking,
// so that a line without carrier never holds the probe up.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/fd_posix.h"

namespace {

// The UART's auxiliary outputs and its loopback, as the kernel's TIOCM bits
// name them (asm-generic/termios.h, which clashes with the C library's).
constexpr int TIOCM_OUT1 = 0x2000;
constexpr int TIOCM_OUT2 = 0x4000;
constexpr int TIOCM_LOOP = 0x8000;

struct ModemLine {
  const char* Name;
  int Bit;
};

constexpr ModemLine MODEM_LINES[] = {
    {"dtr", TIOCM_DTR}, {"rts", TIOCM_RTS},   {"cts", TIOCM_CTS},   {"dsr", TIOCM_DSR},   {"cd", TIOCM_CAR},
    {"ri", TIOCM_RNG},  {"out1", TIOCM_OUT1}, {"out2", TIOCM_OUT2}, {"loop", TIOCM_LOOP},
};

int Usage() {
  std::fputs("usage: serial-probe hold DEV [+LINE|-LINE ...] | serial-probe state DEV\n", stderr);
  return 2;
}

OwnedFd OpenDevice(const char* path) {
  OwnedFd fd(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) std::fprintf(stderr, "serial-probe: %s: %s\n", path, std::strerror(errno));
  return fd;
}

const ModemLine* FindLine(const std::string& name) {
  for (const ModemLine& line : MODEM_LINES) {
    if (name == line.Name) return &line;
  }
  return nullptr;
}

std::string Hex(const char* name, unsigned value) {
  char text[48];
  std::snprintf(text, sizeof text, "%s=0x%x ", name, value);
  return text;
}

std::string TerminalSettings(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return "termios=- ";
  std::string text = Hex("iflag", settings.c_iflag) + Hex("oflag", settings.c_oflag) +
                     Hex("cflag", settings.c_cflag) + Hex("lflag", settings.c_lflag) +
                     "ispeed=" + std::to_string(cfgetispeed(&settings)) +
                     " ospeed=" + std::to_string(cfgetospeed(&settings)) + " cc=";
  for (const cc_t value : settings.c_cc) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", value);
    text += byte;
  }
  return text + " ";
}

// The terminal settings, then "lines dtr=1 rts=0 ... flags=0x10000040
// low_latency=0"; "-" for what the driver does not offer.
void PrintState(int fd) {
  std::string text = TerminalSettings(fd) + "lines";
  int lines = 0;
  const bool haveLines = ioctl(fd, TIOCMGET, &lines) == 0;
  for (const ModemLine& line : MODEM_LINES) {
    text += std::string(" ") + line.Name + "=" + (haveLines ? ((lines & line.Bit) != 0 ? "1" : "0") : "-");
  }
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    char flags[64];
    std::snprintf(flags, sizeof flags, " flags=0x%x low_latency=%d", static_cast<unsigned>(serial.flags),
                  (serial.flags & static_cast<int>(ASYNC_LOW_LATENCY)) != 0 ? 1 : 0);
    text += flags;
  } else {
    text += " flags=- low_latency=-";
  }
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// "+dtr" raises DTR, "-out2" lowers OUT2; reversed, the other way round.
// False for a word that names no line.
bool ChangeLine(int fd, const std::string& word, bool reversed) {
  const ModemLine* line = word.size() > 1 ? FindLine(word.substr(1)) : nullptr;
  if (line == nullptr || (word[0] != '+' && word[0] != '-')) {
    std::fprintf(stderr, "serial-probe: no such change: %s\n", word.c_str());
    return false;
  }
  int bit = line->Bit;
  if (ioctl(fd, (word[0] == '+') != reversed ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
    std::fprintf(stderr, "serial-probe: %s refused: %s\n", word.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// The signals are taken by sigwait, so that a state line is printed
// outside any handler.
int Hold(int fd, int count, char** changes) {
  sigset_t awaited;
  sigemptyset(&awaited);
  for (const int number : {SIGUSR1, SIGTERM, SIGINT}) sigaddset(&awaited, number);
  sigprocmask(SIG_BLOCK, &awaited, nullptr);
  for (int i = 0; i < count; ++i) {
    if (!ChangeLine(fd, changes[i], false)) return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  int number = 0;
  while (sigwait(&awaited, &number) == 0 && number == SIGUSR1) PrintState(fd);
  for (int i = count - 1; i >= 0; --i) ChangeLine(fd, changes[i], true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string verb = argv[1];
  OwnedFd fd = OpenDevice(argv[2]);
  if (!fd.valid()) return 1;
  if (verb == "state" && argc == 3) {
    PrintState(fd.get());
    return 0;
  }
  if (verb == "hold") return Hold(fd.get(), argc - 3, argv + 3);
  return Usage();
}
