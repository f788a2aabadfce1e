#pragma once
// The Windows bypass list (ProxySettings::bypass and bypass_local): which
// hosts are reached directly when the proxy comes from the Windows settings.
// Read as Windows reads it, which differs from the no_proxy list:
//  - an entry is a host pattern where "*" stands for any run of characters,
//    dots included ("*.example.org" covers "a.b.example.org" but not
//    "example.org"; "10.*" covers "10.1.2.3"); without "*" it covers that
//    host alone, not the names below it; case-blind; a trailing dot of the
//    host is ignored;
//  - "<local>" (bypass_local) covers names without a dot ("intranet",
//    "localhost") and the loopback addresses (127.0.0.0/8, ::1);
//  - the port of the connection plays no part.
//
// Pure function without state; any thread may call it.

#include <string>
#include <string_view>
#include <vector>

namespace corvana::net {

// True when a connection to `host` (no brackets around IPv6) must not use
// the proxy. `entries` are lower case.
bool bypass_matches(const std::vector<std::string>& entries, bool local, std::string_view host);

}  // namespace corvana::net
