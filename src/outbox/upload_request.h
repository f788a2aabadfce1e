#pragma once
// One upload request of a capture, and what its answer does to the saved
// files. Shared by the end stage (the first attempt) and the outbox's
// uploader (the retries).
//
// Thread contract: free functions; blocking. The caller holds the outbox
// lock while it sends a saved capture and settles it.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "outbox/outbox.h"
#include "outbox/upload_verdict.h"
#include "net/https_client.h"

namespace corvana::outbox {

inline constexpr std::string_view kUploadPath = "/guna/v1/functions_android/file_upload_new.php";
inline constexpr std::string_view kUploadFileField = "text_file_up";
// The file name the capture's part carries, whichever file it is read from.
inline constexpr std::string_view kUploadFileName = "nadiData.txt";

// The request's limits: connecting, and any stretch in which no byte moves
// either way, are bounded by `timeout`; a large capture on a slow but
// working link is not cut off. `cancel` ends it early.
net::HttpLimits upload_limits(std::chrono::seconds timeout, std::stop_token cancel = {});

struct UploadTarget {
  std::string backend_url;  // scheme://host[:port], no trailing slash
  std::chrono::seconds timeout{25};
};

// POSTs the form with the capture's bytes: streamed from `file_path`, or
// from `content` when it is set.
net::HttpResult send_capture(const net::HttpsClient& client, const UploadTarget& target,
                             const net::FormFields& fields, const std::string& file_path,
                             std::optional<std::string> content, std::stop_token cancel);

// Why an upload was not delivered, for a console line: the client's error
// text, or the answer's status.
std::string upload_failure(const net::HttpResult& answer);

// The one line that says an answer's body was over the cap, so no
// "report_response" carries it.
std::string over_cap_line(const std::string& medical_id, const net::HttpResult& answer);

// Removes (Delivered) or moves to rejected/ (Rejected) the saved capture
// `stem`, with the console lines that say so; Retry leaves it in place.
// `medical_id` names it on the console. False when the file system refused
// the removal or the move: the capture is still where it was saved.
bool settle_saved(const Outbox& outbox, const std::string& stem, const std::string& medical_id,
                  UploadVerdict verdict, const net::HttpResult& answer);

}  // namespace corvana::outbox
