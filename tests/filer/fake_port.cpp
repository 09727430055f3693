/*
 * Scripts a serial port in memory: the port functions keep no data outside one shared state, which
 * a test fills beforehand and inspects afterwards. A write records its frame and may call a
 * responder that queues the reply; a read takes the front entry of a queue, plays it into the
 * caller's buffer and moves the virtual clock to the moment the read ends. The reset comes first
 * in each test, since queues, records, fault counts and clock otherwise carry over, even across a
 * close and a new open. The trace functions are the exception: they write to a real file.
 */
#include "tests/filer/fake_port.h"

#include <algorithm>
#include <chrono>

namespace {

FakePortState state;
constexpr PortHandle FAKE_HANDLE = 7;

using Clock = std::chrono::steady_clock;

// Whole milliseconds from then on the virtual clock, rounded up; 0 when
// then is later.
std::uint64_t MsSince(Clock::time_point then, Clock::time_point at) {
  // The difference is cast to an unsigned type, so a negative one would turn into a huge count.
  if (at <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(at - then).count());
}

std::uint64_t MsOf(Clock::time_point at) { return MsSince(Clock::time_point{}, at); }

// Plays the reply to a read that began at start and ends at its total
// deadline at the latest; the time the read ends.
Clock::time_point Play(const FakeReply& reply, FakeRead& read, std::uint8_t* bytes,
                       const PortReadDeadlines& deadlines, const PortReadWatch& watch,
                       Clock::time_point start, Clock::time_point total) {
  const Clock::time_point arrival = start + std::chrono::milliseconds(reply.DelayMs);
  if (arrival > total) return total;
  // The clock moves before the watch is called, so a watch that asks PortNow sees the arrival time
  // and not the read's start.
  state.Now = arrival;
  for (const Bytes& chunk : reply.Chunks) {
    // Bytes past what was asked are dropped; they do not go to Waiting. With 10 asked, 8 delivered
    // and a chunk of 5, n is 2.
    const std::size_t n = std::min(chunk.size(), read.Asked - read.Delivered);
    if (n == 0) break;
    std::copy_n(chunk.begin(), n, bytes + read.Delivered);
    read.Delivered += n;
    ++read.Chunks;
    // The watch sees only the newly copied bytes. Once it ends the read, the remaining chunks are
    // lost, as the reply has already left its queue.
    if (watch.Arrived != nullptr && watch.Arrived(watch.Context, bytes + read.Delivered - n, n))
      return arrival;
  }
  if (read.Delivered == 0) return total;
  if (read.Delivered == read.Asked) return arrival;
  // A partly filled read ends once the quiet exceeds the interval, hence the 1: with an interval
  // of 50 and arrival at 0 it ends at 51, or at 19 if the total deadline is 19.
  return std::min(total, arrival + std::chrono::milliseconds(std::uint64_t{deadlines.IntervalMs} + 1));
}

// Counts the call against the fault; true when the call is one that fails.
bool CountsAsFailed(const FakeFault& fault, std::size_t& counted, std::uint8_t command) {
  // Calls that do not match leave the count alone, so From numbers the matching calls only.
  if (fault.From == 0 || (fault.Command != 0 && fault.Command != command)) return false;
  ++counted;
  // With From 2 and Times 3, calls 2, 3 and 4 fail and call 5 works again.
  return counted >= fault.From && counted < fault.From + fault.Times;
}

}  // namespace

FakeReply Whole(const Bytes& bytes) { return FakeReply{{bytes}}; }

FakeReply InChunksOf(const Bytes& bytes, std::size_t n) {
  FakeReply reply;
  // n must not be 0, or the loop would never advance. Five bytes with n of 2 give chunks of 2, 2
  // and 1.
  for (std::size_t at = 0; at < bytes.size(); at += n) {
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(at);
    reply.Chunks.emplace_back(from, from + static_cast<std::ptrdiff_t>(std::min(n, bytes.size() - at)));
  }
  return reply;
}

FakePortState& FakePort() { return state; }

std::uint64_t FakeNowMs() { return MsOf(state.Now); }

std::chrono::steady_clock::time_point PortNow() { return state.Now; }

Bytes EncodeFrame(const Bytes& counted) {
  Bytes line = {0x16, 0x16, 0x16, 0x10, 0x02};
  std::uint16_t crc = 0;
  auto add = [&crc](std::uint8_t value) {
    crc ^= value;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  };
  for (std::uint8_t value : counted) {
    line.push_back(value);
    // Only the line carries the second 0x10; the CRC takes the value once.
    if (value == 0x10) line.push_back(value);
    add(value);
  }
  // The closing 0x03 counts in the CRC, the 0x10 sent before it does not.
  add(0x03);
  // The CRC goes low byte first, and its bytes are not doubled even when one is 0x10.
  line.insert(line.end(),
              {0x10, 0x03, static_cast<std::uint8_t>(crc & 0xFF), static_cast<std::uint8_t>(crc >> 8)});
  return line;
}

void FakePortReset() { state = FakePortState{}; }

std::uint8_t RequestCommand(const Bytes& frame) {
  const Bytes preamble = {0x16, 0x16, 0x16, 0x10, 0x02};
  const auto at = std::search(frame.begin(), frame.end(), preamble.begin(), preamble.end());
  // The header's first counted byte is 01, the command follows.
  const auto command = static_cast<std::size_t>(at - frame.begin()) + preamble.size() + 1;
  return at == frame.end() || command >= frame.size() ? 0 : frame[command];
}

std::vector<std::uint8_t> WrittenCommands() {
  std::vector<std::uint8_t> commands;
  for (const Bytes& frame : state.Writes) commands.push_back(RequestCommand(frame));
  return commands;
}

Bytes ReadReplyPayload(std::uint16_t count, std::size_t dataBytes, std::uint8_t fill) {
  // Filled first and the head written after: GCC 12 at -O3 takes an insert
  // after a short initializer list for a write past its end.
  Bytes payload(6 + dataBytes, fill);
  std::fill_n(payload.begin(), 4, std::uint8_t{0});
  payload[4] = static_cast<std::uint8_t>(count & 0xFF);
  payload[5] = static_cast<std::uint8_t>(count >> 8);
  return payload;
}

PortHandle PortOpen(const std::string& name, PortReport* report) {
  state.Calls.push_back("open " + name);
  if (report != nullptr) *report = PortReport{"/dev/fake", PortFailure::None, {}};
  // A refused open leaves OpenedName, Open and Written as they were.
  if (state.OpenFails) {
    if (report != nullptr) *report = PortReport{"/dev/fake", PortFailure::NoDevice, "no such device"};
    return NO_PORT;
  }
  state.OpenedName = name;
  state.Open = true;
  // Cleared so that reads after a reopen take LineNoise again until the next write.
  state.Written = false;
  return FAKE_HANDLE;
}

PortFailure PortConfigure(PortHandle, const PortSettings& settings) {
  state.Calls.push_back("configure");
  if (state.ReadSettingsFails) return PortFailure::SettingsUnreadable;
  // Speed is recorded before the later refusals, so it shows the speed asked for even when the
  // result is a failure, except for unreadable settings.
  state.Speed = settings.Speed;
  if (state.SetTimeoutsFails) return PortFailure::TimeoutsRefused;
  return state.ApplySettingsFails ? PortFailure::LineRefused : PortFailure::None;
}

void PortPurgeQueues(PortHandle, PortPurge what) {
  state.Calls.push_back(what == PortPurge::Queues ? "purge" : "purge-abort");
  // Both kinds of purge drop only what has arrived; scripted Replies and LineNoise stay queued.
  state.Waiting.clear();
}

std::size_t PortReadWaiting(PortHandle, std::uint8_t* bytes, std::size_t count) {
  state.Calls.push_back("read-waiting");
  const std::size_t n = std::min(count, state.Waiting.size());
  std::copy_n(state.Waiting.begin(), n, bytes);
  state.Waiting.erase(state.Waiting.begin(), state.Waiting.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

std::size_t PortWrite(PortHandle, const std::uint8_t* bytes, std::size_t count, std::uint32_t limitMs) {
  state.Written = true;
  state.WriteLimitMs = limitMs;
  const Bytes frame(bytes, bytes + count);
  // Set before the fault is checked, because the fault may select by command, and later reads
  // count for this request even if its write failed.
  state.LastCommand = RequestCommand(frame);
  if (CountsAsFailed(state.WriteFault, state.FaultWrites, state.LastCommand)) {
    state.Calls.push_back("write-failed");
    return 0;
  }
  state.Calls.push_back("write");
  state.Writes.push_back(frame);
  // Called after the frame is recorded, so the responder can already find it in Writes.
  if (state.Respond != nullptr) state.Respond(bytes, count);
  return count;
}

std::size_t PortRead(PortHandle, std::uint8_t* bytes, std::size_t count, const PortReadDeadlines& deadlines,
                     const PortReadWatch& watch) {
  state.Calls.push_back("read");
  FakeRead read;
  read.Asked = count;
  read.TotalMs = deadlines.TotalMs;
  read.PutOffMs = static_cast<std::uint32_t>(MsSince(state.Now, deadlines.From));
  read.IntervalMs = deadlines.IntervalMs;
  read.StartMs = FakeNowMs();
  const Clock::time_point start = state.Now;
  // The total time-out counts from the later of the read's start and deadlines.From: a start at 5,
  // From at 7 and a total of 19 give a deadline at 26.
  const Clock::time_point total =
      std::max(start, deadlines.From) + std::chrono::milliseconds(deadlines.TotalMs);
  std::vector<FakeReply>& queue = state.Open && !state.Written ? state.LineNoise : state.Replies;
  // Counted before the queue is looked at, so a read that meets an empty queue still advances the
  // fault's count.
  const bool failed = CountsAsFailed(state.ReadFault, state.FaultReads, state.LastCommand);
  if (queue.empty() || failed) {
    if (!queue.empty()) queue.erase(queue.begin());
    state.Now = total;
  } else {
    // Copied, because the erase that follows would leave a reference pointing at the wrong entry
    // or at none.
    const FakeReply reply = queue.front();
    queue.erase(queue.begin());
    state.Now = Play(reply, read, bytes, deadlines, watch, start, total);
    // Added after the play, so these bytes are never part of this read; PortReadWaiting hands them
    // out.
    state.Waiting.insert(state.Waiting.end(), reply.Behind.begin(), reply.Behind.end());
  }
  read.EndMs = FakeNowMs();
  state.Reads.push_back(read);
  return read.Delivered;
}

bool PortGone(PortHandle) { return state.Gone; }

void PortClose(PortHandle) {
  state.Calls.push_back("close");
  state.Open = false;
}

void PortPause(std::uint32_t milliseconds) {
  state.Calls.push_back("pause");
  state.PausedMs += milliseconds;
  state.Now += std::chrono::milliseconds(milliseconds);
}

std::FILE* PortOpenTraceFile(const std::string& path) { return std::fopen(path.c_str(), "a"); }

std::size_t PortWriteTraceLine(std::FILE* file, const std::string& line) {
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), file);
  // A failed flush gives 0 even if fwrite took the whole line, so a full count means the line also
  // left the stream's buffer.
  return std::fflush(file) == 0 ? written : 0;
}
