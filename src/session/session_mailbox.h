#pragma once
// The session thread's mailbox: commands run one at a time, oldest first.
//
// Every operation of the controller and every body of a server-event handler
// is a command. Posting never waits for the session thread, so a Socket.IO
// handler that posts returns at once, and the order in which commands were
// posted is the order in which they run: an event queued behind a slow one
// waits for it without holding the client's thread.
//
// A peer can send events faster than the session thread runs them (a flood,
// or any event while a long upload holds the thread). The server events that
// may be lost without changing a capture's outcome are posted as sheddable:
// they are bounded together by count and by their payloads' bytes, and one
// over either bound is refused. Everything else (buttons, the worker, the
// teardown, "start_capture", "stop_capture", "abort_capture") always queues.
//
// Thread contract: post(), post_sheddable() and close() from any thread;
// take() from the one session thread. After close() every post is refused
// and take() returns the commands still queued, then nothing.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace corvana::session {

struct MailboxBounds {
  std::size_t sheddable_count = 1000;              // server events waiting at most
  std::size_t sheddable_bytes = 32u * 1024 * 1024;  // ... and their payloads' bytes
};

class SessionMailbox {
 public:
  using Command = std::function<void()>;
  enum class Posted { Queued, Full, Closed };

  explicit SessionMailbox(MailboxBounds bounds = {}) : bounds_(bounds) {}

  // False once the mailbox is closed: the command will never run.
  bool post(Command command);
  // `bytes` is what the command keeps alive (its payload). Full when the
  // sheddable commands already waiting would pass either bound with it.
  Posted post_sheddable(Command command, std::size_t bytes);
  // Blocks until a command is queued or the mailbox is closed and empty.
  std::optional<Command> take();
  void close();

 private:
  struct Entry {
    Command command;
    bool sheddable = false;
    std::size_t bytes = 0;
  };
  bool enqueue(Entry entry);

  const MailboxBounds bounds_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Entry> commands_;
  std::size_t sheddable_count_ = 0;
  std::size_t sheddable_bytes_ = 0;
  bool closed_ = false;
};

}  // namespace corvana::session
