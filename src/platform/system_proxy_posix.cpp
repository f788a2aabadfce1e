#include "platform/system_proxy.h"

namespace corvana {

// POSIX desktops keep their proxy in the environment, which settings.h reads.
std::optional<SystemProxyConfig> read_system_proxy_config() { return std::nullopt; }

std::optional<ProxySettings> automatic_proxy_for(const std::string&) { return std::nullopt; }

}  // namespace corvana
