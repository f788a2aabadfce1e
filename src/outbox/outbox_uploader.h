#pragma once
// The outbox's uploader: one thread that sends saved captures again, one at
// a time, oldest first, and settles their files by the answer (see
// outbox/upload_verdict.h). It does the HTTP request and the file moves
// only; what a final answer means for the socket server is the owner's
// business, handed over through the `on_final` callback.
//
// When it sends:
//  - send_now(): at once (after a login, so captures left by a crash or a
//    power cut go out at the next start);
//  - after_first_attempt(Retry): once the back-off wait has passed (the
//    first retry `first_retry` after the failure, each failure doubling it
//    up to 30 minutes; a final answer starts over);
//  - after a failed retry, again by the back-off; after a final answer the
//    next saved capture follows at once.
// Never while held: hold() (a capture starts) cancels an attempt in flight,
// whose files stay, and starts none until release() (the capture's end
// stage is over). A wait that ran out while held is made up at release().
// A saved capture another linker is sending (the outbox lock is taken) is
// left to it and looked at again after the back-off wait.
//
// Thread contract: the public functions may be called from any thread and
// never block on the network: they only post to the uploader thread.
// `on_final` and `on_count` run on the uploader thread, outside its lock;
// they must not call stop(). The destructor stops the thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "outbox/upload_request.h"
#include "outbox/outbox.h"
#include "outbox/retry_schedule.h"
#include "net/https_client.h"

namespace corvana::outbox {

// A retried upload that got the backend's final word.
struct FinalAnswer {
  UploadVerdict verdict = UploadVerdict::Delivered;  // Delivered or Rejected
  long status = 0;
  std::string body;        // the answer's body as valid UTF-8 text
  // false: nothing to relay, the body being over the cap or the answer a
  // redirect to another host
  bool reportable = true;
  std::string device_id;   // the saved capture's own
  std::string medical_id;  // the saved capture's own
};

class OutboxUploader {
 public:
  struct Config {
    UploadTarget target;
    std::chrono::milliseconds first_retry{60000};
  };
  using OnFinal = std::function<void(const FinalAnswer&)>;
  using OnCount = std::function<void(std::size_t waiting)>;

  OutboxUploader(const Outbox& outbox, const net::HttpsClient& client, Config config, OnFinal on_final,
                 OnCount on_count = {});
  ~OutboxUploader();
  OutboxUploader(const OutboxUploader&) = delete;
  OutboxUploader& operator=(const OutboxUploader&) = delete;

  void send_now();
  // The end stage's own attempt ended with `verdict`: a Retry schedules the
  // next by the back-off, a final answer starts the back-off over.
  void after_first_attempt(UploadVerdict verdict);
  void hold();
  void release();
  // Cancels the attempt in flight, if any; its capture stays and is tried
  // again after the back-off wait.
  void cancel();
  // Cancels the attempt in flight and ends the thread (it ends within a
  // second); no callback runs afterwards. Idempotent.
  void stop() noexcept;

  // Saved captures on disk now.
  std::size_t waiting() const { return outbox_.count(); }
  // An attempt is being made now.
  bool sending() const;
  // When the next attempt is due, if one is scheduled.
  std::optional<std::chrono::system_clock::time_point> next_try() const;

 private:
  void run(std::stop_token stop);
  // Sends saved captures until one fails, is cancelled or none is left.
  void drain(std::stop_token attempt);
  void count_changed();

  const Outbox& outbox_;
  const net::HttpsClient& client_;
  const Config config_;
  const OnFinal on_final_;
  const OnCount on_count_;

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  RetrySchedule schedule_;
  bool run_now_ = false;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool held_ = false;
  bool sending_ = false;
  std::stop_source attempt_;  // the attempt in flight's cancel

  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace corvana::outbox
