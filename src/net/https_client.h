#pragma once
// HTTPS client over libcurl.
//
// TLS always verifies the peer and the host name; a CA file, when given,
// replaces the system store. libcurl's standard proxy variables apply.
//
// Redirects are followed up to HttpLimits::max_redirects; an exchange begun
// over https is never redirected to plain http.
//
// A request can be cancelled from another thread through HttpLimits::cancel:
// libcurl's progress callback looks at it while resolving, connecting, in the
// TLS handshake, while waiting for the answer and while receiving. It runs
// many times a second while bytes move, but only about once a second while
// the peer is silent, so a stop request ends the exchange within about a
// second (HttpError::Cancelled).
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
  File,              // a local file could not be read
  Other,
};

// A short name of the kind, for console lines.
const char* to_string(HttpError error);

struct HttpResult {
  HttpError error = HttpError::Other;
  std::string error_text;  // curl's message for a failure, empty otherwise
  long status = 0;         // the answer's status when error == None
  std::string body;        // the answer's body (empty for downloads)
  // A status line and headers arrived, even when the body then failed: a
  // download that stalls or breaks off before its first byte was answered.
  bool answered = false;

  // True for a transport failure: no answer with a status arrived.
  bool network_failure() const { return error != HttpError::None; }
};

struct StallLimit {
  long min_bytes_per_second = 1;
  std::chrono::seconds period{30};
};

struct HttpLimits {
  std::optional<std::chrono::milliseconds> total;    // the whole exchange
  std::optional<std::chrono::milliseconds> connect;  // connecting only
  std::optional<StallLimit> stall;                   // abort when too slow for too long
  long max_redirects = 10;
  // A stop request on it ends the exchange early; no stop state means the
  // request cannot be cancelled. Checked on the request's own thread.
  std::stop_token cancel;
};

// Form fields in the order they are sent.
using FormFields = std::vector<std::pair<std::string, std::string>>;

struct FilePart {
  std::string field;      // form field name
  std::string file_name;  // name given in the part's header
  std::string path;       // streamed from disk, never loaded whole
  std::string content_type = "text/plain";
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
