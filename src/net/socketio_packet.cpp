/*
 * Converts between Packet values and their wire text. Both encoders build the head with
 * append_prefix and do not check the payload's shape. decode walks the text once from left to
 * right, each optional part moving the index on, and treats what remains as JSON. payload_error
 * holds the shape rules, which decode and event_of both apply before handing out a result.
 */
#include "net/socketio_packet.h"

#include <limits>

#include "json/bounded_parse.h"

namespace corvana::net::socketio {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes all that precedes the payload. An event on "/chat" with ack id 12 gives "2/chat,12"; on
// "/" it gives "212". The enum's values are the wire digits themselves, so a cast is enough for
// the type.
void append_prefix(std::string& out, PacketType type, unsigned attachments, std::string_view nsp,
                   const std::optional<std::uint64_t>& ack_id) {
  out.push_back(static_cast<char>(type));
  if (type == PacketType::BinaryEvent || type == PacketType::BinaryAck) {
    out += std::to_string(attachments);
    out.push_back('-');
  }
  if (!nsp.empty() && nsp != "/") {
    out.append(nsp);
    out.push_back(',');
  }
  if (ack_id) out += std::to_string(*ack_id);
}

// The payload shape each packet type allows.
std::optional<std::string> payload_error(PacketType type, const std::optional<Json>& data) {
  switch (type) {
    case PacketType::Connect:
      if (data && !data->is_object()) return "connect payload is not an object";
      return std::nullopt;
    case PacketType::Disconnect:
      if (data) return "disconnect packet with a payload";
      return std::nullopt;
    case PacketType::ConnectError:
      if (data && !data->is_object() && !data->is_string()) {
        return "connect_error payload is neither an object nor a text";
      }
      return std::nullopt;
    case PacketType::Event:
    case PacketType::BinaryEvent:
      if (!data || !data->is_array() || data->empty()) return "event payload is not a non-empty array";
      // Whole numbers are accepted as names too; event_of turns 7 into the text "7".
      if (!(*data)[0].is_string() && !(*data)[0].is_number_integer()) {
        return "event name is neither a text nor a number";
      }
      return std::nullopt;
    case PacketType::Ack:
    case PacketType::BinaryAck:
      if (!data || !data->is_array()) return "ack payload is not an array";
      return std::nullopt;
  }
  // Every case above returns, so this is reached only by a value outside the enum.
  return "unknown packet type";
}

}  // namespace

std::string encode(const Packet& packet) {
  std::string out;
  append_prefix(out, packet.type, packet.attachments, packet.nsp, packet.ack_id);
  if (packet.data) out += packet.data->dump();
  return out;
}

// A null `arg` leaves the argument out, while a pointer to a JSON null writes one. Event "msg"
// with {"a":1} on "/chat" gives 2/chat,["msg",{"a":1}].
std::string encode_event(std::string_view event, const Json* arg, std::string_view nsp) {
  const std::string name = Json(std::string(event)).dump();
  const std::string body = arg ? arg->dump() : std::string();
  std::string out;
  // For the default namespace the 4 covers the type digit, both brackets and the comma before the
  // argument.
  out.reserve(4 + nsp.size() + name.size() + body.size());
  append_prefix(out, PacketType::Event, 0, nsp, std::nullopt);
  out.push_back('[');
  out += name;
  if (arg) {
    out.push_back(',');
    out += body;
  }
  out.push_back(']');
  return out;
}

Decoded<Packet> decode(std::string_view text) {
  if (text.empty()) return {std::nullopt, "empty Socket.IO packet"};
  const char t = text.front();
  // This range check is what makes the cast to PacketType below valid.
  if (t < '0' || t > '6') {
    return {std::nullopt, "unknown Socket.IO packet type '" + std::string(1, t) + "'"};
  }
  Packet p;
  p.type = static_cast<PacketType>(t);
  std::size_t i = 1;

  if (p.type == PacketType::BinaryEvent || p.type == PacketType::BinaryAck) {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // Requires one to six digits and then '-', which also keeps stoul within range. "51-[" gives
    // one attachment and leaves the index on the bracket.
    if (i == start || i >= text.size() || text[i] != '-' || i - start > 6) {
      return {std::nullopt, "binary packet without an attachment count"};
    }
    p.attachments = static_cast<unsigned>(std::stoul(std::string(text.substr(start, i - start))));
    ++i;
  }

  if (i < text.size() && text[i] == '/') {
    const std::size_t comma = text.find(',', i);
    // Without a comma the namespace runs to the end, so "0/chat" joins "/chat" with no payload.
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    p.nsp = std::string(text.substr(i, end - i));
    i = comma == std::string_view::npos ? text.size() : comma + 1;
  }

  if (i < text.size() && is_digit(text[i])) {
    std::uint64_t id = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    while (i < text.size() && is_digit(text[i])) {
      const auto d = static_cast<std::uint64_t>(text[i] - '0');
      // Tests before multiplying, so the id never wraps. With id 1844674407370955161 a next digit
      // 5 gives exactly the maximum, while 6 is refused.
      if (id > (max - d) / 10) return {std::nullopt, "ack id out of range"};
      id = id * 10 + d;
      ++i;
    }
    p.ack_id = id;
  }

  if (i < text.size()) {
    // Refused before any value is built (see json/nesting_depth.h). The
    // argument array of an event or an ack is the packet's own frame, not
    // counted: each argument may nest the full depth.
    const bool framed = p.type == PacketType::Event || p.type == PacketType::Ack ||
                        p.type == PacketType::BinaryEvent || p.type == PacketType::BinaryAck;
    const std::size_t limit = json::kMaxJsonDepth + (framed ? 1 : 0);
    if (json::nesting_depth(text.substr(i), limit) > limit)
      return {std::nullopt, "payload " + json::too_deep_text(json::kMaxJsonDepth)};
    auto j = Json::parse(text.substr(i), nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error comes back as a discarded value.
    if (j.is_discarded()) return {std::nullopt, "payload is not valid JSON"};
    p.data = std::move(j);
  }

  // Runs even when no payload was present: a bare "2" is refused because an event needs its array.
  if (auto err = payload_error(p.type, p.data)) return {std::nullopt, std::move(*err)};
  return {std::move(p), {}};
}

Decoded<Event> event_of(const Packet& packet) {
  if (packet.type != PacketType::Event) return {std::nullopt, "not an event packet"};
  // A Packet may also be built by hand, so the shape is checked again. It guarantees a first
  // element, without which arr[0] would be invalid and size() - 1 would wrap.
  if (auto err = payload_error(packet.type, packet.data)) return {std::nullopt, std::move(*err)};
  const Json& arr = *packet.data;
  Event ev;
  ev.name = arr[0].is_string() ? arr[0].get<std::string>() : arr[0].dump();
  ev.args.reserve(arr.size() - 1);
  for (std::size_t k = 1; k < arr.size(); ++k) ev.args.push_back(arr[k]);
  return {std::move(ev), {}};
}

}  // namespace corvana::net::socketio
