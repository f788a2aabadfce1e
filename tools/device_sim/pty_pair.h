#pragma once
// A pseudo-terminal pair in raw mode, the simulator's "USB cable". The
// master is the device's end; the simulator keeps a slave descriptor of its
// own so that the line survives readers coming and going and so that it can
// flush what a reader has not read yet.

#include <optional>
#include <string>

namespace corvana::sim {

class PtyPair {
 public:
  // The pair, or no value with `error` set.
  static std::optional<PtyPair> open(std::string& error);

  PtyPair(PtyPair&& other) noexcept;
  PtyPair& operator=(PtyPair&&) = delete;
  PtyPair(const PtyPair&) = delete;
  ~PtyPair();

  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slave_name() const { return slave_name_; }
  void close();
  // Hangs up every descriptor open on the slave, as a device reset does to
  // the handles open on its port, then opens a fresh slave descriptor of our
  // own. The line itself stays. Empty on success, else the reason.
  std::string hang_up_slave();

 private:
  PtyPair() = default;
  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
};

// Points a symbolic link at `target`, replacing a stale link but never any
// other kind of file. The link appears atomically. Empty on success, else
// the reason.
std::string make_link(const std::string& link, const std::string& target);

// Removes `link` if it still points at `target`.
void remove_link(const std::string& link, const std::string& target);

}  // namespace corvana::sim
