/*
 * Lets one process per runtime folder hold a lock file and answer later starts over a local
 * socket. claim() takes the lock through try_lock() and then listens, or, if another process has
 * it, sends the raise request through ask_first_to_raise(). In the holder, on_connection() reads
 * that request from the event loop and runs the callback given to claim(). The lock is tried only
 * once and the outcome kept, so claim() can follow lock_early().
 */
#include "gui/single_instance.h"

#include <QApplication>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>

#include "platform/console.h"

namespace corvana::gui {
namespace {

constexpr char kRaiseRequest[] = "raise\n";
// A request is one short line; anything longer is not a linker talking.
constexpr qint64 kMaxRequest = 64;

}  // namespace

SingleInstance::SingleInstance(QString runtime_dir) : dir_(std::move(runtime_dir)) {
  if (dir_.isEmpty()) dir_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(&server_, &QLocalServer::newConnection, this, [this] { on_connection(); });
}

SingleInstance::~SingleInstance() { release(); }

// Closes the server while the lock is still held: the next holder uses the same socket name, and
// closing after it has begun to listen could disturb its socket.
void SingleInstance::release() {
  server_.close();
  if (lock_) lock_->unlock();
}

bool SingleInstance::try_lock() {
  if (lock_tried_) return lock_ != nullptr;
  lock_tried_ = true;
  if (dir_.isEmpty() || !QDir(dir_).exists()) return false;
  lock_ = std::make_unique<QLockFile>(QDir(dir_).filePath(kLockName));
  // Never stale by age: only a lock whose process is gone is taken over.
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) {
    // Saved before lock_ is dropped: claim() needs it to tell a lock held by another process from
    // a folder where no lock can be made.
    lock_error_ = lock_->error();
    lock_.reset();
    return false;
  }
  return true;
}

bool SingleInstance::lock_early() { return try_lock(); }

SingleInstance::Claim SingleInstance::claim(std::function<void()> raise,
                                            std::chrono::milliseconds limit) {
  raise_ = std::move(raise);
  if (dir_.isEmpty() || !QDir(dir_).exists()) {
    console_line("No per-user runtime folder: another linker started now would not be noticed");
    return Claim::Unguarded;
  }
  if (!try_lock()) {
    if (lock_error_ == QLockFile::LockFailedError) {
      // The result is not used: the taken lock alone makes this start the second, even if the
      // first never answers.
      ask_first_to_raise(limit);
      return Claim::Second;
    }
    console_line("Cannot take the linker's lock in " + dir_.toStdString() +
                 ": another linker started now would not be noticed");
    return Claim::Unguarded;
  }
  const QString socket = QDir(dir_).filePath(kSocketName);
  // Left by a linker that crashed: the lock is ours, so no linker uses it.
  QLocalServer::removeServer(socket);
  // A failure here still counts as First, because the lock keeps guarding; only raise requests go
  // unheard.
  if (!server_.listen(socket))
    console_line("Cannot listen for later starts of the linker: " +
                 server_.errorString().toStdString());
  return Claim::First;
}

bool SingleInstance::ask_first_to_raise(std::chrono::milliseconds limit) {
  const QString socket = QDir(dir_).filePath(kSocketName);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The first linker may hold the lock a moment before it listens; each
  // attempt blocks in the connect, with a short pause between refusals.
  for (;;) {
    QLocalSocket client;
    client.connectToServer(socket);
    if (client.waitForConnected(500)) {
      client.write(kRaiseRequest);
      const bool sent = client.waitForBytesWritten(1000);
      client.disconnectFromServer();
      if (client.state() != QLocalSocket::UnconnectedState) client.waitForDisconnected(500);
      return sent;
    }
    // Checked after a failed attempt, so even a limit of zero gives one try, and the last try may
    // run past the limit by its connect wait.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QThread::msleep(100);
  }
}

void SingleInstance::on_connection() {
  // One signal may stand for several waiting connections, so the queue is emptied.
  while (QLocalSocket* peer = server_.nextPendingConnection()) {
    QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    QObject::connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
      const QByteArray request = peer->read(kMaxRequest);
      // Compares without the line end, so "raise" is enough.
      if (request.startsWith(QByteArray(kRaiseRequest).trimmed())) {
        console_line("Another start of the linker: showing this one's window");
        if (raise_) raise_();
      }
      peer->disconnectFromServer();
    });
  }
}

// A modal box comes first because it blocks input to the other windows.
QWidget* raise_shown_window() {
  QWidget* window = QApplication::activeModalWidget();
  if (!window) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isWindow() && w->isVisible()) {
        window = w;
        break;
      }
    }
  }
  if (!window) return nullptr;
  // Clears only the minimized flag, so a maximized window stays maximized.
  window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window->show();
  window->raise();
  window->activateWindow();
  console_line("Raised the window \"" + window->windowTitle().toStdString() + "\"");
  return window;
}

}  // namespace corvana::gui
