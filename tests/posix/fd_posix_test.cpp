#include "platform/posix/fd_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

TEST(FdTransfers, ReadFullStopsAtTheEndOfTheFile) {
  Pipe p = MakePipe();
  const std::uint8_t sent[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(write(p.Write.get(), sent, sizeof sent), 5);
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
  EXPECT_EQ(FdWriteFull(p.Read.get(), &byte, 1).Error, EBADF);
}

TEST(FdTransfers, WriteFullToAFullNonBlockingPipeStopsWithEagainAndTheCountWritten) {
  Pipe p = MakePipe();
  fcntl(p.Write.get(), F_SETFL, O_NONBLOCK);
  const int capacity = fcntl(p.Write.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::vector<std::uint8_t> block(static_cast<std::size_t>(capacity) + 100, 0x5A);
  const FdTransfer result = FdWriteFull(p.Write.get(), block.data(), block.size());
  EXPECT_EQ(result.Error, EAGAIN);
  EXPECT_EQ(result.Done, static_cast<std::size_t>(capacity));
}

void Ignore(int) {}

// A signal whose handler does not ask for restarts interrupts a blocked
// read with EINTR; the whole read goes on and delivers every byte.
TEST(FdTransfers, ASignalDoesNotCutAReadShort) {
  struct sigaction action {};
  action.sa_handler = Ignore;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  Pipe p = MakePipe();
  const pthread_t reader = pthread_self();
  std::thread writer([&] {
    const std::uint8_t first[2] = {7, 8};
    const std::uint8_t second[2] = {9, 10};
    (void)write(p.Write.get(), first, sizeof first);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)write(p.Write.get(), second, sizeof second);
  });
  std::uint8_t got[4] = {};
  const FdTransfer result = FdReadFull(p.Read.get(), got, sizeof got);
  writer.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result.Error, 0);
  ASSERT_EQ(result.Done, 4u);
  EXPECT_EQ(got[0], 7);
  EXPECT_EQ(got[3], 10);
}

}  // namespace
