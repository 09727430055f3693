// The console of a run: the standard output's lines, the stars, the
// progress line on the standard error stream, the words for the user, and
// the run's summary.
//
// A progress line on a terminal is drawn in place ("\r", the text, blanks
// over what was longer) and cleared with blanks, so that it needs nothing
// of the terminal but the carriage return; on a file or a pipe each drawing
// is a whole line. Time comes from LocalClockMs, one read a block.
#include <algorithm>
#include <string>

#include "app/dovrelfile.h"
#include "filer/trace.h"

namespace {

// How often the progress line is drawn again: often enough to look live on
// a terminal, and a line a second where it is kept in a file.
constexpr std::uint64_t REDRAW_MS = 200;
constexpr std::uint64_t LOGGED_REDRAW_MS = 1000;

struct FileProgress {
  std::string Name;
  std::optional<std::uint64_t> Total;
  std::uint64_t Done = 0;
  std::uint64_t StartMs = 0;
  std::uint64_t DrawnMs = 0;
  std::uint64_t RepeatsAtStart = 0;
  bool RedrawNow = false;  // the line was cleared for a word to the user
};

struct ConsoleRun {
  ConsoleFacts Facts;
  bool Progress = false;
  // Text written to the standard output without its line end yet: a Copy
  // line and its stars.
  bool OutputLineOpen = false;
  // The width of the progress line on standard error's terminal; 0: none.
  std::size_t DrawnWidth = 0;
  bool Copying = false;
  FileProgress File;
  // The run's copies: those that ended, the bytes of all, from the first
  // copy's start to the last one's end.
  int Files = 0;
  std::uint64_t Bytes = 0;
  bool AnyCopy = false;
  std::uint64_t StartMs = 0;
  std::uint64_t EndMs = 0;
};

ConsoleRun run;

const std::string PROGRAM_PREFIX = "dovrelfile: ";

// The stars stand in for progress on a standard output that scripts read;
// a terminal that has the progress line shows the Copy line whole instead.
bool StarsShown() { return !(run.Progress && run.Facts.OutputTerminal); }

// A terminal shows names from elsewhere escaped; a file or pipe keeps them.
std::string ForOutput(const std::string& text) {
  return run.Facts.OutputTerminal ? DosPrintable(text) : text;
}

void ClearProgressLine() {
  if (run.DrawnWidth == 0) return;
  // Built piece by piece: GCC 12 warns falsely (-Wrestrict) on "\r" + text.
  std::string blanks(run.DrawnWidth + 2, ' ');
  blanks.front() = '\r';
  blanks.back() = '\r';
  ConsoleErrorWrite(blanks);
  run.DrawnWidth = 0;
  run.File.RedrawNow = true;
}

// Before a line on the standard error stream: nothing of another line may
// stand before it on the terminal.
void EndOpenLines() {
  ClearProgressLine();
  if (run.OutputLineOpen && run.Facts.SameTerminal) {
    run.OutputLineOpen = false;
    // A console that fails here fails again at its next line, and is
    // reported there; a word to the user never raises.
    try {
      ConsoleLineEnd();
    } catch (const EInOutError&) {
    }
  }
}

// "1 file", "2 files".
std::string CountOf(std::uint64_t count, const char* what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// "950 B/s", "11.5 kB/s", "1.2 MB/s".
std::string RateText(std::uint64_t bytesPerSecond) {
  if (bytesPerSecond < 1000) return std::to_string(bytesPerSecond) + " B/s";
  const bool mega = bytesPerSecond >= 1000000;
  const std::uint64_t tenths = bytesPerSecond / (mega ? 100000 : 100);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + (mega ? " MB/s" : " kB/s");
}

// "0:45", "1:02:03".
std::string DurationText(std::uint64_t seconds) {
  const auto twoDigits = [](std::uint64_t value) {
    std::string digits = std::to_string(value);
    if (value < 10) digits.insert(digits.begin(), '0');
    return digits;
  };
  const std::uint64_t hours = seconds / 3600;
  const std::string minutesAndSeconds = twoDigits(seconds / 60 % 60) + ":" + twoDigits(seconds % 60);
  if (hours > 0) return std::to_string(hours) + ":" + minutesAndSeconds;
  return std::to_string(seconds / 60) + ":" + twoDigits(seconds % 60);
}

// The bytes a second over elapsedMs; none before any time has passed.
std::optional<std::uint64_t> RateOf(std::uint64_t bytes, std::uint64_t elapsedMs) {
  if (elapsedMs == 0) return std::nullopt;
  return bytes * 1000 / elapsedMs;
}

// The fields of a progress line, in the order they give way when the line
// is too long for its terminal: the name first (from its start: its end
// tells the file), then the time left, the rate, the percentage and the
// retries; the bytes stay.
enum ProgressField { NAME, BYTES, PERCENT, RATE, TIME_LEFT, RETRIES, FIELD_COUNT };
constexpr ProgressField GIVE_WAY[] = {TIME_LEFT, RATE, PERCENT, RETRIES};
// A name needs some room to tell anything.
constexpr std::size_t LEAST_NAME = 4;

std::string JoinedFields(const std::string (&fields)[FIELD_COUNT]) {
  std::string line;
  for (const std::string& field : fields) {
    if (field.empty()) continue;
    if (!line.empty()) line += "  ";
    line += field;
  }
  return line;
}

// The progress line of a file, fitted into columns characters: its name,
// the bytes so far (of the total, with the percentage, where known), the
// rate and the time left where they can be told, and the retries.
std::string ProgressLine(const std::string& name, std::uint64_t done, std::optional<std::uint64_t> total,
                         std::uint64_t elapsedMs, std::uint64_t retries, std::size_t columns) {
  std::string fields[FIELD_COUNT];
  fields[BYTES] = std::to_string(done) + (total ? " of " + std::to_string(*total) : "") + " bytes";
  if (total) {
    const std::uint64_t percent = *total == 0 ? 100 : std::min<std::uint64_t>(done, *total) * 100 / *total;
    fields[PERCENT] = std::to_string(percent) + "%";
  }
  const std::optional<std::uint64_t> rate = RateOf(done, elapsedMs);
  if (rate) fields[RATE] = RateText(*rate);
  if (total && rate && *rate > 0 && done < *total) {
    fields[TIME_LEFT] = DurationText((*total - done + *rate - 1) / *rate) + " left";
  }
  fields[RETRIES] = std::to_string(retries) + (retries == 1 ? " retry" : " retries");
  for (const ProgressField field : GIVE_WAY) {
    if (JoinedFields(fields).size() + 2 + LEAST_NAME <= columns) break;
    fields[field].clear();
  }
  const std::string rest = JoinedFields(fields);
  const std::string shown = DosPrintable(name);
  if (rest.size() + 2 + LEAST_NAME > columns) return rest.substr(0, columns);
  const std::size_t room = columns - rest.size() - 2;
  return (shown.size() <= room ? shown : shown.substr(shown.size() - room)) + "  " + rest;
}

// "3 files, 1048576 bytes in 94.2 s, 11.1 kB/s".
std::string RunSummary(int files, std::uint64_t bytes, std::uint64_t elapsedMs) {
  const std::uint64_t tenths = elapsedMs / 100;
  std::string summary = CountOf(static_cast<std::uint64_t>(files), "file") + ", " + CountOf(bytes, "byte") +
                        " in " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
  if (const std::optional<std::uint64_t> rate = RateOf(bytes, elapsedMs)) summary += ", " + RateText(*rate);
  return summary;
}

void DrawProgress(std::uint64_t now) {
  const FileProgress& file = run.File;
  // The last column stays free: a line that fills it wraps on some terminals.
  const std::size_t columns = run.Facts.ErrorTerminal ? std::max(run.Facts.ErrorColumns, 2u) - 1 : 79;
  const std::string line = ProgressLine(file.Name, file.Done, file.Total, now - file.StartMs,
                                        FilerRepeats() - file.RepeatsAtStart, columns);
  if (run.Facts.ErrorTerminal) {
    const std::size_t blanks = run.DrawnWidth > line.size() ? run.DrawnWidth - line.size() : 0;
    ConsoleErrorWrite("\r" + line + std::string(blanks, ' '));
    run.DrawnWidth = line.size() + blanks;
  } else {
    ConsoleErrorLine(line);
  }
  run.File.DrawnMs = now;
  run.File.RedrawNow = false;
}

// A copy's progress is over, completed or not.
void EndFileProgress(std::uint64_t now) {
  run.Copying = false;
  run.Bytes += run.File.Done;
  run.EndMs = now;
}

}  // namespace

void ConsoleStartRun(ProgressChoice choice) {
  run = ConsoleRun{};
  run.Facts = ConsoleLook();
  run.Progress =
      choice == ProgressChoice::Shown || (choice == ProgressChoice::Auto && run.Facts.ErrorTerminal);
  FilerSetNoticeSink(TellUser);
}

void PrintLine(const std::string& text) {
  if (run.Facts.SameTerminal) ClearProgressLine();
  ConsoleWrite(ForOutput(text));
  ConsoleLineEnd();
  run.OutputLineOpen = false;
}

void TellUser(const std::string& text) {
  EndOpenLines();
  ConsoleErrorLine(PROGRAM_PREFIX + text);
}

bool ProgressShown() { return run.Progress; }

void CopyStart(const std::string& source, const std::string& destination,
               std::optional<std::uint64_t> total) {
  if (run.Facts.SameTerminal) ClearProgressLine();
  ConsoleWrite(ForOutput("Copy " + source + " to " + destination));
  run.OutputLineOpen = true;
  if (!StarsShown()) {
    ConsoleLineEnd();
    run.OutputLineOpen = false;
  }
  if (!run.Progress) return;
  const std::uint64_t now = LocalClockMs();
  if (!run.AnyCopy) run.StartMs = now;
  run.AnyCopy = true;
  run.Copying = true;
  run.File = FileProgress{FileNamePart(source), total, 0, now, now, FilerRepeats(), false};
  DrawProgress(now);
}

void CopyBlock(std::size_t bytes) {
  if (StarsShown()) {
    ConsoleWrite("*");
    run.OutputLineOpen = true;
  }
  if (!run.Progress) return;
  run.File.Done += bytes;
  const std::uint64_t now = LocalClockMs();
  const std::uint64_t every = run.Facts.ErrorTerminal ? REDRAW_MS : LOGGED_REDRAW_MS;
  if (run.File.RedrawNow || now - run.File.DrawnMs >= every) DrawProgress(now);
}

void CopyEnd() {
  if (run.OutputLineOpen) {
    ConsoleLineEnd();
    run.OutputLineOpen = false;
  }
  if (!run.Progress) return;
  const std::uint64_t now = LocalClockMs();
  // The Copy line above tells the file; elsewhere the finished line stays.
  if (run.Facts.SameTerminal) {
    ClearProgressLine();
  } else {
    DrawProgress(now);
    if (run.Facts.ErrorTerminal) ConsoleErrorLine("");
    run.DrawnWidth = 0;
  }
  ++run.Files;
  EndFileProgress(now);
}

void ConsoleEndRun() {
  if (!run.Progress) return;
  if (run.Copying) EndFileProgress(LocalClockMs());
  ClearProgressLine();
  if (run.AnyCopy) TellUser(RunSummary(run.Files, run.Bytes, run.EndMs - run.StartMs));
}
