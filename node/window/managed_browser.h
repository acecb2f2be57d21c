#pragma once
// The managed browser of the relay page: an installed browser started with
// a private profile of its own whose traffic goes through the node's SOCKS5
// exit on 127.0.0.1:1080, the proxy given as argv elements (Chromium
// family) or in the private profile's "prefs.js" (Firefox); never through a
// shell line. The window never changes the desktop's proxy settings.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/activity_log.h"
#include "platform/ui/desktop.h"

namespace node {

inline constexpr char kManagedBrowserStartPage[] = "https://example.org/";

// The programs tried in order: $BROWSER when set, then the usual Chromium
// family and Firefox names (looked up in PATH by the starter).
std::vector<std::string> find_browser();

// The private profile folder "<temp>/7v7-managed-browser-<name>" (0700,
// ours, not a link), created; empty when it cannot be had safely.
std::filesystem::path managed_browser_dir(std::string_view name);

// The six proxy lines of the Firefox profile.
std::string firefox_prefs_text();
void write_firefox_prefs(const std::filesystem::path& profile);

// The arguments (argv[1..]) for `browser`: Firefox by its file name (any
// case), otherwise the Chromium family. Writes the Firefox prefs.
std::vector<std::string> launch_managed_browser(const std::string& browser);

// Tries every candidate until one starts; "GUI_BROWSER_OPEN" with its path,
// or "failed".
bool open_managed_browser(platform::ui::Desktop* desktop, const EventSink& write_event);

// "System proxy: OFF" or "System proxy: <server>" from the proxy variables
// of the environment the window runs in (what it can reach on Linux).
std::string describe_system_proxy();
// The proxy step of a stop: the window changes no proxy setting and no
// desktop proxy store is reached on Linux, so nothing is undone; the log
// says so. The window runs it once a managed browser was started.
void restore_system_proxy(const EventSink& write_event);

}  // namespace node
