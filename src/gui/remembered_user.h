#pragma once
// The last user name that logged in, kept in the platform's settings store
// (QSettings: a file under the user's configuration folder here, the
// registry or the preferences elsewhere) so that the login window offers it
// at the next start. Only the name: the password is never stored.
//
// Thread contract: main thread only.

#include <QString>

namespace corvana::gui {

QString remembered_user_name();
void remember_user_name(const QString& user_name);

}  // namespace corvana::gui
