/*
 * Unwraps JSON carried as text inside the payload's "data" member, then moves five members into
 * the record in fixed order. The first failure sets bad and ends the read, leaving earlier members
 * in place.
 */
#include "session/start_capture_payload.h"

#include <utility>

#include "json/bounded_parse.h"

namespace corvana::session {

StartCaptureRecord read_start_capture(const std::optional<nlohmann::ordered_json>& payload) {
  using Json = nlohmann::ordered_json;
  StartCaptureRecord record;
  Json inner;
  if (!payload || !payload->is_object() || !payload->contains("data")) {
    record.bad = "no member \"data\"";
    return record;
  }
  const Json& data = (*payload)["data"];
  if (!data.is_string()) {
    record.bad = "\"data\" is not a text";
    return record;
  }
  auto parsed = json::parse_bounded<Json>(data.get_ref<const std::string&>());
  if (!parsed) {
    record.bad = parsed.failure == json::ParseFailure::TooDeep ? "\"data\" is " + parsed.error
                                                              : "\"data\" is not a JSON object";
    return record;
  }
  inner = std::move(*parsed.value);
  if (!inner.is_object()) {
    record.bad = "\"data\" is not a JSON object";
    return record;
  }
  // Same order as names below and as the array in on_start_capture's store(), which copies a
  // leading run of these.
  std::optional<Json>* fields[] = {&record.ids.medical_id, &record.ids.doctor_id, &record.ids.patient_id,
                                   &record.ids.clinic_id, &record.ids.auth_token};
  const char* names[] = {"medical_id", "doctor_id", "patient_id", "clinic_id", "auth_token"};
  // The index is also the result: without "clinic_id" read ends at 3 and "auth_token" is never
  // looked up. Only presence is checked, so null passes.
  for (; record.read < 5; ++record.read) {
    auto it = inner.find(names[record.read]);
    if (it == inner.end()) {
      record.bad = std::string("missing member \"") + names[record.read] + "\"";
      break;
    }
    *fields[record.read] = std::move(*it);
  }
  return record;
}

}  // namespace corvana::session
