#include "outbox/outbox_uploader.h"

#include <utility>

#include "json/utf8_text.h"
#include "platform/console.h"
#include "platform/thread_name.h"

namespace corvana::outbox {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so a short wait is not printed as "0 s": 1500 ms gives 2499 / 1000 = 2 s.
std::string seconds_text(std::chrono::milliseconds wait) {
  return std::to_string((wait.count() + 999) / 1000) + " s";
}

}  // namespace

// The outbox and client are kept by reference and must outlive this object. schedule_ reads
// config_, which is declared before it, because the parameter has been moved from by then. The new
// thread sends nothing until a call sets run_now_ or due_.
OutboxUploader::OutboxUploader(const Outbox& outbox, const net::HttpsClient& client, Config config,
                               OnFinal on_final, OnCount on_count)
    : outbox_(outbox),
      client_(client),
      config_(std::move(config)),
      on_final_(std::move(on_final)),
      on_count_(std::move(on_count)),
      schedule_(config_.first_retry),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

OutboxUploader::~OutboxUploader() { stop(); }

void OutboxUploader::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    attempt_.request_stop();
  }
  thread_.request_stop();
  // The join happens with mutex_ released, because run() needs it to finish. A thread joining
  // itself would throw, which ends the program in a noexcept function.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void OutboxUploader::send_now() {
  {
    std::lock_guard lock(mutex_);
    run_now_ = true;
  }
  wake_.notify_all();
}

void OutboxUploader::after_first_attempt(UploadVerdict verdict) {
  {
    std::lock_guard lock(mutex_);
    const auto wait = schedule_.after(verdict);
    if (verdict == UploadVerdict::Retry) {
      const auto due = Clock::now() + wait;
      // An earlier due time wins: with a try due in 10 s, a new wait of 60 s changes nothing.
      if (!due_ || *due_ > due) due_ = due;
    }
  }
  wake_.notify_all();
}

void OutboxUploader::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
  // held_ and the cancel change under one lock, so run() cannot start a new attempt between them.
  attempt_.request_stop();
}

void OutboxUploader::cancel() {
  std::lock_guard lock(mutex_);
  // Between passes this has no effect, since run() gives the next pass a fresh stop source.
  attempt_.request_stop();
}

void OutboxUploader::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  wake_.notify_all();
}

std::optional<std::chrono::system_clock::time_point> OutboxUploader::next_try() const {
  std::lock_guard lock(mutex_);
  if (!due_) return std::nullopt;
  // due_ is on the steady clock, so the remaining time is added to the wall clock. A wait that ran
  // out while held gives a time in the past.
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(*due_ - Clock::now());
}

bool OutboxUploader::sending() const {
  std::lock_guard lock(mutex_);
  return sending_;
}

void OutboxUploader::count_changed() {
  if (on_count_) on_count_(outbox_.count());
}

void OutboxUploader::run(std::stop_token stop) {
  set_current_thread_name("outbox-uploader");
  std::unique_lock lock(mutex_);
  // Being held outranks both triggers; run_now_ and due_ stay set meanwhile, so release() finds
  // them.
  const auto ready = [this] { return !held_ && (run_now_ || (due_ && Clock::now() >= *due_)); };
  for (;;) {
    if (due_ && !held_ && !run_now_) {
      // Woken early when the due time moves, so an earlier one is kept.
      const std::optional<Clock::time_point> due = due_;
      wake_.wait_until(lock, stop, *due, [&] { return ready() || held_ || due_ != due; });
    } else {
      // A due time set during this wait also ends it, so that the loop can switch to the timed
      // wait above.
      wake_.wait(lock, stop, [&] { return ready() || (!held_ && due_.has_value()); });
    }
    if (stop.stop_requested()) return;
    if (!ready()) continue;
    // Cleared before the pass, not after: a send_now() or a new due time arriving during drain()
    // then leads to another pass.
    run_now_ = false;
    due_.reset();
    // A stop source cannot be reset once stopped, so each pass needs its own.
    attempt_ = std::stop_source();
    const std::stop_token attempt = attempt_.get_token();
    sending_ = true;
    lock.unlock();
    drain(attempt);
    lock.lock();
    sending_ = false;
  }
}

void OutboxUploader::drain(std::stop_token attempt) {
  // A pass that is cancelled or finds the lock taken is made again after
  // the wait a failure would get now, without lengthening it.
  const auto later = [this] {
    std::lock_guard lock(mutex_);
    const auto due = Clock::now() + schedule_.next_wait();
    if (!due_ || *due_ > due) due_ = due;
  };
  for (;;) {
    if (attempt.stop_requested()) return later();
    if (outbox_.count() == 0) return;
    const OutboxLock held = outbox_.try_lock();
    if (!held) return later();  // another linker is sending; it settles what it sends
    const auto stems = outbox_.stems();
    if (stems.empty()) return;
    const std::string& stem = stems.front();

    std::string failure;
    const std::optional<SavedCapture> saved = outbox_.load(stem, &failure);
    if (!saved) {
      // It can never be sent as it is; kept aside for a person to look at.
      console_line("Saved capture " + stem + " cannot be read: " + failure);
      if (auto moved = outbox_.reject(stem)) {
        console_line(*moved);
        return later();
      }
      count_changed();
      continue;
    }

    const net::HttpResult answer =
        send_capture(client_, config_.target, saved->fields, saved->json_path, std::nullopt, attempt);
    const UploadVerdict verdict = judge_upload(answer);
    if (verdict == UploadVerdict::Retry && attempt.stop_requested()) {
      console_line("Upload of saved capture " + saved->medical_id + " cancelled; it stays in the outbox");
      return later();
    }
    settle_saved(outbox_, stem, saved->medical_id, verdict, answer);
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard lock(mutex_);
      wait = schedule_.after(verdict);
      if (verdict == UploadVerdict::Retry) due_ = Clock::now() + wait;
    }
    if (verdict == UploadVerdict::Retry) {
      console_line("Saved capture " + saved->medical_id + " not uploaded (" + upload_failure(answer) +
                   "); next try in " + seconds_text(wait));
      return;
    }
    if (verdict == UploadVerdict::Delivered) console_line("Saved capture " + saved->medical_id + " uploaded");
    if (answered_over_cap(answer)) console_line(over_cap_line(saved->medical_id, answer));
    FinalAnswer final_answer;
    // Only a whole answer of the backend is relayed, as on the first attempt:
    // a body over the cap is not kept, and a redirect to another host is a
    // refusal the client did not follow, with no body of the backend's to
    // pass on (an empty "data" would tell the web page it answered nothing).
    final_answer.reportable = !answer.network_failure();
    final_answer.verdict = verdict;
    final_answer.status = answer.status;
    final_answer.body = json::utf8_with_replacement(answer.body);
    final_answer.device_id = saved->device_id;
    final_answer.medical_id = saved->medical_id;
    if (on_final_) {
      try {
        on_final_(final_answer);
      } catch (...) {
        console_line("The report of saved capture " + saved->medical_id + " could not be handed on");
      }
    }
    count_changed();
  }
}

}  // namespace corvana::outbox
