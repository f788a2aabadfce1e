#include "outbox/upload_request.h"

#include "platform/console.h"

namespace corvana::outbox {

net::HttpLimits upload_limits(std::chrono::seconds timeout, std::stop_token cancel) {
  net::HttpLimits limits;
  // The same timeout bounds connecting and each silent stretch, not the whole transfer: at 25 s,
  // an upload may run for minutes while bytes keep moving.
  limits.connect = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  limits.stall = net::StallLimit{timeout};
  limits.cancel = std::move(cancel);
  return limits;
}

net::HttpResult send_capture(const net::HttpsClient& client, const UploadTarget& target,
                             const net::FormFields& fields, const std::string& file_path,
                             std::optional<std::string> content, std::stop_token cancel) {
  net::FilePart file;
  file.field = std::string(kUploadFileField);
  file.file_name = std::string(kUploadFileName);
  file.path = file_path;
  file.content = std::move(content);
  // The path begins with a slash and is simply appended, which is why backend_url must not end
  // with one.
  return client.post_multipart(target.backend_url + std::string(kUploadPath), fields, file,
                               upload_limits(target.timeout, std::move(cancel)));
}

std::string upload_failure(const net::HttpResult& answer) {
  if (answer.network_failure()) return answer.error_text.empty() ? "no answer" : answer.error_text;
  return "status " + std::to_string(answer.status);
}

std::string over_cap_line(const std::string& medical_id, const net::HttpResult& answer) {
  return "The backend's answer to capture " + medical_id + " (status " + std::to_string(answer.status) +
         ") is larger than the limit: no report_response is sent (" + answer.error_text + ")";
}

bool settle_saved(const Outbox& outbox, const std::string& stem, const std::string& medical_id,
                  UploadVerdict verdict, const net::HttpResult& answer) {
  switch (verdict) {
    case UploadVerdict::Delivered:
      if (auto failure = outbox.remove(stem)) {
        console_line("Saved capture " + medical_id + " not removed: " + *failure);
        return false;
      }
      return true;
    case UploadVerdict::Rejected:
      if (auto failure = outbox.reject(stem)) {
        console_line("Saved capture " + medical_id + " refused by the backend, but not moved: " + *failure);
        return false;
      }
      console_line("Saved capture " + medical_id + " refused by the backend (" +
                   (answer.error == net::HttpError::Redirect ? answer.error_text
                                                             : "status " + std::to_string(answer.status)) +
                   "); kept in " + outbox.rejected_dir() + ", not sent again");
      return true;
    case UploadVerdict::Retry:
      return true;
  }
  return false;
}

}  // namespace corvana::outbox
