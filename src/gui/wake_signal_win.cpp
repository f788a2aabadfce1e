/*
 * Carries small numbers from any thread to a Qt event loop. wake sets the number's bit in waiting_
 * and signals a Windows event; the notifier answers that event by running its callback, and drain
 * turns the bits back into numbers. Several wakes may merge into one signal, and a number repeated
 * before a drain is delivered once.
 */
#include <windows.h>

#include <QWinEventNotifier>

#include "gui/wake_signal.h"

namespace corvana::gui {

WakeSignal::WakeSignal() noexcept {
  // Auto-reset: the notifier's wait consumes each wake-up.
  event_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

WakeSignal::~WakeSignal() {
  if (event_) ::CloseHandle(static_cast<HANDLE>(event_));
}

bool WakeSignal::valid() const noexcept { return event_ != nullptr; }

void WakeSignal::wake(unsigned char number) const noexcept {
  if (!event_) return;
  // The bit first: the drain that the event causes must find it.
  waiting_[number / 64].fetch_or(std::uint64_t{1} << (number % 64), std::memory_order_release);
  ::SetEvent(static_cast<HANDLE>(event_));
}

std::unique_ptr<QObject> WakeSignal::notifier(std::function<void()> on_wake) const {
  if (!valid()) return nullptr;
  auto notifier = std::make_unique<QWinEventNotifier>(static_cast<HANDLE>(event_));
  QObject::connect(notifier.get(), &QWinEventNotifier::activated, notifier.get(),
                   [on_wake = std::move(on_wake)] { on_wake(); });
  return notifier;
}

void WakeSignal::drain(const std::function<void(unsigned char)>& take) const noexcept {
  for (unsigned word = 0; word < waiting_.size(); ++word) {
    // Reading and clearing are one step, so a bit set while take runs waits for the next drain.
    // Number 130 sits in word 2 as bit 2 and comes back as 2 * 64 + 2.
    std::uint64_t bits = waiting_[word].exchange(0, std::memory_order_acquire);
    for (unsigned bit = 0; bits != 0; ++bit, bits >>= 1)
      if (bits & 1) take(static_cast<unsigned char>(word * 64 + bit));
  }
}

}  // namespace corvana::gui
