// libFuzzer target: the Engine.IO frame and Socket.IO packet decoders over
// any text, as the server's websocket delivers it.
//
// Checks, besides memory safety and the absence of a stack overflow: a
// decoded payload never nests deeper than the limit (the argument array of
// an event or an ack not counted); a decoded packet encodes to a text that
// decodes to the same packet; an event's arguments are the payload's.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/nesting_depth.h"
#include "json_walk.h"
#include "net/engineio_packet.h"
#include "net/socketio_packet.h"

namespace {

using corvana::fuzz::check;
using corvana::fuzz::depth_of;
namespace eio = corvana::net::engineio;
namespace sio = corvana::net::socketio;

bool framed(sio::PacketType t) {
  return t == sio::PacketType::Event || t == sio::PacketType::Ack || t == sio::PacketType::BinaryEvent ||
         t == sio::PacketType::BinaryAck;
}

void socketio_packet(std::string_view text) {
  const auto decoded = sio::decode(text);
  check(decoded.value.has_value() != !decoded.error.empty());
  if (!decoded) return;
  const sio::Packet& p = *decoded.value;
  if (p.data) check(depth_of(*p.data) <= corvana::json::kMaxJsonDepth + (framed(p.type) ? 1 : 0));

  const auto again = sio::decode(sio::encode(p));
  check(again.value.has_value());
  const sio::Packet& q = *again.value;
  check(q.type == p.type && q.nsp == p.nsp && q.ack_id == p.ack_id && q.attachments == p.attachments);
  check(q.data == p.data);

  const auto ev = sio::event_of(p);
  check(ev.value.has_value() == (p.type == sio::PacketType::Event));
  if (ev) check(ev.value->args.size() + 1 == p.data->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const auto packet = eio::decode(frame);
  check(packet.value.has_value() != !packet.error.empty());
  if (packet && packet.value->type == eio::PacketType::Open) (void)eio::parse_open(packet.value->data);
  if (packet && packet.value->type == eio::PacketType::Message) socketio_packet(packet.value->data);
  // The same bytes as a Socket.IO packet with its Engine.IO type already
  // taken off, so every mutation reaches the inner decoder too.
  socketio_packet(frame);
  return 0;
}
