// The client's trace file: the file that DOVRELFILE_TRACE names, opened at
// the first line, one line per frame or event, each written at once and
// never waited for.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "filer/serial_port.h"
#include "filer/trace.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

struct TraceState {
  bool Checked = false;  // the environment has been read
  std::string Path;
  std::unique_ptr<std::FILE, FileCloser> File;
  std::size_t Dropped = 0;  // lines that did not go whole
  bool MidLine = false;     // the file ends in a part of a line
};

TraceState trace;

// Where the words for the user go; none: the standard error stream.
FilerNoticeSink noticeSink = nullptr;

void Tell(const std::string& text) {
  if (noticeSink != nullptr) {
    noticeSink(text);
    return;
  }
  std::fputs(("dovrelfile: " + text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// "attempt 2 of 3".
std::string AttemptText(int attempt, int attempts) {
  return "attempt " + std::to_string(attempt) + " of " + std::to_string(attempts);
}

constexpr const char* TRACE_VARIABLE = "DOVRELFILE_TRACE";

// A trace that cannot be opened is not worth a failed run: one warning,
// and the run goes on untraced.
void WarnNotOpened(const std::string& path, int error) {
  const std::string why = error == ENXIO ? "no process reads it" : std::strerror(error);
  Tell(std::string(TRACE_VARIABLE) + " " + path + ": " + why + "; no trace");
}

bool Open() {
  if (!trace.Checked) {
    trace.Checked = true;
    const char* path = std::getenv(TRACE_VARIABLE);
    if (path != nullptr && *path != '\0') {
      trace.Path = path;
      trace.File.reset(PortOpenTraceFile(path));
      if (trace.File == nullptr) WarnNotOpened(path, errno);
    }
  }
  return trace.File != nullptr;
}

// A line goes at once, so that a trace ends where a run stopped. A reader
// that does not keep up loses lines instead of holding the transfer; a part
// of a line that went is ended before the next line.
void Write(const std::string& line) {
  const std::string text = (trace.MidLine ? "\n" : "") + line + "\n";
  const std::size_t written = PortWriteTraceLine(trace.File.get(), text);
  if (written == text.size()) {
    trace.MidLine = false;
  } else {
    ++trace.Dropped;
    trace.MidLine = trace.MidLine || written > 0;
  }
}

// Said once, at the end of the run, where it does not break into the output.
void TellDropped() {
  if (trace.Dropped == 0) return;
  std::fputs(("dovrelfile: " + std::string(TRACE_VARIABLE) + " " + trace.Path + ": " +
              std::to_string(trace.Dropped) + " lines not written: the reader did not keep up\n")
                 .c_str(),
             stderr);
  std::fflush(stderr);
}

// The payloads whose frame states the first area's length.
bool CarriesFirstLength(RequestPayload payload) {
  return FilerRequestCarriesName(payload) || payload == RequestPayload::Count ||
         payload == RequestPayload::Block;
}

std::string TextOf(std::span<const std::uint8_t> bytes) {
  return DosPrintable(std::string(bytes.begin(), bytes.end()));
}

// "D:\A.TXT", "D:\OLD -> D:\NEW"; empty for a request without a name.
std::string NamesOf(const FilerRequest& request, RequestPayload payload) {
  if (!FilerRequestCarriesName(payload)) return "";
  std::string names = TextOf(request.Data);
  if (payload == RequestPayload::TwoNames) names += " -> " + TextOf(request.Data2);
  return names;
}

bool IsPrintable(char c) {
  return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
}

// A word with bytes outside printable ASCII, in the shell's $'...' form,
// in which "\xC3" stands for that byte and reads back as it.
std::string DollarQuoted(const std::string& word) {
  std::string quoted = "$'";
  for (const char c : word) {
    if (c == '\\' || c == '\'') {
      quoted += {'\\', c};
    } else {
      quoted += IsPrintable(c) ? std::string(1, c) : DosPrintable(std::string(1, c));
    }
  }
  return quoted + "'";
}

// A word of the command line as a shell would take it back.
std::string Quoted(const std::string& word) {
  if (!std::all_of(word.begin(), word.end(), IsPrintable)) return DollarQuoted(word);
  if (!word.empty() && word.find_first_of(" \t'\"\\*?$;&|<>()") == std::string::npos) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

bool FilerTraceOn() { return Open(); }

void FilerTraceRunStart(const std::string& version, const std::vector<std::string>& arguments) {
  if (!Open()) return;
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on " " + word.
  std::string line = "run dovrelfile ";
  line.append(version).append(":");
  for (const std::string& word : arguments) line.append(" ").append(Quoted(word));
  Write(FilerTraceEventLine(line));
}

void FilerTraceRunEnd(int exitCode) {
  if (!Open()) return;
  Write(FilerTraceEventLine("end, exit code " + std::to_string(exitCode)));
  TellDropped();
}

void FilerTraceSent(const FilerRequest& request, std::uint8_t sequence, const std::uint16_t (&len)[2],
                    const std::uint8_t* bytes, std::size_t count) {
  if (!Open()) return;
  const CommandInfo* info = FilerCommandInfo(request.Command);
  const RequestPayload payload = info != nullptr ? info->Request : RequestPayload::Nothing;
  TraceFrame frame;
  frame.Direction = TraceDirection::Sent;
  frame.Command = request.Command;
  frame.Sequence = sequence;
  frame.Status = REQUEST_STATUS;
  frame.Len[0] = CarriesFirstLength(payload) ? len[0] : 0;
  frame.Len[1] = payload == RequestPayload::TwoNames ? len[1] : 0;
  frame.Note = NamesOf(request, payload);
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
  frame.Len[0] = reply.Count.value_or(0);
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

void FilerTraceEarlyCopy(std::uint8_t command, std::uint32_t ms) {
  if (Open()) {
    Write(FilerTraceEventLine("resend " + FilerTraceCommandName(command) + " after " + std::to_string(ms) +
                              " ms quiet"));
  }
}

void FilerSetNoticeSink(FilerNoticeSink sink) { noticeSink = sink; }

void FilerTellSilence(std::uint8_t command, int attempt, int attempts) {
  Tell("no reply to " + FilerTraceCommandName(command) + ", trying again: " + AttemptText(attempt, attempts));
}

void FilerTellConnectSilence(const std::string& port, int attempt, int attempts) {
  Tell("no answer on " + port + ", trying again: " + AttemptText(attempt, attempts));
}

void FilerTraceReset() { trace = TraceState{}; }
