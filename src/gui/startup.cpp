/*
 * Runs the update check beside the main thread and turns its answer into the next step of
 * start-up. start_update_check() hands back a future, finish_update_check() blocks on it, and a
 * network failure leads to the message box and then to end_program.
 */
#include "gui/startup.h"

#include <exception>
#include <string>

#include "gui/gui_context.h"
#include "gui/info_box.h"
#include "platform/console.h"

namespace corvana::gui {

PendingUpdateCheck start_update_check(const GuiContext& context) {
  // The async policy matters: the default one may put the request off until get(). The context is
  // captured by reference and read on the other thread. Since the lambda is noexcept, an exception
  // not derived from std::exception would terminate the process.
  return std::async(std::launch::async, [&context]() noexcept -> update::UpdateCheckResult {
    try {
      return update::check_for_update(*context.http, context.manifest_url, context.version);
    } catch (const std::exception& e) {
      // Out of memory or the like: no usable answer, as if the network failed.
      update::UpdateCheckResult failed{
          update::UpdateOutcome::NetworkFailure,
          std::string("Error checking for updates: Network error - ") + e.what()};
      console_line(failed.console_text);
      return failed;
    }
  });
}

StartupNext run_update_check(const GuiContext& context) {
  return finish_update_check(context, start_update_check(context));
}

StartupNext finish_update_check(const GuiContext& context, PendingUpdateCheck pending,
                                std::string* offered_version) {
  const update::UpdateCheckResult result = pending.get();
  switch (result.outcome) {
    case update::UpdateOutcome::Newer:
      if (offered_version) *offered_version = result.version;
      return StartupNext::UpdateOffer;
    case update::UpdateOutcome::UpToDate: return StartupNext::Login;
    // Leaves the switch for the failure path below.
    case update::UpdateOutcome::NetworkFailure: break;
  }
  show_internet_issue_popup(context);
  return StartupNext::Ended;
}

void show_internet_issue_popup(const GuiContext& context) {
  // No window of the program exists yet: the box has no parent.
  show_information(context, nullptr, "Network Connectivity Issue",
                   "Unable to connect to the server. Please check your network connection and "
                   "try again.");
  // Called once the box has closed; it may return, and finish_update_check() then reports Ended.
  if (context.end_program) context.end_program(0);
}

}  // namespace corvana::gui
