#pragma once
// The login request and the reading of its answer, without any widget.
//
// Thread contract: pure functions.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/https_client.h"

namespace corvana::account {

// Path of the login form below the backend address.
inline constexpr const char* kLoginPath = "/guna/v1/functions_android/function_new.php";

// What an accepted login hands to the main window.
struct LoginGrant {
  nlohmann::json user_id;  // number or text, kept as received
  std::string auth_token;
  std::string fullname;

  std::string user_id_text() const;
  std::string greeting() const { return "Welcome " + fullname; }
};

struct LoginOutcome {
  enum class Kind { Accepted, Refused, NetworkFailure, NotJson, Unexpected };
  Kind kind = Kind::Unexpected;
  std::string console_text;  // the diagnostic line; empty when none
  std::string status_text;   // the text for the status label; empty when accepted
  std::optional<LoginGrant> grant;
};

// The form, fields in the order the backend expects; the entries are taken
// exactly as typed.
net::FormFields login_form(const std::string& user_name, const std::string& password);

// Reads the answer (or the lack of one) of the login request.
LoginOutcome evaluate_login_answer(const net::HttpResult& answer);

}  // namespace corvana::account
