#pragma once
// Socket.IO protocol v5 packets (the data of an Engine.IO message packet):
//   <type>[<attachments>-][<namespace>,][<ack id>][<JSON payload>]
// The default namespace "/" is written by leaving the namespace out.
//
// Pure functions without state; any thread may call them. Malformed input
// gives an error text, never an exception. Object members keep the order
// in which they were built or received (ordered_json).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/engineio_packet.h"

namespace corvana::net::socketio {

using engineio::Decoded;
using Json = nlohmann::ordered_json;

enum class PacketType : char {
  Connect = '0',
  Disconnect = '1',
  Event = '2',
  Ack = '3',
  ConnectError = '4',
  BinaryEvent = '5',
  BinaryAck = '6',
};

struct Packet {
  PacketType type = PacketType::Event;
  std::string nsp = "/";
  std::optional<std::uint64_t> ack_id;
  std::optional<Json> data;
  unsigned attachments = 0;  // binary packets only
};

std::string encode(const Packet& packet);

// The data of an event packet: ["event"] or ["event", arg], on `nsp`.
// Faster than building a Packet; the result is what encode() would give.
std::string encode_event(std::string_view event, const Json* arg, std::string_view nsp = "/");

// Checks the syntax and the payload shape each type requires (an event is
// an array whose first element is its name). A payload nested deeper than
// json::kMaxJsonDepth levels is refused before it is parsed; the argument
// array of an event or an ack does not count as a level.
Decoded<Packet> decode(std::string_view text);

struct Event {
  std::string name;
  std::vector<Json> args;
};

// The name and arguments of a decoded event packet.
Decoded<Event> event_of(const Packet& packet);

}  // namespace corvana::net::socketio
