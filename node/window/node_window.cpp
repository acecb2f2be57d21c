// The peerdesk main window: its pages, the main page's status line and
// log pane, the timer and the command table.
//
// Pages are lists of controls built once; a page is shown by hiding every
// other list and showing its own.

#include "node/window/node_window.h"

#include <exception>
#include <utility>

#include "base/node_directory_lock.h"
#include "node/console/command_line.h"
#include "node/mail/mail_store.h"
#include "node/window/credential_dialogs.h"
#include "node/window/program_pictures.h"
#include "node/window/window_messages.h"
#include "node/window/window_text.h"
#include "platform/crypto/crypto.h"

namespace node {
namespace {

namespace ui = platform::ui;
namespace id = window_id;

constexpr ui::Color kShutdownFill = ui::rgb(122, 28, 20);
constexpr ui::Color kShutdownBorder = ui::rgb(83, 18, 14);
constexpr char kShutdownCaption[] = "Shutdown node";
// The event that tells of another node holding the node directory.
constexpr char kHeldLockEvent[] = "GUI_NODE_LOCK";

// Adds the controls of one page, each to the page's list, hidden unless
// the page is the main page.
class PageBuilder {
 public:
  PageBuilder(ui::Window& window, std::vector<ui::Control>& list, bool visible)
      : window_(window), list_(list), visible_(visible) {}

  ui::Control add(ui::ControlSpec spec) {
    spec.visible = visible_;
    const ui::Control control = window_.add_control(spec);
    list_.push_back(control);
    return control;
  }

  ui::Control button(int control_id, std::string_view caption, int x, int y, int width,
                     int height) {
    return add(spec(ui::ControlKind::push_button, control_id, caption, {x, y, width, height}));
  }

  ui::Control label(std::string_view caption, int x, int y, int width = 130) {
    return add(spec(ui::ControlKind::label, 0, caption, {x, y, width, 22}));
  }

  ui::Control field(int control_id, int x, int y, int width) {
    ui::ControlSpec s = spec(ui::ControlKind::value_field, control_id, "-", {x, y, width, 22});
    s.sunken = true;
    return add(s);
  }

  ui::Control edit(int control_id, int x, int y, int width, int height, bool password = false) {
    ui::ControlSpec s = spec(ui::ControlKind::edit, control_id, "", {x, y, width, height});
    s.sunken = true;
    s.password = password;
    return add(s);
  }

  // Multi-line, with a vertical scroll bar.
  ui::Control text_area(int control_id, int x, int y, int width, int height, bool read_only) {
    ui::ControlSpec s =
        spec(ui::ControlKind::multi_line_edit, control_id, "", {x, y, width, height});
    s.sunken = true;
    s.read_only = read_only;
    s.vertical_scroll_bar = true;
    return add(s);
  }

  ui::Control list_box(int control_id, int x, int y, int width, int height,
                       bool owner_drawn = false) {
    ui::ControlSpec s = spec(ui::ControlKind::list_box, control_id, "", {x, y, width, height});
    s.sunken = true;
    s.vertical_scroll_bar = true;
    s.owner_drawn_items = owner_drawn;
    return add(s);
  }

  // A label and a value field on one row; the label stands 2 pixels lower.
  void field_row(std::string_view caption, int label_x, int control_id, int x, int y, int width) {
    label(caption, label_x, y + 2);
    field(control_id, x, y, width);
  }

  static ui::ControlSpec spec(ui::ControlKind kind, int control_id, std::string_view text,
                              ui::Rect rect) {
    return control_spec(kind, control_id, std::string(text), rect);
  }

 private:
  ui::Window& window_;
  std::vector<ui::Control>& list_;
  const bool visible_;
};

void wipe(std::string& text) {
  platform::crypto::secure_zero(text.data(), text.size());
  text.clear();
}

}  // namespace

NodeWindow::NodeWindow(ui::Backend& ui, NodeHandle& handle, NodeWindowOptions options)
    : ui_(ui),
      handle_(handle),
      options_(std::move(options)),
      log_(options_.node_dir),
      mail_(std::make_unique<MailStore>(options_.node_dir)) {}

NodeWindow::~NodeWindow() {
  // The picture's drawing posts to the window: it ends before the window.
  picture_drawing_.request_stop();
  if (picture_drawing_.joinable()) picture_drawing_.join();
}

bool NodeWindow::create() {
  ui::WindowSpec spec;
  spec.title = kNodeWindowTitle;
  spec.client = kNodeWindowClient;
  spec.minimize_box = true;
  spec.menus.push_back(
      ui::Menu{"Security", {ui::MenuItem{id::kLocalCredentialMenu, "Local credential..."}}});
  ui::WindowHandlers handlers;
  handlers.command = [this](const ui::Command& command) { on_command(command); };
  handlers.draw = [this](const ui::DrawItem& item, ui::Painter& painter) {
    return on_draw(item, painter);
  };
  handlers.key = [this](const ui::KeyEvent& key) { return on_key(key); };
  handlers.timer = [this](int timer_id) { on_timer(timer_id); };
  handlers.scroll = [this](ui::Control, int control_id, int position) {
    if (control_id == id::kPartnerBar) scroll_partners(position);
    const int kind = control_id - id::kFirstStripBar;
    if (kind >= 0 && kind < kKnownNodeKinds) scroll_strip(kind, position);
  };
  handlers.link = [this](ui::Control, int control_id, const std::string& url) {
    if (control_id >= id::kFirstMailLink && control_id < id::kFirstMailLink + 40) {
      open_mail_link(url);
    }
  };
  handlers.destroyed = [this] { on_destroyed(); };
  window_ = ui_.create_window(spec, std::move(handlers));
  if (!window_) return false;
  create_main_controls();
  window_->start_timer(id::kRefreshTimer, 1000);
  window_->show();
  return true;
}

void NodeWindow::close() {
  if (window_) window_->close();
}

ui::Control NodeWindow::control(int control_id) const { return window_->find(control_id); }

void NodeWindow::write_event(std::string_view kind, std::string_view text) {
  log_.write_event(kind, text);
}

// ---- Building the pages ----

void NodeWindow::create_main_controls() {
  build_main_page();
  build_chat_page();
  build_service_page();
  build_security_page();
  build_programs_page();
  build_bluetooth_page();
  build_lan_page();
  build_relay_page();
  build_mail_page();
  build_files_page();
  refresh_status_line();
  write_event("GUI_START", "peerdesk");
  load_identity_picture();
  refresh_log_pane();
}

void NodeWindow::build_main_page() {
  PageBuilder p(*window_, pages_[NodePage::main], true);
  p.label("Status:", 20, 20);
  p.field(id::kStatus, 160, 18, 285);
  p.label("NodeID:", 20, 55);
  p.button(id::kNodeIdButton, "-", 160, 48, 405, 32);
  p.label("Port:", 20, 90);
  p.field(id::kPort, 160, 88, 285);
  p.label("Bootstrap:", 20, 125);
  p.field(id::kBootstrap, 160, 123, 285);
  p.label("Seed URL:", 20, 160);
  p.button(id::kSeedUrlButton, "-", 160, 153, 285, 32);
  ui::ControlSpec picture =
      PageBuilder::spec(ui::ControlKind::picture, 1950, "", {470, 88, 96, 96});
  picture.sunken = true;
  picture.notify = true;
  p.add(picture);
  p.button(id::kStart, "Start", 20, 205, 120, 32);
  p.button(id::kStop, "Stop", 150, 205, 120, 32);
  const char* const page_buttons[] = {"Service", "Chat", "Mail", "Programs", "Files", "Security"};
  for (int i = 0; i < 6; ++i) p.button(1013 + i, page_buttons[i], 590, 18 + 40 * i, 120, 32);
  p.label("Command:", 20, 255);
  ui::ControlSpec command =
      PageBuilder::spec(ui::ControlKind::edit, id::kCommand, "", {160, 253, 285, 24});
  command.sunken = true;
  // A "secret" line holds a shared word: it is masked from its first blank on.
  command.masked_after = "secret ";
  p.add(command);
  p.button(id::kRun, "Run", 455, 250, 120, 32);
  p.label("Log output:", 20, 295);
  p.text_area(id::kLogPane, 20, 320, 730, 260, true);
}

void NodeWindow::build_chat_page() {
  PageBuilder p(*window_, pages_[NodePage::chat], false);
  p.button(1100, "Back", 650, 18, 100, 30);
  const char* const counts[] = {"Bootstrap:", "Hard:", "Soft:", "Runtime:"};
  for (int i = 0; i < 4; ++i) {
    p.label(counts[i], 20, 20 + 35 * i);
    p.field(1104 + i, 110, 18 + 35 * i, 70);
  }
  for (int n = 0; n < 4; ++n) {
    ui::ControlSpec bar =
        PageBuilder::spec(ui::ControlKind::scroll_bar, 1600 + n, "", {195, 43 + 35 * n, 555, 12});
    bar.visible = false;
    strip_scroll_bars_.push_back(window_->add_control(bar));
  }
  p.label("Messages:", 20, 170);
  p.text_area(1101, 20, 195, 730, 300, true);
  p.edit(id::kChatText, 20, 515, 600, 26);
  p.button(id::kChatSend, "Send", 635, 512, 115, 32);
}

void NodeWindow::build_service_page() {
  PageBuilder p(*window_, pages_[NodePage::service], false);
  p.button(1700, "Back", 650, 18, 100, 30);
  p.button(1761, "Import bootstrap.dat", 20, 24, 180, 36);
  p.button(1762, "Reconnect", 20, 74, 180, 36);
  p.button(1763, "Backup node", 20, 124, 180, 36);
  p.button(1775, "NETWORK RULES", 20, 174, 180, 36);
  p.button(1764, "Find myself", 20, 224, 180, 44);
  p.button(1951, "Picture Identity", 20, 278, 180, 44);
  ui::ControlSpec shutdown = PageBuilder::spec(ui::ControlKind::owner_drawn_button, id::kShutdown,
                                               kShutdownCaption, {20, 338, 180, 36});
  shutdown.tab_stop = true;
  p.add(shutdown);
  p.label("Route tools", 230, 24);
  ui::ControlSpec partner = PageBuilder::spec(ui::ControlKind::edit, 1779, "", {230, 54, 520, 27});
  partner.sunken = true;
  partner.tab_stop = true;
  partner.placeholder = "Partner node_id";
  p.add(partner);
  p.button(1776, "Lookup", 230, 96, 150, 36);
  p.button(1777, "Resolve", 395, 96, 150, 36);
  p.button(1778, "Punch", 560, 96, 150, 36);
}

void NodeWindow::build_security_page() {
  PageBuilder p(*window_, pages_[NodePage::security], false);
  p.button(1700, "Back", 650, 18, 100, 30);
  p.label("Security", 20, 24);
  p.button(1760, "Local credential", 20, 62, 180, 36);
  p.button(1770, "Top secret for all: OFF", 220, 62, 210, 36);
  p.label("Partners", 20, 124);
  for (int n = 0; n < 18; ++n) {
    p.add(PageBuilder::spec(ui::ControlKind::owner_drawn_button, 1780 + n, "",
                            {20 + 36 * n, 150, 30, 30}));
  }
  ui::ControlSpec bar =
      PageBuilder::spec(ui::ControlKind::scroll_bar, id::kPartnerBar, "", {20, 186, 648, 16});
  bar.visible = false;
  window_->add_control(bar);
  partners_.clear();
  first_partner_ = 0;
  p.label("Crypto for partner", 20, 226);
  p.label("Partner:", 20, 264);
  p.edit(1765, 110, 260, 610, 24);
  p.label("Secret:", 20, 298);
  p.edit(1766, 110, 294, 610, 24, true);
  p.label("Block:", 20, 332);
  const ui::Control block = p.edit(1767, 110, 328, 160, 24);
  window_->set_text(block, "0");
  p.button(1768, "Set crypto for partner", 290, 324, 190, 34);
}

void NodeWindow::build_programs_page() {
  PageBuilder p(*window_, pages_[NodePage::programs], false);
  p.button(1730, "Back", 650, 18, 100, 30);
  p.label("Programs", 20, 20, 600);
  struct Entry {
    int id;
    int picture;
    int y;
    const char* caption;
    int width;
    const char* label;
  };
  const Entry entries[] = {
      {1731, kBluetoothPicture, 65, "Bluetooth Beacon", 250, "BLE Lighthouse"},
      {1732, kLanPicture, 180, "Local Area Network Beacon", 300, "LAN Lighthouse"},
      {1735, kRelayPicture, 295, "Relay / Tunnel", 250, "Visible consent corridors"}};
  for (const Entry& e : entries) {
    ui::ControlSpec picture =
        PageBuilder::spec(ui::ControlKind::picture, e.id, "", {20, e.y, 80, 80});
    picture.notify = true;
    window_->set_image(p.add(picture), program_picture(e.picture));
    p.button(e.id, e.caption, 120, e.y, e.width, 34);
    p.label(e.label, 120, e.y + 40);
  }
}

namespace {

// A beacon sub-page: its "Programs" button, two title lines, the start
// button and rows of a label and a value field.
struct FieldRow {
  const char* caption;
  int label_x;
  int id;
  int x;
  int y;
  int width;
};

struct BeaconPage {
  int programs_id;
  const char* title;
  const char* subtitle;
  int start_id;
  const char* start_caption;
  std::vector<FieldRow> rows;
};

void build_beacon_page(PageBuilder& p, const BeaconPage& page) {
  p.button(page.programs_id, "Programs", 620, 18, 130, 30);
  p.label(page.title, 20, 20);
  p.label(page.subtitle, 20, 45);
  p.button(page.start_id, page.start_caption, 20, 75, 260, 34);
  for (const FieldRow& r : page.rows) p.field_row(r.caption, r.label_x, r.id, r.x, r.y, r.width);
}

}  // namespace

void NodeWindow::build_bluetooth_page() {
  PageBuilder p(*window_, pages_[NodePage::bluetooth], false);
  build_beacon_page(p, BeaconPage{1733,
                                  "Bluetooth Beacon",
                                  "BLE Lighthouse",
                                  1701,
                                  "Start Bluetooth Seed Beacon",
                                  {{"Status:", 20, 1702, 160, 128, 285},
                                   {"Seed URL:", 20, 1703, 160, 163, 590},
                                   {"Advertising:", 20, 1704, 160, 198, 120},
                                   {"Received:", 300, 1711, 400, 198, 80},
                                   {"Nearby:", 500, 1705, 590, 198, 80},
                                   {"Last received:", 20, 1712, 160, 233, 590},
                                   {"Adapter:", 20, 1706, 160, 283, 590},
                                   // 120 wide like the Advertising field above it,
                                   // so that it ends before "Peripheral:".
                                   {"BLE:", 20, 1707, 160, 318, 120},
                                   {"Peripheral:", 300, 1708, 400, 318, 160},
                                   {"Publisher:", 20, 1709, 160, 353, 285},
                                   {"Error:", 20, 1710, 160, 388, 590}}});
}

void NodeWindow::build_lan_page() {
  PageBuilder p(*window_, pages_[NodePage::lan], false);
  build_beacon_page(p, BeaconPage{1734,
                                  "Local Area Network Beacon",
                                  "LAN Lighthouse",
                                  1720,
                                  "Start LAN Seed Beacon",
                                  {{"Status:", 20, 1721, 160, 128, 285},
                                   {"Seed URL:", 20, 1722, 160, 163, 590},
                                   {"Broadcasts:", 20, 1723, 160, 198, 120},
                                   {"Received:", 300, 1724, 400, 198, 80},
                                   {"Nearby:", 500, 1725, 590, 198, 80},
                                   {"Last received:", 20, 1726, 160, 233, 590}}});
  p.label("Found devices:", 20, 280);
  p.text_area(1727, 160, 278, 590, 180, true);
}

void NodeWindow::build_relay_page() {
  PageBuilder p(*window_, pages_[NodePage::relay], false);
  p.button(1736, "Programs", 620, 18, 130, 30);
  p.label("Forwarding / Relay", 20, 20);
  p.label("One approved SOCKS exit at a time. No multi-hop.", 20, 48, 560);
  p.button(1747, "Start Relay", 20, 78, 130, 32);
  p.label("Known nodes:", 170, 84);
  p.label("Node ID:", 20, 124);
  p.edit(id::kRelayNodeId, 95, 122, 420, 24);
  p.button(1741, "Request tunnel", 525, 118, 130, 32);
  p.label("Incoming requests \u2014 select one to inspect and decide:", 20, 155);
  p.list_box(id::kRelayRequests, 20, 178, 730, 70);
  struct Button {
    int id;
    const char* caption;
    int x;
    int width;
  };
  const Button decisions[] = {{1742, "Approve", 20, 86}, {1755, "Allow peer", 112, 96},
                              {1743, "Reject", 214, 76}, {1744, "Cancel", 296, 76},
                              {1745, "Close", 378, 70},  {1749, "Revoke", 454, 80}};
  for (const Button& b : decisions) p.button(b.id, b.caption, b.x, 255, b.width, 30);
  p.label("Forwarding capability table:", 20, 298);
  p.list_box(1754, 20, 322, 730, 86, true);
  const Button exits[] = {{1750, "Start SOCKS", 20, 115},
                          {1751, "Stop using", 174, 105},
                          {1752, "Auto exit", 288, 96},
                          {1756, "Open browser", 393, 115},
                          {1753, "Details", 517, 86}};
  for (const Button& b : exits) p.button(b.id, b.caption, b.x, 416, b.width, 30);
  proxy_label_ = p.label("System proxy: -", 615, 422, 135);
  p.label("Details / access history:", 20, 455);
  p.text_area(1746, 20, 480, 730, 72, true);
}

void NodeWindow::build_mail_page() {
  PageBuilder p(*window_, pages_[NodePage::mail], false);
  p.button(1800, "Back", 650, 18, 100, 30);
  struct Button {
    int id;
    const char* caption;
    int x;
    int width;
  };
  const Button folders[] = {{1801, "Inbox", 20, 90},
                            {1802, "Outbox", 115, 90},
                            {1803, "Sent", 210, 90},
                            {1804, "Receipts", 305, 100},
                            {1805, "Relay", 410, 90}};
  for (const Button& b : folders) p.button(b.id, b.caption, b.x, 18, b.width, 30);
  p.list_box(1806, 20, 88, 730, 130);
  p.label("View:", 20, 226);
  p.text_area(1807, 20, 250, 730, 125, true);
  p.label("To:", 20, 392);
  p.edit(id::kMailTo, 70, 390, 300, 24);
  p.label("Attach:", 390, 392);
  p.edit(id::kMailAttach, 455, 390, 215, 24);
  p.button(id::kMailBrowse, "Browse", 680, 388, 70, 28);
  p.label("Link:", 20, 426);
  p.edit(id::kMailLink, 70, 424, 680, 24);
  p.label("Body:", 20, 462);
  p.text_area(id::kMailBody, 70, 460, 445, 72, false);
  p.button(1810, "New", 525, 460, 95, 32);
  p.button(1811, "Send", 630, 460, 95, 32);
  const Button actions[] = {{1812, "Retry all", 20, 105},
                            {1813, "Retry selected", 135, 130},
                            {1814, "Refresh", 275, 100},
                            {1815, "Delete", 385, 100}};
  for (const Button& b : actions) p.button(b.id, b.caption, b.x, 558, b.width, 30);
}

void NodeWindow::build_files_page() {
  PageBuilder p(*window_, pages_[NodePage::files], false);
  p.button(1900, "Back", 650, 18, 100, 30);
  p.label("Mail files:", 20, 22);
  p.list_box(id::kFilesList, 20, 62, 730, 510);
}

// ---- Switching pages ----

void NodeWindow::show_page(NodePage page) {
  for (auto& [list_page, controls] : pages_) {
    if (list_page == page) continue;
    for (const ui::Control c : controls) window_->set_visible(c, false);
  }
  for (const ui::Control c : pages_[page]) window_->set_visible(c, true);
  page_ = page;
  const bool program_page = page == NodePage::programs || page == NodePage::bluetooth ||
                            page == NodePage::lan || page == NodePage::relay;
  if (!program_page) program_subpage_ = 0;
  if (page != NodePage::mail && !program_page) destroy_mail_links();
  if (page != NodePage::chat) {
    for (const NodeButton& b : chat_buttons_) window_->set_visible(b.control, false);
    for (const ui::Control c : strip_scroll_bars_) window_->set_visible(c, false);
  }
  if (page != NodePage::mail && page != NodePage::programs) {
    for (const NodeButton& b : mail_chips_) window_->set_visible(b.control, false);
  }
  if (page == NodePage::programs) {
    for (const NodeButton& b : relay_chips_) window_->set_visible(b.control, false);
  }
  // The partner scroll bar stands outside the page lists.
  if (page != NodePage::security) window_->set_visible(control(id::kPartnerBar), false);
}

void NodeWindow::show_main_page() {
  show_page(NodePage::main);
  refresh_status_line();
  refresh_log_pane();
}

void NodeWindow::show_chat_page() {
  show_page(NodePage::chat);
  refresh_routes_page();
  refresh_chat_history();
  window_->set_focus(control(id::kChatText));
}

void NodeWindow::show_mail_page() {
  show_page(NodePage::mail);
  refresh_mail_folder();
  window_->set_focus(control(id::kMailTo));
}

void NodeWindow::show_files_page() {
  show_page(NodePage::files);
  list_mail_files();
  window_->set_focus(control(id::kFilesList));
}

void NodeWindow::show_programs_page() {
  show_page(NodePage::programs);
  program_subpage_ = 0;
}

void NodeWindow::show_security_page() {
  show_page(NodePage::security);
  refresh_partner_list();
}

void NodeWindow::show_service_page() {
  show_page(NodePage::service);
  refresh_beacon_pages();
}

void NodeWindow::show_program_subpage(int number) {
  show_programs_page();
  const NodePage pages[] = {NodePage::bluetooth, NodePage::lan, NodePage::relay};
  if (number < 1 || number > 3) return;
  show_page(pages[number - 1]);
  program_subpage_ = number;
  refresh_beacon_pages();
  if (number == 3) {
    refresh_relay_page();
    build_relay_node_chips();
  }
}

// ---- Main page ----

void NodeWindow::refresh_status_line() {
  const NodeStatus status = handle_.status();
  window_->set_text(control(id::kStatus), status.running ? "Running" : "Stopped");
  window_->set_text(control(id::kNodeIdButton), status.node_id.empty() ? "-" : status.node_id);
  window_->set_text(control(id::kPort),
                    status.tcp_port >= 1 ? std::to_string(status.tcp_port) : "-");
  window_->set_text(control(id::kBootstrap), status.bootstrap_mode ? "ON" : "OFF");
  window_->set_text(control(id::kSeedUrlButton), status.seed_url.empty() ? "-" : status.seed_url);
  window_->set_enabled(control(id::kStart), !status.running);
  window_->set_enabled(control(id::kStop), status.running);
  window_->set_enabled(control(id::kRun), true);
}

void NodeWindow::refresh_log_pane() {
  const ui::Control pane = control(id::kLogPane);
  window_->set_text(pane, log_pane_text(read_log_tail(log_.main_log_path())));
  window_->scroll_to_end(pane);
}

void NodeWindow::run_console_command() {
  const ui::Control edit = control(id::kCommand);
  std::string typed = window_->text(edit);
  std::string line = trim_text(typed);
  wipe(typed);
  if (line.empty()) return;
  window_->set_text(edit, "");  // a masked line is wiped first
  CommandLineServices services;
  services.handle = &handle_;
  services.write_event = [this](std::string_view kind, std::string_view text) {
    write_event(kind, text);
  };
  services.node_dir = options_.node_dir;
  services.mail = mail_.get();
  services.start_node = [this] { start_node(); };
  services.before_stop = [this] { proxy_step(); };
  services.set_mail_folder = [this](const std::string& folder) {
    mail_folder_ = folder;
    if (page_visible(NodePage::mail)) refresh_mail_folder();
  };
  try {
    run_command_line(services, line);
  } catch (const std::exception& e) {
    write_event("GUI_COMMAND_ERROR", e.what());
  }
  wipe(line);
  refresh_status_line();
  refresh_log_pane();
  if (page_visible(NodePage::chat)) {
    refresh_routes_page();
    refresh_chat_history();
  }
  if (page_visible(NodePage::security)) refresh_partner_list();
  if (page_visible(NodePage::mail)) refresh_mail_folder();
}

// ---- Events ----

void NodeWindow::on_command(const ui::Command& command) {
  const int cid = command.id;
  if ((cid >= id::kFirstChatButton && cid < id::kFirstChatButton + 320) ||
      (cid >= id::kFirstMailChip && cid < id::kFirstMailChip + 320)) {
    pick_node_id_row(cid);
    return;
  }
  if (cid >= id::kFirstRelayChip && cid < id::kFirstRelayChip + 320) {
    pick_node_id_row(cid);
    return;
  }
  if (cid >= id::kFirstPartner && cid < id::kFirstPartner + 18) {
    pick_partner_row(cid - id::kFirstPartner);
    return;
  }
  switch (command.id) {
    case id::kChatSend:
      (void)send_chat_message();
      return;
    case 1761:
      import_bootstrap_file();
      return;
    case 1762:
      reconnect_node();
      return;
    case 1763:
      create_backup_from_window();
      return;
    case 1764:
      restore_backup_from_window();
      return;
    case 1768:
      apply_partner_crypto();
      return;
    case id::kTopSecret:
      toggle_top_secret_for_all();
      return;
    case 1776:
    case 1777:
    case 1778:
      run_route_tool(command.id);
      return;
    case id::kMailList:
      if (command.kind == ui::CommandKind::selection_changed) {
        show_mail_item(window_->list_selection(control(id::kMailList)));
      }
      return;
    case 1811:
      send_mail_from_form();
      return;
    case 1812:
      (void)handle_.refresh_mail();
      refresh_mail_folder();
      return;
    case 1813:
      retry_selected_mail(false);
      return;
    case 1814:
      refresh_mail_folder();
      return;
    case 1815:
      retry_selected_mail(true);
      return;
    case id::kFilesList:
      if (command.kind == ui::CommandKind::double_click) {
        open_received_file(window_->list_selection(control(id::kFilesList)));
      }
      return;
    case id::kPicture:
    case 1951:
      open_picture_window();
      return;
    case 1741:
    case 1742:
    case 1743:
    case 1744:
    case 1745:
    case 1749:
    case 1750:
    case 1751:
    case 1752:
    case 1753:
    case 1755:
    case 1756:
      run_relay_action(command.id);
      return;
    case 1747:
      toggle_relay_service();
      return;
    case 1701:
      toggle_bluetooth_seed();
      return;
    case 1720:
      toggle_lan_seed();
      return;
    case 1775:
      edit_network_rules();
      return;
    case id::kStart:
      start_node();
      return;
    case id::kStop:
      stop_node();
      return;
    case id::kRun:
      run_console_command();
      return;
    case id::kNodeIdButton:
    case id::kSeedUrlButton:
      copy_caption(command.id);
      return;
    case 1013:
      show_service_page();
      return;
    case 1014:
      show_chat_page();
      return;
    case 1015:
      show_mail_page();
      return;
    case 1016:
    case 1733:
    case 1734:
    case 1736:
      show_programs_page();
      return;
    case 1017:
      show_files_page();
      return;
    case 1018:
      show_security_page();
      return;
    case 1100:
    case 1700:
    case 1730:
    case 1800:
    case 1900:
      show_main_page();
      return;
    case 1731:
      show_program_subpage(1);
      return;
    case 1732:
      show_program_subpage(2);
      return;
    case 1735:
      show_program_subpage(3);
      return;
    case id::kRelayRequests:
      if (command.kind == ui::CommandKind::selection_changed) pick_relay_request();
      return;
    case 1754:
      if (command.kind == ui::CommandKind::selection_changed) pick_capability_row();
      return;
    case 1760:
    case id::kLocalCredentialMenu:
      change_local_credential(ui_.dialogs(), *window_, options_.credential);
      return;
    case id::kShutdown:
      shutdown_node();
      return;
    case 1810:
      new_mail_form();
      return;
    case id::kMailBrowse:
      browse_attachment();
      return;
    default:
      break;
  }
  if (command.id >= 1801 && command.id <= 1805) {
    const char* const folders[] = {"inbox", "outbox", "sent", "receipts", "relay"};
    mail_folder_ = folders[command.id - 1801];
    refresh_mail_folder();
    return;
  }
}

void NodeWindow::on_timer(int timer_id) {
  if (timer_id != id::kRefreshTimer) return;
  refresh_status_line();
  if (page_ == NodePage::chat) {
    refresh_routes_page();
    refresh_chat_history();
    return;
  }
  if (page_ == NodePage::service || program_subpage_ != 0) {
    refresh_beacon_pages();
    if (program_subpage_ == 3) refresh_relay_page();
    return;
  }
  if (page_ == NodePage::mail || page_ == NodePage::files) return;
  refresh_log_pane();
}

bool NodeWindow::on_draw(const ui::DrawItem& item, ui::Painter& painter) {
  if (draw_partner_button(item, painter) || draw_node_button(item, painter) ||
      draw_forwarding_item(item, painter)) {
    return true;
  }
  if (item.id != id::kShutdown) return false;
  painter.fill(item.rect, kShutdownFill);
  painter.frame(item.rect, kShutdownBorder, 1);
  ui::Rect text = item.rect;
  if (item.pressed) {
    text.x += 1;
    text.y += 1;
  }
  ui::TextAlign centred;
  centred.horizontal = ui::TextAlign::center;
  centred.vertical_center = true;
  painter.text(text, kShutdownCaption, ui::kWhite, centred);
  if (item.focused) {
    painter.focus_rect(
        ui::Rect{item.rect.x + 3, item.rect.y + 3, item.rect.width - 6, item.rect.height - 6});
  }
  return true;
}

bool NodeWindow::on_key(const ui::KeyEvent& key) {
  // Enter in the chat text sends the message and does not reach the edit.
  if (key.id != id::kChatText || key.key != ui::Key::enter) return false;
  (void)send_chat_message();
  return true;
}

void NodeWindow::on_destroyed() {
  window_->stop_timer(id::kRefreshTimer);
  write_event("GUI_EXIT", "peerdesk");
  proxy_step();
  handle_.stop();
  ui_.quit(0);
}

// ---- Actions ----

void NodeWindow::start_node() {
  write_event("GUI_NODE_START", "requested");
  bool started = false;
  try {
    started = handle_.start(/*bootstrap=*/false, /*serve_seed=*/true);
  } catch (const std::exception&) {
    started = false;  // the node's own events say why
  }
  std::string held;
  if (started) {
    const std::string url = handle_.get_seed_url();
    write_event("GUI_NODE_START", url.empty() ? "ok seed_url_empty" : "ok " + url);
  } else {
    write_event("GUI_NODE_START", "failed");
    held = note_held_lock();
  }
  refresh_status_line();
  refresh_log_pane();
  if (!held.empty()) {
    (void)ui_.dialogs().message_box(
        window_.get(), message_spec("This node cannot start: " + held +
                                        ".\r\nIt can start here once that node has stopped.",
                                    "Start", ui::MessageIcon::warning));
  }
}

void NodeWindow::note_directory_lock() {
  const std::optional<std::string> busy = base::node_directory_busy_text(options_.node_dir);
  if (!busy) return;
  write_event(kHeldLockEvent, *busy + "; this window's node can start once it has stopped");
  refresh_log_pane();
}

std::string NodeWindow::note_held_lock() {
  const std::string error = handle_.last_error();
  if (!base::is_node_directory_busy_text(error)) return {};
  write_event(kHeldLockEvent, error);
  return error;
}

void NodeWindow::stop_node() {
  write_event("GUI_NODE_STOP", "requested");
  proxy_step();
  handle_.stop();
  write_event("GUI_NODE_STOP", "ok");
  refresh_status_line();
  refresh_log_pane();
}

void NodeWindow::copy_caption(int control_id) {
  const std::string caption = window_->text(control(control_id));
  if (caption.empty() || caption == "-") return;
  (void)ui_.clipboard().set_text(caption);
  refresh_log_pane();
}

void NodeWindow::pick_relay_request() {
  const ui::Control list = control(id::kRelayRequests);
  const int selected = window_->list_selection(list);
  if (selected < 0) return;
  const std::string text = window_->list_text(list, selected);
  const std::size_t bar = text.find(" | ");
  window_->set_text(control(id::kRelayNodeId), text.substr(0, bar));
}

void NodeWindow::new_mail_form() {
  for (const int control_id : {id::kMailTo, id::kMailBody, id::kMailAttach, id::kMailLink}) {
    window_->set_text(control(control_id), "");
  }
  window_->set_focus(control(id::kMailTo));
}

void NodeWindow::browse_attachment() {
  ui::FileDialogSpec spec;
  spec.filters.push_back(ui::FileFilter{"All files", {"*.*"}});
  const std::optional<std::string> path = ui_.dialogs().open_file(window_.get(), spec);
  if (path) window_->set_text(control(id::kMailAttach), *path);
}

void NodeWindow::shutdown_node() {
  ui::MessageBoxSpec ask;
  ask.text = "Stop VPN, Relay, network listeners and close the application?";
  ask.title = "Shutdown node";
  ask.icon = ui::MessageIcon::warning;
  ask.buttons = ui::MessageButtons::yes_no;
  ask.default_answer = ui::MessageAnswer::no;
  if (ui_.dialogs().message_box(window_.get(), ask) != ui::MessageAnswer::yes) return;
  write_event("GUI_NODE_SHUTDOWN", "requested");
  proxy_step();
  handle_.stop();
  write_event("GUI_NODE_SHUTDOWN", "ok");
  window_->close();
}

}  // namespace node
