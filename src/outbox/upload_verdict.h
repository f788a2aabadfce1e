#pragma once
// What an upload's answer means for the saved capture:
//  - Delivered: a 2xx, unless its body is a JSON object whose "status" is
//    present and not 1 (the backend refused it in its own words);
//  - Rejected: a 4xx other than 408 and 429, and such a refusing 2xx; sending
//    the same capture again would be refused again;
//  - Retry: a 5xx, 408 or 429, no answer at all (refused or dropped
//    connection, time-out, cancel) and anything else.
//
// Thread contract: pure function.

#include "net/https_client.h"

namespace corvana::outbox {

enum class UploadVerdict { Delivered, Rejected, Retry };

UploadVerdict judge_upload(const net::HttpResult& answer);

const char* to_string(UploadVerdict verdict);

}  // namespace corvana::outbox
