// The progress line as a person at a terminal sees it: the client's
// standard error (and standard output) on a pseudo-terminal whose far end
// the test holds and reads, over a line the emulator paces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_test.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// A terminal 80 columns wide that passes bytes as they are (no "\n" made
// into "\r\n"), and everything written to it, read off its far end as it
// comes so that no writer ever waits on a full terminal.
class HeldTerminal {
 public:
  HeldTerminal() {
    termios raw{};
    cfmakeraw(&raw);
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    char name[128] = {};
    if (openpty(&far_, &near_, name, &raw, &size) != 0) throw std::runtime_error("openpty");
    path_ = name;
    reader_ = std::thread([this] { Read(); });
  }
  HeldTerminal(const HeldTerminal&) = delete;
  HeldTerminal& operator=(const HeldTerminal&) = delete;
  ~HeldTerminal() {
    Stop();
    close(near_);
    close(far_);
  }

  const fs::path& Path() const { return path_; }

  // Everything written so far; call once the writers have ended.
  std::string Taken() {
    Stop();
    return taken_;
  }

 private:
  void Read() {
    char chunk[4096];
    while (true) {
      pollfd fd{far_, POLLIN, 0};
      const int ready = poll(&fd, 1, 50);
      if (ready > 0 && (fd.revents & POLLIN) != 0) {
        const ssize_t n = read(far_, chunk, sizeof chunk);
        if (n > 0) taken_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // Quiet: everything written before the stop has been taken.
      if (stop_) return;
    }
  }

  void Stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  int far_ = -1;
  int near_ = -1;
  fs::path path_;
  std::string taken_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

constexpr std::size_t BIG_SIZE = 24000;  // about 2 s at 115200 bit/s
const std::string BANNER_LINE = "Dovrel file ver. 2.0 - serial file transfer client\n";
const std::string UPLOAD_LINE = "Copy BIG.BIN to D:\\BIG.BIN" + std::string(12, '*') + "\n";
const std::string DOWNLOAD_LINE = "Copy D:\\BIG.BIN to E:\\BIG.BIN" + std::string(12, '*') + "\n";

// A rate as the line shows it.
const std::string RATE = "[0-9]+(\\.[0-9])? [kM]?B/s";

class TerminalProgress : public ClientTest {
 protected:
  // The run paced like a line at 115200 bit/s, standard error on the
  // held terminal (and standard output too, when asked).
  RunResult RunOnTerminal(const std::vector<std::string>& args, HeldTerminal& terminal,
                          bool outputToo = false,
                          std::vector<std::string> serverOptions = {"-v", "--baud", "115200"}) {
    RunOptions options;
    options.ServerOptions = std::move(serverOptions);
    options.ErrTo = terminal.Path();
    if (outputToo) options.OutTo = terminal.Path();
    return RunWithServer(box_, args, options);
  }

  static bool Holds(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
  }

  Sandbox box_;
  Bytes big_ = RandomBytes(BIG_SIZE, 32);
};

// An upload knows its total: the bytes of it, the percentage, the rate,
// the time left while it runs and the retries, drawn in place; the line is
// finished at the end, and the run's summary follows on a line of its own.
TEST_F(TerminalProgress, UploadShowsItsFieldsAndTheSummary) {
  WriteBytes(box_.LocalE("BIG.BIN"), big_);
  HeldTerminal terminal;
  const RunResult run = RunOnTerminal({"/U", "BIG.BIN", "D:\\"}, terminal);
  const std::string err = terminal.Taken();
  EXPECT_EQ(run.ExitCode, 0) << err << run.ServerLog;
  EXPECT_EQ(run.Out, BANNER_LINE + UPLOAD_LINE) << "standard output is a file: today's bytes";
  EXPECT_EQ(err.rfind("\rBIG.BIN  0 of 24000 bytes  0%  0 retries", 0), 0u) << err;
  EXPECT_TRUE(
      Holds(err, "\rBIG\\.BIN  [0-9]+ of 24000 bytes  [0-9]+%  " + RATE + "  0:0[0-9] left  0 retries"))
      << err;
  EXPECT_TRUE(Holds(err, "\rBIG\\.BIN  24000 of 24000 bytes  100%  " + RATE + "  0 retries *\n" +
                             "dovrelfile: 1 file, 24000 bytes in [0-9]+\\.[0-9] s, " + RATE + "\n$"))
      << err;
  EXPECT_EQ(ReadBytes(box_.RemoteD("BIG.BIN")), big_);
}

// A download does not know its total: the bytes so far and the rate; a
// retry is told on a line of its own and counted on the line.
TEST_F(TerminalProgress, DownloadShowsItsFieldsAndARetryOnALineOfItsOwn) {
  WriteBytes(box_.RemoteD("BIG.BIN"), big_);
  HeldTerminal terminal;
  // Requests: connect, the listing's first and next entry, open, then the
  // blocks: the fifth is the second block's.
  const RunResult run = RunOnTerminal({"/D", "D:\\BIG.BIN", "E:\\"}, terminal, false,
                                      {"-v", "--baud", "115200", "--drop-reply", "6"});
  const std::string err = terminal.Taken();
  EXPECT_EQ(run.ExitCode, 0) << err << run.ServerLog;
  EXPECT_EQ(run.Out.rfind(BANNER_LINE + "Copy D:\\BIG.BIN to E:\\BIG.BIN***", 0), 0u) << run.Out;
  EXPECT_EQ(err.rfind("\rBIG.BIN  0 bytes  0 retries", 0), 0u) << err;
  EXPECT_TRUE(Holds(err,
                    "\r +\rdovrelfile: no reply to CMD_READ, trying again: attempt 2 of 3\n"
                    "\rBIG\\.BIN  [0-9]+ bytes  " +
                        RATE + "  1 retry"))
      << err;
  EXPECT_TRUE(Holds(err, "\rBIG\\.BIN  24000 bytes  " + RATE + "  1 retry *\n" +
                             "dovrelfile: 1 file, 24000 bytes in [0-9]+\\.[0-9] s, " + RATE + "\n$"))
      << err;
  EXPECT_EQ(ReadBytes(box_.LocalE("BIG.BIN")), big_);
}

// Both streams on the terminal: each Copy line whole, and the progress
// line under it cleared when the file ends.
TEST_F(TerminalProgress, OneTerminalShowsTheCopyLineWholeAndClearsTheLine) {
  WriteBytes(box_.LocalE("BIG.BIN"), big_);
  HeldTerminal terminal;
  const RunResult run = RunOnTerminal({"/U", "BIG.BIN", "D:\\"}, terminal, true);
  const std::string seen = terminal.Taken();
  EXPECT_EQ(run.ExitCode, 0) << seen << run.ServerLog;
  EXPECT_TRUE(Holds(seen, "^" + BANNER_LINE + "Copy BIG\\.BIN to D:\\\\BIG\\.BIN\n\rBIG\\.BIN  0 of 24000"))
      << seen;
  EXPECT_TRUE(Holds(seen, "\r +\rdovrelfile: 1 file, 24000 bytes in [0-9]+\\.[0-9] s, " + RATE + "\n$"))
      << seen;
  EXPECT_EQ(seen.find('*'), std::string::npos) << seen;
}

// Standard error that is a file gets no progress, and standard output
// that is a file is the same bytes whatever standard error is.
TEST_F(TerminalProgress, NoneWhenStandardErrorIsAFileAndTheOutputStaysTheSame) {
  WriteBytes(box_.LocalE("BIG.BIN"), big_);
  const RunResult toFile = RunWithServer(box_, {"/U", "BIG.BIN", "D:\\"});
  EXPECT_EQ(toFile.ExitCode, 0) << toFile.Err << toFile.ServerLog;
  EXPECT_EQ(toFile.Err, "");
  EXPECT_EQ(toFile.Out, BANNER_LINE + UPLOAD_LINE);
  HeldTerminal terminal;
  const RunResult toTerminal = RunOnTerminal({"/D", "D:\\BIG.BIN", "E:\\"}, terminal);
  EXPECT_EQ(toTerminal.ExitCode, 0) << terminal.Taken() << toTerminal.ServerLog;
  EXPECT_EQ(toTerminal.Out, BANNER_LINE + DOWNLOAD_LINE);
  const RunResult quiet = RunWithServer(box_, {"-q", "/D", "D:\\BIG.BIN", "E:\\"});
  EXPECT_EQ(quiet.Out, toTerminal.Out);
  EXPECT_EQ(quiet.Err, "");
}

}  // namespace
}  // namespace e2e
