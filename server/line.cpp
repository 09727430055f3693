// The line: a pseudo-terminal or a serial device, the paced reads and
// writes, the signals, and the three ways to start.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/posix/dos_posix.h"
#include "platform/posix/fd_posix.h"
#include "platform/posix/tty_posix.h"
#include "server/server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Quiet inside a frame for this long gives the frame up: the client waits
// far longer (its read time-out) before it sends a request again.
constexpr int GAP_MS = 20;
// How often an idle server looks after the line and the child.
constexpr int IDLE_MS = 200;
// A reply that cannot be written within this (plus its byte time) is given
// up: nobody is reading the far end.
constexpr std::chrono::milliseconds WRITE_LIMIT{2000};
constexpr std::int32_t DEFAULT_DEVICE_BAUD = 115200;

struct LineState {
  int Fd = -1;  // requests come from it, replies go to it
  bool Paced = false;
  LinePace Pace;
  Clock::time_point InputDue;
  bool InputWaiting = false;  // bytes were still queued after the last paced read
  Clock::time_point OutputDue;
  int WakeFd = -1;       // the signal pipe's read end
  int SignalWrite = -1;  // its write end, for the signal handlers
  bool StopRequested = false;
  pid_t Child = -1;
  bool ChildDone = false;
  int ChildStatus = 0;
  int FarEndFd = -1;                // the pty's far end, kept open by the server; -1 for a device
  int FarEndCloses = -1;            // tells of each close of the far end by a client; -1 without
  bool ChildSignalIgnored = false;  // the caller ignored SIGCHLD
};

LineState line;

void Report(const std::string& text) {
  const std::string message = "dovrelserve: " + text + "\n";
  ssize_t ignored = write(2, message.data(), message.size());
  (void)ignored;
}

std::string ErrnoText() { return std::strerror(errno); }

// ---------------------------------------------------------------- signals

// One byte per signal, the signal number.
void OnSignal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  ssize_t ignored = write(line.SignalWrite, &byte, 1);
  (void)ignored;
  errno = saved;
}

// SIGPIPE and SIGXFSZ are caught rather than ignored, so that the child of
// the one-shot form starts with the default: a closed log pipe must not end
// the server, and a write past a file-size limit fails with EFBIG, which the
// client hears as a full disk, instead of killing the server mid-reply.
constexpr int WATCHED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE, SIGXFSZ};

// The watched signals that only make a system call fail or tell of the child.
bool IsQuietSignal(int number) { return number == SIGCHLD || number == SIGPIPE || number == SIGXFSZ; }

// Turns the watched signals into bytes on a pipe that the serve loop polls,
// for as long as it lives; the previous handlers come back after. A signal
// that the caller ignored (SIGHUP under nohup, SIGINT in a background job)
// stays ignored, for the server and for the command it runs, except
// SIGCHLD, without which the command's end would go unseen: it is watched,
// and the command gets it back ignored (RunChild).
class SignalWatch {
 public:
  SignalWatch() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_ = OwnedFd(fds[0]);
    write_ = OwnedFd(fds[1]);
    line.SignalWrite = write_.get();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(WATCHED_SIGNALS); ++i) {
      const int number = WATCHED_SIGNALS[i];
      sigaction(number, nullptr, &saved_[i]);
      const bool ignored = saved_[i].sa_handler == SIG_IGN;
      if (number == SIGCHLD) line.ChildSignalIgnored = ignored;
      if (!ignored || number == SIGCHLD) sigaction(number, &action, nullptr);
    }
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() {
    if (!read_.valid()) return;
    for (std::size_t i = 0; i < std::size(WATCHED_SIGNALS); ++i)
      sigaction(WATCHED_SIGNALS[i], &saved_[i], nullptr);
    line.SignalWrite = -1;
  }
  bool valid() const { return read_.valid(); }
  int fd() const { return read_.get(); }

 private:
  OwnedFd read_;
  OwnedFd write_;
  struct sigaction saved_[std::size(WATCHED_SIGNALS)]{};
};

void ReapChild() {
  if (line.Child < 0 || line.ChildDone) return;
  int status = 0;
  if (waitpid(line.Child, &status, WNOHANG) == line.Child) {
    line.ChildDone = true;
    line.ChildStatus = status;
  }
}

// A stop signal ends the server; with a child running, it goes to the
// child instead, and the server ends when the child does.
void TakeSignals() {
  unsigned char numbers[64];
  ssize_t n;
  while ((n = read(line.WakeFd, numbers, sizeof numbers)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      const int number = numbers[i];
      if (IsQuietSignal(number)) continue;
      if (line.Child >= 0 && !line.ChildDone) {
        kill(line.Child, number);
      } else {
        line.StopRequested = true;
      }
    }
  }
  ReapChild();
}

bool Done() { return line.StopRequested || line.ChildDone; }

// ---------------------------------------------------------------- bytes

// A client sets the exclusive mark on the far end and clears it when it
// ends; one killed (SIGKILL) leaves it set, and every later client that is
// not root would be refused until the server restarts. The mark goes as
// soon as a client closes the far end, even while a reply to it is still
// being paced out, and whenever the line is quiet: a client that is still
// there keeps others out by its lock all the same.
void ClearMark() {
  int exclusive = 0;
  if (line.FarEndFd >= 0 && ioctl(line.FarEndFd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    ioctl(line.FarEndFd, TIOCNXCL);
  }
}

// Takes the news of closes of the far end, if any came; one read() when
// none did.
void ClearMarkOnFarEndClose() {
  if (line.FarEndCloses < 0) return;
  alignas(inotify_event) char events[4096];
  bool closed = false;
  while (read(line.FarEndCloses, events, sizeof events) > 0) closed = true;
  if (closed) ClearMark();
}

// Writes all bytes unless the far end stops taking them.
bool WriteAll(const std::uint8_t* bytes, std::size_t count) {
  const auto deadline = Clock::now() + WRITE_LIMIT + line.Pace.ByteTime * count;
  return FdWriteAllBy(line.Fd, bytes, count, deadline).Done == count;
}

// Paced, each step goes out when a line at the set speed would have
// delivered its last byte; unpaced, all at once.
bool WriteOut(const std::uint8_t* bytes, std::size_t count) {
  if (!line.Paced) return WriteAll(bytes, count);
  // A reply cannot start on the line before the last byte of its request
  // has come in, however early the request was handled.
  line.OutputDue = std::max({line.OutputDue, line.InputDue, Clock::now()});
  for (std::size_t done = 0; done < count;) {
    const std::size_t step = std::min(line.Pace.Step, count - done);
    line.OutputDue += line.Pace.ByteTime * step;
    PaceWaitUntil(line.OutputDue);
    if (!WriteAll(bytes + done, step)) return false;
    done += step;
    ClearMarkOnFarEndClose();
  }
  return true;
}

void SendReply(void*, const ServerTransmission& transmission) {
  const FrameBuffer& frame = transmission.Frame;
  bool written;
  if (transmission.Ahead != nullptr) {
    std::vector<std::uint8_t> burst(transmission.Ahead->Bytes,
                                    transmission.Ahead->Bytes + transmission.Ahead->Count);
    burst.insert(burst.end(), frame.Bytes, frame.Bytes + frame.Count);
    written = WriteAll(burst.data(), burst.size());
  } else if (transmission.PauseMs > 0 && transmission.PauseAt < frame.Count) {
    written = WriteOut(frame.Bytes, transmission.PauseAt);
    std::this_thread::sleep_for(std::chrono::milliseconds(transmission.PauseMs));
    written = WriteOut(frame.Bytes + transmission.PauseAt, frame.Count - transmission.PauseAt) && written;
  } else {
    written = WriteOut(frame.Bytes, frame.Count);
  }
  if (!written) Report("a reply could not be delivered");
}

// Takes what has arrived; paced, no faster than the line would bring it.
// False when the line has failed.
bool ReadIn() {
  std::uint8_t bytes[FRAME_BUFFER_SIZE];
  const std::size_t want = line.Paced ? line.Pace.Step : sizeof bytes;
  const ssize_t n = read(line.Fd, bytes, want);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    Report(n == 0 ? "the line was closed" : "the line failed: " + ErrnoText());
    return false;
  }
  const auto count = static_cast<std::size_t>(n);
  if (line.Paced) {
    // Bytes still queued behind the last step were on the line all along:
    // the schedule goes on from where it stood, so that a late wake-up among
    // them costs nothing. When the last step had taken all there was, the
    // line fell idle and these bytes came later: the schedule starts afresh
    // from now, and never earlier, so that a new request is not carried by
    // the time the line spent on the previous exchange.
    const auto now = Clock::now();
    if (!line.InputWaiting) line.InputDue = std::max(line.InputDue, now);
    line.InputDue += line.Pace.ByteTime * count;
    int queued = 0;
    line.InputWaiting = ioctl(line.Fd, FIONREAD, &queued) == 0 && queued > 0;
  }
  // The bytes are handled at once and their line time is waited out after:
  // a request completed here is answered no earlier than its due time (see
  // WriteOut), so that the server's own work hides within the line time, as
  // a remote's that starts on a request while its last bytes come in.
  ServerFeed(bytes, count);
  if (line.Paced) PaceWaitUntil(line.InputDue);
  return true;
}

// Right after a paced reply the next request is due within the client's
// turnaround: the server looks for it without sleeping for a short while,
// giving up its processor between looks (the pseudo-terminal's own work,
// which delivers the reply, may be waiting for it), so that the wake-up from
// a sleep, which on a virtual machine alone takes tens of microseconds, is
// not added to every exchange. What poll answers; 0 when nothing came.
int PollRightAfterReply(pollfd (&fds)[3]) {
  while (Clock::now() < line.OutputDue + PACE_WATCH_AFTER_REPLY) {
    const int ready = poll(fds, 3, 0);
    if (ready != 0) return ready;
    sched_yield();
  }
  return 0;
}

// Serves until a stop signal or the child's end; false when the line failed.
bool Serve() {
  while (!Done()) {
    pollfd fds[3] = {{line.Fd, POLLIN, 0}, {line.WakeFd, POLLIN, 0}, {line.FarEndCloses, POLLIN, 0}};
    int ready = line.Paced ? PollRightAfterReply(fds) : 0;
    if (ready == 0) ready = poll(fds, 3, ServerInsideFrame() ? GAP_MS : IDLE_MS);
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0) {
      if (!ServerInsideFrame()) ClearMark();
      ServerGap();
      ReapChild();
      continue;
    }
    if (ready < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) TakeSignals();
    if ((fds[2].revents & POLLIN) != 0) ClearMarkOnFarEndClose();
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadIn()) return false;
  }
  return true;
}

// ---------------------------------------------------------------- the line

struct Pty {
  OwnedFd Master;
  OwnedFd Slave;
  std::string SlavePath;
  OwnedFd SlaveCloses;  // an inotify descriptor on SlavePath; not valid where that fails
};

// A new pseudo-terminal, both ends raw, so that no byte is echoed or
// translated on its way; the server keeps the far end open so that the
// line does not hang up between two clients.
std::optional<Pty> OpenPty(std::int32_t speed) {
  Pty pty;
  pty.Master = OwnedFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char name[PATH_MAX];
  if (!pty.Master.valid() || grantpt(pty.Master.get()) != 0 || unlockpt(pty.Master.get()) != 0 ||
      ptsname_r(pty.Master.get(), name, sizeof name) != 0) {
    Report("cannot open a pseudo-terminal: " + ErrnoText());
    return std::nullopt;
  }
  pty.SlavePath = name;
  pty.Slave = OwnedFd(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.Slave.valid()) {
    Report("cannot open " + pty.SlavePath + ": " + ErrnoText());
    return std::nullopt;
  }
  pty.SlaveCloses = OwnedFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (pty.SlaveCloses.valid() &&
      inotify_add_watch(pty.SlaveCloses.get(), name, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    pty.SlaveCloses = OwnedFd();
  }
  TtyMakeRaw(pty.Slave.get(), speed);
  TtyMakeRaw(pty.Master.get(), speed);
  fcntl(pty.Master.get(), F_SETFL, fcntl(pty.Master.get(), F_GETFL) | O_NONBLOCK);
  return pty;
}

void UseLine(int fd, std::int32_t pacedBaud, const Pty* pty = nullptr) {
  line.Fd = fd;
  line.FarEndFd = pty != nullptr ? pty->Slave.get() : -1;
  line.FarEndCloses = pty != nullptr ? pty->SlaveCloses.get() : -1;
  line.Paced = pacedBaud > 0;
  line.Pace = line.Paced ? LinePaceAt(pacedBaud) : LinePace{};
  line.InputDue = Clock::now();
  line.OutputDue = Clock::now();
  // Pacing sleeps a byte time at a time; the default timer slack of 50 us
  // would make every one of those wake-ups late.
  if (line.Paced) prctl(PR_SET_TIMERSLACK, 1UL);
}

std::int32_t PtySpeed(const ServerOptions& options) {
  return options.Baud > 0 ? options.Baud : DEFAULT_DEVICE_BAUD;
}

// ---------------------------------------------------------------- forms

// One server at a time serves a --link path. Its claim is an abstract Unix
// socket named after what the path is, the link's folder (its device and
// inode) and the link's name: no file is left behind, the claim goes with
// the process, so the link of a server that is gone can be taken over while
// a living server's link is not, and a folder renamed under a living server
// is still its folder. The folder stays open while the claim lives, so that
// its inode cannot pass to another folder, and the link is made and removed
// in it, wherever it has moved.
struct LinkClaim {
  OwnedFd Folder;
  std::string Name;  // the link's name in Folder
  OwnedFd Socket;
};

std::string LinkClaimName(const struct stat& folder, const std::string& name) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a: the name must fit a socket address
  auto mix = [&hash](const void* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      hash = (hash ^ static_cast<const unsigned char*>(bytes)[i]) * 0x100000001B3ULL;
  };
  mix(&folder.st_dev, sizeof folder.st_dev);
  mix(&folder.st_ino, sizeof folder.st_ino);
  mix(name.data(), name.size());
  char text[64];
  std::snprintf(text, sizeof text, "dovrelserve-link-%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// The claim on path; none, with the reason reported, when another server
// holds it or the folder cannot be opened.
std::optional<LinkClaim> ClaimLink(const std::string& path) {
  const std::filesystem::path given = std::filesystem::absolute(path);
  LinkClaim claim;
  claim.Name = given.filename().string();
  claim.Folder = OwnedFd(open(given.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat folder {};
  if (!claim.Folder.valid() || fstat(claim.Folder.get(), &folder) != 0) {
    Report("cannot claim " + path + ": " + ErrnoText());
    return std::nullopt;
  }
  claim.Socket = OwnedFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!claim.Socket.valid()) {
    Report("cannot claim " + path + ": " + ErrnoText());
    return std::nullopt;
  }
  const std::string name = LinkClaimName(folder, claim.Name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(claim.Socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    Report(errno == EADDRINUSE ? path + " is already served by another dovrelserve"
                               : "cannot claim " + path + ": " + ErrnoText());
    return std::nullopt;
  }
  return claim;
}

// What the link in the claimed folder points at; empty when it is no link.
std::string LinkTarget(const LinkClaim& claim) {
  char target[PATH_MAX];
  const ssize_t n = readlinkat(claim.Folder.get(), claim.Name.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The link to the far end, removed at the end if it is still ours.
class LinkGuard {
 public:
  LinkGuard(const LinkClaim& claim, std::string target) : claim_(claim), target_(std::move(target)) {}
  LinkGuard(const LinkGuard&) = delete;
  LinkGuard& operator=(const LinkGuard&) = delete;
  ~LinkGuard() {
    if (LinkTarget(claim_) == target_) unlinkat(claim_.Folder.get(), claim_.Name.c_str(), 0);
  }

 private:
  const LinkClaim& claim_;
  std::string target_;
};

// A link left by an earlier run is replaced; anything else is kept.
bool MakeLink(const LinkClaim& claim, const std::string& path, const std::string& target) {
  struct stat info {};
  if (fstatat(claim.Folder.get(), claim.Name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISLNK(info.st_mode)) {
      Report(path + " exists and is not a link");
      return false;
    }
    unlinkat(claim.Folder.get(), claim.Name.c_str(), 0);
  }
  if (symlinkat(target.c_str(), claim.Folder.get(), claim.Name.c_str()) != 0) {
    Report("cannot link " + path + ": " + ErrnoText());
    return false;
  }
  return true;
}

void AnnounceLine(const ServerOptions& options, const std::string& where) {
  if (options.Verbose) Report("serving " + options.Model.Root + " on " + where);
}

int RunLink(const ServerOptions& options) {
  const std::optional<LinkClaim> claim = ClaimLink(options.LinkPath);
  if (!claim) return 1;
  std::optional<Pty> pty = OpenPty(PtySpeed(options));
  if (!pty || !MakeLink(*claim, options.LinkPath, pty->SlavePath)) return 1;
  LinkGuard guard(*claim, pty->SlavePath);
  UseLine(pty->Master.get(), options.Baud, &*pty);
  std::printf("%s\n", pty->SlavePath.c_str());
  std::fflush(stdout);
  AnnounceLine(options, pty->SlavePath + " (" + options.LinkPath + ")");
  return Serve() ? 0 : 1;
}

int RunDevice(const ServerOptions& options) {
  OwnedFd fd(open(options.Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    Report("cannot open " + options.Device + ": " + ErrnoText());
    return 1;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    Report(options.Device + " is in use");
    return 1;
  }
  // The port goes back as it was found: a stop signal ends Serve, not the process.
  termios found{};
  const bool haveFound = tcgetattr(fd.get(), &found) == 0;
  if (!TtyMakeRaw(fd.get(), PtySpeed(options))) {
    Report(options.Device + " is not a serial line");
    return 1;
  }
  // A real line keeps its own pace.
  UseLine(fd.get(), 0);
  AnnounceLine(options, options.Device);
  const bool served = Serve();
  if (haveFound) tcsetattr(fd.get(), TCSANOW, &found);
  flock(fd.get(), LOCK_UN);
  return served ? 0 : 1;
}

// A temporary configuration folder, removed with its links when it goes.
class TempConfig {
 public:
  TempConfig() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dovrelserve-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempConfig(const TempConfig&) = delete;
  TempConfig& operator=(const TempConfig&) = delete;
  ~TempConfig() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// com1 at the far end; every other entry of the user's dosdevices stays
// reachable through a link to where it points.
bool FillConfig(const std::string& folder, const std::string& slavePath) {
  const std::string devices = folder + "/dovrelfile/dosdevices";
  std::error_code error;
  std::filesystem::create_directories(devices, error);
  if (error || symlink(slavePath.c_str(), (devices + "/com1").c_str()) != 0) return false;
  const std::string userDevices = DosConfigFolder() + "/dosdevices";
  for (const auto& item : std::filesystem::directory_iterator(userDevices, error)) {
    const std::string entry = item.path().filename().string();
    if (entry == "com1") continue;
    if (const std::optional<std::string> target = DosDeviceTarget(entry)) {
      symlink(target->c_str(), (devices + "/" + entry).c_str());
    }
  }
  return true;
}

[[noreturn]] void RunChild(const std::vector<std::string>& command, const std::string& config) {
  if (line.ChildSignalIgnored) signal(SIGCHLD, SIG_IGN);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  Report("cannot run " + command[0] + ": " + ErrnoText());
  _exit(errno == ENOENT ? 127 : 126);
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

int RunCommand(const ServerOptions& options) {
  std::optional<Pty> pty = OpenPty(PtySpeed(options));
  if (!pty) return 1;
  TempConfig config;
  if (config.path().empty() || !FillConfig(config.path(), pty->SlavePath)) {
    Report("cannot make a configuration folder: " + ErrnoText());
    return 1;
  }
  UseLine(pty->Master.get(), options.Baud, &*pty);
  AnnounceLine(options, pty->SlavePath);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    Report("cannot start " + options.Command[0] + ": " + ErrnoText());
    return 1;
  }
  if (pid == 0) RunChild(options.Command, config.path());
  line.Child = pid;
  if (!Serve()) {
    kill(pid, SIGTERM);
    waitpid(pid, &line.ChildStatus, 0);
    return 1;
  }
  return ExitCodeOf(line.ChildStatus);
}

// ROOT and the drive folders as absolute paths; false when one is no folder.
bool CheckFolders(ServerModelConfig& config) {
  auto check = [](std::string& folder) {
    char resolved[PATH_MAX];
    struct stat info {};
    if (realpath(folder.c_str(), resolved) == nullptr || stat(resolved, &info) != 0 ||
        !S_ISDIR(info.st_mode)) {
      Report("not a folder: " + folder);
      return false;
    }
    folder = resolved;
    return true;
  };
  if (!check(config.Root)) return false;
  for (std::string& drive : config.Drives) {
    if (!drive.empty() && !check(drive)) return false;
  }
  return true;
}

}  // namespace

int ServerRun(const ServerOptions& options) {
  ServerOptions serving = options;
  if (!CheckFolders(serving.Model)) return 1;
  line = LineState{};
  SignalWatch signals;
  if (!signals.valid()) {
    Report("cannot watch signals: " + ErrnoText());
    return 1;
  }
  line.WakeFd = signals.fd();
  ServerModelReset(serving.Model);
  ServerStart(serving.Faults, serving.Verbose, ServerSink{SendReply, nullptr});
  switch (serving.Form) {
    case ServerForm::Link:
      return RunLink(serving);
    case ServerForm::Device:
      return RunDevice(serving);
    case ServerForm::Command:
      return RunCommand(serving);
    case ServerForm::None:
      break;
  }
  return 1;
}

int ServerMain(int argc, char** argv) {
  if (!FdFillStandardDescriptors()) {
    Report(std::string("cannot open /dev/null for a closed standard stream: ") + std::strerror(errno));
    return 1;
  }
  try {
    const ServerOptions options = ServerParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (options.Help) {
      std::fputs(ServerUsageText().c_str(), stdout);
      return 0;
    }
    if (options.Version) {
      std::fputs("dovrelserve version " DOVREL_VERSION "\n", stdout);
      return 0;
    }
    return ServerRun(options);
  } catch (const EServerUsage& error) {
    Report(std::string(error.what()) + "\nTry 'dovrelserve --help'.");
    return 2;
  }
}
