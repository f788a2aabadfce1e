#include <windows.h>

#include <atomic>

#include "gui/quit_signals.h"

namespace corvana::gui {
namespace {

// The wake-up the handler posts to, and the event set once the program has
// closed (this object's end).
std::atomic<const WakeSignal*> g_wake{nullptr};
std::atomic<HANDLE> g_closed{nullptr};

// Windows allows a close handler about five seconds, log-off and shut-down
// a little more; the program's own close (the capture's end included) gets
// most of that.
constexpr DWORD kCloseWaitMs = 4500;

BOOL WINAPI on_console_control(DWORD kind) {
  const WakeSignal* wake = g_wake.load();
  if (!wake) return FALSE;
  wake->wake(static_cast<unsigned char>(kind));
  if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT) {
    if (HANDLE closed = g_closed.load()) ::WaitForSingleObject(closed, kCloseWaitMs);
  }
  return TRUE;
}

}  // namespace

const char* signal_name(int signo) {
  switch (signo) {
    case CTRL_C_EVENT: return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT: return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT: return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT: return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT: return "CTRL_SHUTDOWN_EVENT";
    default: return "a console event";
  }
}

QuitSignals::QuitSignals() {
  if (!wake_.valid()) return;
  g_closed.store(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  g_wake.store(&wake_);
  ::SetConsoleCtrlHandler(on_console_control, TRUE);
}

QuitSignals::~QuitSignals() {
  if (!wake_.valid()) return;
  g_wake.store(nullptr);
  // A handler still waiting lets Windows end the process now; the handler
  // stays installed (removing it from here could race with its call) and
  // declines every later event, which keeps the default.
  if (HANDLE closed = g_closed.exchange(nullptr)) {
    ::SetEvent(closed);
    // Left open: a handler may be about to wait on it. One handle per process.
  }
}

}  // namespace corvana::gui
