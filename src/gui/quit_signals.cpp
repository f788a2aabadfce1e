#include "gui/quit_signals.h"

#include <signal.h>

#include <atomic>

namespace corvana::gui {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

// The pipe's writing end, for the handler.
std::atomic<int> g_write_fd{-1};

extern "C" void on_quit_signal(int signo) {
  // A full pipe already holds a pending request: dropping this one loses nothing.
  WakePipe::wake(g_write_fd.load(std::memory_order_relaxed), static_cast<unsigned char>(signo));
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
  if (!pipe_.valid()) return;
  g_write_fd.store(pipe_.write_fd());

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
  g_write_fd.store(-1);
}

std::unique_ptr<QSocketNotifier> QuitSignals::listen(std::function<void(int signo)> on_signal) {
  if (!pipe_.valid()) return nullptr;
  on_signal_ = std::move(on_signal);
  auto notifier = std::make_unique<QSocketNotifier>(pipe_.read_fd(), QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { drain(); });
  return notifier;
}

void QuitSignals::drain() {
  pipe_.drain([this](unsigned char signo) {
    if (on_signal_) on_signal_(signo);
  });
}

}  // namespace corvana::gui
