/*
 * Frames and unframes Engine.IO packets and reads the handshake an open packet carries. decode
 * only splits off the type digit and copies the rest; the data of an Open packet then goes to
 * parse_open, which checks it as JSON. Failures come back as an error text beside an empty value.
 */
#include "net/engineio_packet.h"

#include <nlohmann/json.hpp>

#include "json/nesting_depth.h"

namespace corvana::net::engineio {

std::string encode(PacketType type, std::string_view data) {
  std::string out;
  out.reserve(data.size() + 1);
  out.push_back(static_cast<char>(type));
  out.append(data);
  return out;
}

Decoded<Packet> decode(std::string_view frame) {
  if (frame.empty()) return {std::nullopt, "empty Engine.IO packet"};
  const char t = frame.front();
  if (t < '0' || t > '6') {
    return {std::nullopt, "unknown Engine.IO packet type '" + std::string(1, t) + "'"};
  }
  return {Packet{static_cast<PacketType>(t), std::string(frame.substr(1))}, {}};
}

namespace {

// A positive millisecond count that fits the timers, or nothing.
std::optional<std::chrono::milliseconds> positive_ms(const nlohmann::json& j, const char* name) {
  const auto it = j.find(name);
  // A fraction such as 25000.0 is refused too, as it is not stored as an integer.
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<long long>();
  // The upper bound is one day, 86,400,000 ms. An unsigned value too big for long long turns
  // negative in the conversion and fails the first test.
  if (v <= 0 || v > 24LL * 3600 * 1000) return std::nullopt;
  return std::chrono::milliseconds(v);
}

}  // namespace

Decoded<OpenInfo> parse_open(std::string_view data) {
  if (json::nesting_depth(data) > json::kMaxJsonDepth)
    return {std::nullopt, "open packet nested deeper than " + std::to_string(json::kMaxJsonDepth) + " levels"};
  const auto j = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return {std::nullopt, "open packet is not a JSON object"};
  OpenInfo info;
  const auto sid = j.find("sid");
  if (sid == j.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty()) {
    return {std::nullopt, "open packet without a session id"};
  }
  info.sid = sid->get<std::string>();
  const auto interval = positive_ms(j, "pingInterval");
  const auto timeout = positive_ms(j, "pingTimeout");
  if (!interval || !timeout) return {std::nullopt, "open packet without valid ping timings"};
  info.ping_interval = *interval;
  info.ping_timeout = *timeout;
  // A maxPayload that is missing, negative or not an integer is no error: the default of 1000000
  // stays.
  if (const auto mp = j.find("maxPayload"); mp != j.end() && mp->is_number_unsigned()) {
    info.max_payload = mp->get<std::size_t>();
  }
  return {std::move(info), {}};
}

}  // namespace corvana::net::engineio
