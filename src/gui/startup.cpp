#include "gui/startup.h"

#include "gui/gui_context.h"
#include "gui/info_box.h"
#include "update/update_check.h"

namespace corvana::gui {

StartupNext run_update_check(const GuiContext& context) {
  const auto result =
      update::check_for_update(*context.http, context.manifest_url, context.version);
  switch (result.outcome) {
    case update::UpdateOutcome::Newer: return StartupNext::UpdateOffer;
    case update::UpdateOutcome::UpToDate: return StartupNext::Login;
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
  if (context.end_program) context.end_program(0);
}

}  // namespace corvana::gui
