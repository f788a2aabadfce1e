#pragma once
// One linker per user session: two would fight over the serial port and
// announce the same device twice.
//
// The first start takes a QLockFile in the per-user runtime folder and
// listens on a local socket beside it. A later start finds the lock taken,
// connects to that socket and asks the first to raise its window, then ends.
// A lock left by a crashed linker is stale (its process is gone) and is taken
// over; the socket file such a crash leaves is removed before listening.
//
// Thread contract: main thread only (a QObject of the main thread's event
// loop); the raise request runs there too.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

class QWidget;

namespace corvana::gui {

class SingleInstance : public QObject {
 public:
  enum class Claim {
    First,       // this process is the linker; it listens for later starts
    Second,      // another linker runs; it was asked to raise its window
    Unguarded,   // the runtime folder is unusable: the linker runs unguarded
  };

  static constexpr const char* kLockName = "corvana-linker.lock";
  static constexpr const char* kSocketName = "corvana-linker.socket";

  // `runtime_dir` empty: the platform's per-user runtime folder.
  explicit SingleInstance(QString runtime_dir = {});
  ~SingleInstance() override;

  // Takes the lock alone, and may run before the application object exists,
  // so that the work only a first linker does can start at once; claim()
  // then completes the claim. True when this process holds the lock.
  bool lock_early();

  // `raise` runs on the main thread whenever a later start asks for it.
  // A Second claim has already sent its request (waiting at most `limit` for
  // the first linker to accept it) when this returns.
  Claim claim(std::function<void()> raise,
              std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

  // Stops listening and gives the lock back; the destructor does it too.
  // An instance made before the application object releases before it goes.
  void release();

  const QString& runtime_dir() const { return dir_; }

 private:
  bool ask_first_to_raise(std::chrono::milliseconds limit);
  void on_connection();

  QString dir_;
  bool try_lock();

  std::unique_ptr<QLockFile> lock_;
  bool lock_tried_ = false;
  QLockFile::LockError lock_error_ = QLockFile::NoError;
  QLocalServer server_;
  std::function<void()> raise_;
};

// The window the user sees now, made visible, raised and activated: a modal
// box if one shows, else the shown top-level window (the main window, or the
// login window before it). Returns it, or nullptr when none shows.
QWidget* raise_shown_window();

}  // namespace corvana::gui
