#pragma once
// Command line of the simulated pulse device.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvana::sim {

struct SimOptions {
  std::string link;                    // where the slave side is made reachable
  double frame_rate = 250.0;           // frames per second while streaming
  double burst_ms = 0;                 // frames due in each such period go out as one write; 0: per frame
  long low_samples = 3000;             // samples on the low baseline per stream
  long garbage_every = 0;              // garbage after every n-th frame; 0: never
  std::optional<std::uint16_t> sample_value;  // every channel word of every sample; unset: the waveform
  bool silent = false;                 // read everything, answer nothing
  bool garbage_reply = false;          // answer every command with garbage
  std::optional<double> unplug_after;  // seconds after launch
  std::optional<std::string> log;      // log file; "-" for standard error
};

// The parsed options, or an error text; `help` set when --help was asked.
struct ParsedOptions {
  std::optional<SimOptions> options;
  std::string error;
  bool help = false;
};

ParsedOptions parse_options(const std::vector<std::string>& args);
const char* usage_text();

}  // namespace corvana::sim
