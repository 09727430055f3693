// The wire trace: the shared line form and the client's trace file.
#include "filer/trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The two fields together tell three states apart: not looked yet, looked and nothing to write to,
// and open. The deleter runs for a non-null pointer only, so a state without a file closes
// nothing.
struct TraceState {
  bool Checked = false;  // the environment has been read
  std::unique_ptr<std::FILE, FileCloser> File;
};

TraceState trace;

constexpr const char* TRACE_VARIABLE = "DOVRELFILE_TRACE";

// The remainder of the time since the epoch after whole days is the time of day in UTC, as no time
// zone is applied. A remainder of 35486109466 microseconds gives 9 hours, 591 % 60 = 51 minutes,
// 35486 % 60 = 26 seconds and 109466 microseconds: 09:51:26.109466.
std::string TimeOfDay() {
  using namespace std::chrono;
  const auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  const long long day = 86400LL * 1000000;
  const long long micros = now % day;
  char text[24];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%06lld", micros / 3600000000LL,
                micros / 60000000 % 60, micros / 1000000 % 60, micros % 1000000);
  return text;
}

// The buffer is filled only when the code has no table row, and it is read only in that same case.
std::string CommandName(std::uint8_t code) {
  const CommandInfo* info = FilerCommandInfo(code);
  char text[24];
  if (info == nullptr) std::snprintf(text, sizeof text, "command 0x%02X", code);
  return info != nullptr ? info->Name : text;
}

// Each byte brings its own leading space, so the result goes straight after the colon of a frame
// line. With 40 bytes, 32 are shown and " ..." follows; with none, the text is empty.
std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  const std::size_t shown = count < TRACE_HEX_BYTES ? count : TRACE_HEX_BYTES;
  for (std::size_t i = 0; i < shown; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, " %02X", bytes[i]);
    text += pair;
  }
  if (shown < count) text += " ...";
  return text;
}

bool Open() {
  if (!trace.Checked) {
    // Set before the attempt, so that a file that fails to open is not tried again at every later
    // call.
    trace.Checked = true;
    const char* path = std::getenv(TRACE_VARIABLE);
    // Append mode keeps the lines of earlier runs. A failed open leaves File null, just as an
    // unset variable does.
    if (path != nullptr && *path != '\0') trace.File.reset(std::fopen(path, "a"));
  }
  return trace.File != nullptr;
}

// A line is flushed at once, so that a trace ends where a run stopped.
void Write(const std::string& line) {
  // Callers come here only after Open() returned true, so the file is not null.
  std::fputs((line + "\n").c_str(), trace.File.get());
  std::fflush(trace.File.get());
}

}  // namespace

// Uses nothing of the trace state, so a line can be built without a trace file.
std::string FilerTraceFrameLine(const TraceFrame& frame) {
  char fields[96];
  std::snprintf(fields, sizeof fields, " seq %u status 0x%02X len %u/%u", frame.Sequence, frame.Status,
                frame.Len[0], frame.Len[1]);
  std::string line = TimeOfDay();
  line.append(frame.Direction == TraceDirection::Sent ? " -> " : " <- ").append(CommandName(frame.Command));
  line.append(fields);
  if (!frame.Note.empty()) line.append(" ").append(frame.Note);
  line.append(" bytes ").append(std::to_string(frame.Count)).append(":");
  return line.append(Hex(frame.Bytes, frame.Count));
}

std::string FilerTraceEventLine(const std::string& event) { return TimeOfDay().append(" -- ").append(event); }

bool FilerTraceOn() { return Open(); }

void FilerTraceSent(std::uint8_t command, std::uint8_t sequence, const std::uint16_t (&len)[2],
                    const std::uint8_t* bytes, std::size_t count) {
  if (!Open()) return;
  TraceFrame frame;
  frame.Direction = TraceDirection::Sent;
  frame.Command = command;
  frame.Sequence = sequence;
  frame.Status = REQUEST_STATUS;
  frame.Len[0] = len[0];
  frame.Len[1] = len[1];
  // The pointer is only borrowed: the line is built and written before this function returns.
  frame.Bytes = bytes;
  frame.Count = count;
  Write(FilerTraceFrameLine(frame));
}

void FilerTraceReceived(const FilerReply& reply, const std::uint8_t* bytes, std::size_t count,
                        ParseStatus status) {
  if (!Open() || count == 0) return;
  TraceFrame frame;
  frame.Direction = TraceDirection::Received;
  frame.Command = reply.Command;
  frame.Sequence = reply.Sequence;
  frame.Status = reply.Status;
  // Len[1] keeps its default 0, so a reply of 22 bytes shows as len 22/0.
  frame.Len[0] = reply.Count;
  // A complete parse leaves the note empty, and the line then omits it.
  if (status == ParseStatus::Failed) frame.Note = "[broken]";
  if (status == ParseStatus::NeedMore) frame.Note = "[incomplete]";
  frame.Bytes = bytes;
  frame.Count = count;
  Write(FilerTraceFrameLine(frame));
}

void FilerTraceTimeout(std::uint8_t command, std::size_t count) {
  if (Open()) {
    Write(FilerTraceEventLine("time-out " + CommandName(command) + " after " + std::to_string(count) +
                              " bytes"));
  }
}

void FilerTracePurge(bool abort) {
  if (Open()) Write(FilerTraceEventLine(abort ? "purge and abort" : "purge"));
}

void FilerTraceRetry(std::uint8_t command, int attempt) {
  if (Open())
    Write(FilerTraceEventLine("retry " + CommandName(command) + " attempt " + std::to_string(attempt)));
}

void FilerTraceResend(std::uint8_t command, std::uint32_t ms) {
  if (Open())
    Write(
        FilerTraceEventLine("resend " + CommandName(command) + " after " + std::to_string(ms) + " ms quiet"));
}

// The assignment destroys the old File, which closes it, and clears Checked.
void FilerTraceReset() { trace = TraceState{}; }
