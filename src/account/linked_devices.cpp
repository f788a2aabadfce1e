/*
 * Builds the form fields that ask for a user's linked devices, and turns the HTTP answer into
 * either a list of device ids or a text to show. The answer passes through checks in a fixed
 * order: transport and status, then JSON parsing, then the shape of each element. The first check
 * that fails sets the status text and ends the evaluation. Ids are cut to their first word before
 * their prefix decides whether they are kept.
 */
#include "account/linked_devices.h"

#include <nlohmann/json.hpp>

#include "json/bounded_parse.h"

namespace corvana::account {
namespace {

constexpr const char* kNetworkText = "Network Error: Please check your internet connection.";
constexpr const char* kNotJsonText =
    "Server Error: Unable to understand the response from the server.";
constexpr const char* kDefectText =
    "An unexpected error occurred. Please contact support for assistance.";

// Length in bytes of the white-space character that starts at `pos`, or 0.
// Besides ASCII white space this knows the Unicode space separators and line
// separators (UTF-8), so an id typed with a no-break space still splits.
std::size_t space_length(std::string_view s, std::size_t pos) {
  // Reads past the end give 0, which matches no pattern below, so a sequence cut off at the end of
  // the text is not taken for a space.
  const auto byte = [&](std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u;
  };
  const unsigned c0 = byte(pos);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D) || (c0 >= 0x1C && c0 <= 0x1F)) return 1;
  const unsigned c1 = byte(pos + 1);
  if (c0 == 0xC2 && (c1 == 0x85 || c1 == 0xA0)) return 2;  // NEL, NO-BREAK SPACE
  const unsigned c2 = byte(pos + 2);
  if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 ||
                                   c2 == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

net::FormFields linked_devices_form(const std::string& user_id, const std::string& auth_token) {
  // The single quotes are part of the value sent for 'NA'.
  return {{"tag", "link_device"},   {"device_id", "'NA'"},   {"unique_id", "'NA'"},
          {"doctor_id", user_id},   {"operation_mode", "1"}, {"user_id", user_id},
          {"auth_token", auth_token}};
}

std::optional<std::string> first_word(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = space_length(text, pos);
    if (n == 0) break;
    pos += n;
  }
  // Empty or all-space text has no word. Otherwise a no-break space followed by "QX1 b" gives pos
  // 2, end 5 and the result "QX1".
  if (pos == text.size()) return std::nullopt;
  // Stepping by single bytes cannot match inside a valid UTF-8 character, as every pattern begins
  // with an ASCII or lead byte.
  std::size_t end = pos;
  while (end < text.size() && space_length(text, end) == 0) ++end;
  return std::string(text.substr(pos, end - pos));
}

LinkedDevices evaluate_linked_devices(const net::HttpResult& answer) {
  LinkedDevices out;
  // Must precede the check for 200: 404 gives the network text, while 302 or 204 falls through to
  // "HTTP Error: 302" or "HTTP Error: 204".
  if (answer.network_failure() || (answer.status >= 400 && answer.status <= 599)) {
    out.status_text = kNetworkText;
    return out;
  }
  if (answer.status != 200) {
    out.status_text = "HTTP Error: " + std::to_string(answer.status);
    return out;
  }
  const auto parsed = json::parse_bounded(answer.body);
  if (!parsed) {
    out.status_text = kNotJsonText;
    return out;
  }
  const nlohmann::json& body = *parsed.value;
  // Sets only the text; ids collected from earlier elements stay in out.devices.
  const auto defect = [&out] {
    out.status_text = kDefectText;
    return out;
  };
  if (!body.is_object()) return defect();
  const auto mapping = body.find("pg_device_mapping");
  if (mapping == body.end() || !mapping->is_array()) return defect();
  for (const auto& element : *mapping) {
    if (!element.is_object()) return defect();
    const auto id = element.find("device_id");
    if (id == element.end() || !id->is_string()) return defect();
    const auto word = first_word(id->get_ref<const std::string&>());
    if (!word) return defect();
    // A lone "Q" or "Z" is a broken id rather than another family's device.
    if (word->size() == 1 && ((*word)[0] == 'Q' || (*word)[0] == 'Z')) return defect();
    // Ids with another prefix are skipped without an error, so the list can be empty with no
    // status text set.
    if (word->starts_with("QX") || word->starts_with("ZV")) out.devices.push_back(*word);
  }
  return out;
}

}  // namespace corvana::account
