#pragma once
// The first lines of each run in the support log: the version and process
// id, the platform and the settings in effect (addresses and folders), so that support can
// read what a run was configured with. No secret is among them: the password
// is no setting, and the lines pass through the secret scrubber when logged.
//
// Thread contract: any thread; reads nothing but its argument, the process
// id and the system's name.

#include <string>
#include <vector>

#include "platform/settings.h"

namespace corvana {

std::vector<std::string> run_header_lines(const Settings& s);

}  // namespace corvana
