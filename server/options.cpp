// The command line: one table of options, from which the parse and the
// --help text both come.
#include <charconv>
#include <cstdlib>

#include "server/server.h"

namespace {

// Turns the argument list into one ServerOptions, or throws EServerUsage at the first problem it
// meets. The parse loop finds a row by its exact name, fetches a value if the row asks for one and
// calls the row's Apply, which checks the text and stores the result. Rows act in command-line
// order on the same object, so a repeated option replaces its earlier value unless its handler
// appends to a list or refuses a second use. Only the checks for a missing ROOT or serving form
// wait until the arguments are read.
struct OptionRow {
  const char* Name;
  const char* Value;  // what the value stands for; nullptr for a switch
  const char* Help;
  // Runs once per occurrence of the option. A switch gets an empty string, and a handler rejects a
  // bad value by throwing.
  void (*Apply)(ServerOptions& options, const std::string& value);
};

// Takes the whole text as an unsigned 64-bit number, decimal or with a 0x prefix. Signs, spaces,
// trailing characters and values that overflow all throw; what names the option or field in the
// message.
std::uint64_t ParseNumber(const std::string& text, const char* what) {
  // from_chars does not accept a 0x prefix itself, so it is skipped here: "0x1F" is read as "1F"
  // in base 16 and gives 31. A bare "0x" stays decimal, stops at the x and is refused.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
  if (text.empty() || error != std::errc{} || end != last) {
    throw EServerUsage(std::string(what) + " must be a number: '" + text + "'");
  }
  return value;
}

// For request numbers and quantities where 0 has no meaning. The server numbers its first request
// 1, so a listed 0 would never match.
std::uint64_t ParseCounted(const std::string& text, const char* what) {
  const std::uint64_t value = ParseNumber(text, what);
  if (value == 0) throw EServerUsage(std::string(what) + " counts from 1: '" + text + "'");
  return value;
}

double ParseRate(const std::string& text) {
  char* end = nullptr;
  const double rate = std::strtod(text.c_str(), &end);
  // An empty text needs its own test, because strtod consumes nothing and leaves end at the
  // terminator, which would pass as rate 0. The range is written as a negated condition so that
  // NaN, for which every comparison is false, is refused too.
  if (text.empty() || *end != '\0' || !(rate >= 0 && rate <= 1)) {
    throw EServerUsage("a rate must lie between 0 and 1: '" + text + "'");
  }
  return rate;
}

std::uint8_t ParseFailureStatus(const std::string& text) {
  const std::uint64_t status = ParseNumber(text, "a status");
  // The range is tested before the cast, which would otherwise turn 0x185 into 0x85. The success
  // status is excluded because a reply carrying it would not be a failure.
  if (status > 0xFF || status == SERVER_STATUS_OK) {
    throw EServerUsage("a failure status is one byte other than 0x81: '" + text + "'");
  }
  return static_cast<std::uint8_t>(status);
}

// "CMD_OPEN", "open" or a code such as 0x0B.
std::uint8_t ParseCommand(const std::string& text) {
  // A leading digit selects the numeric form, so malformed digits throw from ParseNumber. A
  // well-formed code without a command falls through to the name search, matches nothing there and
  // ends in the error below.
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    const std::uint64_t code = ParseNumber(text, "a command code");
    if (code <= 0xFF && FilerCommandInfo(static_cast<std::uint8_t>(code)) != nullptr) {
      return static_cast<std::uint8_t>(code);
    }
  }
  // Case does not matter and the prefix is optional: "open", "Cmd_Open" and "CMD_OPEN" all become
  // "CMD_OPEN" before the comparison.
  const std::string name =
      AsciiUpper(text).rfind("CMD_", 0) == 0 ? AsciiUpper(text) : "CMD_" + AsciiUpper(text);
  for (const CommandInfo& info : FILER_COMMANDS) {
    if (name == info.Name) return info.Code;
  }
  throw EServerUsage("no such command: '" + text + "'");
}

// A fault's target: a request number, or a command (ParseCommand) for
// every request of it.
void AddNumberOrCommand(const std::string& text, const char* what, std::vector<std::uint64_t>& numbers,
                        std::vector<std::uint8_t>& commands) {
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    numbers.push_back(ParseCounted(text, what));
  } else {
    commands.push_back(ParseCommand(text));
  }
}

ServerReplay ParseReplay(const std::string& text) {
  if (text == "frame") return ServerReplay::Frame;
  if (text == "sequence") return ServerReplay::Sequence;
  if (text == "run") return ServerReplay::Run;
  throw EServerUsage("--replay takes frame, sequence or run: '" + text + "'");
}

// Each way of choosing a form passes through here, so the forms exclude one another. Giving the
// same one twice, such as two --link options, is refused as well.
void SetForm(ServerOptions& options, ServerForm form) {
  if (options.Form != ServerForm::None) throw EServerUsage("choose one of --link, --device and -- COMMAND");
  options.Form = form;
}

const OptionRow OPTIONS[] = {
    {"--link", "PATH", "serve a new pseudo-terminal whose far end is linked at PATH",
     [](ServerOptions& o, const std::string& v) {
       SetForm(o, ServerForm::Link);
       o.LinkPath = v;
     }},
    {"--device", "DEV", "serve the serial device DEV",
     [](ServerOptions& o, const std::string& v) {
       SetForm(o, ServerForm::Device);
       o.Device = v;
     }},
    {"--drive", "X=DIR", "serve drive X: from DIR instead of ROOT/X",
     [](ServerOptions& o, const std::string& v) {
       const char letter = v.empty() ? '\0' : AsciiUpper(v.substr(0, 1))[0];
       // At least three characters are needed, so "X=" with no folder is refused. The letter range
       // keeps the index below within 0 to 25: "d=/srv" stores "/srv" at index 3.
       if (v.size() < 3 || letter < 'A' || letter > 'Z' || v[1] != '=') {
         throw EServerUsage("--drive takes X=DIR: '" + v + "'");
       }
       o.Model.Drives[letter - 'A'] = v.substr(2);
     }},
    {"--baud", "N", "pace the pseudo-terminal like a line at N bit/s (device: its speed, 115200)",
     [](ServerOptions& o, const std::string& v) {
       const std::uint64_t baud = ParseCounted(v, "--baud");
       if (baud > 100000000) throw EServerUsage("--baud is too high: '" + v + "'");
       o.Baud = static_cast<std::int32_t>(baud);
     }},
    {"-v", nullptr, "log one line per request on standard error",
     [](ServerOptions& o, const std::string&) { o.Verbose = true; }},
    {"--verbose", nullptr, "the same as -v", [](ServerOptions& o, const std::string&) { o.Verbose = true; }},
    {"--seed", "N", "seed of the fault positions and rates (default 1)",
     [](ServerOptions& o, const std::string& v) { o.Faults.Seed = ParseNumber(v, "--seed"); }},
    {"--drop-reply", "N|CMD",
     "send no reply to request N, or to every CMD request (repeatable; requests count from 1)",
     [](ServerOptions& o, const std::string& v) {
       AddNumberOrCommand(v, "--drop-reply", o.Faults.DropReplies, o.Faults.DropCommands);
     }},
    {"--drop-rate", "P", "send no reply, with probability P per request",
     [](ServerOptions& o, const std::string& v) { o.Faults.DropRate = ParseRate(v); }},
    {"--corrupt-reply", "N|CMD",
     "change one byte of the reply to request N, or to every CMD request (repeatable)",
     [](ServerOptions& o, const std::string& v) {
       AddNumberOrCommand(v, "--corrupt-reply", o.Faults.CorruptReplies, o.Faults.CorruptCommands);
     }},
    {"--corrupt-rate", "P", "change one byte of a reply, with probability P per request",
     [](ServerOptions& o, const std::string& v) { o.Faults.CorruptRate = ParseRate(v); }},
    {"--cut-reply", "N", "send only the start of the reply to request N (repeatable)",
     [](ServerOptions& o, const std::string& v) {
       o.Faults.CutReplies.push_back(ParseCounted(v, "--cut-reply"));
     }},
    {"--cut-rate", "P", "send only the start of a reply, with probability P per request",
     [](ServerOptions& o, const std::string& v) { o.Faults.CutRate = ParseRate(v); }},
    {"--pause-reply", "N", "pause inside the reply to request N (repeatable)",
     [](ServerOptions& o, const std::string& v) {
       o.Faults.PauseReplies.push_back(ParseCounted(v, "--pause-reply"));
     }},
    {"--late-reply", "N|CMD",
     "send the whole reply to request N, or to every CMD request, --pause-ms late (repeatable)",
     [](ServerOptions& o, const std::string& v) {
       AddNumberOrCommand(v, "--late-reply", o.Faults.LateReplies, o.Faults.LateCommands);
     }},
    {"--burst-reply", "N",
     "hold the reply to request N back and send it with the next reply, both at once and unpaced "
     "(repeatable)",
     [](ServerOptions& o, const std::string& v) {
       o.Faults.BurstReplies.push_back(ParseCounted(v, "--burst-reply"));
     }},
    {"--replay", "RULE",
     "what a repeated request gets: frame (the same bytes get the previous reply), "
     "sequence (the previous sequence number does), run (run it again)",
     [](ServerOptions& o, const std::string& v) { o.Faults.Replay = ParseReplay(v); }},
    {"--pause-rate", "P", "pause inside a reply, with probability P per request",
     [](ServerOptions& o, const std::string& v) { o.Faults.PauseRate = ParseRate(v); }},
    {"--pause-ms", "MS", "length of that pause (default 200, above the client's 50 ms)",
     [](ServerOptions& o, const std::string& v) {
       const std::uint64_t ms = ParseCounted(v, "--pause-ms");
       if (ms > 600000) throw EServerUsage("--pause-ms is too long: '" + v + "'");
       o.Faults.PauseMs = static_cast<std::uint32_t>(ms);
     }},
    {"--fail", "CMD[=NAME]", "answer a failure status to every CMD request, or to those naming NAME",
     [](ServerOptions& o, const std::string& v) {
       const std::size_t equals = v.find('=');
       ServerFailRule rule;
       rule.Command = ParseCommand(v.substr(0, equals));
       if (equals != std::string::npos) rule.Name = v.substr(equals + 1);
       o.Faults.Failures.push_back(rule);
     }},
    {"--fail-name", "NAME", "answer a failure status to every request naming NAME",
     [](ServerOptions& o, const std::string& v) {
       if (v.empty()) throw EServerUsage("--fail-name needs a NAME");
       o.Faults.Failures.push_back(ServerFailRule{std::nullopt, v});
     }},
    {"--fail-status", "STATUS", "the status of those failures (default 0x85)",
     [](ServerOptions& o, const std::string& v) { o.Faults.FailStatus = ParseFailureStatus(v); }},
    {"--silent-after", "N", "answer nothing after the first N requests",
     [](ServerOptions& o, const std::string& v) { o.Faults.SilentAfter = ParseNumber(v, "--silent-after"); }},
    {"--byte-errors", "P",
     "make each byte in either direction wrong with probability P: half of them changed, half lost",
     [](ServerOptions& o, const std::string& v) {
       const double half = ParseRate(v) / 2;
       o.Faults.NoiseIn = ByteNoise{half, half};
       o.Faults.NoiseOut = ByteNoise{half, half};
     }},
    {"--corrupt-bytes-in", "P", "change each request byte, with probability P",
     [](ServerOptions& o, const std::string& v) { o.Faults.NoiseIn.CorruptRate = ParseRate(v); }},
    {"--drop-bytes-in", "P", "lose each request byte, with probability P",
     [](ServerOptions& o, const std::string& v) { o.Faults.NoiseIn.DropRate = ParseRate(v); }},
    {"--corrupt-bytes-out", "P", "change each reply byte, with probability P",
     [](ServerOptions& o, const std::string& v) { o.Faults.NoiseOut.CorruptRate = ParseRate(v); }},
    {"--drop-bytes-out", "P", "lose each reply byte, with probability P",
     [](ServerOptions& o, const std::string& v) { o.Faults.NoiseOut.DropRate = ParseRate(v); }},
    {"--write-room", "BYTES",
     "store at most BYTES of all writes; a write beyond them stores what fits and answers its count",
     [](ServerOptions& o, const std::string& v) { o.Model.WriteRoom = ParseNumber(v, "--write-room"); }},
    {"--read-ignores-count", nullptr, "answer every CMD_READ with up to 2048 bytes, whatever it asks",
     [](ServerOptions& o, const std::string&) { o.Model.ReadIgnoresCount = true; }},
    {"--hostile-name", "NAME", "start every listing with a plain file named NAME (repeatable)",
     [](ServerOptions& o, const std::string& v) { o.Model.HostileNames.push_back(v); }},
    {"--hostile-names", nullptr, "the same with the names ..\\X, A\\B, A/B, C:X, .. and .",
     [](ServerOptions& o, const std::string&) {
       for (const char* name : {"..\\X", "A\\B", "A/B", "C:X", "..", "."})
         o.Model.HostileNames.push_back(name);
     }},
    {"--hostile-folder", "NAME", "start every listing with a folder named NAME (repeatable)",
     [](ServerOptions& o, const std::string& v) { o.Model.HostileFolders.push_back(v); }},
    {"--hostile-last", nullptr, "put those entries at the end of the listings instead",
     [](ServerOptions& o, const std::string&) { o.Model.HostileLast = true; }},
    {"-h", nullptr, "show this help", [](ServerOptions& o, const std::string&) { o.Help = true; }},
    {"--help", nullptr, "the same as -h", [](ServerOptions& o, const std::string&) { o.Help = true; }},
    {"--version", nullptr, "show the version",
     [](ServerOptions& o, const std::string&) { o.Version = true; }},
};

// Returns a pointer into the static table, or nullptr for an unknown name. Abbreviations are not
// matched.
const OptionRow* FindOption(const std::string& name) {
  for (const OptionRow& row : OPTIONS) {
    if (name == row.Name) return &row;
  }
  return nullptr;
}

void CheckComplete(const ServerOptions& options) {
  // Help and version requests need neither ROOT nor a form, so "--help" alone is accepted. Errors
  // in other arguments have already been thrown by then.
  if (options.Help || options.Version) return;
  if (options.Model.Root.empty()) throw EServerUsage("ROOT is missing");
  if (options.Form == ServerForm::None) throw EServerUsage("choose one of --link, --device and -- COMMAND");
}

}  // namespace

// The list must not include the program's own name, which would be taken for ROOT.
ServerOptions ServerParseOptions(const std::vector<std::string>& args) {
  ServerOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Tested before the option lookup, which would reject it as unknown. Everything after it
    // belongs to COMMAND, even words that look like options, so ROOT and the server's own options
    // must come first.
    if (arg == "--") {
      options.Command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (options.Command.empty()) throw EServerUsage("-- needs a COMMAND");
      SetForm(options, ServerForm::Command);
      break;
    }
    // A lone "-" counts as ROOT rather than as an option.
    if (arg.size() < 2 || arg[0] != '-') {
      if (!options.Model.Root.empty()) throw EServerUsage("one ROOT only: '" + arg + "'");
      options.Model.Root = arg;
      continue;
    }
    // Only long options can carry their value after an equals sign, and the first one splits:
    // "--drive=X=/srv" gives the name "--drive" and the value "X=/srv". "-v=1" is looked up whole
    // and is unknown.
    const std::size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    const std::string name = arg.substr(0, equals);
    const OptionRow* row = FindOption(name);
    if (row == nullptr) throw EServerUsage("unknown option '" + name + "'");
    std::string value;
    if (equals != std::string::npos) {
      if (row->Value == nullptr) throw EServerUsage(name + " takes no value");
      value = arg.substr(equals + 1);
    } else if (row->Value != nullptr) {
      if (i + 1 == args.size()) throw EServerUsage(name + " needs " + row->Value);
      // The next argument is taken as it stands, even if it begins with a dash, and the increment
      // keeps the loop from reading it again as an option.
      value = args[++i];
    }
    row->Apply(options, value);
  }
  CheckComplete(options);
  return options;
}

std::string ServerUsageText() {
  std::string text =
      "Usage: dovrelserve [options] ROOT --link PATH\n"
      "       dovrelserve [options] ROOT --device DEV\n"
      "       dovrelserve [options] ROOT -- COMMAND [ARG...]\n"
      "Serves the folder ROOT as the remote machine of dovrelfile: drive X: is ROOT/X.\n"
      "The last form runs COMMAND with com1 pointing at a new pseudo-terminal and\n"
      "ends with its exit code.\n\nOptions:\n";
  for (const OptionRow& row : OPTIONS) {
    std::string left =
        std::string("  ") + row.Name + (row.Value != nullptr ? std::string(" ") + row.Value : "");
    // Help texts start at column 26, with at least two spaces before them. "  --seed N" has 10
    // characters and gets 16 spaces; a left part of more than 24 would push its own help text to
    // the right.
    left.resize(std::max<std::size_t>(left.size() + 2, 26), ' ');
    text += left + row.Help + "\n";
  }
  return text;
}
