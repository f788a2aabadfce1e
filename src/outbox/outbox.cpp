/*
 * Keeps captures on disk until they are uploaded, each as a pair of files with a common stem: the
 * result bytes and the upload fields. The form marks a capture as saved, so it is written last and
 * removed or moved first; a crash in between leaves at worst a result file that is not listed.
 * save() makes the pair, stems() and load() find and read it, and remove() or reject() ends it.
 * Senders take turns through a lock file in the same folder.
 */
#include "outbox/outbox.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json/bounded_parse.h"
#include "platform/console.h"
#include "platform/private_file.h"

namespace corvana::outbox {
namespace {

constexpr std::string_view kJson = ".json";
constexpr std::string_view kForm = ".form";
// The leading dot keeps it out of stems().
constexpr const char* kLockName = ".lock";
// A form stopped by a crash while it was written into rejected/.
constexpr std::string_view kFormPartial = ".form.partial";
constexpr const char* kTokenField = "auth_token";
// Eight short fields never come near the bound.
constexpr std::size_t kMaxForm = 64 * 1024;
// Bounds the length of the file name. Two long ids may be cut to the same piece; save() then tells
// the stems apart by a counter.
constexpr std::size_t kMaxPiece = 48;
// How often a waiting sender looks at the lock again.
constexpr std::chrono::milliseconds kLockRetry{200};

namespace fs = std::filesystem;

// The result never holds '_', which separates the pieces of a stem: "AB_12/x" becomes "AB-12-x".
// Bytes outside ASCII become one '-' each. Applying it twice changes nothing more.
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

// Looks at the entry itself, so a symbolic link does not count as a regular file.
bool is_regular(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// A symbolic link counts even if its target is gone, so its name is treated as taken.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The device piece of "<time>_<device>_<medical>[_n]".
std::string device_of(const std::string& stem) {
  const auto first = stem.find('_');
  if (first == std::string::npos) return {};
  const auto second = stem.find('_', first + 1);
  // For "T_d1_m1" the separators are at 1 and 4, which gives two characters from 2: "d1".
  return stem.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace

// The user id is cleaned just as stem_for() does it, so that stems() can compare it with the piece
// in a file name. An empty id stays empty rather than becoming "none", and then the stem gets no
// user piece.
Outbox::Outbox(const std::string& cache_dir, std::string user_id)
    : dir_(cache_dir + "/outbox"), user_(user_id.empty() ? std::string() : safe_piece(user_id)) {}

std::string Outbox::rejected_dir() const { return dir_ + "/rejected"; }

std::string Outbox::path_of(const std::string& stem, std::string_view extension) const {
  return dir_ + "/" + stem + std::string(extension);
}

std::string Outbox::user_of(const std::string& stem) {
  // "<time>_<device>_<medical>[_u<user>][_<n>]": no piece before the user
  // holds '_', and a counter is digits only.
  std::size_t at = 0;
  // Steps to the third '_', starting one past the last find from the second round on. In
  // "T_d1_m1_udoc_2" that is 1, 4, then 7; a 'u' follows, the next '_' is at 12, and the three
  // characters from 9 are "doc". In "T_d1_m1_2" a digit follows, so there is no user.
  for (int piece = 0; piece < 3 && at != std::string::npos; ++piece) at = stem.find('_', at + (piece > 0));
  if (at == std::string::npos || at + 2 > stem.size() || stem[at + 1] != 'u') return {};
  const auto end = stem.find('_', at + 1);
  return stem.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
}

std::string Outbox::stem_for(std::chrono::system_clock::time_point when, std::string_view device_id,
                             std::string_view medical_id, std::string_view user_id) {
  // UTC and fixed-width fields make the stamps sort by time as text, whatever the machine's time
  // zone.
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string stem = std::string(stamp) + "_" + safe_piece(device_id) + "_" + safe_piece(medical_id);
  if (!user_id.empty()) stem += "_u" + safe_piece(user_id);
  return stem;
}

Outbox::Saved Outbox::save(std::string_view result_bytes, const net::FormFields& fields,
                           std::string_view device_id, std::chrono::system_clock::time_point when) const {
  // The lambda holds only a view, which is enough because the bytes are written before this call
  // returns.
  return save(
      [result_bytes](FileSink& sink) {
        sink.write(result_bytes);
        return true;
      },
      fields, device_id, when);
}

Outbox::Saved Outbox::save(const FileContent& result_bytes, const net::FormFields& fields, std::string_view device_id,
                           std::chrono::system_clock::time_point when) const {
  Saved result;
  if (auto failure = make_private_dir(dir_)) {
    result.failure = *failure;
    return result;
  }
  const std::string base = stem_for(when, device_id, medical_of(fields), user_);
  std::string stem = base;
  // Either file makes the name taken, so a result file left without its form is not overwritten.
  // The names tried are base, base_2, base_3 and so on.
  for (int n = 2; exists(path_of(stem, kJson)) || exists(path_of(stem, kForm)); ++n)
    stem = base + "_" + std::to_string(n);

  // The ordered type keeps the fields in the given order through the file and back.
  nlohmann::ordered_json form = nlohmann::ordered_json::object();
  for (const auto& [name, value] : fields) form[name] = value;

  const std::string json_path = path_of(stem, kJson);
  if (auto failure = write_private_file(json_path, result_bytes)) {
    result.failure = *failure;
    return result;
  }
  if (auto failure = write_private_file(path_of(stem, kForm), form.dump())) {
    // Without its form the result would never be sent. An error of this removal is dropped so that
    // the caller learns the first cause.
    std::error_code ec;
    fs::remove(json_path, ec);
    result.failure = *failure;
    return result;
  }
  // The device id is given in its cleaned form, the same that load() later takes from the stem.
  result.capture = SavedCapture{stem, json_path, fields, safe_piece(device_id), medical_of(fields)};
  return result;
}

// Gives an empty string if the field is missing; the stem then holds "none" in its place.
std::string Outbox::medical_of(const net::FormFields& fields) {
  for (const auto& [name, value] : fields)
    if (name == "medical_id") return value;
  return {};
}

std::vector<std::string> Outbox::stems() const {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that does not exist yet sets ec, so the loop does not run and the list is empty.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !ends_with(name, kForm)) continue;
    const std::string stem = name.substr(0, name.size() - kForm.size());
    // Another doctor's capture is left for that doctor's next login.
    if (const std::string user = user_of(stem); !user.empty() && user != user_) continue;
    // Both halves must be there: a form without its result has nothing to upload.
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
  std::string text;
  if (auto why = read_private_file(form_path, kMaxForm + 1, text)) return fail(*why);
  const auto parsed = json::parse_bounded<nlohmann::ordered_json>(text);
  if (!parsed || !parsed.value->is_object() || parsed.value->size() != 8)
    return fail(form_path + " does not hold the eight upload fields");
  const nlohmann::ordered_json& form = *parsed.value;
  SavedCapture saved;
  saved.stem = stem;
  saved.json_path = path_of(stem, kJson);
  // The order is that of the file, and a single value that is not text refuses the whole capture.
  for (const auto& [name, value] : form.items()) {
    if (!value.is_string()) return fail(form_path + ": the field " + name + " is not text");
    saved.fields.emplace_back(name, value.get<std::string>());
  }
  saved.device_id = device_of(stem);
  // Taken from the fields, not the stem, because the stem's piece may have been cut or altered.
  saved.medical_id = medical_of(saved.fields);
  return saved;
}

std::optional<std::string> Outbox::remove(const std::string& stem) const {
  // The form first: without it the capture no longer counts as saved.
  for (std::string_view extension : {kForm, kJson}) {
    const std::string path = path_of(stem, extension);
    std::error_code ec;
    // A file that is already gone gives false without an error, so a removal cut short can be
    // repeated. If the form cannot be removed, the result file is left and the capture stays
    // whole.
    if (!fs::remove(path, ec) && ec) return "cannot remove " + path + ": " + ec.message();
  }
  return std::nullopt;
}

std::optional<std::string> Outbox::reject(const std::string& stem) const {
  if (auto failure = make_private_dir(rejected_dir())) return failure;
  // Done before the result file moves: if this fails, the capture is still complete in the outbox.
  if (auto failure = move_form_without_token(stem)) return failure;
  const std::string from = path_of(stem, kJson);
  std::error_code ec;
  fs::rename(from, rejected_dir() + "/" + stem + std::string(kJson), ec);
  // A missing result file is no failure, so a repeated call can finish what an earlier one began.
  if (ec && ec != std::errc::no_such_file_or_directory) return "cannot move " + from + ": " + ec.message();
  return std::nullopt;
}

// The refused capture's token cannot be used again and is not kept: the form
// is written anew in rejected/ with the token's value emptied (the eight
// fields stay, in order), and only then is the one holding it removed. A
// crash in between leaves the capture saved, to be refused again.
std::optional<std::string> Outbox::move_form_without_token(const std::string& stem) const {
  const std::string from = path_of(stem, kForm);
  const std::string to = rejected_dir() + "/" + stem + std::string(kForm);
  // No form means an earlier call got this far; reject() then goes on to the result file.
  if (!exists(from)) return std::nullopt;
  std::string text;
  // Asking for one byte more than the bound shows a form that is too long: 65536 bytes pass, 65537
  // do not.
  const bool read = !read_private_file(from, kMaxForm + 1, text) && text.size() <= kMaxForm;
  auto parsed = read ? json::parse_bounded<nlohmann::ordered_json>(text) : json::Parsed<nlohmann::ordered_json>{};
  if (!parsed || !parsed.value->is_object()) {
    // Not a form this linker can read: set aside as it is.
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return "cannot move " + from + ": " + ec.message();
    return std::nullopt;
  }
  nlohmann::ordered_json& form = *parsed.value;
  // Assigning to an existing key keeps its place; the test avoids adding a field the form never
  // had.
  if (form.contains(kTokenField)) form[kTokenField] = "";
  // By default dump() throws on text that is not valid UTF-8; here such bytes are replaced, so
  // they cannot block the refusal.
  const std::string text_without_token = form.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto failure = write_private_file(to, text_without_token)) return failure;
  std::error_code ec;
  if (!fs::remove(from, ec) && ec) return "cannot remove " + from + ": " + ec.message();
  return std::nullopt;
}

// Works by capture, not by file: paths are grouped by stem and the group is deleted together once
// its newest file is old enough. Returns the number of captures fully deleted.
std::size_t Outbox::sweep_rejected(std::chrono::days keep) const {
  // A capture's age is that of its newest file: the form is written when the
  // capture is refused, while the result file keeps the time it was saved.
  std::map<std::string, std::pair<fs::file_time_type, std::vector<fs::path>>> captures;
  std::error_code ec;
  for (fs::directory_iterator it(rejected_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !is_regular(it->path().string())) continue;
    std::string stem;
    for (std::string_view tail : {kJson, kForm, kFormPartial})
      if (ends_with(name, tail)) stem = name.substr(0, name.size() - tail.size());
    if (stem.empty()) continue;
    std::error_code time_ec;
    const fs::file_time_type written = fs::last_write_time(it->path(), time_ec);
    if (time_ec) continue;
    auto& [newest, paths] = captures[stem];
    // The first file sets the time without comparing, since a default file_time_type is the
    // clock's epoch and may lie after real file times.
    if (paths.empty() || written > newest) newest = written;
    paths.push_back(it->path());
  }
  const fs::file_time_type cutoff = fs::file_time_type::clock::now() - keep;
  std::size_t deleted = 0;
  for (const auto& [stem, capture] : captures) {
    // With keep at 30 days, a capture whose newest file is 31 days old goes, and one exactly at
    // the cutoff stays.
    if (capture.first >= cutoff) continue;
    bool all = true;
    for (const fs::path& path : capture.second) {
      std::error_code remove_ec;
      // A file that vanished meanwhile counts as deleted. After a real error the other files are
      // still tried, and what remains is found again by the next sweep.
      if (!fs::remove(path, remove_ec) && remove_ec) {
        console_line("Cannot delete " + path.string() + ": " + remove_ec.message());
        all = false;
      }
    }
    if (all) ++deleted;
  }
  if (deleted > 0)
    console_line("Deleted " + std::to_string(deleted) + " rejected capture" + (deleted == 1 ? "" : "s") +
                 " older than " + std::to_string(keep.count()) + " days");
  return deleted;
}

OutboxLock Outbox::try_lock() const {
  bool busy = false;
  return acquire(busy);
}

// busy separates the two reasons for an empty result: it stays false when the folder cannot be
// made, so that lock() gives up instead of waiting.
OutboxLock Outbox::acquire(bool& busy) const {
  busy = false;
  if (make_private_dir(dir_)) return {};
  return LockFile::try_take(dir_ + "/" + kLockName, busy);
}

// Returns an empty lock when asked to stop or when waiting is pointless, so the caller must test
// the result.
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
    // Nothing ever notifies cv, and the predicate is constantly false: the wait ends after 200 ms
    // or at once on a stop request. It serves as a sleep that can be interrupted, for which
    // condition_variable_any has the stop_token overload.
    cv.wait_for(guard, stop, kLockRetry, [] { return false; });
    if (stop.stop_requested()) return {};
  }
}

}  // namespace corvana::outbox
