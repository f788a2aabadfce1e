/*
 * Keeps two strings in the user's settings. Each call opens its own QSettings, and the two writers
 * sync before they return, so a value does not wait for a later flush.
 */
#include "gui/remembered_user.h"

#include <QSettings>

namespace corvana::gui {
namespace {

constexpr const char* kOrganization = "Corvana";
constexpr const char* kApplication = "Corvana linker";
constexpr const char* kUserKey = "login/user_name";
constexpr const char* kDeviceKey = "login/device";

QSettings store() {
  return QSettings(QSettings::NativeFormat, QSettings::UserScope, kOrganization, kApplication);
}

}  // namespace

QString remembered_user_name() { return store().value(kUserKey).toString(); }

void remember_user_name(const QString& user_name) {
  QSettings s = store();
  // Has to come before the new name is written, since it compares with the stored one. Logging in
  // again under the same name keeps the device.
  if (s.value(kUserKey).toString() != user_name) s.remove(kDeviceKey);
  s.setValue(kUserKey, user_name);
  s.sync();
}

QString remembered_device() { return store().value(kDeviceKey).toString(); }

void remember_device(const QString& serno) {
  QSettings s = store();
  if (serno.isEmpty())
    s.remove(kDeviceKey);
  else
    s.setValue(kDeviceKey, serno);
  s.sync();
}

}  // namespace corvana::gui
