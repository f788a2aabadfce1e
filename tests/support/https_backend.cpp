#include "support/https_backend.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace corvana::test {
namespace {

#ifndef CORVANA_TEST_PEERS_DIR
#error "CORVANA_TEST_PEERS_DIR must name tests/peers"
#endif

constexpr auto kStartWait = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("HttpsBackend: " + what); }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Runs argv and waits for it; true when it exited with status 0.
bool run_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvana-https-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  return pattern;
}

// Reads the backend's "PORT <n>" line, waiting at most kStartWait.
int read_port(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("the backend did not report its port in time");
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("the backend ended before it listened");
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.rfind("PORT ", 0) != 0) fail("unexpected start line: " + text);
  return std::stoi(text.substr(5));
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpsBackend::HttpsBackend() : HttpsBackend(Options{}) {}

HttpsBackend::HttpsBackend(Options options) {
  dir_ = make_temp_dir();
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  try {
    const std::string peers = CORVANA_TEST_PEERS_DIR;
    if (!run_and_wait({"bash", peers + "/make_test_ca.sh", dir_})) fail("make_test_ca.sh failed");

    const bool wrong = options.cert == Cert::WrongHost;
    control_host_ = wrong ? "wrong-host.invalid" : "127.0.0.1";
    const std::string stem = dir_ + (wrong ? "/wrong_host" : "/server");
    std::vector<std::string> args = {"python3",      peers + "/https_backend.py",
                                     "--cert",       stem + ".pem",
                                     "--key",        stem + ".key",
                                     "--exit-on-stdin-eof"};
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    if (rc != 0) {
      pid_ = -1;
      fail("cannot start python3: " + std::system_category().message(rc));
    }
    stdin_fd_ = in_pipe[1];
    in_pipe[1] = -1;
    port_ = read_port(out_pipe[0]);
    close_fd(out_pipe[0]);
  } catch (...) {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) close_fd(*fd);
    stop();
    throw;
  }
}

HttpsBackend::~HttpsBackend() { stop(); }

void HttpsBackend::stop() noexcept {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  close_fd(stdin_fd_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string HttpsBackend::url() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string HttpsBackend::ca_file() const { return dir_ + "/ca.pem"; }
std::string HttpsBackend::other_ca_file() const { return dir_ + "/other_ca.pem"; }

std::string HttpsBackend::control(const std::string& method, const std::string& name,
                                  const std::string& body) const {
  curl_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) fail("curl_easy_init failed");
  const std::string port = std::to_string(port_);
  const std::string target = "https://" + control_host_ + ":" + port + "/__control/" + name;
  const std::string resolve_entry = control_host_ + ":" + port + ":127.0.0.1";
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(
      curl_slist_append(nullptr, resolve_entry.c_str()), &curl_slist_free_all);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
  std::string answer;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file().c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) fail("control " + name + ": " + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) fail("control " + name + " answered " + std::to_string(status) + ": " + answer);
  return answer;
}

void HttpsBackend::set_route(const std::string& path, int status, const std::string& body,
                             const RouteOptions& options) const {
  nlohmann::json route = {{"path", path}, {"status", status}, {"body", body}};
  if (!options.method.empty()) route["method"] = options.method;
  if (!options.headers.empty()) {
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
  if (options.content_length) route["content_length"] = *options.content_length;
  if (options.close_after) route["close_after"] = *options.close_after;
  if (options.pause_after) {
    route["pause_after"] = *options.pause_after;
    route["pause_ms"] = options.pause.count();
  }
  if (options.generated_size) route["body_size"] = *options.generated_size;
  if (options.body_file) route["body_file"] = *options.body_file;
  set_route_json(route);
}

void HttpsBackend::set_route_json(const nlohmann::json& route) const {
  control("POST", "route", route.dump());
}

nlohmann::json HttpsBackend::requests(const std::optional<std::string>& path) const {
  std::string name = "requests";
  if (path) {
    curl_init_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    char* escaped = curl_easy_escape(curl.get(), path->c_str(), static_cast<int>(path->size()));
    name += "?path=";
    name += escaped;
    curl_free(escaped);
  }
  return nlohmann::json::parse(control("GET", name, ""));
}

void HttpsBackend::clear_requests() const { control("POST", "clear", "{}"); }
void HttpsBackend::reset() const { control("POST", "reset", "{}"); }

std::string HttpsBackend::generated_body(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

}  // namespace corvana::test
