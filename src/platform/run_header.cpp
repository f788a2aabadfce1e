#include "platform/run_header.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace corvana {
namespace {

#ifdef _WIN32
// "Windows 10.0.19045 x86_64". GetVersionExW answers with what the
// program's manifest declares it knows (6.2 without one); RtlGetVersion
// answers with the version that runs.
std::string system_name() {
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get_version =
      ntdll ? reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
            : nullptr;
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  std::string name = "Windows";
  if (get_version && get_version(&version) == 0)
    name += " " + std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) + "." +
            std::to_string(version.dwBuildNumber);
  else
    name += " (version unknown)";
  // The machine's processor, not the one this program was built for (an
  // x86_64 program runs emulated on ARM64).
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return name + " x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64: return name + " arm64";
    case PROCESSOR_ARCHITECTURE_INTEL: return name + " x86";
    default: return name + " unknown machine";
  }
}

unsigned long process_id() { return GetCurrentProcessId(); }
#else
std::string system_name() {
  struct utsname u{};
  if (::uname(&u) != 0) return "unknown system";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

long process_id() { return ::getpid(); }
#endif

std::string or_text(const std::optional<std::string>& value, const char* unset) {
  return value ? *value : std::string(unset);
}

}  // namespace

std::vector<std::string> run_header_lines(const Settings& s) {
  std::string ports;
  for (const auto& pattern : s.serial_patterns) ports += (ports.empty() ? "" : ":") + pattern;
  return {
      "Corvana linker " + s.version + " starting as process " + std::to_string(process_id()),
      "Platform: " + std::string(to_string(s.os)) + " build on " + system_name(),
      "Backend: " + s.backend_url,
      "Socket server: " + s.socket_url,
      "Update manifest: " + s.manifest_url,
      "CA file: " + or_text(s.ca_file, "the system store"),
      "Serial ports: " + (ports.empty() ? std::string("COM0..COM29") : ports),
      "Cache folder: " + or_text(s.cache_dir, "none"),
      "Log folder: " + or_text(s.log_dir, "none"),
      "Quality library: " + s.ngb_library,
      "Upload time limit: " + std::to_string(s.upload_timeout.count()) + " s",
      "Update key: " + or_text(s.update_pubkey_file, "embedded"),
  };
}

}  // namespace corvana
