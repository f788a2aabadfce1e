#pragma once
// The no_proxy list: which hosts are reached directly even when a proxy is
// set. Read the way libcurl reads it, so the websocket and the HTTPS
// requests leave by the same way:
//  - entries are separated by commas and blanks; the whole list "*" matches
//    every host;
//  - a name matches itself and every name below it ("corvana.example"
//    matches "ws.corvana.example", not "notcorvana.example"), case-blind; a
//    leading or trailing dot of an entry and a trailing dot of the host are
//    ignored;
//  - an IP address matches an entry with the same address, or one in the
//    entry's CIDR range ("10.0.0.0/8", "fd00::/8"); IPv6 without brackets;
//  - the port of the connection plays no part; an entry written with a port
//    ("host:8443") or in brackets matches nothing, as in libcurl, so that
//    the HTTPS requests and the websocket never part ways over it.
//
// Pure function without state; any thread may call it.

#include <string_view>

namespace corvana::net {

// True when a connection to `host` (no brackets around IPv6), on any port,
// must not use the proxy.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace corvana::net
