#pragma once
// The main window of peerdesk: ten pages of numbered controls on a fixed
// client area, the status line and log pane of the main page, the
// 1-second timer, the command table and the window's command line. Every
// node operation goes through the NodeHandle; every action writes a
// "GUI_" event to the node's main activity log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/credential_lock.h"
#include "node/core/node_handle.h"
#include "node/services/lan_seed.h"
#include "node/window/known_nodes.h"
#include "node/window/picture_identity.h"
#include "platform/ui/desktop.h"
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
inline constexpr int kChatHistory = 1101;
inline constexpr int kChatText = 1102;
inline constexpr int kChatSend = 1103;
inline constexpr int kPicture = 1950;
inline constexpr int kFirstStripBar = 1600;
inline constexpr int kFirstChatButton = 1200;
inline constexpr int kFirstMailChip = 3000;
inline constexpr int kFirstMailLink = 3400;
inline constexpr int kFirstRelayChip = 3500;
inline constexpr int kFirstPartner = 1780;
inline constexpr int kPartnerBar = 1773;
inline constexpr int kPartnerEdit = 1765;
inline constexpr int kSecretEdit = 1766;
inline constexpr int kBlockEdit = 1767;
inline constexpr int kTopSecret = 1770;
inline constexpr int kRouteTarget = 1779;
inline constexpr int kMailList = 1806;
inline constexpr int kMailView = 1807;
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
// The client area of the 790 x 645 outer window; on a screen whose area
// cannot hold that window it scrolls inside a window that fits.
inline constexpr platform::ui::Size kNodeWindowClient{774, 586};

enum class NodePage { main, chat, mail, files, programs, bluetooth, lan, relay, security, service };

struct NodeWindowOptions {
  std::filesystem::path node_dir;  // the working directory at start
  CredentialEnv credential;        // for the change of the local credential
  // Opens addresses of mail links and the folders of received files; null:
  // nothing is opened.
  platform::ui::Desktop* desktop = nullptr;
  // A copy of the LAN seed's status (any time, node or not); empty: the
  // page shows a stopped beacon.
  std::function<LanSeedStatus()> lan_seed_status;
  // Draws the own picture's files when the window opens, on a thread of
  // its own; empty: draw_identity_files.
  std::function<IdentityPictureState(IdentityPictureState, std::stop_token)> draw_identity;
};

// The node backup archive, as the window drives it.
struct NodeBackupResult {
  bool ok = false;
  std::string message;
  std::string node_id;  // of the restored node
};

// "7v7-node-<id>-<YYYYMMDDhhmmss>.7v7backup" in local time.
std::string default_backup_name(std::string_view node_id, std::int64_t unix_seconds);
// "<dd.mm hh:mm or -> | <from 8> -> <to 8> | <subject or id> | <status> | attempts=<n>".
std::string format_mail_row(const MailListEntry& row);
// A NETWORK RULES field: only decimal digits, not empty, within 64 bits.
std::optional<std::uint64_t> read_rule_field(std::string_view text);
// The LAN page's found devices: "<name> <ip>:<port> ..." lines joined by
// CR LF; "Scanning..." without one.
std::string format_lan_devices(const std::vector<LanDevice>& devices);
// One capability table line: "<12 of id>[ *ACTIVE*] | on:Y route:- ...".
std::string format_tunnel_row(const RelayRow& row);
// The Details text of one capability row, lines ended by CR LF.
std::string format_forwarding_details(const RelayRow& row);
// Why a received file may not be opened ("" when it may): a file that is
// not a regular file inside `files_dir`, has an exec bit, starts like a
// program or has a program's file type.
std::string refuse_received_file(const std::filesystem::path& files_dir,
                                 const std::filesystem::path& file);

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
  // When another node holds the node directory, says so in the log pane
  // ("GUI_NODE_LOCK" and who holds it); the window stays as it is.
  void note_directory_lock();

  // ---- Nodes, chat and partners ----
  void refresh_routes_page();
  void refresh_chat_history();
  bool send_chat_message();
  void pick_node_id_row(int control_id);
  void refresh_partner_list();
  const std::vector<std::string>& partners() const { return partners_; }
  int first_partner() const { return first_partner_; }
  int strip_offset(int kind) const { return strip_offsets_[kind]; }

  // ---- Mail and files ----
  void refresh_mail_folder();
  void show_mail_item(int index);
  void send_mail_from_form();
  void list_mail_files();
  const std::vector<MailListEntry>& mail_rows() const { return mail_rows_; }

  // ---- Picture identity ----
  // Shows the own picture. A picture that must be drawn anew is drawn on a
  // thread of its own while the stored one (of an earlier log size) is
  // shown; the new one is shown when it is done.
  void load_identity_picture();
  // Waits for that drawing, then shows its picture; nothing when none
  // runs. The tool window's own renderings wait for it first.
  void finish_identity_picture();
  const IdentityPictureState& own_picture() const { return own_picture_; }
  platform::ui::Window* picture_window() const { return picture_window_.get(); }

 private:
  // A node button of a strip and the node it shows.
  struct NodeButton {
    platform::ui::Control control;
    KnownNode node;
  };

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
  void on_destroyed();

  void start_node();
  // After a failed start: when the directory lock was the reason, writes
  // "GUI_NODE_LOCK" with the handle's text and returns it; else "".
  std::string note_held_lock();
  void stop_node();
  void copy_caption(int id);
  void pick_relay_request();
  void new_mail_form();
  void browse_attachment();
  void shutdown_node();
  platform::ui::Control control(int id) const;
  bool page_visible(NodePage page) const { return page_ == page; }
  KnownNodeSources known_sources();

  // Node strips and route tools.
  // One owner-drawn node button, id first_id + chips.size(), 24 high; its
  // tooltip is the node id and `tooltip_tail`.
  void add_node_chip(std::vector<NodeButton>& chips, int first_id, const KnownNode& node,
                     platform::ui::Rect rect, bool visible, std::string_view tooltip_tail = "");
  void clear_node_strips();
  void build_node_strip(int kind, const KnownNodeList& list);
  void scroll_strip(int kind, int position);
  void import_bootstrap_file();
  void run_route_tool(int control_id);
  void pick_partner_row(int row);
  void scroll_partners(int position);
  void apply_partner_crypto();
  void toggle_top_secret_for_all();
  void reconnect_node();
  bool draw_node_button(const platform::ui::DrawItem& item, platform::ui::Painter& painter);
  bool draw_partner_button(const platform::ui::DrawItem& item, platform::ui::Painter& painter);

  // Mail.
  void build_mail_node_chips();
  void destroy_mail_links();
  void retry_selected_mail(bool remove);
  void open_mail_link(const std::string& url);
  void open_received_file(int index);

  // Beacon pages.
  void refresh_beacon_pages();
  LanSeedStatus lan_seed_status() const;
  void start_node_for_beacon();
  void toggle_bluetooth_seed();
  void toggle_lan_seed();

  // Relay page.
  void refresh_relay_page();
  void build_relay_node_chips();
  void refresh_relay_node_chips();
  void show_forwarding_details(int row);
  void pick_capability_row();
  bool draw_forwarding_item(const platform::ui::DrawItem& item, platform::ui::Painter& painter);
  void run_relay_action(int control_id);
  void toggle_relay_service();
  void proxy_step();

  // Service page.
  void create_backup_from_window();
  void restore_backup_from_window();
  void open_picture_window();
  // The NETWORK RULES dialog; the main window takes no input while it is open.
  void edit_network_rules();
  void save_network_rules_from_dialog();
  void simulate_identity_picture(bool simulate, bool force);
  // The current own picture becomes `result`, its preview shown on the
  // main page, and the start's "PICTURE_IDENTITY" event is written.
  void show_own_picture(const IdentityPictureState& result);
  void show_picture(platform::ui::Window& window, platform::ui::Control picture,
                    const std::filesystem::path& png, int size);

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

  // The node strips: chat buttons (all four strips), mail and relay chips.
  std::vector<NodeButton> chat_buttons_;
  std::vector<NodeButton> mail_chips_;
  std::vector<NodeButton> relay_chips_;
  std::vector<RelayRow> relay_rows_;  // the capability table's rows
  int strip_offsets_[kKnownNodeKinds] = {0, 0, 0, 0};
  std::vector<std::string> partners_;
  int first_partner_ = 0;
  std::vector<MailListEntry> mail_rows_;
  std::vector<platform::ui::Control> mail_links_;
  std::vector<std::filesystem::path> file_paths_;
  IdentityPictureState own_picture_;
  // The start's drawing of the own picture and its result (written by that
  // thread, read after the join). It posts to window_, so it ends first.
  std::jthread picture_drawing_;
  IdentityPictureState drawn_picture_;
  std::unique_ptr<platform::ui::Window> picture_window_;
  std::unique_ptr<platform::ui::Window> rules_window_;  // NETWORK RULES
  platform::ui::Control proxy_label_;  // the relay page's "System proxy:" line
  bool browser_started_ = false;       // a managed browser ran
};

}  // namespace node
