#pragma once
// UI commands: how every thread but the main one changes the main window.
//
// A command is the name of a window operation plus its text arguments. The
// core posts commands through UiPoster and never touches a widget; the main
// window drains the queue on its own thread.
//
// Thread contract: post() is safe from any thread and never blocks for long
// (one short mutex section, no waiting for the consumer). take_all() is
// called by the one consumer, the main thread.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace corvana {

struct UiCommand {
  std::string name;
  std::vector<std::string> args;

  bool operator==(const UiCommand&) const = default;
};

// The one method the core sees of the window.
class UiPoster {
 public:
  virtual void post(UiCommand command) = 0;

 protected:
  ~UiPoster() = default;
};

class UiCommandQueue final : public UiPoster {
 public:
  void post(UiCommand command) override;
  // Moves out every command waiting now, oldest first.
  std::deque<UiCommand> take_all();

 private:
  std::mutex mutex_;
  std::deque<UiCommand> commands_;
};

}  // namespace corvana
