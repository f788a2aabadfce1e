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

}  // namespace

void OnConnect(AppMain& w, session::Faceless& faceless) {
  namespace ui = session::ui;
  namespace text = session::text;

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

  if (!w.flg_overall_conn_status) {
    w.connectbutton->setText("Connecting, please wait ...");
    w.connectbutton->setEnabled(false);
    w.connectbutton->repaint();  // the rest of the window waits for the result
    faceless.setDevSrNo(entry.toStdString());
    switch (faceless.connect()) {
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
        break;
      default:
        w.flg_server_conn_status = false;
        w.flg_overall_conn_status = false;
        w.set_server_line(false);
        post(w, ui::kUpdateStatus, {std::string(text::kServerError)});
        button_connect_usable(w);
        break;
    }
    return;
  }

  // Both connected: the button reads "Disconnect". Waits for a running
  // capture to end, including its upload.
  faceless.pressdisconnectbutton = true;
  faceless.disconnect();
  w.UpdateStatus("");
  w.show_connect_button(false);
  w.flg_server_conn_status = w.flg_device_conn_status = w.flg_overall_conn_status = false;
  w.set_device_line(false);
  w.set_server_line(false);
  button_connect_usable(w);
  w.availabledeviceslist->setEnabled(true);
}

void FacelessDeleter::operator()(session::Faceless* faceless) const noexcept { delete faceless; }

session::Faceless& attach_session(AppMain& window, const Settings& settings) {
  window.faceless.reset(new session::Faceless(window.updateuiqueue, settings));
  session::Faceless* f = window.faceless.get();
  AppMain* w = &window;
  window.set_seams(AppMain::Seams{
      .on_connect = [w, f] { OnConnect(*w, *f); },
      .forceconnect = [f] { f->forceconnect(); },
      .killall = [f] { f->killall(); },
  });
  return *f;
}

}  // namespace corvana::gui
