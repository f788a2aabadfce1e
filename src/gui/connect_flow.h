#pragma once
// The main window's side of the session: the Connect button (`OnConnect`),
// the consent answers and the teardown on close, run against the session
// controller `Faceless`.
//
// attach_session() makes the window's one controller, posting its UI
// commands onto the window's `updateuiqueue`, hooks the Connect press,
// "Yes", "No" and closing into it, and hands it to the window, which keeps
// it until the window goes.
//
// Thread contract: main thread only, and it never waits for the controller:
// Connect and Disconnect post their work to the controller's session thread
// and the window shows the result when it comes back through the window's
// inbox (gui/thread_inbox.h). Until
// then the window waits visibly ("Connecting, please wait ...", a busy
// cursor, the Connect button and the device menu disabled).

#include <memory>
#include <string>

#include "platform/settings.h"

namespace corvana::session {
class Faceless;
}

namespace corvana::gui {

class AppMain;

// Ends the controller's threads and frees it. Defined beside the controller's
// use, so that the window's header needs only a declaration of it.
struct FacelessDeleter {
  void operator()(session::Faceless* faceless) const noexcept;
};
using FacelessOwner = std::unique_ptr<session::Faceless, FacelessDeleter>;

// The Connect button's work, Connect or Disconnect by the window's state.
void OnConnect(AppMain& window, session::Faceless& faceless);

// Makes the controller for `window`, installs the window's seams and stores
// the controller in `window.faceless`. `login_user_id` is the backend's id
// of the user who logged in (their saved captures are theirs alone).
session::Faceless& attach_session(AppMain& window, const Settings& settings, const std::string& login_user_id = {});

}  // namespace corvana::gui
