// What both hosts share: the notifier on the wake-up, and handing each
// request taken to the callback on the main thread.
#include "gui/quit_signals.h"

namespace corvana::gui {

std::unique_ptr<QObject> QuitSignals::listen(std::function<void(int signo)> on_signal) {
  on_signal_ = std::move(on_signal);
  return wake_.notifier([this] { drain(); });
}

void QuitSignals::drain() {
  wake_.drain([this](unsigned char signo) {
    if (on_signal_) on_signal_(signo);
  });
}

}  // namespace corvana::gui
