#pragma once
// Names the calling thread for the system's tools (top -H, /proc/<pid>/task,
// debuggers; on Windows the thread description), so that the capture's threads can be told apart and measured.
//
// Thread contract: names only the calling thread; callable from any thread.

namespace corvana {

// Linux keeps at most 15 characters and cuts longer names; a no-op where the
// platform has no such name.
void set_current_thread_name(const char* name);

}  // namespace corvana
