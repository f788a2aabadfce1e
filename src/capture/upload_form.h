#pragma once
// What the capture upload sends and what is relayed of its answer.
//
// Thread contract: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/https_client.h"

namespace corvana::capture {

inline constexpr std::string_view kReportEvent = "report_response";

// The text form of a record identifier as it arrived with "start_capture":
// a string unchanged, a number in decimal; any other value as its JSON text.
std::string identifier_text(const nlohmann::json& value);
// An identifier that was never set gives "".
std::string identifier_text(const std::optional<nlohmann::json>& value);

// The record's identifiers, already in text form.
struct UploadRecord {
  std::string doctor_id;
  std::string auth_token;
  std::string patient_id;
  std::string medical_id;
  std::string clinic_id;
};

// tag, doctor_id, auth_token, user_id (the doctor's id again), patient_id,
// device_mode, medical_id, clinic_id: in this order.
net::FormFields upload_fields(const UploadRecord& record);

// {"data": the answer's body unchanged, "device_id": serno, "medical_id"}.
nlohmann::ordered_json report_payload(std::string_view body, std::string_view serno, std::string_view medical_id);

}  // namespace corvana::capture
