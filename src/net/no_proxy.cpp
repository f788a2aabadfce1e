/*
 * Decides whether a host is reached without a proxy by walking the list entry by entry and
 * stopping at the first match. The host is parsed once as an IP address, and the outcome picks the
 * comparison for every entry: bits of the address for a literal, a suffix on a label boundary for
 * a name. It keeps no state between calls.
 */
#include "net/no_proxy.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>

namespace corvana::net {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, hence the cast of a possibly signed char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An address in network order: 4 bytes for IPv4, 16 for IPv6.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int size = 0;
};

std::optional<Address> parse_address(std::string_view text) {
  const std::string z(text);  // inet_pton wants a terminated string
  Address a;
  if (::inet_pton(AF_INET, z.c_str(), a.bytes.data()) == 1) {
    a.size = 4;
    return a;
  }
  if (::inet_pton(AF_INET6, z.c_str(), a.bytes.data()) == 1) {
    a.size = 16;
    return a;
  }
  return std::nullopt;
}

// The first `bits` bits agree; all of them when `bits` is unset.
bool same_network(const Address& a, const Address& b, std::optional<int> bits) {
  // An IPv4 host never matches an IPv6 entry, whatever the prefix length.
  if (a.size != b.size) return false;
  const int total = a.size * 8;
  const int n = bits.value_or(total);
  // Rejects prefixes such as /33 for IPv4 or a negative one, which also keeps the byte indexes
  // below inside the array.
  if (n < 0 || n > total) return false;
  const int whole = n / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, b.bytes.begin())) return false;
  if (const int rest = n % 8; rest != 0) {
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    if ((a.bytes[whole] & mask) != (b.bytes[whole] & mask)) return false;
  }
  return true;
}

bool name_matches(std::string_view entry, std::string_view host) {
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  // An entry of only "." is empty by now and must not match as a suffix of everything.
  if (entry.empty()) return false;
  if (entry.size() == host.size()) return iequal(entry, host);
  // The size test comes first because it keeps the index of the dot from wrapping below zero.
  return entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' &&
         iequal(entry, host.substr(host.size() - entry.size()));
}

bool address_matches(std::string_view entry, const Address& host) {
  std::optional<int> bits;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    int value = -1;
    const auto digits = entry.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text after the slash must be a number, so "/", "/8x" and "/x" make the entry match
    // nothing.
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    bits = value;
    entry = entry.substr(0, slash);
  }
  const auto network = parse_address(entry);
  return network && same_network(*network, host, bits);
}

}  // namespace

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  while (!no_proxy.empty() && blank(no_proxy.front())) no_proxy.remove_prefix(1);
  while (!no_proxy.empty() && blank(no_proxy.back())) no_proxy.remove_suffix(1);
  if (no_proxy == "*") return true;
  if (host.empty()) return false;
  const auto address = parse_address(host);
  // The dot is dropped only from names; an address literal is compared through its parsed bytes.
  if (!address && host.back() == '.') host.remove_suffix(1);

  std::size_t at = 0;
  while (at < no_proxy.size()) {
    if (no_proxy[at] == ',' || blank(no_proxy[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < no_proxy.size() && no_proxy[end] != ',' && !blank(no_proxy[end])) ++end;
    const std::string_view entry = no_proxy.substr(at, end - at);
    at = end;
    if (address ? address_matches(entry, *address) : name_matches(entry, host)) return true;
  }
  return false;
}

}  // namespace corvana::net
