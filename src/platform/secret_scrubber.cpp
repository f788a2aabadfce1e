#include "platform/secret_scrubber.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace corvana {
namespace {

// A secret this long is masked wherever it appears; a shorter one only where
// it stands alone, so a short password never rewrites the words around it.
constexpr std::size_t kMaskedAnywhere = 16;

struct Form {
  std::string text;  // the secret, or the form it takes in JSON text or a form body
  bool anywhere;     // the secret itself has kMaskedAnywhere characters or more
};

struct Secrets {
  std::shared_mutex mutex;
  std::vector<Form> values;  // longest first, so a secret containing another is masked whole
};

Secrets& secrets() {
  static Secrets* const instance = new Secrets;  // never destroyed: lines may be scrubbed during exit
  return *instance;
}

// The value as it reads inside a JSON string.
std::string json_escaped(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// The value as a form-encoded body carries it (space as '+', or as %20).
std::string form_encoded(std::string_view value, bool plus_for_space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

bool letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Characters, not bytes: a UTF-8 continuation byte does not start one.
std::size_t characters(std::string_view value) {
  return static_cast<std::size_t>(std::count_if(value.begin(), value.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void replace_all(std::string& text, const Form& secret) {
  const std::string_view s = secret.text;
  for (auto at = text.find(s); at != std::string::npos;) {
    const std::size_t after = at + s.size();
    const bool alone = (at == 0 || !letter_or_digit(text[at - 1])) &&
                       (after == text.size() || !letter_or_digit(text[after]));
    if (secret.anywhere || alone) {
      text.replace(at, s.size(), kSecretMask);
      at = text.find(s, at + kSecretMask.size());
    } else {
      at = text.find(s, at + 1);
    }
  }
}

bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '"' || c == '\'' ||
         c == '<' || c == '>' || c == '\n' || c == '\r';
}

// "scheme://user:password@host" -> "scheme://***@host".
void mask_url_user_info(std::string& text) {
  for (auto scheme_end = text.find("://"); scheme_end != std::string::npos;
       scheme_end = text.find("://", scheme_end + 3)) {
    const std::size_t start = scheme_end + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const auto at = text.rfind('@', end == start ? start : end - 1);
    if (at == std::string::npos || at < start || at >= end) continue;
    text.replace(start, at - start, kSecretMask);
  }
}

}  // namespace

void remember_secret(std::string_view value) {
  if (value.empty()) return;
  const bool anywhere = characters(value) >= kMaskedAnywhere;
  std::vector<std::string> forms{std::string(value), json_escaped(value),
                                 form_encoded(value, true), form_encoded(value, false)};
  Secrets& s = secrets();
  std::unique_lock lock(s.mutex);
  for (auto& form : forms) {
    const auto known = std::find_if(s.values.begin(), s.values.end(),
                                    [&](const Form& f) { return f.text == form; });
    if (known == s.values.end())
      s.values.push_back(Form{std::move(form), anywhere});
    else
      known->anywhere = known->anywhere || anywhere;
  }
  std::stable_sort(s.values.begin(), s.values.end(),
                   [](const Form& a, const Form& b) { return a.text.size() > b.text.size(); });
}

std::string scrub_secrets(std::string_view text) {
  std::string out(text);
  {
    Secrets& s = secrets();
    std::shared_lock lock(s.mutex);
    for (const Form& secret : s.values) replace_all(out, secret);
  }
  mask_url_user_info(out);
  return out;
}

void forget_secrets_for_tests() {
  Secrets& s = secrets();
  std::unique_lock lock(s.mutex);
  s.values.clear();
}

}  // namespace corvana
