#include "net/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <chrono>

#include "net/proxy_route.h"
#include "net/system_roots.h"
#include "platform/settings.h"
#include "platform/system_proxy.h"

namespace corvana::net {
namespace {

// ---- move-only owners of the curl objects ----
struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const noexcept { curl_mime_free(m); }
};
struct CurlStringDeleter {
  void operator()(char* s) const noexcept { curl_free(s); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// curl_global_init is not thread-safe and must precede every other call.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_https(const std::string& url) {
  static constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

HttpError classify(CURLcode rc, bool aborted_by_caller, bool cancelled) {
  // A stop request wins over whatever the transfer was doing when it came.
  if (rc != CURLE_OK && cancelled) return HttpError::Cancelled;
  switch (rc) {
    case CURLE_OK:
      return HttpError::None;
    case CURLE_COULDNT_CONNECT:
      return HttpError::Connect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Resolve;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Tls;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError::TooManyRedirects;
    case CURLE_WRITE_ERROR:
      return aborted_by_caller ? HttpError::Aborted : HttpError::Other;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpError::Aborted;
    case CURLE_READ_ERROR:
    case CURLE_FILE_COULDNT_READ_FILE:
      return HttpError::File;
    default:
      return HttpError::Other;
  }
}

// What the callbacks share with the exchange's loop.
struct Sink {
  CURL* handle = nullptr;
  std::string* body = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  bool aborted = false;
  std::string abort_text;
  std::stop_token cancel;
  bool cancelled = false;
  // Body cap.
  std::uint64_t max_body = kDefaultMaxBody;
  std::uint64_t received = 0;
  bool too_large = false;
  // The stall clock: when a byte last moved, and the transfer totals at
  // that moment.
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  curl_off_t moved_total = 0;
  bool stalled = false;
  // A POST must not follow a 307/308 to another origin.
  bool is_post = false;
  std::string origin;
  bool redirect_refused = false;
};

constexpr std::size_t kMaxChunk = 1024;

void touch(Sink& sink) { sink.last_move = std::chrono::steady_clock::now(); }

// The answer's announced length, when it has one.
std::optional<std::uint64_t> content_length_of(CURL* handle) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    return static_cast<std::uint64_t>(length);
  return std::nullopt;
}

size_t on_write(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  const size_t total = size * count;
  touch(*sink);
  // While bytes keep coming the stop request is seen here, before the
  // receiver gets another chunk.
  if (sink->cancel.stop_requested()) {
    sink->cancelled = true;
    return 0;
  }
  const std::optional<std::uint64_t> content_length = content_length_of(sink->handle);
  // Refused before any of it reaches the caller when the length is
  // announced; otherwise as soon as the bytes pass the cap.
  if ((content_length && *content_length > sink->max_body) || total > sink->max_body - sink->received) {
    sink->too_large = true;
    return 0;
  }
  sink->received += total;
  if (sink->on_chunk == nullptr) {
    try {
      sink->body->append(data, total);
    } catch (const std::exception& e) {
      sink->aborted = true;
      sink->abort_text = e.what();
      return 0;
    }
    return total;
  }
  // The handler runs inside libcurl's C frames: nothing may propagate out.
  try {
    for (size_t done = 0; done < total;) {
      const size_t n = std::min(kMaxChunk, total - done);
      if (!(*sink->on_chunk)(std::span<const char>(data + done, n), content_length)) {
        sink->aborted = true;
        sink->abort_text = "download stopped by the receiver";
        return 0;
      }
      done += n;
    }
  } catch (const std::exception& e) {
    sink->aborted = true;
    sink->abort_text = std::string("download stopped by the receiver: ") + e.what();
    return 0;
  } catch (...) {
    sink->aborted = true;
    sink->abort_text = "download stopped by the receiver";
    return 0;
  }
  return total;
}

// Header lines are bytes that moved, too: a peer that sends its status line
// and then falls silent is measured from that line.
size_t on_header(char*, size_t size, size_t count, void* user) noexcept {
  touch(*static_cast<Sink*>(user));
  return size * count;
}

// libcurl reports its upload and download totals here, in every phase;
// a change means bytes moved. A non-zero answer ends the transfer with
// CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept {
  auto* sink = static_cast<Sink*>(user);
  if (dlnow + ulnow != sink->moved_total) {
    sink->moved_total = dlnow + ulnow;
    touch(*sink);
  }
  if (!sink->cancel.stop_requested()) return 0;
  sink->cancelled = true;
  return 1;
}

// scheme://host:port of `url`, lower case, with the scheme's default port
// filled in; empty when it cannot be parsed.
std::string origin_of(const char* url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return {};
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK)
      return {};
    CurlString owned(text);
    std::string piece(owned.get());
    std::transform(piece.begin(), piece.end(), piece.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out += piece;
    out += part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "";
  }
  return out;
}

// Runs before each request goes out, the redirected ones included. After a
// 301/302/303 libcurl has already turned a POST into a GET; a POST still
// standing after a redirect comes from a 307/308 and carries the form again.
int on_prerequest(void* user, char*, char*, int, int) noexcept {
  auto* sink = static_cast<Sink*>(user);
  if (!sink->is_post) return CURL_PREREQFUNC_OK;
  long redirects = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects == 0) return CURL_PREREQFUNC_OK;
  char* method = nullptr;
  if (curl_easy_getinfo(sink->handle, CURLINFO_EFFECTIVE_METHOD, &method) != CURLE_OK || method == nullptr ||
      std::string_view(method) != "POST")
    return CURL_PREREQFUNC_OK;
  char* url = nullptr;
  curl_easy_getinfo(sink->handle, CURLINFO_EFFECTIVE_URL, &url);
  if (url != nullptr && !sink->origin.empty() && origin_of(url) == sink->origin) return CURL_PREREQFUNC_OK;
  sink->redirect_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// The host of `url` without brackets; empty when it cannot be parsed.
std::string host_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  char* text = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &text, 0) != CURLUE_OK)
    return {};
  const CurlString owned(text);
  std::string host(owned.get());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// libcurl reads the proxy variables by itself. Without any of them, the
// Windows proxy settings (read once per process) decide, by the websocket's
// own choice, and the decision is handed to libcurl: the proxy, or none.
// Detection or a configuration script answers first; the fixed proxy
// applies where it finds nothing. It is made for the request's host; a
// redirect to another host keeps it. Gives the text of a setting that
// cannot be used.
std::string route_through_system_proxy(CURL* h, const std::string& url) {
  if (names_proxy_variables(environment_proxy())) return {};
  const SystemProxy& system = system_proxy();
  std::optional<ProxySettings> proxy = automatic_proxy_for(url);
  if (!proxy) proxy = system.proxy;
  if (!proxy) return {};
  const ProxyChoice choice = choose_proxy(*proxy, starts_with_https(url), host_of(url));
  if (!choice.error.empty()) return choice.error;
  // An empty proxy means none; an empty no-proxy list keeps libcurl from
  // looking for one in the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, choice.proxy ? choice.proxy->url.c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  return {};
}

constexpr const char* kCancelledText = "the request was cancelled";
constexpr const char* kRedirectText = "a redirect would send the form again to another host; not followed";

// The loop's longest sleep: how late a stall is noticed at most.
constexpr std::chrono::milliseconds kLoopWake{200};

struct MultiDeleter {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Wakes the exchange's loop from the thread that asks it to stop.
struct Waker {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

// One exchange. Members are declared so that the easy handle is cleaned up
// before the header list and the MIME tree it points to.
class Exchange {
 public:
  Exchange(const std::string& url, const std::optional<std::string>& ca_file,
           const HttpLimits& limits)
      : handle_(curl_easy_init()), stall_(limits.stall) {
    if (!handle_) return;
    CURL* h = handle_.get();
    error_buffer_[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer_.data());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    // A redirect never leaves TLS once the exchange started on it: a form
    // re-sent by a 307/308 must not travel in the clear.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, starts_with_https(url) ? "https" : "https,http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, std::max(0L, limits.max_redirects));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file) {
      curl_easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else {
      use_system_roots(h);
    }
    route_error_ = route_through_system_proxy(h, url);
    if (limits.total) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(*limits.total));
    if (limits.connect) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*limits.connect));
    sink_.handle = h;
    sink_.max_body = limits.max_body;
    sink_.origin = origin_of(url.c_str());
    sink_.cancel = limits.cancel;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink_);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prerequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &sink_);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink_);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  CURL* handle() const { return handle_.get(); }
  Sink& sink() { return sink_; }
  void keep(Mime mime) { mime_ = std::move(mime); }
  void set_post() { sink_.is_post = true; }

  HttpResult perform() {
    HttpResult result;
    if (!handle_) {
      result.error = HttpError::Other;
      result.error_text = "could not create a curl handle";
      return result;
    }
    if (!route_error_.empty()) {
      result.error = HttpError::Other;
      result.error_text = route_error_;
      return result;
    }
    CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
    // A request cancelled before it began is not sent at all.
    if (sink_.cancel.stop_requested())
      sink_.cancelled = true;
    else
      rc = run();
    result.error = classify(rc, sink_.aborted, sink_.cancelled);
    if (rc == CURLE_OK) {
      curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &result.status);
      result.answered = true;
      return result;
    }
    long answered_status = 0;
    if (curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &answered_status) == CURLE_OK &&
        answered_status > 0) {
      result.answered = true;
      result.status = answered_status;  // what the answer said, whatever became of its body
    }
    if (sink_.too_large) result.error = HttpError::TooLarge;
    if (sink_.redirect_refused) result.error = HttpError::Redirect;
    if (sink_.stalled && !sink_.cancelled) result.error = HttpError::Timeout;
    if (result.error == HttpError::Cancelled) {
      result.error_text = kCancelledText;
    } else if (result.error == HttpError::TooLarge) {
      result.error_text = "the answer is larger than the limit of " + std::to_string(sink_.max_body) + " bytes";
    } else if (result.error == HttpError::Redirect) {
      result.error_text = kRedirectText;
    } else if (sink_.stalled) {
      result.error_text = "no data moved for " + std::to_string(stall_->period.count()) + " ms";
    } else if (sink_.aborted && !sink_.abort_text.empty()) {
      result.error_text = sink_.abort_text;
    } else if (error_buffer_[0] != '\0') {
      result.error_text = error_buffer_.data();
    } else {
      result.error_text = curl_easy_strerror(rc);
    }
    result.body.clear();
    return result;
  }

 private:
  static long clamp_ms(std::chrono::milliseconds ms) {
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, ms.count()));
  }

  // Drives the transfer until it ends, is cancelled or stalls. Blocks in
  // curl_multi_poll on the transfer's sockets, at most kLoopWake at a time.
  CURLcode run() {
    MultiHandle multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), handle_.get()) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode rc = CURLE_OK;
    {
      // Declared after `multi`, so it is gone before the multi handle is.
      std::stop_callback wake(sink_.cancel, Waker{multi.get()});
      touch(sink_);
      for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
          rc = CURLE_FAILED_INIT;
          break;
        }
        if (running == 0) {
          rc = finished_code(multi.get());
          break;
        }
        if (sink_.cancel.stop_requested()) {
          sink_.cancelled = true;
          rc = CURLE_ABORTED_BY_CALLBACK;
          break;
        }
        auto wait = kLoopWake;
        if (stall_) {
          const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - sink_.last_move);
          if (silent >= stall_->period) {
            sink_.stalled = true;
            rc = CURLE_OPERATION_TIMEDOUT;
            break;
          }
          wait = std::min(wait, stall_->period - silent + std::chrono::milliseconds(1));
        }
        if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
          rc = CURLE_FAILED_INIT;
          break;
        }
      }
    }
    curl_multi_remove_handle(multi.get(), handle_.get());
    return rc;
  }

  CURLcode finished_code(CURLM* multi) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle_.get()) return msg->data.result;
    }
    return CURLE_FAILED_INIT;
  }

  Mime mime_;
  Sink sink_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  EasyHandle handle_;
  std::optional<StallLimit> stall_;
  std::string route_error_;  // the system proxy setting that cannot be used
};

HttpResult handle_failure(const char* what) {
  HttpResult r;
  r.error = HttpError::Other;
  r.error_text = what;
  return r;
}

}  // namespace

const char* to_string(HttpError error) {
  switch (error) {
    case HttpError::None: return "none";
    case HttpError::Connect: return "connect";
    case HttpError::Resolve: return "resolve";
    case HttpError::Tls: return "tls";
    case HttpError::Timeout: return "timeout";
    case HttpError::TooManyRedirects: return "too many redirects";
    case HttpError::Aborted: return "aborted";
    case HttpError::Cancelled: return "cancelled";
    case HttpError::TooLarge: return "too large";
    case HttpError::Redirect: return "redirect refused";
    case HttpError::File: return "file";
    case HttpError::Other: return "other";
  }
  return "other";
}

HttpsClient::HttpsClient(std::optional<std::string> ca_file) : ca_file_(std::move(ca_file)) {
  global_init_once();
}

HttpResult HttpsClient::get(const std::string& url, const HttpLimits& limits) const {
  Exchange ex(url, ca_file_, limits);
  std::string body;
  ex.sink().body = &body;
  HttpResult r = ex.perform();
  if (!r.network_failure()) r.body = std::move(body);
  return r;
}

HttpResult HttpsClient::post_form(const std::string& url, const FormFields& fields,
                                  const HttpLimits& limits) const {
  Exchange ex(url, ca_file_, limits);
  if (!ex.handle()) return handle_failure("could not create a curl handle");
  std::string encoded;
  for (const auto& [name, value] : fields) {
    CurlString n(curl_easy_escape(ex.handle(), name.data(), static_cast<int>(name.size())));
    CurlString v(curl_easy_escape(ex.handle(), value.data(), static_cast<int>(value.size())));
    if (!n || !v) return handle_failure("could not encode the form");
    if (!encoded.empty()) encoded += '&';
    encoded += n.get();
    encoded += '=';
    encoded += v.get();
  }
  curl_easy_setopt(ex.handle(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(encoded.size()));
  curl_easy_setopt(ex.handle(), CURLOPT_COPYPOSTFIELDS, encoded.c_str());
  ex.set_post();
  std::string body;
  ex.sink().body = &body;
  HttpResult r = ex.perform();
  if (!r.network_failure()) r.body = std::move(body);
  return r;
}

HttpResult HttpsClient::post_multipart(const std::string& url, const FormFields& fields,
                                       const FilePart& file, const HttpLimits& limits) const {
  Exchange ex(url, ca_file_, limits);
  if (!ex.handle()) return handle_failure("could not create a curl handle");
  Mime mime(curl_mime_init(ex.handle()));
  if (!mime) return handle_failure("could not build the form");
  for (const auto& [name, value] : fields) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (part == nullptr || curl_mime_name(part, name.c_str()) != CURLE_OK ||
        curl_mime_data(part, value.data(), value.size()) != CURLE_OK) {
      return handle_failure("could not build the form");
    }
  }
  curl_mimepart* part = curl_mime_addpart(mime.get());
  if (part == nullptr || curl_mime_name(part, file.field.c_str()) != CURLE_OK) {
    return handle_failure("could not build the form");
  }
  if (file.content) {
    if (curl_mime_data(part, file.content->data(), file.content->size()) != CURLE_OK)
      return handle_failure("could not build the form");
    // The file is opened and read by libcurl while it sends, piece by piece.
  } else if (curl_mime_filedata(part, file.path.c_str()) != CURLE_OK) {
    HttpResult r;
    r.error = HttpError::File;
    r.error_text = "cannot read " + file.path;
    return r;
  }
  curl_mime_filename(part, file.file_name.c_str());
  if (!file.content_type.empty()) curl_mime_type(part, file.content_type.c_str());
  curl_easy_setopt(ex.handle(), CURLOPT_MIMEPOST, mime.get());
  ex.set_post();
  ex.keep(std::move(mime));
  std::string body;
  ex.sink().body = &body;
  HttpResult r = ex.perform();
  if (!r.network_failure()) r.body = std::move(body);
  return r;
}

HttpResult HttpsClient::download(const std::string& url, const ChunkHandler& on_chunk,
                                 const HttpLimits& limits) const {
  Exchange ex(url, ca_file_, limits);
  ex.sink().on_chunk = &on_chunk;
  return ex.perform();
}

}  // namespace corvana::net
