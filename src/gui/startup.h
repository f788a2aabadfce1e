#pragma once
// The update-check stage of start-up, with its network-failure box.
//
// Thread contract: main thread only. start_update_check runs the manifest
// request on a thread of its own, so that the request is in flight while the
// toolkit loads its fonts; the result is taken back on the main thread, and
// nothing is shown before it is in.

#include <future>
#include <string>

#include "update/update_check.h"

namespace corvana::gui {

struct GuiContext;

enum class StartupNext {
  Login,        // no newer version (or a failure that lets start-up go on)
  UpdateOffer,  // the manifest names a newer version
  Ended,        // network failure: the box was shown and the program ended
};

using PendingUpdateCheck = std::future<update::UpdateCheckResult>;

// Sends the manifest request; `context` must outlive the result.
PendingUpdateCheck start_update_check(const GuiContext& context);

// Waits for the answer. On a network failure it shows the box, then ends the
// program with status 0 through the context, and returns Ended. With an
// offer, `offered_version` (when given) receives the version offered.
StartupNext finish_update_check(const GuiContext& context, PendingUpdateCheck pending,
                                std::string* offered_version = nullptr);

// Both of the above in one.
StartupNext run_update_check(const GuiContext& context);

// The "Network Connectivity Issue" box, then the end of the program (0).
void show_internet_issue_popup(const GuiContext& context);

}  // namespace corvana::gui
