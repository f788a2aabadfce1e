#pragma once
// What the windows need from outside: the HTTPS client, the addresses, the
// unattended mode and the action that ends the program. Tests replace the
// parts that would end the process.
//
// Thread contract: built before the first window and read-only afterwards;
// used on the main thread.

#include <chrono>
#include <functional>
#include <string>

namespace corvana::net {
class HttpsClient;
}

namespace corvana::gui {

struct GuiContext {
  const net::HttpsClient* http = nullptr;  // must outlive every window
  std::string version;                     // CURRENT_VERSION
  std::string backend_url;                 // scheme://host[:port], no trailing slash
  std::string manifest_url;

  // Information boxes close by themselves after `box_close_after`, each one
  // after writing a console line with its title and text.
  bool unattended = false;
  std::chrono::milliseconds box_close_after{3000};

  // Ends the program with the given exit status. The executable leaves the
  // event loop; tests record the call.
  std::function<void(int status)> end_program;

  // Time limits of the backend requests; a request that runs into one is a
  // network failure.
  std::chrono::milliseconds login_time_limit{std::chrono::seconds(20)};
  std::chrono::milliseconds devices_time_limit{std::chrono::seconds(20)};
};

}  // namespace corvana::gui
