#pragma once
// The last user name that logged in, and the device that user chose last,
// kept in the platform's settings store (QSettings: a file under the user's
// configuration folder here, the registry or the preferences elsewhere) so
// that the next start offers them again. Never the password.
//
// The device belongs to the name it is stored with: remembering another
// name forgets it.
//
// Thread contract: main thread only.

#include <QString>

namespace corvana::gui {

QString remembered_user_name();
void remember_user_name(const QString& user_name);

// Empty when none is remembered.
QString remembered_device();
// An empty serial number forgets the device.
void remember_device(const QString& serno);

}  // namespace corvana::gui
