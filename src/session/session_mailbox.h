#pragma once
// The session thread's mailbox: commands run one at a time, oldest first.
//
// Every operation of the controller and every body of a server-event handler
// is a command. Posting never waits for the session thread, so a Socket.IO
// handler that posts returns at once, and the order in which commands were
// posted is the order in which they run: an event queued behind a slow one
// waits for it without holding the client's thread.
//
// Thread contract: post() and close() from any thread; take() from the one
// session thread. After close() every post() is refused and take() returns
// the commands still queued, then nothing.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace corvana::session {

class SessionMailbox {
 public:
  using Command = std::function<void()>;

  // False once the mailbox is closed: the command will never run.
  bool post(Command command);
  // Blocks until a command is queued or the mailbox is closed and empty.
  std::optional<Command> take();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Command> commands_;
  bool closed_ = false;
};

}  // namespace corvana::session
