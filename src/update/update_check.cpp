/*
 * Fetches the update manifest and turns the answer into one of three outcomes. The request and the
 * console output sit in check_for_update, while the decision is made by evaluate_manifest_answer
 * from plain values, so it can run without a network. Its tests go from the transport inwards to
 * the version text, and the first one that fails settles the result.
 */
#include "update/update_check.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json/bounded_parse.h"
#include "net/https_client.h"
#include "platform/console.h"

namespace corvana::update {

bool is_newer_version(std::string_view manifest_version, std::string_view current_version) {
  // The running version is the first range, so true means it sorts before the manifest's; equal
  // texts give false.
  return std::lexicographical_compare(
      current_version.begin(), current_version.end(), manifest_version.begin(),
      manifest_version.end(), [](char a, char b) {
        // Where char is signed, bytes from 0x80 up would otherwise sort before ASCII.
        return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
      });
}

UpdateCheckResult evaluate_manifest_answer(bool network_failure, const std::string& network_error,
                                           long status, const std::string& body,
                                           std::string_view current_version) {
  constexpr std::string_view prefix = "Error checking for updates: ";
  if (network_failure)
    return {UpdateOutcome::NetworkFailure,
            std::string(prefix) + "Network error - " + network_error};
  // A server that answered with another status, say 404, lets start-up go on with a console line,
  // unlike a network failure.
  if (status != 200)
    return {UpdateOutcome::UpToDate,
            std::string(prefix) + "Server returned status code " + std::to_string(status)};

  // An answer that is not JSON at all (a captive portal's page, a proxy's
  // error) says as little as no answer, so it is handled like one.
  const auto parsed = json::parse_bounded(body);
  if (!parsed)
    return {UpdateOutcome::NetworkFailure, std::string(prefix) + "Network error - " + parsed.error};
  const nlohmann::json& manifest = *parsed.value;
  if (!manifest.is_object())
    return {UpdateOutcome::UpToDate,
            std::string(prefix) + "the manifest is not a JSON object but " + manifest.type_name()};
  const auto version = manifest.find("version");
  if (version == manifest.end())
    return {UpdateOutcome::UpToDate, std::string(prefix) + "the manifest has no \"version\""};
  if (!version->is_string())
    return {UpdateOutcome::UpToDate, std::string(prefix) + "\"version\" is a " +
                                         version->type_name() + ", not text"};
  // A reference into the parsed manifest; the result takes its own copy before that is destroyed.
  const std::string& offered = version->get_ref<const std::string&>();
  // An equal, older or empty version is no error, so the console text stays empty and nothing is
  // printed.
  if (!is_newer_version(offered, current_version)) return {UpdateOutcome::UpToDate, {}, {}};
  return {UpdateOutcome::Newer, {}, offered};
}

UpdateCheckResult check_for_update(const net::HttpsClient& client, const std::string& manifest_url,
                                   std::string_view current_version,
                                   std::chrono::milliseconds limit) {
  net::HttpLimits limits;
  // Bounds the request as a whole; the other limits keep their defaults.
  limits.total = limit;
  const net::HttpResult answer = client.get(manifest_url, limits);
  UpdateCheckResult result = evaluate_manifest_answer(
      answer.network_failure(), answer.error_text, answer.status, answer.body, current_version);
  if (!result.console_text.empty()) console_line(result.console_text);
  return result;
}

}  // namespace corvana::update
