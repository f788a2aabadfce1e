#include "outbox/upload_verdict.h"

#include <nlohmann/json.hpp>

#include "json/bounded_parse.h"

namespace corvana::outbox {
namespace {

// The backend's own verdict in a 2xx body: "status" 1 is success; any other
// value refuses. A body that is not a JSON object, or has no "status", is
// taken at its HTTP word.
bool refused_in_body(const std::string& body) {
  const auto outside = json::parse_bounded(body);
  if (!outside || !outside.value->is_object()) return false;
  const nlohmann::json& parsed = *outside.value;
  const auto status = parsed.find("status");
  if (status == parsed.end()) return false;
  if (status->is_number_integer() || status->is_number_unsigned()) return status->get<long long>() != 1;
  if (status->is_number_float()) return status->get<double>() != 1.0;
  if (status->is_string()) return status->get<std::string>() != "1";
  return true;
}

}  // namespace

UploadVerdict judge_upload(const net::HttpResult& answer) {
  if (answer.network_failure()) return UploadVerdict::Retry;
  const long s = answer.status;
  if (s >= 200 && s < 300) return refused_in_body(answer.body) ? UploadVerdict::Rejected : UploadVerdict::Delivered;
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
