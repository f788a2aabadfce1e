#include "platform/system_proxy.h"

namespace corvana {

// POSIX desktops keep their proxy in the environment, which settings.h reads.
std::optional<SystemProxyConfig> read_system_proxy_config() { return std::nullopt; }

}  // namespace corvana
