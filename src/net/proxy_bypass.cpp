/*
 * Tests a host against wildcard patterns and, when asked, against the rule for local hosts. The
 * local rule is tried first, then the patterns in order until one covers the whole host.
 */
#include "net/proxy_bypass.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <cctype>

namespace corvana::net {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// `pattern` (lower case, "*" for any run) covers all of `text`, case-blind.
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Lets the star cover nothing at first and remembers where to come back to.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching restarts behind it.
      // With "*.b" on "a.b.b" the first ".b" leaves text over, so the star grows until it covers
      // "a.b".
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so only trailing stars may be left in the pattern.
  return p == pattern.size();
}

bool loopback(std::string_view host) {
  const std::string z(host);  // inet_pton wants a terminated string
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, z.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  if (::inet_pton(AF_INET6, z.c_str(), bytes.data()) == 1) {
    for (std::size_t i = 0; i < 15; ++i)
      if (bytes[i] != 0) return false;
    return bytes[15] == 1;
  }
  return false;
}

}  // namespace

bool bypass_matches(const std::vector<std::string>& entries, bool local, std::string_view host) {
  if (host.empty()) return false;
  // A host of just "." is kept, so the host never becomes empty here.
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  // An IPv6 address has no dot either, yet it is no local name.
  if (local && (loopback(host) || host.find_first_of(".:") == std::string_view::npos)) return true;
  for (const std::string& entry : entries)
    if (glob_matches(entry, host)) return true;
  return false;
}

}  // namespace corvana::net
