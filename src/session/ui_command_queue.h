#pragma once
// UI commands: how every thread but the main one changes the main window.
//
// A command is the name of a window operation plus its text arguments. The
// core posts commands through UiPoster and never touches a widget; the main
// window drains the queue on its own thread.
//
// A status text posted right behind another one still waiting replaces it:
// only the last of a run would stay on screen anyway, and a flood of status
// texts then takes no memory. Nothing else is merged, and a status never
// merges across another command (a Mark* command clears the status text, so
// the order around it decides what is shown).
//
// The consumer need not poll: the arrival hook runs when a command reaches an
// empty queue, so an idle consumer schedules its drain only when there is
// something to drain.
//
// Thread contract: post() is safe from any thread and never blocks for long
// (one short mutex section, no waiting for the consumer; the arrival hook runs
// inside it on the posting thread, so it must only hand a wake-up on).
// take() and set_arrival_hook() are called by the one consumer, the main
// thread.

#include <cstddef>
#include <deque>
#include <functional>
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
  // Moves out the oldest commands waiting now, at most `max` of them, so
  // that one drain never runs long however many are waiting.
  std::deque<UiCommand> take(std::size_t max);

  // Runs on the posting thread whenever a command arrives at an empty queue;
  // an empty hook clears it. Once this returns, the previous hook runs no
  // more.
  void set_arrival_hook(std::function<void()> hook);

 private:
  std::mutex mutex_;
  std::deque<UiCommand> commands_;
  std::function<void()> arrival_hook_;
};

}  // namespace corvana
