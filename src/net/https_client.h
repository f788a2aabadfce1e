#pragma once
// HTTPS client over libcurl.
//
// TLS always verifies the peer and the host name; a CA file, when given,
// replaces the system store. libcurl's standard proxy variables apply; when
// none is set, the Windows proxy settings do (platform/system_proxy.h).
//
// Redirects are followed up to HttpLimits::max_redirects; an exchange begun
// over https is never redirected to plain http, and a POST is never re-sent
// to another origin (scheme, host, port) by a 307/308: such a redirect ends
// the request (HttpError::Redirect). A 301/302/303 turns a POST into a GET
// without a body, which may go anywhere https allows.
//
// Every answer body is capped (HttpLimits::max_body, 1 MiB unless the caller
// says otherwise): a body, or a download's announced Content-Length, above
// the cap ends the request as HttpError::TooLarge, and nothing of it is kept.
//
// The exchange is driven by our own loop over libcurl's multi interface,
// which wakes at least every 200 ms. That loop keeps the stall clock (the
// time since the last byte moved in either direction, headers included), so a
// stall limit is kept to within a fraction of a second rather than through
// libcurl's speed average, and sees a stop request on HttpLimits::cancel at
// once, wherever the exchange waits: resolving, connecting, in the TLS
// handshake, waiting for the answer or receiving (HttpError::Cancelled).
//
// Thread contract: any thread may make requests; one HttpsClient may be used
// by several threads at once (each request has its own curl handle).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace corvana::net {

enum class HttpError {
  None,              // an answer arrived; see status
  Connect,           // no connection (refused, unreachable)
  Resolve,           // name resolution
  Tls,               // handshake or certificate
  Timeout,           // a time limit ran out (whole exchange, connect, stall)
  TooManyRedirects,  // redirect limit reached
  Aborted,           // the caller's chunk callback asked to stop
  Cancelled,         // HttpLimits::cancel was requested
  TooLarge,          // the answer's body is larger than HttpLimits::max_body
  Redirect,          // a 307/308 would re-send a POST to another origin
  File,              // a local file could not be read
  Other,
};

// A short name of the kind, for console lines.
const char* to_string(HttpError error);

struct HttpResult {
  HttpError error = HttpError::Other;
  std::string error_text;  // curl's message for a failure, empty otherwise
  long status = 0;         // the answer's status when one arrived (`answered`), else 0
  std::string body;        // the answer's body (empty for downloads)
  // A status line and headers arrived, even when the body then failed: a
  // download that stalls or breaks off before its first byte was answered.
  bool answered = false;

  // True for a transport failure: no answer with a status arrived.
  bool network_failure() const { return error != HttpError::None; }
};

// The exchange ends (HttpError::Timeout) once no byte has moved in either
// direction for `period`, measured from the last byte sent or received.
struct StallLimit {
  std::chrono::milliseconds period{30000};
};

// The cap of an answer body unless a request sets its own: backend answers
// and the update manifest are small JSON texts.
inline constexpr std::uint64_t kDefaultMaxBody = 1024 * 1024;

struct HttpLimits {
  std::optional<std::chrono::milliseconds> total;    // the whole exchange
  std::optional<std::chrono::milliseconds> connect;  // connecting only
  std::optional<StallLimit> stall;                   // abort when nothing moves for too long
  long max_redirects = 10;
  std::uint64_t max_body = kDefaultMaxBody;          // bytes of the answer body
  // A stop request on it ends the exchange early; no stop state means the
  // request cannot be cancelled. Checked on the request's own thread.
  std::stop_token cancel;
};

// Form fields in the order they are sent.
using FormFields = std::vector<std::pair<std::string, std::string>>;

struct FilePart {
  std::string field;      // form field name
  std::string file_name;  // name given in the part's header
  std::string path;       // streamed from disk, never loaded whole ...
  std::string content_type = "text/plain";
  // ... unless the content is given here: then `path` is not used. For a
  // file that could not be written at all.
  std::optional<std::string> content;
};

// A chunk of at most 1024 bytes; content_length when the answer has one.
// Returning false aborts the download (HttpError::Aborted).
using ChunkHandler =
    std::function<bool(std::span<const char> chunk, std::optional<std::uint64_t> content_length)>;

class HttpsClient {
 public:
  // ca_file: PEM bundle replacing the system store, or unset.
  explicit HttpsClient(std::optional<std::string> ca_file = std::nullopt);

  HttpResult get(const std::string& url, const HttpLimits& limits = {}) const;
  HttpResult post_form(const std::string& url, const FormFields& fields,
                       const HttpLimits& limits = {}) const;
  HttpResult post_multipart(const std::string& url, const FormFields& fields, const FilePart& file,
                            const HttpLimits& limits = {}) const;
  // Streams the body to on_chunk, whatever the answer's status; the result's
  // body stays empty.
  HttpResult download(const std::string& url, const ChunkHandler& on_chunk,
                      const HttpLimits& limits = {}) const;

 private:
  std::optional<std::string> ca_file_;
};

}  // namespace corvana::net
