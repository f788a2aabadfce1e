#pragma once
// What an upload's answer means for the saved capture:
//  - Delivered: a 2xx, unless its body is a JSON object whose "status" is a
//    number other than 1 (the backend refused it in its own words); text
//    values ("ok", "success") and true are deliveries, and so is a 2xx whose
//    body is over the size cap (the status decides);
//  - Rejected: a 4xx other than 408 and 429, such a refusing 2xx, and a
//    redirect to another host (a 307/308 that is not followed): sending the
//    same capture again would meet the same answer;
//  - Retry: a 5xx, 408 or 429, no answer at all (refused or dropped
//    connection, time-out, cancel) and anything else.
// An answer with a status line is an answer even when its body is over the
// cap: the status decides, and there is no body to relay.
//
// Thread contract: pure functions.

#include "net/https_client.h"

namespace corvana::outbox {

enum class UploadVerdict { Delivered, Rejected, Retry };

UploadVerdict judge_upload(const net::HttpResult& answer);

// The answer came with a status, but its body was over the size cap and is
// not kept.
bool answered_over_cap(const net::HttpResult& answer);

const char* to_string(UploadVerdict verdict);

}  // namespace corvana::outbox
