#pragma once
// The outbox: finished captures kept on disk until the backend has given
// its final word on them.
//
// Folder <cache dir>/outbox/ (mode 0700). Each capture is two private files
// with one stem, written atomically (platform/private_file.h):
//   <stem>.json   exactly the bytes of the capture's result file
//   <stem>.form   a JSON object of the eight upload text fields, in upload order
// The stem is <UTC time YYYYMMDDTHHMMSSZ>_<device_id>_<medical_id>_u<user id>,
// each piece reduced to letters, digits, '.' and '-' (any other byte becomes
// '-'), with "_2", "_3", ... added when the name is taken. The user id is the
// backend's id of the login under which the capture was made; an outbox made
// without one (and captures saved before user ids were kept) leave the
// "_u" piece out. The device id is read back from the stem for the report of
// a retried upload.
//
// Saved captures stay with their doctor: an outbox made for a user lists,
// counts and hands out only that user's captures and those saved without a
// user id, never another user's.
//
// The .form file is written last and removed or moved first, so a capture
// counts as saved exactly while both files are there; a .json alone (a
// crash between the two writes) is left alone and never sent.
//
// A capture the backend refused for good is moved to outbox/rejected/,
// its form without the access token's value; it is deleted there at a
// start-up once it is older than the days the settings keep it.
//
// The lock file outbox/.lock keeps two linkers (or a first attempt and a
// retry) from sending captures at the same time: whoever sends holds it
// (a lock file, released when a process dies) from picking the
// capture until its files are removed or moved.
//
// Thread contract: the file operations may be called from any thread; they
// are not synchronised with each other beyond what the lock provides.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/https_client.h"
#include "platform/private_file.h"

namespace corvana::outbox {

// One saved capture, as read back.
struct SavedCapture {
  std::string stem;
  std::string json_path;
  net::FormFields fields;  // the eight upload fields, in order
  std::string device_id;   // from the stem
  std::string medical_id;  // the form's medical_id
};

// Holds outbox/.lock exclusively while it lives.
using OutboxLock = LockFile;

class Outbox {
 public:
  // `user_id`: the login's backend user id; empty: captures of no user.
  explicit Outbox(const std::string& cache_dir, std::string user_id = {});

  const std::string& dir() const { return dir_; }
  std::string rejected_dir() const;

  // The stem for a capture saved at `when`, before the counter.
  static std::string stem_for(std::chrono::system_clock::time_point when, std::string_view device_id,
                              std::string_view medical_id, std::string_view user_id = {});
  // The user piece of a stem ("" when it has none).
  static std::string user_of(const std::string& stem);

  struct Saved {
    std::optional<SavedCapture> capture;
    std::string failure;  // why nothing was saved, when capture is unset
  };
  // Creates the folder when missing and saves the capture: `result` writes
  // the bytes of its result file, `fields` are its upload fields.
  Saved save(const FileContent& result, const net::FormFields& fields, std::string_view device_id,
             std::chrono::system_clock::time_point when = std::chrono::system_clock::now()) const;
  Saved save(std::string_view result_bytes, const net::FormFields& fields, std::string_view device_id,
             std::chrono::system_clock::time_point when = std::chrono::system_clock::now()) const;

  // Stems of this user's saved captures (and those of no user), oldest first.
  std::vector<std::string> stems() const;
  std::size_t count() const { return stems().size(); }

  // Reads one saved capture back; no value with `failure` set when its form
  // cannot be read or is not eight text fields.
  std::optional<SavedCapture> load(const std::string& stem, std::string* failure = nullptr) const;

  // The capture is gone from the outbox (delivered). Failure reason or none.
  std::optional<std::string> remove(const std::string& stem) const;
  // The capture moves to rejected/ (refused for good), its form's
  // "auth_token" emptied on the way; a form that is not a JSON object moves
  // as it is. Failure reason or none.
  std::optional<std::string> reject(const std::string& stem) const;

  // Deletes the rejected captures whose newest file was last written more
  // than `keep` ago, with one console line giving their count when there
  // were any; returns the count. For start-up, before any upload runs.
  std::size_t sweep_rejected(std::chrono::days keep) const;

  // The lock without waiting: empty when another holder has it or the
  // folder cannot be used.
  OutboxLock try_lock() const;
  // Waits for the lock while another holder has it, until `stop` is
  // requested; empty when stopped or when the folder cannot be used.
  OutboxLock lock(std::stop_token stop) const;

 private:
  std::string path_of(const std::string& stem, std::string_view extension) const;
  std::optional<std::string> move_form_without_token(const std::string& stem) const;
  static std::string medical_of(const net::FormFields& fields);
  OutboxLock acquire(bool& busy) const;

  std::string dir_;
  std::string user_;  // as it appears in a stem, "" for none
};

}  // namespace corvana::outbox
