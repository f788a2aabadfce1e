#include "support/socketio_peer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("SocketIoPeer: " + what); }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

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
  std::string pattern = (std::filesystem::temp_directory_path() / "corvana-sio-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  return pattern;
}

// Reads the server's start line {"port":P,"control_port":C,...}.
nlohmann::json read_start_line(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("the server did not report its ports in time");
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("the server ended before it listened (is tests/peers/node_modules installed? run scripts/setup)");
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto j = nlohmann::json::parse(text.substr(0, text.find('\n')), nullptr, false);
  if (j.is_discarded() || !j.contains("port") || !j.contains("control_port")) {
    fail("unexpected start line: " + text);
  }
  return j;
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

nlohmann::ordered_json target_body(const std::optional<std::string>& to) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (to) body["to"] = *to;
  return body;
}

}  // namespace

SocketIoPeer::SocketIoPeer() : SocketIoPeer(Options{}) {}

SocketIoPeer::SocketIoPeer(Options options) : options_(std::move(options)) {
  dir_ = make_temp_dir();
  try {
    if (options_.tls &&
        !run_and_wait({"bash", std::string(CORVANA_TEST_PEERS_DIR) + "/make_test_ca.sh", dir_})) {
      fail("make_test_ca.sh failed");
    }
    start();
  } catch (...) {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

SocketIoPeer::~SocketIoPeer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void SocketIoPeer::start() {
  if (pid_ > 0) return;
  const std::string peers = CORVANA_TEST_PEERS_DIR;
  std::vector<std::string> args = {"node", peers + "/socketio_server.js", "--port", std::to_string(port_)};
  if (options_.tls) {
    const std::string stem = dir_ + (options_.cert == Cert::WrongHost ? "/wrong_host" : "/server");
    args.insert(args.end(), {"--cert", stem + ".pem", "--key", stem + ".key"});
  }
  if (options_.ping_interval) {
    args.insert(args.end(), {"--ping-interval", std::to_string(options_.ping_interval->count())});
  }
  if (options_.ping_timeout) {
    args.insert(args.end(), {"--ping-timeout", std::to_string(options_.ping_timeout->count())});
  }
  if (options_.echo) args.emplace_back("--echo");
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  try {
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
      fail("cannot start node: " + std::system_category().message(rc));
    }
    stdin_fd_ = in_pipe[1];
    in_pipe[1] = -1;
    const auto line = read_start_line(out_pipe[0]);
    close_fd(out_pipe[0]);
    port_ = line["port"].get<int>();
    control_port_ = line["control_port"].get<int>();
  } catch (...) {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) close_fd(*fd);
    stop();
    throw;
  }
}

void SocketIoPeer::stop() noexcept {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  close_fd(stdin_fd_);
}

void SocketIoPeer::restart() {
  stop();
  start();
}

std::string SocketIoPeer::url() const {
  return (options_.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}
std::string SocketIoPeer::ca_file() const { return dir_ + "/ca.pem"; }
std::string SocketIoPeer::other_ca_file() const { return dir_ + "/other_ca.pem"; }

std::string SocketIoPeer::control(const std::string& method, const std::string& path,
                                  const std::string& body, std::chrono::milliseconds timeout) const {
  curl_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) fail("curl_easy_init failed");
  const std::string target = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
  std::string answer;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) fail("control " + path + ": " + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) fail("control " + path + " answered " + std::to_string(status) + ": " + answer);
  return answer;
}

int SocketIoPeer::control_count(const std::string& path, const nlohmann::ordered_json& body) const {
  return nlohmann::ordered_json::parse(control("POST", path, body.dump()))["sent"].get<int>();
}

nlohmann::ordered_json SocketIoPeer::clients() const {
  return nlohmann::ordered_json::parse(control("GET", "/clients", ""));
}

nlohmann::ordered_json SocketIoPeer::wait_clients(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto answer = nlohmann::ordered_json::parse(
      control("GET", "/clients/wait?count=" + std::to_string(count) + "&timeout=" + std::to_string(timeout.count()),
              "", timeout + std::chrono::seconds(10)));
  return answer["clients"];
}

int SocketIoPeer::emit(const std::string& event, const nlohmann::ordered_json& arg,
                       const std::optional<std::string>& to) const {
  auto body = target_body(to);
  body["event"] = event;
  body["arg"] = arg;
  return control_count("/emit", body);
}

int SocketIoPeer::emit_without_arg(const std::string& event, const std::optional<std::string>& to) const {
  auto body = target_body(to);
  body["event"] = event;
  return control_count("/emit", body);
}

int SocketIoPeer::disconnect_client(const std::optional<std::string>& to) const {
  return control_count("/disconnect", target_body(to));
}

int SocketIoPeer::cut_transport(const std::optional<std::string>& to) const {
  return control_count("/cut", target_body(to));
}

int SocketIoPeer::send_raw(const std::string& frame, const std::optional<std::string>& to) const {
  auto body = target_body(to);
  body["data"] = frame;
  return control_count("/raw", body);
}

void SocketIoPeer::set_mode(const nlohmann::ordered_json& mode) const { control("POST", "/mode", mode.dump()); }

nlohmann::ordered_json SocketIoPeer::events() const {
  return nlohmann::ordered_json::parse(control("GET", "/events", ""));
}

nlohmann::ordered_json SocketIoPeer::wait_events(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto answer = nlohmann::ordered_json::parse(
      control("GET", "/events/wait?count=" + std::to_string(count) + "&timeout=" + std::to_string(timeout.count()),
              "", timeout + std::chrono::seconds(10)));
  return answer["events"];
}

nlohmann::ordered_json SocketIoPeer::packets() const {
  return nlohmann::ordered_json::parse(control("GET", "/packets", ""));
}

nlohmann::ordered_json SocketIoPeer::stats() const {
  return nlohmann::ordered_json::parse(control("GET", "/stats", ""));
}

nlohmann::ordered_json SocketIoPeer::wait_disconnects(std::size_t count,
                                                      std::chrono::milliseconds timeout) const {
  return nlohmann::ordered_json::parse(control(
      "GET", "/stats/wait?disconnects=" + std::to_string(count) + "&timeout=" + std::to_string(timeout.count()),
      "", timeout + std::chrono::seconds(10)));
}

void SocketIoPeer::reset() const { control("POST", "/reset", "{}"); }

void SocketIoPeer::bench(std::size_t target) const {
  control("POST", "/bench", nlohmann::ordered_json{{"target", target}}.dump());
}

}  // namespace corvana::test
