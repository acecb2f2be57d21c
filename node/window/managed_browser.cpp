// The managed browser and the system proxy text.

#include "node/window/managed_browser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

namespace node {
namespace {

constexpr char kSocksProxy[] = "socks5://127.0.0.1:1080";
constexpr char kResolverRules[] = "MAP * ~NOTFOUND , EXCLUDE 127.0.0.1";

std::string lower_file_name(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

}  // namespace

std::vector<std::string> find_browser() {
  std::vector<std::string> candidates;
  if (const char* browser = std::getenv("BROWSER"); browser != nullptr && *browser != '\0') {
    candidates.emplace_back(browser);
  }
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "microsoft-edge",
                           "opera", "firefox"}) {
    candidates.emplace_back(name);
  }
  return candidates;
}

std::filesystem::path managed_browser_dir(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path(ec) / ("7v7-managed-browser-" + std::string(name));
  if (ec) return {};
  (void)::mkdir(dir.c_str(), 0700);
  // A shared temp folder: use the folder only when it is ours.
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return {};
  }
  (void)::chmod(dir.c_str(), 0700);
  return dir;
}

std::string firefox_prefs_text() {
  return "user_pref(\"network.proxy.type\", 1);\n"
         "user_pref(\"network.proxy.socks\", \"127.0.0.1\");\n"
         "user_pref(\"network.proxy.socks_port\", 1080);\n"
         "user_pref(\"network.proxy.socks_version\", 5);\n"
         "user_pref(\"network.proxy.socks_remote_dns\", true);\n"
         "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n";
}

void write_firefox_prefs(const std::filesystem::path& profile) {
  std::ofstream out(profile / "prefs.js", std::ios::binary | std::ios::trunc);
  if (out) out << firefox_prefs_text();
}

std::vector<std::string> launch_managed_browser(const std::string& browser) {
  if (lower_file_name(browser).find("firefox") != std::string::npos) {
    const std::filesystem::path profile = managed_browser_dir("firefox-profile");
    if (profile.empty()) return {};
    write_firefox_prefs(profile);
    return {"-no-remote", "-profile", profile.string(), kManagedBrowserStartPage};
  }
  const std::filesystem::path profile = managed_browser_dir("chromium-profile");
  if (profile.empty()) return {};
  return {"--user-data-dir=" + profile.string(), std::string("--proxy-server=") + kSocksProxy,
          std::string("--host-resolver-rules=") + kResolverRules, kManagedBrowserStartPage};
}

bool open_managed_browser(platform::ui::Desktop* desktop, const EventSink& write_event) {
  if (desktop != nullptr) {
    for (const std::string& candidate : find_browser()) {
      const std::vector<std::string> args = launch_managed_browser(candidate);
      if (args.empty()) continue;  // no private profile to be had
      if (desktop->start_detached(candidate, args)) {
        write_event("GUI_BROWSER_OPEN", candidate);
        return true;
      }
    }
  }
  write_event("GUI_BROWSER_OPEN", "failed");
  return false;
}

std::string describe_system_proxy() {
  for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy",
                           "HTTP_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string("System proxy: ") + value;
  }
  return "System proxy: OFF";
}

void restore_system_proxy(const EventSink& write_event) {
  write_event("GUI_BROWSER_PROXY", "restored (no proxy setting was changed)");
}

}  // namespace node
