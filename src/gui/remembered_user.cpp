#include "gui/remembered_user.h"

#include <QSettings>

namespace corvana::gui {
namespace {

constexpr const char* kOrganization = "Corvana";
constexpr const char* kApplication = "Corvana linker";
constexpr const char* kKey = "login/user_name";

}  // namespace

QString remembered_user_name() {
  const QSettings store(QSettings::NativeFormat, QSettings::UserScope, kOrganization, kApplication);
  return store.value(kKey).toString();
}

void remember_user_name(const QString& user_name) {
  QSettings store(QSettings::NativeFormat, QSettings::UserScope, kOrganization, kApplication);
  store.setValue(kKey, user_name);
  store.sync();
}

}  // namespace corvana::gui
