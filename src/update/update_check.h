#pragma once
// The start-up update check: fetch the update manifest and decide whether it
// names a newer version than the running one.
//
// Thread contract: free functions without shared state; check_for_update
// blocks its caller until the answer arrives or the time limit runs out.

#include <chrono>
#include <string>
#include <string_view>

namespace corvana::net {
class HttpsClient;
}

namespace corvana::update {

// Time limit of the manifest request: a start-up never hangs for ever.
inline constexpr std::chrono::seconds kManifestTimeLimit{15};

// Versions are compared as text, code point by code point (so "1.10.0" is
// newer than "1.1.0" and "1.09" is not); a text that extends the other is the
// greater one. UTF-8 byte order equals code point order, so bytes are
// compared as unsigned values.
bool is_newer_version(std::string_view manifest_version, std::string_view current_version);

enum class UpdateOutcome {
  UpToDate,        // no newer version, or a failure that lets start-up go on
  Newer,           // the manifest names a newer version: offer the update
  NetworkFailure,  // no usable answer: start-up shows the network box and ends
};

struct UpdateCheckResult {
  UpdateOutcome outcome = UpdateOutcome::UpToDate;
  std::string console_text;  // the diagnostic line written, empty when none
  std::string version;       // Newer: the version offered, which the download must find again
};

// Pure: decides from an answer already received. `network_error` set means no
// answer arrived (its text goes into the console line).
UpdateCheckResult evaluate_manifest_answer(bool network_failure, const std::string& network_error,
                                           long status, const std::string& body,
                                           std::string_view current_version);

// GET of `manifest_url` within `limit`, then evaluate_manifest_answer. Writes
// the diagnostic line, if any, to the console.
UpdateCheckResult check_for_update(const net::HttpsClient& client, const std::string& manifest_url,
                                   std::string_view current_version,
                                   std::chrono::milliseconds limit = kManifestTimeLimit);

}  // namespace corvana::update
