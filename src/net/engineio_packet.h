#pragma once
// Engine.IO protocol v4 packets as carried by the websocket transport: one
// text frame is one packet, a type digit followed by its data.
//
// Pure functions without state; any thread may call them. Malformed input
// gives an error text, never an exception.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvana::net::engineio {

enum class PacketType : char {
  Open = '0',
  Close = '1',
  Ping = '2',
  Pong = '3',
  Message = '4',
  Upgrade = '5',
  Noop = '6',
};

struct Packet {
  PacketType type = PacketType::Noop;
  std::string data;
};

// A decoded value, or the reason the input could not be decoded.
template <typename T>
struct Decoded {
  std::optional<T> value;
  std::string error;  // set exactly when value is empty

  explicit operator bool() const { return value.has_value(); }
};

// The open packet's handshake data.
struct OpenInfo {
  std::string sid;
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  std::size_t max_payload = 1000000;
};

std::string encode(PacketType type, std::string_view data = {});
Decoded<Packet> decode(std::string_view frame);

// Reads the JSON data of an open packet; "sid", "pingInterval" and
// "pingTimeout" are required, "maxPayload" is optional.
Decoded<OpenInfo> parse_open(std::string_view data);

}  // namespace corvana::net::engineio
