#pragma once
// What a "start_capture" payload says: {"data": "<JSON text of an object>"}
// whose object carries medical_id, doctor_id, patient_id, clinic_id and
// auth_token, in that order. The "data" text comes from a web page and is
// read with the same nesting limit as the packet itself.
//
// A record is whole when all five members are there. Otherwise `bad` says
// why, and the members read before the first missing one are kept in
// `ids` (`read` of them), since the server expects those to count when no
// capture is running.
//
// Thread contract: a pure function.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvana::session {

// Record identifiers of one capture, kept as they were received (text or
// number); sent back as text by the upload and "report_response".
struct RecordIds {
  std::optional<nlohmann::ordered_json> medical_id;
  std::optional<nlohmann::ordered_json> doctor_id;
  std::optional<nlohmann::ordered_json> patient_id;
  std::optional<nlohmann::ordered_json> clinic_id;
  std::optional<nlohmann::ordered_json> auth_token;
};

struct StartCaptureRecord {
  RecordIds ids;
  int read = 0;                     // members read, in the order above
  std::optional<std::string> bad;   // unset exactly when the record is whole
};

StartCaptureRecord read_start_capture(const std::optional<nlohmann::ordered_json>& payload);

}  // namespace corvana::session
