// The client's trace file: the file that DOVRELFILE_TRACE names, opened at
// the first line, one line per frame or event, each flushed at once.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "filer/serial_port.h"
#include "filer/trace.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

struct TraceState {
  bool Checked = false;  // the environment has been read
  std::unique_ptr<std::FILE, FileCloser> File;
};

TraceState trace;

constexpr const char* TRACE_VARIABLE = "DOVRELFILE_TRACE";

// A trace that cannot be opened is not worth a failed run: one warning,
// and the run goes on untraced.
void WarnNotOpened(const std::string& path, int error) {
  const std::string why = error == ENXIO ? "no process reads it" : std::strerror(error);
  std::fputs(
      ("dovrelfile: " + std::string(TRACE_VARIABLE) + " " + path + ": " + why + "; no trace\n").c_str(),
      stderr);
  std::fflush(stderr);
}

bool Open() {
  if (!trace.Checked) {
    trace.Checked = true;
    const char* path = std::getenv(TRACE_VARIABLE);
    if (path != nullptr && *path != '\0') {
      trace.File.reset(PortOpenTraceFile(path));
      if (trace.File == nullptr) WarnNotOpened(path, errno);
    }
  }
  return trace.File != nullptr;
}

// A line is flushed at once, so that a trace ends where a run stopped.
void Write(const std::string& line) {
  std::fputs((line + "\n").c_str(), trace.File.get());
  std::fflush(trace.File.get());
}

}  // namespace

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
  frame.Len[0] = reply.Count;
  if (status == ParseStatus::Failed) frame.Note = "[broken]";
  if (status == ParseStatus::NeedMore) frame.Note = "[incomplete]";
  frame.Bytes = bytes;
  frame.Count = count;
  Write(FilerTraceFrameLine(frame));
}

void FilerTraceTimeout(std::uint8_t command, std::size_t count) {
  if (Open()) {
    Write(FilerTraceEventLine("time-out " + FilerTraceCommandName(command) + " after " +
                              std::to_string(count) + " bytes"));
  }
}

void FilerTracePurge(bool abort) {
  if (Open()) Write(FilerTraceEventLine(abort ? "purge and abort" : "purge"));
}

void FilerTraceRetry(std::uint8_t command, int attempt) {
  if (Open())
    Write(FilerTraceEventLine("retry " + FilerTraceCommandName(command) + " attempt " +
                              std::to_string(attempt)));
}

void FilerTraceReset() { trace = TraceState{}; }
