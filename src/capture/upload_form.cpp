/*
 * Turns record identifiers into text and lays out the upload's form fields and the relayed answer.
 */
#include "capture/upload_form.h"

namespace corvana::capture {

std::string identifier_text(const nlohmann::json& value) {
  // Taking the string itself avoids the quotes that dump() would put around it.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Only an unset optional gives ""; one holding JSON null goes through dump() and gives "null".
std::string identifier_text(const std::optional<nlohmann::json>& value) {
  return value ? identifier_text(*value) : std::string();
}

net::FormFields upload_fields(const UploadRecord& record) {
  return {
      {"tag", "text_file_upload"},
      {"doctor_id", record.doctor_id},
      {"auth_token", record.auth_token},
      {"user_id", record.doctor_id},
      {"patient_id", record.patient_id},
      {"device_mode", "2"},
      {"medical_id", record.medical_id},
      {"clinic_id", record.clinic_id},
  };
}

// The body becomes a JSON string and is not parsed, so an answer that is itself JSON arrives
// escaped inside "data".
nlohmann::ordered_json report_payload(std::string_view body, std::string_view serno, std::string_view medical_id) {
  nlohmann::ordered_json payload;
  payload["data"] = std::string(body);
  payload["device_id"] = std::string(serno);
  payload["medical_id"] = std::string(medical_id);
  return payload;
}

}  // namespace corvana::capture
