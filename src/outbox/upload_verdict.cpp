#include "outbox/upload_verdict.h"

#include <nlohmann/json.hpp>

#include "json/bounded_parse.h"

namespace corvana::outbox {
namespace {

// The backend's own verdict in a 2xx body: a "status" that is a number
// other than 1 refuses. Anything else (no JSON object, no "status", a text or
// a boolean) is taken at its HTTP word.
bool refused_in_body(const std::string& body) {
  const auto outside = json::parse_bounded(body);
  if (!outside || !outside.value->is_object()) return false;
  const nlohmann::json& parsed = *outside.value;
  const auto status = parsed.find("status");
  if (status == parsed.end()) return false;
  if (status->is_number_integer() || status->is_number_unsigned()) return status->get<long long>() != 1;
  if (status->is_number_float()) return status->get<double>() != 1.0;
  return false;
}

}  // namespace

bool answered_over_cap(const net::HttpResult& answer) {
  return answer.error == net::HttpError::TooLarge && answer.answered && answer.status > 0;
}

UploadVerdict judge_upload(const net::HttpResult& answer) {
  // Another host's redirect would be met again by every retry.
  if (answer.error == net::HttpError::Redirect) return UploadVerdict::Rejected;
  const bool over_cap = answered_over_cap(answer);
  if (answer.network_failure() && !over_cap) return UploadVerdict::Retry;
  const long s = answer.status;
  if (s >= 200 && s < 300)
    return !over_cap && refused_in_body(answer.body) ? UploadVerdict::Rejected : UploadVerdict::Delivered;
  if (s >= 400 && s < 500 && s != 408 && s != 429) return UploadVerdict::Rejected;
  return UploadVerdict::Retry;
}

const char* to_string(UploadVerdict verdict) {
  switch (verdict) {
    case UploadVerdict::Delivered: return "delivered";
    case UploadVerdict::Rejected: return "rejected";
    case UploadVerdict::Retry: return "retry";
  }
  return "retry";
}

}  // namespace corvana::outbox
