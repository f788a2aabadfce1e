/*
 * Runs tinyproxy on loopback and learns what it does from its log file. The constructor writes
 * tinyproxy.conf and calls start(), which launches the process and follows the log until the proxy
 * listens. The same log later answers log() and connects(), so it is both the readiness signal and
 * the evidence. The port is picked once, so stop() and start() return to the same address.
 */
#include "support/tinyproxy.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/host_path.h"
#include "support/peer_control.h"
#include "support/read_file.h"
#include "support/unused_port.h"

namespace corvana::test {
namespace {

constexpr auto kStartWait = std::chrono::seconds(15);
// tinyproxy says nothing on its standard streams in the foreground; its log
// file is looked at this often until it reports that it listens.
constexpr auto kStartStep = std::chrono::milliseconds(20);

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("TinyProxy: " + what); }

}  // namespace

TinyProxy::TinyProxy(Options options) : options_(std::move(options)), port_(unused_port()) {
  // Binary: tinyproxy reads no carriage returns, which a Windows text
  // stream would write.
  std::ofstream conf(dir_ / "tinyproxy.conf", std::ios::binary);
  conf << "Port " << port_ << "\n"
       << "Listen 127.0.0.1\n"
       << "Timeout 30\n"
       << "MaxClients 50\n"
       << "LogFile \"" << host_path(dir_ / "tinyproxy.log") << "\"\n"
       << "LogLevel Info\n"
       << "DisableViaHeader Yes\n";
  // A single ConnectPort 0 forbids CONNECT altogether; no line would allow
  // every port.
  if (options_.connect_ports.empty()) conf << "ConnectPort 0\n";
  for (int p : options_.connect_ports) conf << "ConnectPort " << p << "\n";
  if (options_.basic_auth) conf << "BasicAuth " << options_.basic_auth->user << " " << options_.basic_auth->password << "\n";
  conf.close();
  // Checked after close(), since a buffered write can fail as late as the final flush.
  if (!conf) fail("cannot write the configuration in " + dir_.path());
  start();
}

// Members go in reverse order of declaration: process_ before dir_, so the proxy is gone before
// its folder is removed.
TinyProxy::~TinyProxy() = default;

std::string TinyProxy::url(const std::optional<Credentials>& login) const {
  std::string auth;
  if (login) auth = url_escape(login->user) + ":" + url_escape(login->password) + "@";
  return "http://" + auth + "127.0.0.1:" + std::to_string(port_);
}

void TinyProxy::start() {
  if (process_.running()) return;
  const std::string log_file = dir_ / "tinyproxy.log";
  // The log's length in bytes; the search below starts there, so the line an earlier run left is
  // not taken for this one's.
  const auto lines_before = read_file(log_file).size();
  ChildProcess process({.argv = {"tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"},
                        .pipe_stdout = true,
                        .pipe_stderr = true});
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (read_file(log_file).find("Accepting connections", lines_before) == std::string::npos) {
    // A zero wait only asks whether the process has ended; without it a proxy that dies at once
    // would use up the whole start time and its own message would be lost.
    if (process.wait_exit(std::chrono::milliseconds(0))) {
      fail("tinyproxy ended before it listened (is it installed? run scripts/setup): " + process.errors() +
           read_file(log_file));
    }
    if (std::chrono::steady_clock::now() > deadline) fail("tinyproxy did not listen in time");
    std::this_thread::sleep_for(kStartStep);
  }
  // Handed over only once it listens; when fail() throws, process_ stays as it was.
  process_ = std::move(process);
}

void TinyProxy::stop() noexcept { process_.stop(); }

std::string TinyProxy::log() const { return read_file(dir_ / "tinyproxy.log"); }

std::vector<std::string> TinyProxy::connects() const {
  // "CONNECT   <date> [pid]: Request (file descriptor 5): CONNECT host:port HTTP/1.1"
  std::vector<std::string> out;
  std::istringstream lines(log());
  const std::string marker = "): CONNECT ";
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Request (file descriptor") == std::string::npos) continue;
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    const auto target = line.substr(at + marker.size());
    // "example.org:443 HTTP/1.1" becomes "example.org:443".
    out.push_back(target.substr(0, target.find(' ')));
  }
  return out;
}

}  // namespace corvana::test
