/*
 * Builds the login form and turns the server's reply into one outcome that carries either a grant
 * or the texts to show. The checks run from transport to content: network failure, HTTP error
 * status, JSON syntax, object shape, "status", then the fields of an accepted answer. The first
 * check that fails decides the outcome, so each later step may rely on the earlier ones.
 */
#include "account/login_answer.h"

#include "account/json_text.h"
#include "json/bounded_parse.h"

namespace corvana::account {
namespace {

constexpr const char* kNetworkText = "Network Error: Please check your internet connection.";
constexpr const char* kNotJsonText =
    "Server Error: Unable to understand the response from the server.";
constexpr const char* kUnexpectedText = "An unexpected error occurred.";
constexpr const char* kRefusedText = "Invalid Username or Password";

LoginOutcome failure(LoginOutcome::Kind kind, std::string console, const char* status) {
  return {kind, std::move(console), status, std::nullopt};
}

// "status" accepts 1, 1.0 and true; the text "1" is a refusal.
bool is_accepted(const nlohmann::json& status) {
  if (status.is_boolean()) return status.get<bool>();
  // Unsigned comes first because is_number_integer() also holds for unsigned values. Each number
  // is compared in its own type, so 1.5 is refused instead of being cut to 1.
  if (status.is_number_unsigned()) return status.get<std::uint64_t>() == 1;
  if (status.is_number_integer()) return status.get<std::int64_t>() == 1;
  if (status.is_number_float()) return status.get<double>() == 1.0;
  return false;
}

}  // namespace

std::string LoginGrant::user_id_text() const { return json_as_text(user_id); }

net::FormFields login_form(const std::string& user_name, const std::string& password) {
  return {{"tag", "login_flutter"},
          {"user_name", user_name},
          {"password", password},
          {"user_id", ""},
          {"auth_token", ""}};
}

LoginOutcome evaluate_login_answer(const net::HttpResult& answer) {
  using Kind = LoginOutcome::Kind;
  if (answer.network_failure())
    return failure(Kind::NetworkFailure, "Network Error: " + answer.error_text, kNetworkText);
  // The body of such an answer is not read. Other statuses, such as 302, go on to the parser.
  if (answer.status >= 400 && answer.status <= 599)
    return failure(Kind::NetworkFailure,
                   "Network Error: the server answered with status " +
                       std::to_string(answer.status),
                   kNetworkText);

  auto parsed = json::parse_bounded(answer.body);
  if (!parsed) return failure(Kind::NotJson, "JSON Parsing Error: " + parsed.error, kNotJsonText);
  // Refers into `parsed`, which must outlive it and the iterators below.
  const nlohmann::json& body = *parsed.value;
  if (!body.is_object())
    return failure(Kind::Unexpected,
                   std::string("Error: the answer is a ") + body.type_name() + ", not an object",
                   kUnexpectedText);
  const auto status = body.find("status");
  if (status == body.end())
    return failure(Kind::Unexpected, "Error: the answer has no \"status\"", kUnexpectedText);
  // Decided before the other fields are looked at, so a refusal needs none of them.
  if (!is_accepted(*status))
    return {Kind::Refused, {}, kRefusedText, std::nullopt};

  // Only presence is checked, so a null passes; it keeps the at() calls below from throwing.
  for (const char* field : {"user_id", "auth_token"})
    if (!body.contains(field))
      return failure(Kind::Unexpected,
                     std::string("Error: the accepted answer has no \"") + field + "\"",
                     kUnexpectedText);
  const auto fullname = body.find("fullname");
  if (fullname == body.end() || !fullname->is_string())
    return failure(Kind::Unexpected, "Error: the accepted answer has no text \"fullname\"",
                   kUnexpectedText);

  LoginGrant grant{body.at("user_id"), json_as_text(body.at("auth_token")),
                   fullname->get<std::string>()};
  return {Kind::Accepted, {}, {}, std::move(grant)};
}

}  // namespace corvana::account
