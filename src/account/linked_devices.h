#pragma once
// The linked-device request and the reading of its answer, without any
// widget.
//
// Thread contract: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/https_client.h"

namespace corvana::account {

// Path of the linked-device form below the backend address.
inline constexpr const char* kLinkedDevicesPath = "/guna/v1/functions_android/function.php";

struct LinkedDevices {
  // Accepted serial numbers in the answer's order (duplicates kept). On a
  // defect in the list, those read before it.
  std::vector<std::string> devices;
  // The status text to show, when the answer was not fully usable.
  std::optional<std::string> status_text;
};

net::FormFields linked_devices_form(const std::string& user_id, const std::string& auth_token);

// The first word of `text`, split at runs of white space (ASCII and the
// Unicode space characters); unset when the text holds no word.
std::optional<std::string> first_word(std::string_view text);

LinkedDevices evaluate_linked_devices(const net::HttpResult& answer);

}  // namespace corvana::account
