#pragma once
// The update-check stage of start-up, with its network-failure box.
//
// Thread contract: main thread only, before any other thread exists.

namespace corvana::gui {

struct GuiContext;

enum class StartupNext {
  Login,        // no newer version (or a failure that lets start-up go on)
  UpdateOffer,  // the manifest names a newer version
  Ended,        // network failure: the box was shown and the program ended
};

// Asks the manifest. On a network failure it shows the box, then ends the
// program with status 0 through the context, and returns Ended.
StartupNext run_update_check(const GuiContext& context);

// The "Network Connectivity Issue" box, then the end of the program (0).
void show_internet_issue_popup(const GuiContext& context);

}  // namespace corvana::gui
