#include <signal.h>

#include <atomic>

#include "gui/quit_signals.h"

namespace corvana::gui {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

// The wake-up the handler posts to.
std::atomic<const WakeSignal*> g_wake{nullptr};

extern "C" void on_quit_signal(int signo) {
  // A full pipe already holds a pending request: dropping this one loses nothing.
  if (const WakeSignal* wake = g_wake.load(std::memory_order_acquire))
    wake->wake(static_cast<unsigned char>(signo));
}

}  // namespace

const char* signal_name(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "a signal";
  }
}

QuitSignals::QuitSignals() {
  if (!wake_.valid()) return;
  g_wake.store(&wake_);

  struct sigaction action{};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signo : kSignals) ::sigaction(signo, &action, nullptr);
}

QuitSignals::~QuitSignals() {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int signo : kSignals) ::sigaction(signo, &action, nullptr);
  g_wake.store(nullptr);
}

}  // namespace corvana::gui
