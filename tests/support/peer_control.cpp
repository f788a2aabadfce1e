/*
 * Sends one blocking HTTP or HTTPS request through libcurl and returns the body, or throws. Each
 * call has its own handle, lists and answer buffer; only the one-time library set-up is shared,
 * which lets threads call at once.
 */
#include "support/peer_control.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace corvana::test {
namespace {

using Curl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The global set-up has to finish before the first handle is made; call_once makes other threads
// wait for it.
Curl new_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Curl(curl_easy_init(), &curl_easy_cleanup);
}

// May run several times for one answer. Returning anything but the full byte count makes libcurl
// abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string peer_control(const std::string& who, const std::string& what, const PeerControlRequest& request) {
  const auto fail = [&](const std::string& why) { throw std::runtime_error(who + ": control " + what + why); };
  Curl curl = new_curl();
  if (!curl) throw std::runtime_error(who + ": curl_easy_init failed");
  CurlList resolve(request.resolve.empty() ? nullptr : curl_slist_append(nullptr, request.resolve.c_str()),
                   &curl_slist_free_all);
  // libcurl does not copy either list, so both must outlive curl_easy_perform.
  CurlList headers(curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
  std::string answer;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  if (!request.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
    // Drops the default CA folder, which could otherwise vouch for the peer too.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // Keeps proxy settings in the environment from diverting loopback calls.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // The size must be set before COPYPOSTFIELDS, which copies at once and would otherwise stop at
    // the first zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) fail(std::string(": ") + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) fail(" answered " + std::to_string(status) + ": " + answer);
  return answer;
}

std::string url_escape(const std::string& text) {
  Curl curl = new_curl();
  char* escaped = curl_easy_escape(curl.get(), text.c_str(), static_cast<int>(text.size()));
  if (!escaped) throw std::runtime_error("curl_easy_escape failed");
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

}  // namespace corvana::test
