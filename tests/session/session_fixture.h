#pragma once
// Shared pieces of the session tests: a UiPoster that records what the
// controller posts, and a fixture with a capture of the console lines and the
// real peers (the Node Socket.IO server, the local HTTPS backend, and the
// simulated device on a pseudo-terminal, or on a COM port under Wine) plus
// settings pointing at them, for the system the tests run on.
//
// Thread contract: RecordingPoster::post may run on any thread (a hold keeps
// its caller waiting there); everything else runs on the test's thread.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/settings.h"
#include "session/ui_command_queue.h"
#include "support/console_capture.h"
#include "support/device_sim_process.h"
#include "support/https_backend.h"
#include "support/socketio_peer.h"
#include "support/temp_dir.h"

namespace corvana::test {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class RecordingPoster final : public UiPoster {
 public:
  void post(UiCommand command) override {
    std::unique_lock lock(mutex_);
    const bool hold = hold_name_ && command.name == *hold_name_;
    commands_.push_back(std::move(command));
    if (hold) {
      hold_name_.reset();
      held_ = true;
    }
    cv_.notify_all();
    if (hold) cv_.wait(lock, [&] { return released_; });
  }

  // Holds, inside post(), the thread that next posts a command named `name`
  // (recorded first), until the hold is released or destroyed: the session
  // thread or the capture worker then waits at a known point while the test
  // lines up what reaches the controller meanwhile. One hold at a time; it
  // must end before the controller does, so it is declared after it.
  class Hold {
   public:
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // Waits until a thread is held; false when `timeout` passes first.
    bool wait(std::chrono::milliseconds timeout = 10s) {
      std::unique_lock lock(poster_.mutex_);
      return poster_.cv_.wait_for(lock, timeout, [&] { return poster_.held_; });
    }

    void release() {
      {
        std::lock_guard lock(poster_.mutex_);
        poster_.hold_name_.reset();
        poster_.released_ = true;
      }
      poster_.cv_.notify_all();
    }

   private:
    friend class RecordingPoster;
    explicit Hold(RecordingPoster& poster) : poster_(poster) {}
    RecordingPoster& poster_;
  };

  [[nodiscard]] Hold hold_next(std::string name) {
    std::lock_guard lock(mutex_);
    hold_name_ = std::move(name);
    held_ = false;
    released_ = false;
    return Hold(*this);
  }

  std::vector<UiCommand> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    commands_.clear();
  }

  // Waits until `command` has been posted; true when it was.
  bool wait_for(const UiCommand& command, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::find(commands_.begin(), commands_.end(), command) != commands_.end();
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<UiCommand> commands_;
  std::optional<std::string> hold_name_;
  bool held_ = false;
  bool released_ = true;
};

inline UiCommand cmd(std::string name) { return UiCommand{std::move(name), {}}; }
inline UiCommand status(std::string text) { return UiCommand{"UpdateStatus", {std::move(text)}}; }

inline std::string binary_dir() {
  const char* dir = std::getenv("CORVANA_BINARY_DIR");
  return dir ? dir : ".";
}

// Events of one name as the server recorded them, oldest first.
inline std::vector<Json> events_named(const Json& events, const std::string& name) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e["event"] == name) out.push_back(e);
  return out;
}

inline std::vector<std::string> event_names(const Json& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["event"].get<std::string>());
  return out;
}

// The peers are shared by a whole test suite; each test gets its own
// folder, console capture, device link and settings.
class SessionPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    socket_ = new SocketIoPeer();
    backend_ = new HttpsBackend();
  }
  static void TearDownTestSuite() {
    delete socket_;
    delete backend_;
    socket_ = nullptr;
    backend_ = nullptr;
  }

  void SetUp() override {
    socket_->set_mode(Json{{"refuse", false}, {"silent", false}, {"accept_delay_ms", 0}});
    socket_->reset();
    backend_->reset();
    backend_->set_route("/guna/v1/functions_android/file_upload_new.php", 200, R"({"status":"ok"})");
    console_ = std::make_unique<ConsoleCapture>();
  }

  void TearDown() override { console_.reset(); }

  // Where the simulated device is made reachable, for the settings' serial
  // patterns. WIN reads no patterns: it tries COM0..COM29, and the device
  // takes the first free COM port when it is plugged (device_port()).
  std::string device_link() const { return dir_ / "ttyUSB-sim"; }

  // Starts the simulated device where the linker looks for it.
  void plug_device(std::vector<std::string> args = {"--rate", "500"}) {
    device_ = std::make_unique<DeviceSimProcess>(device_link(), std::move(args));
  }

  // The port the plugged device is served on, as the linker names it: the
  // link's path, or "COM<n>" on WIN.
  std::string device_port() const {
    if (!device_) throw std::logic_error("device_port(): no device is plugged");
    return device_->link();
  }

  // The controller's line for a device found by a search: on WIN it names
  // the port's number, elsewhere only that one was found.
  std::string discovered_line() const {
    if (build_os() == Os::Win) return "Faceless: Device discovered on " + device_port();
    return "Faceless: Device discovered on COMTrue";
  }

  // The controller's line for a known device whose connection test passed
  // (the port's name follows "COM" on every system).
  std::string present_line() const { return "Faceless: Device is present at COM" + device_port(); }

  Settings settings(std::function<void(std::map<std::string, std::string>&)> tweak = {}) const {
    std::map<std::string, std::string> env{
        {"CORVANA_SOCKET_URL", socket_->url()},
        {"CORVANA_BACKEND_URL", backend_->url()},
        {"CORVANA_CA_FILE", backend_->ca_file()},
        {"CORVANA_SERIAL_PORTS", device_link()},
        {"CORVANA_CACHE_DIR", dir_.path()},
        {"CORVANA_NGB_LIBRARY", binary_dir() + "/bin/" + ngb_file_name(build_os())},
        {"CORVANA_UPLOAD_TIMEOUT", "5"},
    };
    if (tweak) tweak(env);
    return load_settings(
        [&](const char* name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        build_os(), binary_dir() + "/bin");
  }

  static void send_event(const std::string& event, const Json& arg) { socket_->emit(event, arg); }

  // Waits until the server has recorded an event named `name` `times` times;
  // the linker's emits are sent asynchronously, so a test never reads the
  // record right after the action that emits. Returns every event recorded.
  static Json wait_event(const std::string& name, std::size_t times = 1, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Json all = socket_->events();
      if (events_named(all, name).size() >= times) return all;
      if (std::chrono::steady_clock::now() > deadline) return all;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string result_file() const { return dir_ / "nadiData.txt"; }

  static Json start_payload(const Json& medical_id = "M-17", const Json& doctor_id = 42) {
    Json data{{"medical_id", medical_id}, {"doctor_id", doctor_id}, {"patient_id", "P-9"},
              {"clinic_id", 7}, {"auth_token", "secret-token"}};
    return Json{{"data", data.dump()}};
  }

  static inline SocketIoPeer* socket_ = nullptr;
  static inline HttpsBackend* backend_ = nullptr;

  TempDir dir_{"corvana-session"};
  std::unique_ptr<ConsoleCapture> console_;
  std::unique_ptr<DeviceSimProcess> device_;
  RecordingPoster ui_;
};

}  // namespace corvana::test
