// The wire trace's shared line form, which the client's trace file and the
// emulator's -v log both write.
#include "filer/trace.h"

#include <chrono>
#include <cstdio>

namespace {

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

}  // namespace

std::string FilerTraceCommandName(std::uint8_t code) {
  const CommandInfo* info = FilerCommandInfo(code);
  char text[24];
  if (info == nullptr) std::snprintf(text, sizeof text, "command 0x%02X", code);
  return info != nullptr ? info->Name : text;
}

std::string FilerTraceFrameLine(const TraceFrame& frame) {
  char fields[96];
  std::snprintf(fields, sizeof fields, " seq %u status 0x%02X len %u/%u", frame.Sequence, frame.Status,
                frame.Len[0], frame.Len[1]);
  std::string line = TimeOfDay();
  line.append(frame.Direction == TraceDirection::Sent ? " -> " : " <- ")
      .append(FilerTraceCommandName(frame.Command));
  line.append(fields);
  if (!frame.Note.empty()) line.append(" ").append(frame.Note);
  line.append(" bytes ").append(std::to_string(frame.Count)).append(":");
  return line.append(Hex(frame.Bytes, frame.Count));
}

std::string FilerTraceEventLine(const std::string& event) { return TimeOfDay().append(" -- ").append(event); }
