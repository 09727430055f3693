// End-to-end test support: runs the built programs as a user would, the
// client under the server emulator's one-shot form over a pseudo-terminal,
// in temporary folders that the test owns.
//
// A sandbox holds a remote ROOT (drives C: and D:), a local folder mapped as
// drive E:, and a configuration folder (XDG_CONFIG_HOME) whose dosdevices
// hold that mapping. Dates are compared in UTC: the test process sets TZ
// before it starts any child, so every program agrees on local time.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_folder.h"

namespace e2e {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

inline const fs::path BUILD_DIR = DOVREL_BUILD_DIR;
inline const fs::path CLIENT = BUILD_DIR / "dovrelfile";
inline const fs::path SERVER = BUILD_DIR / "dovrelserve";
// The Windows build (the windows preset) and the Wine prefixes its client
// runs in; DOVREL_WINDOWS_BUILD names another Windows build folder.
inline const fs::path DEFAULT_WINDOWS_BUILD_DIR = DOVREL_WINDOWS_BUILD_DIR;
inline const fs::path WINE_FOLDER = BUILD_DIR / "wine";
inline const fs::path WINE_PREFIXES = DOVREL_WINE_PREFIXES;

// A run that takes longer than this has hung: it is killed and fails.
inline constexpr std::chrono::seconds RUN_LIMIT{120};

// ---------------------------------------------------------------- folders

using testsupport::TempFolder;

// Remote drives C: and D: under Root, local drive E: at Local, and the
// configuration folder the client and the emulator read.
struct Sandbox {
  TempFolder Base;
  fs::path Root = Base.path() / "root";
  fs::path Local = Base.path() / "local";
  fs::path Config = Base.path() / "config";

  Sandbox() {
    fs::create_directories(Root / "C");
    fs::create_directories(Root / "D");
    fs::create_directories(Local);
    fs::create_directories(DosDevices());
    MapDevice("e:", Local);
  }

  fs::path DosDevices() const { return Config / "dovrelfile" / "dosdevices"; }
  // dosdevices/<entry> -> target ("e:", "com2").
  void MapDevice(const std::string& entry, const fs::path& target) const {
    const fs::path link = DosDevices() / entry;
    std::error_code ignored;
    fs::remove(link, ignored);
    fs::create_symlink(target, link);
  }
  fs::path RemoteD(const std::string& name) const { return Root / "D" / name; }
  fs::path LocalE(const std::string& name) const { return Local / name; }
};

// ---------------------------------------------------------------- processes

struct RunResult {
  int ExitCode = -1;      // the exit status, or 128 + the signal that ended it
  std::string Out;        // the client's standard output
  std::string Err;        // the client's standard error
  std::string ServerLog;  // the emulator's own output (its -v log)
};

struct RunOptions {
  // Emulator options ahead of ROOT: "-v", fault switches.
  std::vector<std::string> ServerOptions = {"-v"};
  // The client's working directory; the sandbox's local folder when empty.
  fs::path WorkingDirectory;
  // A file size limit (bytes) for the run. SIGXFSZ keeps its default action:
  // dovrelfile must ignore it itself, so that a write past the limit fails
  // with EFBIG ("Disk full") instead of killing it.
  std::optional<rlim_t> FileSizeLimit;
  // Assignments ("TZ=...") added to the environment of the emulator and
  // the client.
  std::vector<std::string> Environment;
  // Where the client's standard output or error goes instead of a file of
  // the sandbox ("/dev/pts/7": a terminal that the test holds); the result
  // then holds nothing of that stream.
  fs::path OutTo;
  fs::path ErrTo;
};

namespace detail {

inline std::vector<char*> ArgvOf(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

// Reads both pipes to their end, so that neither child blocks on a full pipe.
inline void DrainPipes(int outFd, int errFd, std::string& out, std::string& err, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      throw std::runtime_error("run did not end in time");
    }
    if (poll(fds, 2, 1000) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace detail

// A program started in the background, its standard output and error on
// pipes, for a test that acts on it while it runs.
struct StartedProgram {
  pid_t Pid = -1;  // also its process group
  int OutFd = -1;
  int ErrFd = -1;
};

// Starts a program with the given environment additions and working
// directory, in a process group of its own.
inline StartedProgram StartProgram(std::vector<std::string> words,
                                   const std::vector<std::string>& environment,
                                   const fs::path& workingDirectory,
                                   std::optional<rlim_t> fileSizeLimit = {}) {
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> argv = detail::ArgvOf(words);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    setpgid(0, 0);
    // Whatever the test runner was started with (a background job ignores
    // SIGINT), the program starts with the default actions, no signal held,
    // and leaves no core dump in the folders a test looks at.
    for (int number = 1; number < NSIG; ++number) {
      if (number != SIGKILL && number != SIGSTOP) signal(number, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (chdir(workingDirectory.c_str()) != 0) _exit(126);
    for (const std::string& assignment : environment) putenv(const_cast<char*>(assignment.c_str()));
    if (fileSizeLimit) {
      signal(SIGXFSZ, SIG_DFL);
      const rlimit limit{*fileSizeLimit, *fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  return {pid, outPipe[0], errPipe[0]};
}

// Takes a started program's output until it ends, and its exit status.
inline RunResult FinishProgram(const StartedProgram& program) {
  RunResult result;
  detail::DrainPipes(program.OutFd, program.ErrFd, result.Out, result.Err, program.Pid);
  int status = 0;
  waitpid(program.Pid, &status, 0);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Runs a program with the given environment additions and working directory;
// its standard output and error are captured apart.
inline RunResult RunProgram(std::vector<std::string> words, const std::vector<std::string>& environment,
                            const fs::path& workingDirectory, std::optional<rlim_t> fileSizeLimit = {}) {
  return FinishProgram(StartProgram(std::move(words), environment, workingDirectory, fileSizeLimit));
}

// ---------------------------------------------------------------- the client under test

// The same scenarios run against the Linux client and against the Windows
// client under Wine; DOVREL_E2E_CLIENT chooses ("linux", the default, or
// "windows") for the whole test process.
enum class ClientKind { Linux, Windows };

inline ClientKind ClientUnderTest() {
  static const ClientKind kind = [] {
    const char* chosen = std::getenv("DOVREL_E2E_CLIENT");
    const std::string name = chosen == nullptr ? "" : chosen;
    if (name.empty() || name == "linux") return ClientKind::Linux;
    if (name == "windows") return ClientKind::Windows;
    throw std::runtime_error("DOVREL_E2E_CLIENT is '" + name + "': linux or windows");
  }();
  return kind;
}

inline bool WindowsClient() { return ClientUnderTest() == ClientKind::Windows; }

inline fs::path WindowsBuildDir() {
  const char* chosen = std::getenv("DOVREL_WINDOWS_BUILD");
  return chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : DEFAULT_WINDOWS_BUILD_DIR;
}

// A Windows program of the Windows build; fails loudly when it was not built.
inline fs::path WindowsProgram(const fs::path& relative) {
  const fs::path program = WindowsBuildDir() / relative;
  if (!fs::exists(program)) {
    throw std::runtime_error(program.string() +
                             " is missing: build it first (cmake --preset windows && "
                             "cmake --build --preset windows)");
  }
  return program;
}

// A Wine prefix of this test process's own, held until the process ends:
// the first free slot of WINE_FOLDER, whose lock file this process keeps
// locked, so that tests running side by side never share a prefix (and with
// it drive E: and the COM ports).
inline const fs::path& WinePrefix();

// The words that run a Windows program under Wine in this process's prefix,
// its drives and ports those of the XDG_CONFIG_HOME it is given.
inline std::vector<std::string> WineWords(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words = {WINE_PREFIXES.string(), "run", WinePrefix().string(), program.string()};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// The words that start the client under test with these arguments.
inline std::vector<std::string> ClientWords(const std::vector<std::string>& args) {
  if (WindowsClient()) return WineWords(WindowsProgram("dovrelfile.exe"), args);
  std::vector<std::string> words = {CLIENT.string()};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// The client's line end: CR LF on Windows, LF on Linux.
inline std::string ClientLineEnd() { return WindowsClient() ? "\r\n" : "\n"; }

// A text of the client's output written with "\n", in the client's line ends.
inline std::string ClientText(const std::string& text) {
  const std::string end = ClientLineEnd();
  std::string converted;
  for (const char c : text) {
    if (c == '\n') {
      converted += end;
    } else {
      converted += c;
    }
  }
  return converted;
}

inline const fs::path& WinePrefix() {
  static const fs::path prefix = [] {
    fs::create_directories(WINE_FOLDER);
    for (int slot = 0;; ++slot) {
      const std::string name = "slot-" + std::to_string(slot);
      const fs::path lock = WINE_FOLDER / (name + ".lock");
      // Left open (and so locked) until the process ends; not inherited.
      const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot open " + lock.string());
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        continue;
      }
      const RunResult made = RunProgram(
          {WINE_PREFIXES.string(), "slot", WINE_FOLDER.string(), std::to_string(slot)}, {}, WINE_FOLDER);
      if (made.ExitCode != 0) throw std::runtime_error("no Wine prefix: " + made.Out + made.Err);
      return WINE_FOLDER / name;
    }
  }();
  return prefix;
}

// The emulator's replay rule for this test process: DOVREL_E2E_REPLAY names
// it ("frame", the emulator's default, "sequence" or "run"); the options
// that choose it, or none.
inline std::vector<std::string> ReplayOptions() {
  const char* rule = std::getenv("DOVREL_E2E_REPLAY");
  if (rule == nullptr || *rule == '\0') return {};
  return {"--replay", rule};
}

namespace detail {

// The value after "key " in a log line; empty when it is not there.
inline std::string FieldOf(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(" " + key + " ");
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace detail

// What the client did wrong by the protocol in the sessions of an emulator
// -v log, one text per fault: between connect and disconnect each request
// carries the number after the previous one's (mod 256), or the same number
// only as an identical repeat; and after a refused reply nothing but the
// disconnect follows.
inline std::vector<std::string> SessionFaults(const std::string& log) {
  std::vector<std::string> faults;
  bool inSession = false;
  bool refused = false;
  int lastSequence = 0;
  std::string lastRequest;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    const bool request = line.find(" <- CMD_") != std::string::npos;
    const bool reply = line.find(" -> CMD_") != std::string::npos;
    if (!request && !reply) continue;
    const std::size_t cmdAt = line.find("CMD_");
    const std::string command = line.substr(cmdAt, line.find(' ', cmdAt) - cmdAt);
    const bool session = command == "CMD_CONNECT" || command == "CMD_DISCONNECT";
    if (reply) {
      if (inSession && !session && detail::FieldOf(line, "status") != "0x81") refused = true;
      continue;
    }
    if (session) {
      inSession = command == "CMD_CONNECT";
      refused = false;
      lastSequence = 0;
      lastRequest.clear();
      continue;
    }
    if (!inSession) continue;
    const int sequence = std::stoi(detail::FieldOf(line, "seq"));
    // The request as it went: its fields and its bytes, without the time and the number.
    const std::string sent = line.substr(cmdAt, line.find(" #") - cmdAt) + line.substr(line.find(" bytes "));
    if (refused) faults.push_back("a request after a refused reply: " + line);
    if (sequence == lastSequence && sent != lastRequest) {
      faults.push_back("sequence number " + std::to_string(sequence) +
                       " used again by another request: " + line);
    } else if (sequence != lastSequence && sequence != (lastSequence + 1) % 256) {
      faults.push_back("sequence number " + std::to_string(sequence) + " after " +
                       std::to_string(lastSequence) + ": " + line);
    }
    lastSequence = sequence;
    lastRequest = sent;
  }
  return faults;
}

// Runs a program (the client under test by default) under the emulator's
// one-shot form, serving the sandbox's ROOT. A small shell step sends the
// client's own output to files, so that it stays apart from the emulator's
// log.
inline RunResult RunWithServer(const Sandbox& box, const std::vector<std::string>& clientArgs,
                               const RunOptions& options = {}, const fs::path& program = {}) {
  const fs::path outFile = options.OutTo.empty() ? box.Base.path() / "client.out" : options.OutTo;
  const fs::path errFile = options.ErrTo.empty() ? box.Base.path() / "client.err" : options.ErrTo;
  std::vector<std::string> words = {SERVER.string()};
  words.insert(words.end(), options.ServerOptions.begin(), options.ServerOptions.end());
  const std::vector<std::string> replay = ReplayOptions();
  words.insert(words.end(), replay.begin(), replay.end());
  words.insert(words.end(),
               {box.Root.string(), "--", "/bin/sh", "-c", "o=$1; e=$2; shift 2; exec \"$@\" >\"$o\" 2>\"$e\"",
                "sh", outFile.string(), errFile.string()});
  if (program.empty()) {
    const std::vector<std::string> client = ClientWords(clientArgs);
    words.insert(words.end(), client.begin(), client.end());
  } else {
    words.push_back(program.string());
    words.insert(words.end(), clientArgs.begin(), clientArgs.end());
  }
  const fs::path cwd = options.WorkingDirectory.empty() ? box.Local : options.WorkingDirectory;
  std::vector<std::string> environment = options.Environment;
  environment.push_back("XDG_CONFIG_HOME=" + box.Config.string());
  RunResult server = RunProgram(words, environment, cwd, options.FileSizeLimit);
  RunResult result;
  result.ExitCode = server.ExitCode;
  result.ServerLog = server.Out + server.Err;
  if (options.OutTo.empty()) {
    std::ifstream out(outFile, std::ios::binary);
    result.Out.assign(std::istreambuf_iterator<char>(out), {});
  }
  if (options.ErrTo.empty()) {
    std::ifstream err(errFile, std::ios::binary);
    result.Err.assign(std::istreambuf_iterator<char>(err), {});
  }
  // Every session of the client under test keeps to the sequence numbers.
  if (program.empty()) {
    for (const std::string& fault : SessionFaults(result.ServerLog)) ADD_FAILURE() << fault;
  }
  return result;
}

// The emulator serving the sandbox's ROOT on a pseudo-terminal whose far
// end it links at a path, for as long as this object lives; options go
// ahead of ROOT.
class ServerOnLink {
 public:
  ServerOnLink(const Sandbox& box, const fs::path& link, const std::vector<std::string>& options = {"-v"})
      : log_(box.Base.path() / "server-link.log") {
    std::vector<std::string> words = {SERVER.string()};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {box.Root.string(), "--link", link.string()});
    std::vector<char*> argv = detail::ArgvOf(words);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(fs::symlink_status(link)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ServerOnLink(const ServerOnLink&) = delete;
  ServerOnLink& operator=(const ServerOnLink&) = delete;
  ~ServerOnLink() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::string Log() const {
    std::ifstream file(log_);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------- output

inline const std::string BANNER_START = "Dovrel file ver. 2.0";

// Marks a line that ended with a bare LF where the client ends lines with
// CR LF, so that it differs from every expected line.
inline const std::string BARE_LF = "<LF without CR>";

// The client's lines after its banner, each without its line end (the
// client's own: CR LF on Windows); empty when the banner is missing.
inline std::vector<std::string> LinesAfterBanner(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end != std::string::npos && WindowsClient()) {
      if (line.ends_with('\r')) {
        line.pop_back();
      } else {
        line += BARE_LF;
      }
    }
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (lines.empty() || lines.front().rfind(BANNER_START, 0) != 0) return {};
  lines.erase(lines.begin());
  return lines;
}

// The lines of the emulator's -v log that record an exchange, in order: one
// per request it received (" <- CMD_..."), whatever became of the reply.
inline std::vector<std::string> ExchangeLines(const std::string& log) {
  std::vector<std::string> exchanges;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find(" <- CMD_") != std::string::npos) exchanges.push_back(line);
    start = end + 1;
  }
  return exchanges;
}

inline std::size_t ExchangeCount(const std::string& log) { return ExchangeLines(log).size(); }

// ---------------------------------------------------------------- files

inline void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

inline Bytes ReadBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

inline Bytes RandomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(count);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

// The names of the entries in a folder, sorted.
inline std::vector<std::string> EntryNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- dates

// The tests run with TZ=UTC0.
using testsupport::UtcTime;

inline void SetModified(const fs::path& path, std::time_t time) {
  const timespec times[2] = {{time, 0}, {time, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
}

inline std::time_t Modified(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("stat " + path.string());
  return info.st_mtim.tv_sec;
}

// Sets TZ for this process and every child it starts.
inline void UseUtc() {
  setenv("TZ", "UTC0", 1);
  tzset();
}

// ---------------------------------------------------------------- attributes

inline constexpr const char* DOS_ATTRIBUTE = "user.DOSATTRIB";

// Stores the attribute byte as the emulator and the client keep it, and
// maps read-only onto the write bits.
inline void SetDosAttr(const fs::path& path, std::uint8_t attr) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", attr);
  if (setxattr(path.c_str(), DOS_ATTRIBUTE, text, std::strlen(text), 0) != 0)
    throw std::runtime_error("setxattr");
  const fs::perms write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  if (attr & 0x01) {
    fs::permissions(path, write, fs::perm_options::remove);
  } else {
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  }
}

// The attribute byte stored in user.DOSATTRIB; none when it is absent or
// not in text form.
inline std::optional<std::uint8_t> StoredDosAttr(const fs::path& path) {
  char text[32] = {};
  const ssize_t n = getxattr(path.c_str(), DOS_ATTRIBUTE, text, sizeof text - 1);
  if (n < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  return static_cast<std::uint8_t>(std::strtoul(text + 2, nullptr, 16));
}

inline bool HasWriteBit(const fs::path& path) {
  const fs::perms write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  return (fs::status(path).permissions() & write) != fs::perms::none;
}

}  // namespace e2e
