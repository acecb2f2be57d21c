#pragma once
// The main window of peerdesk: ten pages of numbered controls on a fixed
// client area, the status line and log pane of the main page, the
// 1-second timer, the command table and the window's command line. Every
// node operation goes through the NodeHandle; every action writes a
// "GUI_" event to the node's main activity log.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/credential_lock.h"
#include "node/core/node_handle.h"
#include "platform/ui/ui.h"

namespace node {

class MailStore;

// Control and menu ids the window's logic reads or dispatches on.
namespace window_id {
inline constexpr int kPort = 1002;
inline constexpr int kBootstrap = 1003;
inline constexpr int kStart = 1005;
inline constexpr int kStop = 1006;
inline constexpr int kLogPane = 1007;
inline constexpr int kStatus = 1008;
inline constexpr int kCommand = 1009;
inline constexpr int kRun = 1010;
inline constexpr int kNodeIdButton = 1011;
inline constexpr int kSeedUrlButton = 1012;
inline constexpr int kChatText = 1102;
inline constexpr int kChatSend = 1103;
inline constexpr int kRelayNodeId = 1740;
inline constexpr int kRelayRequests = 1748;
inline constexpr int kShutdown = 1774;
inline constexpr int kMailTo = 1808;
inline constexpr int kMailBody = 1809;
inline constexpr int kMailAttach = 1816;
inline constexpr int kMailLink = 1817;
inline constexpr int kMailBrowse = 1818;
inline constexpr int kFilesList = 1901;
inline constexpr int kLocalCredentialMenu = 1990;
inline constexpr int kRefreshTimer = 1;
}  // namespace window_id

inline constexpr char kNodeWindowTitle[] = "7V7 Node GUI";
// The client area of the 790 x 645 outer window.
inline constexpr platform::ui::Size kNodeWindowClient{774, 586};

enum class NodePage { main, chat, mail, files, programs, bluetooth, lan, relay, security, service };

struct NodeWindowOptions {
  std::filesystem::path node_dir;  // the working directory at start
  CredentialEnv credential;        // for the change of the local credential
};

// One thread: the backend's. Holds the handle and the backend by reference.
class NodeWindow {
 public:
  NodeWindow(platform::ui::Backend& ui, NodeHandle& handle, NodeWindowOptions options);
  ~NodeWindow();
  NodeWindow(const NodeWindow&) = delete;
  NodeWindow& operator=(const NodeWindow&) = delete;

  // Makes the window with every page, fills the status line, writes
  // "GUI_START" and starts the timer. False when the window cannot be made.
  [[nodiscard]] bool create();
  platform::ui::Window& window() { return *window_; }
  // Closes the window after the current event, as its close button does;
  // nothing before create().
  void close();

  // ---- Pages ----
  void show_main_page();
  void show_chat_page();
  void show_mail_page();
  void show_files_page();
  void show_programs_page();
  void show_security_page();
  void show_service_page();
  // 1 Bluetooth beacon, 2 LAN beacon, 3 relay.
  void show_program_subpage(int number);
  NodePage visible_page() const { return page_; }
  int program_subpage() const { return program_subpage_; }
  const std::string& current_mail_folder() const { return mail_folder_; }

  // ---- Main page ----
  void refresh_status_line();
  void refresh_log_pane();
  // Runs the line of the command edit (the Run button).
  void run_console_command();

  void write_event(std::string_view kind, std::string_view text);

 private:
  void create_main_controls();
  void build_main_page();
  void build_chat_page();
  void build_service_page();
  void build_security_page();
  void build_programs_page();
  void build_bluetooth_page();
  void build_lan_page();
  void build_relay_page();
  void build_mail_page();
  void build_files_page();
  void show_page(NodePage page);

  void on_command(const platform::ui::Command& command);
  void on_timer(int timer_id);
  bool on_draw(const platform::ui::DrawItem& item, platform::ui::Painter& painter);
  bool on_key(const platform::ui::KeyEvent& key);
  void on_text_changed(platform::ui::Control control, int id);
  void on_destroyed();

  void start_node();
  void stop_node();
  void copy_caption(int id);
  void pick_relay_request();
  void new_mail_form();
  void browse_attachment();
  void shutdown_node();
  void not_built(int id);
  platform::ui::Control control(int id) const;

  platform::ui::Backend& ui_;
  NodeHandle& handle_;
  const NodeWindowOptions options_;
  ActivityLog log_;
  std::unique_ptr<MailStore> mail_;
  std::unique_ptr<platform::ui::Window> window_;
  std::map<NodePage, std::vector<platform::ui::Control>> pages_;
  // The chat strips' scroll bars, outside every page list (shown only by
  // the strips).
  std::vector<platform::ui::Control> strip_scroll_bars_;
  NodePage page_ = NodePage::main;
  int program_subpage_ = 0;
  std::string mail_folder_ = "inbox";
};

}  // namespace node
