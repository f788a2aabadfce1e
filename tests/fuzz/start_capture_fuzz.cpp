// libFuzzer target: a start_capture event as the web page may send it, read
// by the session's own reader (the "data" text parsed on its own), and the
// payload's console form after token redaction.
//
// Checks, besides memory safety and the absence of a stack overflow: no
// value deeper than the limit is ever built; the redacted text holds no
// "auth_token" member, neither directly nor inside any JSON text carried in
// a string, however often encoded; a token planted in the payload, at the
// top and inside the "data" text, never shows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/bounded_parse.h"
#include "json/token_redaction.h"
#include "json_walk.h"
#include "net/socketio_packet.h"
#include "session/start_capture_payload.h"

namespace {

using corvana::fuzz::check;
using corvana::fuzz::depth_of;
using corvana::json::kMaxJsonDepth;
using corvana::json::parse_bounded;
using corvana::json::Payload;
using corvana::json::redacted_text;

constexpr std::string_view kPlanted = "PLANTED-TOKEN-51c9";

// Whether any object in `text`, or in JSON text inside any of its strings,
// has an "auth_token" member. Written apart from the redaction on purpose:
// it decodes every string that parses, not only those that look like JSON.
bool has_token_member(const std::string& text) {
  std::vector<Payload> texts;
  if (auto first = parse_bounded<Payload>(text)) texts.push_back(std::move(*first.value));
  while (!texts.empty()) {
    const Payload root = std::move(texts.back());
    texts.pop_back();
    std::vector<const Payload*> todo{&root};
    while (!todo.empty()) {
      const Payload* v = todo.back();
      todo.pop_back();
      if (v->is_object() && v->contains("auth_token")) return true;
      if (v->is_structured()) {
        for (const auto& child : *v) todo.push_back(&child);
      } else if (v->is_string()) {
        if (auto inner = parse_bounded<Payload>(v->get_ref<const std::string&>())) {
          if (!inner.value->is_number() && !inner.value->is_boolean() && !inner.value->is_null())
            texts.push_back(std::move(*inner.value));
        }
      }
    }
  }
  return false;
}

void redact(const std::optional<Payload>& payload) {
  const std::string text = redacted_text(payload);
  check(!has_token_member(text));
  check(text.find(kPlanted) == std::string::npos);
}

// What the session reads of a start payload, through the session's own
// reader: a record is whole exactly when all five members were read, and
// nothing deeper than the limit was built.
void read_record(const Payload& payload) {
  const corvana::session::StartCaptureRecord record = corvana::session::read_start_capture(payload);
  check(record.read >= 0 && record.read <= 5);
  check(record.bad.has_value() == (record.read < 5));
  for (const auto* member : {&record.ids.medical_id, &record.ids.doctor_id, &record.ids.patient_id,
                             &record.ids.clinic_id, &record.ids.auth_token})
    if (*member) check(depth_of(**member) <= kMaxJsonDepth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(bytes), size);
  if (input.find(kPlanted) != std::string::npos) return 0;

  // The bytes as a whole Socket.IO packet: its first argument is the payload.
  if (const auto packet = corvana::net::socketio::decode(input)) {
    const auto event = corvana::net::socketio::event_of(*packet.value);
    if (event && !event.value->args.empty()) {
      const Payload& payload = event.value->args.front();
      read_record(payload);
      redact(payload);
    }
  }

  // The bytes as the "data" text, as the web page sends it; then the same
  // with a token planted beside it and inside it.
  Payload payload{{"data", input}};
  read_record(payload);
  redact(payload);
  redact(Payload(input));

  payload["auth_token"] = kPlanted;
  if (auto inner = parse_bounded<Payload>(input); inner && inner.value->is_object()) {
    (*inner.value)["auth_token"] = kPlanted;
    payload["data"] = inner.value->dump(-1, ' ', false, Payload::error_handler_t::replace);
  }
  redact(payload);
  return 0;
}
