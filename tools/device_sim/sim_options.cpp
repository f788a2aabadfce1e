/*
 * Turns the argument list into a SimOptions value, or into an error text or a help request.
 * parse_options walks the arguments once from left to right, and its two small lambdas fetch an
 * option's value and convert it through number(). The first bad argument ends the walk, and the
 * options are handed over only after the whole list and the required link have passed. A repeated
 * option overwrites the earlier value, so the last one wins.
 */
#include "sim_options.h"

#include <cstdlib>

namespace corvana::sim {
namespace {

// Accepts what strtod accepts, including hex such as 0x1113 (4371) and fractions, provided nothing
// follows the number: "10ms" is rejected.
std::optional<double> number(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Empty text needs its own test, since strtod would return 0 with end on the terminator. Writing
  // !(value >= 0) instead of value < 0 also rejects NaN, for which every comparison is false.
  if (text.empty() || *end != '\0' || !(value >= 0)) return std::nullopt;
  return value;
}

}  // namespace

// Returns a string literal, so the caller must not free it. The defaults quoted in the text are
// typed by hand and have to be kept in step with the initializers in SimOptions.
const char* usage_text() {
  return
      "usage: corvana-device-sim --link PATH [options]\n"
      "\n"
      "Simulated pulse device on a pseudo-terminal. The slave side is made\n"
      "reachable as a symbolic link at PATH; once it is there the program\n"
      "prints \"ready <slave name>\" on standard output.\n"
      "\n"
      "The device answers the probe command with a 10-byte reply and the start\n"
      "command with a stream of data frames from packet number 0. A probe\n"
      "during a stream ends the stream and drops what the reader has not read;\n"
      "so does a reader that flushes its input (as every new open does). When\n"
      "nobody reads, the stream's clock is held instead of piling up a backlog.\n"
      "\n"
      "options:\n"
      "  --link PATH            symbolic link to create (required)\n"
      "  --rate N               frames per second while streaming (default 250;\n"
      "                         two samples per frame)\n"
      "  --burst-ms N           write the frames that fell due in each N ms as one\n"
      "                         write, as a USB serial adapter delivers them (1 for\n"
      "                         a USB frame, up to 16 for a latency timer); 0, the\n"
      "                         default, writes each frame when it falls due\n"
      "  --low-samples N        samples on the low baseline at the start of each\n"
      "                         stream before it rises (default 3000)\n"
      "  --garbage-every N      send a few garbage bytes after every N-th frame\n"
      "  --sample-value N       send N (0 to 65535, decimal or 0x hex) as every\n"
      "                         channel word of every sample instead of the\n"
      "                         waveform, to put chosen bytes on the line (0x1113:\n"
      "                         XON and XOFF in every word)\n"
      "  --silent               read commands but never answer\n"
      "  --garbage-reply        answer every command with 10 garbage bytes\n"
      "  --unplug-after SECONDS 'unplug' this long after launch: close the\n"
      "                         pseudo-terminal, remove the link, exit\n"
      "  --log FILE             log commands received and answers sent ('-' for\n"
      "                         standard error)\n"
      "  --help                 this text\n"
      "\n"
      "signals: SIGUSR1 unplugs at once. SIGUSR2 resets the device: every handle\n"
      "open on the line is hung up while the line and its link stay (needs\n"
      "CAP_SYS_ADMIN); then \"hangup ok\" or \"hangup failed: <reason>\" is printed.\n"
      "SIGTERM and SIGINT remove the link and exit.\n";
}

ParsedOptions parse_options(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  SimOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Advances i past the value, so the loop's own increment lands on the next option. Whatever
    // follows is taken as the value, even another option: "--rate --silent" consumes "--silent"
    // and then fails as a number.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // Leaves out untouched on failure, whether the value is missing or malformed. Callers test the
    // result first, so the || conditions below read n only after it has been set.
    auto numeric = [&](double& out) {
      const auto text = value();
      const auto v = text ? number(*text) : std::nullopt;
      if (!v) return false;
      out = *v;
      return true;
    };
    double n = 0;
    // Returns at once, so help works without --link and ignores later arguments. An error in an
    // earlier argument still takes precedence. Here options stays unset and error stays empty,
    // which is why the caller must check help first.
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      return parsed;
    } else if (arg == "--link") {
      const auto v = value();
      if (!v || v->empty()) { parsed.error = "--link needs a path"; return parsed; }
      options.link = *v;
    } else if (arg == "--rate") {
      // number() lets zero through, so the rate needs its own test to stay strictly positive.
      if (!numeric(n) || n <= 0) { parsed.error = "--rate needs a positive number"; return parsed; }
      options.frame_rate = n;
    } else if (arg == "--burst-ms") {
      // Zero is valid here and means no bursts. Fractions are kept, so 1.5 stays 1.5 ms.
      if (!numeric(n)) { parsed.error = "--burst-ms needs a number of milliseconds"; return parsed; }
      options.burst_ms = n;
    } else if (arg == "--low-samples") {
      if (!numeric(n)) { parsed.error = "--low-samples needs a number"; return parsed; }
      // The cast drops any fraction, so 2.9 becomes 2.
      options.low_samples = static_cast<long>(n);
    } else if (arg == "--garbage-every") {
      if (!numeric(n)) { parsed.error = "--garbage-every needs a number"; return parsed; }
      // Truncation also applies here: 0.5 becomes 0, which means no garbage at all.
      options.garbage_every = static_cast<long>(n);
    } else if (arg == "--sample-value") {
      // The range test comes before the cast to long, so only values that fit are converted. The
      // round trip then rejects fractions: 4.5 becomes 4, which differs from 4.5, while 0x1113
      // becomes 4371 and passes.
      if (!numeric(n) || n > 0xFFFF || n != static_cast<double>(static_cast<long>(n))) {
        parsed.error = "--sample-value needs a whole number from 0 to 65535";
        return parsed;
      }
      options.sample_value = static_cast<std::uint16_t>(n);
    } else if (arg == "--silent") {
      options.silent = true;
    } else if (arg == "--garbage-reply") {
      options.garbage_reply = true;
    } else if (arg == "--unplug-after") {
      if (!numeric(n)) { parsed.error = "--unplug-after needs seconds"; return parsed; }
      // Zero still sets the optional, so it is distinct from leaving the option out.
      options.unplug_after = n;
    } else if (arg == "--log") {
      // The name is only stored here. The caller opens the file and gives "-" its meaning, so a
      // path that cannot be opened is reported there.
      const auto v = value();
      if (!v || v->empty()) { parsed.error = "--log needs a file"; return parsed; }
      options.log = *v;
    } else {
      parsed.error = "unknown option: " + arg;
      return parsed;
    }
  }
  // Checked after the loop because --link may stand anywhere in the list. An empty path was
  // already refused above, so an empty link here means the option was not given.
  if (options.link.empty()) {
    parsed.error = "--link is required";
    return parsed;
  }
  // The one place where options is set, so a caller that finds it filled knows every argument was
  // accepted.
  parsed.options = options;
  return parsed;
}

}  // namespace corvana::sim
