#include "json/token_redaction.h"

#include <string_view>
#include <utility>
#include <vector>

#include "json/bounded_parse.h"
#include "json/utf8_text.h"

namespace corvana::json {
namespace {

constexpr std::string_view kTokenMember = "auth_token";
// What a token's value reads as in text that is not JSON (the console's mask).
constexpr std::string_view kMask = "***";

// Whether `value` nests deeper than `limit`, measured without recursion.
bool deeper_than(const Payload& value, std::size_t limit) {
  std::vector<std::pair<const Payload*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    const auto [v, above] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (above + 1 > limit) return true;
    for (const auto& child : *v) todo.emplace_back(&child, above + 1);
  }
  return false;
}

// Only a text that starts (after white space) like an object, an array or
// a JSON string can carry a member name once decoded.
bool looks_like_json(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  const char c = text[start];
  return c == '{' || c == '[' || c == '"';
}

std::string compact(const Payload& value) {
  return value.dump(-1, ' ', false, Payload::error_handler_t::replace);
}

Payload strip(Payload value, std::size_t decodes_left);

// Text that looks like JSON but cannot be read stays as it came, but for the
// value after each "auth_token" name followed by ':' (with any quotes,
// backslashes of an encoding and white space between), up to the next quote,
// backslash, separator or white space.
void mask_token_values(std::string& text) {
  const auto skip = [&](std::size_t at, std::string_view what) {
    while (at < text.size() && what.find(text[at]) != std::string_view::npos) ++at;
    return at;
  };
  for (auto at = text.find(kTokenMember); at != std::string::npos; at = text.find(kTokenMember, at + 1)) {
    std::size_t colon = skip(at + kTokenMember.size(), "\"\\ \t\r\n");
    if (colon >= text.size() || text[colon] != ':') continue;
    const std::size_t start = skip(colon + 1, "\"\\ \t\r\n");
    std::size_t end = start;
    while (end < text.size() && std::string_view("\"\\,}] \t\r\n").find(text[end]) == std::string_view::npos) ++end;
    if (end > start) text.replace(start, end - start, kMask);
  }
}

// A string member: JSON text in it is decoded, stripped and written back.
// Each decoding costs one of `decodes_left`, which bounds the recursion for
// text encoded again and again.
void strip_text(std::string& text, std::size_t decodes_left) {
  if (!looks_like_json(text)) return;
  auto inner = decodes_left == 0 ? Parsed<Payload>{} : parse_bounded<Payload>(text);
  // Broken UTF-8 alone does not keep a text from being read: it is shown
  // with replacement characters anyway, and the members it hides are there.
  if (!inner && decodes_left > 0) {
    const std::string repaired = utf8_with_replacement(text);
    if (repaired != text) inner = parse_bounded<Payload>(repaired);
  }
  if (!inner) {
    mask_token_values(text);
    // The mask may have replaced the only fault (a control character inside
    // the token's own value): what reads now is stripped like any JSON text.
    if (decodes_left > 0) inner = parse_bounded<Payload>(utf8_with_replacement(text));
    if (!inner) return;
  }
  text = compact(strip(std::move(*inner.value), decodes_left - 1));
}

Payload strip(Payload value, std::size_t decodes_left) {
  if (deeper_than(value, kMaxJsonDepth)) return Payload(kTooDeep);
  std::vector<Payload*> todo{&value};
  while (!todo.empty()) {
    Payload* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      v->erase(std::string(kTokenMember));
      for (auto& member : *v) todo.push_back(&member);
    } else if (v->is_array()) {
      for (auto& element : *v) todo.push_back(&element);
    } else if (v->is_string()) {
      strip_text(v->get_ref<std::string&>(), decodes_left);
    }
  }
  return value;
}

}  // namespace

Payload without_tokens(Payload value) { return strip(std::move(value), kMaxJsonDepth); }

std::string redacted_text(const std::optional<Payload>& payload) {
  if (!payload) return "None";
  // Copying recurses once per level, so depth is checked before the copy.
  if (deeper_than(*payload, kMaxJsonDepth)) return kTooDeep;
  return compact(without_tokens(*payload));
}

}  // namespace corvana::json
