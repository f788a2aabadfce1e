/*
 * Starts a Python HTTPS server as a child process and steers it through its control endpoint. The
 * constructor makes the certificates, launches the server and learns its port; the control calls
 * build on the port and host name it stored. Routes and recorded requests live in the server, so
 * the calls change nothing in this object. They all pass through control(), which throws when the
 * server does not answer 200.
 */
#include "support/https_backend.h"

#include <stdexcept>
#include <thread>

#include "support/peer_control.h"
#include "support/peer_files.h"

namespace corvana::test {
namespace {

constexpr auto kStartWait = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("HttpsBackend: " + what); }

}  // namespace

HttpsBackend::HttpsBackend() : HttpsBackend(Options{}) {}

// The CA comes first because the command line names the certificate files it writes. With
// WrongHost the server gets wrong_host.pem and wrong_host.key, otherwise server.pem and
// server.key.
HttpsBackend::HttpsBackend(Options options) {
  make_test_ca(dir_.path());

  const bool wrong = options.cert == Cert::WrongHost;
  control_host_ = wrong ? "wrong-host.invalid" : "127.0.0.1";
  const std::string stem = dir_ / (wrong ? "wrong_host" : "server");
  std::vector<std::string> args = {"python3",      peer_file("https_backend.py"),
                                   "--cert",       stem + ".pem",
                                   "--key",        stem + ".key",
                                   "--exit-on-stdin-eof"};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  process_ = ChildProcess({.argv = std::move(args), .pipe_stdin = true, .pipe_stdout = true});

  // The start line is "PORT <n>". A failed start leaves process_ and dir_ to
  // clean up.
  std::string line;
  // fail() does not return, so the first two cases cannot fall through to the next.
  switch (process_.read_line(line, kStartWait)) {
    case ChildProcess::LineEnd::TimedOut: fail("the backend did not report its port in time");
    case ChildProcess::LineEnd::Closed: fail("the backend ended before it listened");
    case ChildProcess::LineEnd::Line: break;
  }
  if (line.rfind("PORT ", 0) != 0) fail("unexpected start line: " + line);
  // "PORT " is five characters, so "PORT 8443" gives 8443.
  port_ = std::stoi(line.substr(5));
}

HttpsBackend::~HttpsBackend() = default;

std::string HttpsBackend::url() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string HttpsBackend::ca_file() const { return dir_ / "ca.pem"; }
std::string HttpsBackend::other_ca_file() const { return dir_ / "other_ca.pem"; }

std::string HttpsBackend::control(const std::string& method, const std::string& name,
                                  const std::string& body) const {
  const std::string port = std::to_string(port_);
  return peer_control("HttpsBackend", name,
                      {.method = method,
                       .url = "https://" + control_host_ + ":" + port + "/__control/" + name,
                       .body = body,
                       .ca_file = ca_file(),
                       .resolve = control_host_ + ":" + port + ":127.0.0.1"});
}

void HttpsBackend::set_route(const std::string& path, int status, const std::string& body,
                             const RouteOptions& options) const {
  // Optional members are sent only when set. The body travels as a JSON string, and dump() throws
  // on text that is not valid UTF-8.
  nlohmann::json route = {{"path", path}, {"status", status}, {"body", body}};
  if (!options.method.empty()) route["method"] = options.method;
  if (!options.headers.empty()) {
    // A list of [name, value] pairs, not an object, keeps the order and allows a repeated name.
    auto list = nlohmann::json::array();
    for (const auto& [k, v] : options.headers) list.push_back({k, v});
    route["headers"] = list;
  }
  if (options.delay.count() > 0) route["delay_ms"] = options.delay.count();
  if (options.chunked) {
    route["chunked"] = true;
    route["chunk_size"] = options.chunk_size;
  }
  if (options.no_content_length) route["no_content_length"] = true;
  // These are optionals so that 0 can be sent: a Content-Length of 0 differs from none given.
  if (options.content_length) route["content_length"] = *options.content_length;
  if (options.close_after) route["close_after"] = *options.close_after;
  if (options.pause_after) {
    route["pause_after"] = *options.pause_after;
    route["pause_ms"] = options.pause.count();
  }
  if (options.generated_size) route["body_size"] = *options.generated_size;
  if (options.body_file) route["body_file"] = *options.body_file;
  if (options.drop) route["drop"] = true;
  set_route_json(route);
}

void HttpsBackend::set_route_json(const nlohmann::json& route) const {
  control("POST", "route", route.dump());
}

nlohmann::json HttpsBackend::requests(const std::optional<std::string>& path) const {
  std::string name = "requests";
  // Escaped, because a "&" or "#" in the path would otherwise end the query value early.
  if (path) name += "?path=" + url_escape(*path);
  return nlohmann::json::parse(control("GET", name, ""));
}

bool HttpsBackend::wait_for_request(const std::string& path, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Asks before looking at the clock, so even a zero timeout gets one query. A slow control call
  // can carry the wait past the deadline.
  while (requests(path).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void HttpsBackend::clear_requests() const { control("POST", "clear", "{}"); }
void HttpsBackend::reset() const { control("POST", "reset", "{}"); }

std::string HttpsBackend::generated_body(std::size_t size) {
  std::string out(size, '\0');
  // Bytes run 0 to 250 and start again, so byte 4096 is 80 rather than 0: data shifted by a power
  // of two does not match.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

}  // namespace corvana::test
