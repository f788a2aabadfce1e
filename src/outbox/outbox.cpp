#include "capture/outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "capture/private_file.h"
#include "capture/result_file.h"

namespace corvana::capture {
namespace {

constexpr std::string_view kJson = ".json";
constexpr std::string_view kForm = ".form";
constexpr const char* kLockName = ".lock";
constexpr std::size_t kMaxPiece = 48;
// How often a waiting sender looks at the lock again.
constexpr std::chrono::milliseconds kLockRetry{200};

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string safe_piece(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxPiece)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-';
    out += keep ? c : '-';
  }
  return out.empty() ? std::string("none") : out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The device piece of "<time>_<device>_<medical>[_n]".
std::string device_of(const std::string& stem) {
  const auto first = stem.find('_');
  if (first == std::string::npos) return {};
  const auto second = stem.find('_', first + 1);
  return stem.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

int open_lock_file(const std::string& dir) {
  if (make_private_dir(dir)) return -1;
  return ::open((dir + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

OutboxLock& OutboxLock::operator=(OutboxLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OutboxLock::~OutboxLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

Outbox::Outbox(const std::string& cache_dir) : dir_(cache_dir + "/outbox") {}

std::string Outbox::rejected_dir() const { return dir_ + "/rejected"; }

std::string Outbox::path_of(const std::string& stem, std::string_view extension) const {
  return dir_ + "/" + stem + std::string(extension);
}

std::string Outbox::stem_for(std::chrono::system_clock::time_point when, std::string_view device_id,
                             std::string_view medical_id) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(stamp) + "_" + safe_piece(device_id) + "_" + safe_piece(medical_id);
}

Outbox::Saved Outbox::save(const DifferenceSeries& series, const net::FormFields& fields,
                           std::string_view device_id, std::chrono::system_clock::time_point when) const {
  Saved result;
  if (auto failure = make_private_dir(dir_)) {
    result.failure = *failure;
    return result;
  }
  const std::string base = stem_for(when, device_id, medical_of(fields));
  std::string stem = base;
  for (int n = 2; exists(path_of(stem, kJson)) || exists(path_of(stem, kForm)); ++n)
    stem = base + "_" + std::to_string(n);

  nlohmann::ordered_json form = nlohmann::ordered_json::object();
  for (const auto& [name, value] : fields) form[name] = value;

  const std::string json_path = path_of(stem, kJson);
  if (auto failure = write_private_file(json_path, [&series](FileSink& sink) {
        write_result_text(sink, series);
        return true;
      })) {
    result.failure = *failure;
    return result;
  }
  if (auto failure = write_private_file(path_of(stem, kForm), form.dump())) {
    ::unlink(json_path.c_str());
    result.failure = *failure;
    return result;
  }
  result.capture = SavedCapture{stem, json_path, fields, safe_piece(device_id), medical_of(fields)};
  return result;
}

std::string Outbox::medical_of(const net::FormFields& fields) {
  for (const auto& [name, value] : fields)
    if (name == "medical_id") return value;
  return {};
}

std::vector<std::string> Outbox::stems() const {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir_.c_str()), &::closedir);
  if (!d) return out;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || !ends_with(name, kForm)) continue;
    const std::string stem = name.substr(0, name.size() - kForm.size());
    if (is_regular(path_of(stem, kForm)) && is_regular(path_of(stem, kJson))) out.push_back(stem);
  }
  // The stem begins with the UTC time, so name order is save order.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<SavedCapture> Outbox::load(const std::string& stem, std::string* failure) const {
  auto fail = [&](std::string why) -> std::optional<SavedCapture> {
    if (failure) *failure = std::move(why);
    return std::nullopt;
  };
  const std::string form_path = path_of(stem, kForm);
  const int fd = ::open(form_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno_text("cannot open " + form_path));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) break;  // eight short fields never come near
  }
  ::close(fd);
  const auto form = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!form.is_object() || form.size() != 8) return fail(form_path + " does not hold the eight upload fields");
  SavedCapture saved;
  saved.stem = stem;
  saved.json_path = path_of(stem, kJson);
  for (const auto& [name, value] : form.items()) {
    if (!value.is_string()) return fail(form_path + ": the field " + name + " is not text");
    saved.fields.emplace_back(name, value.get<std::string>());
  }
  saved.device_id = device_of(stem);
  saved.medical_id = medical_of(saved.fields);
  return saved;
}

std::optional<std::string> Outbox::remove(const std::string& stem) const {
  // The form first: without it the capture no longer counts as saved.
  for (std::string_view extension : {kForm, kJson}) {
    const std::string path = path_of(stem, extension);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_text("cannot remove " + path);
  }
  return std::nullopt;
}

std::optional<std::string> Outbox::reject(const std::string& stem) const {
  if (auto failure = make_private_dir(rejected_dir())) return failure;
  for (std::string_view extension : {kForm, kJson}) {
    const std::string from = path_of(stem, extension);
    const std::string to = rejected_dir() + "/" + stem + std::string(extension);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) return errno_text("cannot move " + from);
  }
  return std::nullopt;
}

OutboxLock Outbox::try_lock() const {
  bool busy = false;
  return acquire(busy);
}

OutboxLock Outbox::acquire(bool& busy) const {
  busy = false;
  const int fd = open_lock_file(dir_);
  if (fd < 0) return {};
  OutboxLock held(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return held;
  busy = errno == EWOULDBLOCK;
  return {};
}

OutboxLock Outbox::lock(std::stop_token stop) const {
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    bool busy = false;
    if (OutboxLock held = acquire(busy)) return held;
    // Only a holder is worth waiting for; a folder that cannot be used
    // will not become usable by waiting.
    if (!busy || stop.stop_requested()) return {};
    // Another sender holds it for one upload at most; look again shortly.
    std::unique_lock guard(m);
    cv.wait_for(guard, stop, kLockRetry, [] { return false; });
    if (stop.stop_requested()) return {};
  }
}

}  // namespace corvana::capture
