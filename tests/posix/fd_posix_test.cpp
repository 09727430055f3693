/*
 * Checks the helpers that read, write and wait on file descriptors, with pipes as the far end.
 * Filling a pipe, closing one of its ends or leaving it quiet produces each outcome on demand: end
 * of file, a full buffer, a broken pipe or a timeout. Results come back as an FdTransfer, whose
 * byte count stays meaningful when its errno is set. The deadline tests also measure elapsed time,
 * to show that a wait ends neither early nor far too late.
 */
#include "platform/posix/fd_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

struct Pipe {
  OwnedFd Read;
  OwnedFd Write;
};

Pipe MakePipe() {
  int fds[2];
  // Throws because the fatal gtest assertions work only in functions that return void.
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// A pipe whose write end does not block, and the bytes it holds.
struct NonBlockingPipe {
  Pipe Ends;
  std::size_t Capacity = 0;
};

NonBlockingPipe MakeNonBlockingPipe() {
  Pipe ends = MakePipe();
  // Only the write end is changed; reads from the other end still block until bytes arrive.
  fcntl(ends.Write.get(), F_SETFL, O_NONBLOCK);
  // The size comes from the kernel, as it can differ between systems. A failure is negative and
  // has to be caught before the cast to an unsigned type.
  const int capacity = fcntl(ends.Write.get(), F_GETPIPE_SZ);
  if (capacity <= 0) throw std::runtime_error("no pipe size");
  return {std::move(ends), static_cast<std::size_t>(capacity)};
}

TEST(FdTransfers, ReadFullStopsAtTheEndOfTheFile) {
  Pipe p = MakePipe();
  const std::uint8_t sent[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(write(p.Write.get(), sent, sizeof sent), 5);
  // Without this close the read would wait for three more bytes that never come. With it, end of
  // file gives a short count and no error.
  p.Write.close();
  std::uint8_t got[8] = {};
  const FdTransfer result = FdReadFull(p.Read.get(), got, sizeof got);
  EXPECT_EQ(result.Done, 5u);
  EXPECT_EQ(result.Error, 0);
  EXPECT_EQ(got[4], 5);
  EXPECT_EQ(got[5], 0);
}

TEST(FdTransfers, FailuresCarryTheirErrno) {
  std::uint8_t byte = 0;
  EXPECT_EQ(FdReadFull(-1, &byte, 1).Error, EBADF);
  EXPECT_EQ(FdWriteFull(-1, &byte, 1).Error, EBADF);
  Pipe p = MakePipe();
  p.Write.close();
  // This descriptor is open, but for reading only, so the write itself is what fails.
  EXPECT_EQ(FdWriteFull(p.Read.get(), &byte, 1).Error, EBADF);
}

TEST(FdTransfers, WriteFullToAFullNonBlockingPipeStopsWithEagainAndTheCountWritten) {
  NonBlockingPipe p = MakeNonBlockingPipe();
  // The extra 100 bytes cannot fit: with a pipe of 65536 bytes, 65636 are offered and 65536 are
  // reported as done.
  const std::vector<std::uint8_t> block(p.Capacity + 100, 0x5A);
  const FdTransfer result = FdWriteFull(p.Ends.Write.get(), block.data(), block.size());
  EXPECT_EQ(result.Error, EAGAIN);
  EXPECT_EQ(result.Done, p.Capacity);
}

// An empty handler differs from SIG_IGN: an ignored signal would not interrupt a blocked read at
// all.
void Ignore(int) {}

// A signal's handler for one scope, without SA_RESTART.
struct ScopedHandler {
  int Number;
  struct sigaction Previous {};
  bool Installed = false;

  ScopedHandler(int number, void (*handler)(int)) : Number(number) {
    // Zeroed flags leave SA_RESTART out, so the kernel does not resume an interrupted read by
    // itself.
    struct sigaction action {};
    action.sa_handler = handler;
    Installed = sigaction(number, &action, &Previous) == 0;
  }
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;
  ~ScopedHandler() {
    // If installing failed, Previous was never filled in, and restoring it would replace the
    // handler really in force.
    if (Installed) sigaction(Number, &Previous, nullptr);
  }
};

// A signal whose handler does not ask for restarts interrupts a blocked
// read with EINTR; the whole read goes on and delivers every byte.
TEST(FdTransfers, ASignalDoesNotCutAReadShort) {
  const ScopedHandler caught(SIGUSR1, Ignore);
  ASSERT_TRUE(caught.Installed);
  Pipe p = MakePipe();
  // The signal must hit the thread that is blocked in the read. One sent to the whole process
  // could be delivered to the writer instead.
  const pthread_t reader = pthread_self();
  std::thread writer([&] {
    const std::uint8_t first[2] = {7, 8};
    const std::uint8_t second[2] = {9, 10};
    (void)write(p.Write.get(), first, sizeof first);
    // Gives the reader time to take the first two bytes and block again; the second pause lets it
    // meet the signal before more data arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)write(p.Write.get(), second, sizeof second);
  });
  std::uint8_t got[4] = {};
  const FdTransfer result = FdReadFull(p.Read.get(), got, sizeof got);
  // Joined before the assertions, since ASSERT_EQ may return early and destroying a thread that is
  // still joinable ends the process.
  writer.join();
  EXPECT_EQ(result.Error, 0);
  ASSERT_EQ(result.Done, 4u);
  EXPECT_EQ(got[0], 7);
  EXPECT_EQ(got[3], 10);
}

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so a result of 50 proves that at least 50 ms have passed.
long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

constexpr std::chrono::milliseconds SHORT_WAIT{50};

TEST(FdDeadlines, AWaitEndsWhenTheDescriptorIsReadyOrHungUpAndOtherwiseAtTheDeadline) {
  Pipe ready = MakePipe();
  const std::uint8_t byte = 1;
  ASSERT_EQ(write(ready.Write.get(), &byte, 1), 1);
  Pipe hungUp = MakePipe();
  hungUp.Write.close();
  Pipe quiet = MakePipe();
  struct Case {
    const char* Name;
    int Fd;
    bool Ready;
  };
  // A hang-up counts as ready although only POLLIN was asked for, because poll reports it
  // regardless. The quiet pipe keeps its write end open, or it would hang up as well.
  const Case cases[] = {
      {"Readable", ready.Read.get(), true},
      {"WriterGone", hungUp.Read.get(), true},
      {"Quiet", quiet.Read.get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto start = Clock::now();
    EXPECT_EQ(FdWaitReady(c.Fd, POLLIN, start + SHORT_WAIT), c.Ready);
    const long took = MsSince(start);
    if (c.Ready) {
      EXPECT_LT(took, SHORT_WAIT.count());
    } else {
      EXPECT_GE(took, SHORT_WAIT.count());
      EXPECT_LT(took, 10 * SHORT_WAIT.count());
    }
  }
}

// A pipe's worth and more, written while a reader takes it, arrives whole.
TEST(FdDeadlines, AWriteByADeadlineWaitsForRoomWhileTheFarEndReads) {
  NonBlockingPipe p = MakeNonBlockingPipe();
  // Three times the capacity cannot go in at once, so the writer has to wait for room. The pattern
  // changes from byte to byte (0, 13, 26, ...), which exposes lost or swapped pieces.
  std::vector<std::uint8_t> sent(3 * p.Capacity);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 13);
  std::vector<std::uint8_t> got(sent.size());
  std::thread reader([&] { FdReadFull(p.Ends.Read.get(), got.data(), got.size()); });
  const FdTransfer result =
      FdWriteAllBy(p.Ends.Write.get(), sent.data(), sent.size(), Clock::now() + std::chrono::seconds(10));
  // The buffer may be compared only once the reader has finished filling it.
  reader.join();
  EXPECT_EQ(result.Error, 0);
  EXPECT_EQ(result.Done, sent.size());
  EXPECT_TRUE(got == sent);
}

TEST(FdDeadlines, AWriteByADeadlineStopsAtItWhenNothingTakesTheBytes) {
  NonBlockingPipe p = MakeNonBlockingPipe();
  const std::vector<std::uint8_t> block(p.Capacity + 100, 0x5A);
  const auto start = Clock::now();
  const FdTransfer result = FdWriteAllBy(p.Ends.Write.get(), block.data(), block.size(), start + SHORT_WAIT);
  const long took = MsSince(start);
  // A full pipe ends as ETIMEDOUT here, not as the EAGAIN that FdWriteFull returns, and the bytes
  // already written are still counted.
  EXPECT_EQ(result.Error, ETIMEDOUT);
  EXPECT_EQ(result.Done, p.Capacity);
  EXPECT_GE(took, SHORT_WAIT.count());
  EXPECT_LT(took, 10 * SHORT_WAIT.count());
}

TEST(FdDeadlines, AWriteByADeadlineStopsAtOnceWhenTheWriteFails) {
  // By default SIGPIPE would end the test process before the write could return EPIPE.
  const ScopedHandler ignored(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(ignored.Installed);
  Pipe p = MakePipe();
  p.Read.close();
  const std::uint8_t byte = 1;
  const auto start = Clock::now();
  const FdTransfer result = FdWriteAllBy(p.Write.get(), &byte, 1, start + std::chrono::seconds(10));
  EXPECT_EQ(result.Error, EPIPE);
  EXPECT_EQ(result.Done, 0u);
  EXPECT_LT(MsSince(start), 1000);
}

}  // namespace
