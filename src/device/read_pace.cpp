#include "device/read_pace.h"

namespace corvana {

void ReadPace::after_read(Duration waited, bool filled) {
  backlog_ = filled;
  if (filled) return;
  if (paced_) {
    // After a sleep the bytes should be queued already; a wait that had to
    // block for a quarter of the pace says the sleep was too long for them.
    if (waited >= pace_ / 4) paced_ = false;
  } else if (waited < pace_) {
    paced_ = true;
  }
}

}  // namespace corvana
