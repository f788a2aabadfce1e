#include "gui/connect_flow.h"

#include <QComboBox>
#include <QPushButton>

#include "gui/app_main.h"
#include "platform/console.h"
#include "session/faceless.h"
#include "session/session_texts.h"

namespace corvana::gui {
namespace {

void post(AppMain& window, std::string_view name, std::vector<std::string> args = {}) {
  window.updateuiqueue.post(UiCommand{std::string(name), std::move(args)});
}

void button_connect_usable(AppMain& window) {
  window.connectbutton->setEnabled(true);
  window.connectbutton->setText("Connect");
}

// Runs `step` on the window's thread. The window outlives the controller's
// session thread (it owns the controller, whose destructor joins that
// thread), so its inbox is still there when the step is posted; a step
// still waiting when the window goes is dropped with it.
void on_window_thread(AppMain* window, ThreadInbox::Call step) { window->calls_from_session.post(std::move(step)); }

void apply_connect_result(AppMain& w, int result) {
  namespace ui = session::ui;
  namespace text = session::text;
  w.end_wait();
  switch (result) {
    case session::Faceless::kConnected:
      w.flg_server_conn_status = w.flg_device_conn_status = w.flg_overall_conn_status = true;
      w.set_device_line(true);
      w.set_server_line(true);
      post(w, ui::kMakeDropDownDisabled);
      w.connectbutton->setEnabled(true);
      w.show_connect_button(true);
      post(w, ui::kUpdateStatus, {std::string(text::kConnected)});
      break;
    case session::Faceless::kDeviceNotFound:
      w.flg_device_conn_status = false;
      w.flg_overall_conn_status = false;
      w.flg_server_conn_status = true;
      w.set_device_line(false);
      w.set_server_line(true);
      w.UpdateStatus(QString::fromUtf8(text::kDeviceNotFound.data(),
                                       static_cast<qsizetype>(text::kDeviceNotFound.size())));
      button_connect_usable(w);
      w.availabledeviceslist->setEnabled(true);
      break;
    default:
      w.flg_server_conn_status = false;
      w.flg_overall_conn_status = false;
      w.set_server_line(false);
      // An unforeseen failure has put its own status text up already.
      if (result != session::Faceless::kUnexpectedError)
        post(w, ui::kUpdateStatus, {std::string(text::kServerError)});
      button_connect_usable(w);
      w.availabledeviceslist->setEnabled(true);
      break;
  }
}

void apply_disconnected(AppMain& w) {
  w.end_wait();
  w.UpdateStatus("");
  w.show_connect_button(false);
  w.flg_server_conn_status = w.flg_device_conn_status = w.flg_overall_conn_status = false;
  w.set_device_line(false);
  w.set_server_line(false);
  button_connect_usable(w);
  w.availabledeviceslist->setEnabled(true);
}

}  // namespace

void OnConnect(AppMain& w, session::Faceless& faceless) {
  if (w.waiting()) return;  // the button is disabled; a scripted click is ignored too
  w.UpdateStatus("");
  w.set_device_line(false);
  w.set_server_line(false);
  console_line("Pressed OnConnect");

  const QString entry = w.availabledeviceslist->currentText();
  if (entry == "None") {
    w.UpdateStatus("Please select the valid device");
    button_connect_usable(w);
    return;
  }

  AppMain* window = &w;
  if (!w.flg_overall_conn_status) {
    w.connectbutton->setText("Connecting, please wait ...");
    w.begin_wait();
    faceless.connect_async(entry.toStdString(), [window](int result) {
      on_window_thread(window, [window, result] { apply_connect_result(*window, result); });
    });
    return;
  }

  // Both connected: the button reads "Disconnect". The controller waits for
  // a running capture to end, including its upload; the window does not.
  w.begin_wait();
  faceless.disconnect_button_async([window] { on_window_thread(window, [window] { apply_disconnected(*window); }); });
}

void FacelessDeleter::operator()(session::Faceless* faceless) const noexcept { delete faceless; }

session::Faceless& attach_session(AppMain& window, const Settings& settings, const std::string& login_user_id) {
  window.faceless.reset(new session::Faceless(window.updateuiqueue, settings, {}, login_user_id));
  session::Faceless* f = window.faceless.get();
  AppMain* w = &window;
  window.set_seams(AppMain::Seams{
      .on_connect = [w, f] { OnConnect(*w, *f); },
      .forceconnect = [f] { f->forceconnect_async(); },
      .killall = [f] { f->killall_async(); },
      .capture_running = [f] { return f->capture_running(); },
  });
  return *f;
}

}  // namespace corvana::gui
