// The node window's known-node strips, route tools, chat, partners and
// crypto controls, and Reconnect.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <fstream>
#include <set>

#include "node/core/activity_log.h"
#include "node/core/crypto_state.h"
#include "node/core/identity.h"
#include "node/core/text_util.h"
#include "node/window/node_window.h"
#include "node/window/window_messages.h"
#include "node/window/window_text.h"
#include "platform/crypto/crypto.h"

namespace node {
namespace {

namespace ui = platform::ui;
namespace id = window_id;

constexpr int kMaxChatButtons = 320;
constexpr int kStripRows[kKnownNodeKinds] = {18, 53, 88, 123};
constexpr int kPartnerRows = 18;
constexpr std::size_t kChatHistoryLines = 40;
constexpr char kEnterPartnerId[] = "Enter a valid partner node_id.";

std::string first_two(std::string_view id) { return std::string(id.substr(0, 2)); }

ui::TextAlign centred() {
  ui::TextAlign align;
  align.horizontal = ui::TextAlign::center;
  align.vertical_center = true;
  return align;
}

bool is_chat_line(std::string_view line) {
  for (const char* word : {"CHAT", "SEND", "MESSAGE", "RECV", "GUI_CHAT"}) {
    if (line.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The newest chat-related lines of the main log, oldest first.
std::vector<std::string> read_chat_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::deque<std::string> kept;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || is_hex_payload_kind(line) || !is_chat_line(line)) continue;
    kept.push_back(std::move(line));
    if (kept.size() > kChatHistoryLines) kept.pop_front();
  }
  return std::vector<std::string>(kept.begin(), kept.end());
}

}  // namespace

KnownNodeSources NodeWindow::known_sources() {
  KnownNodeSources sources;
  sources.node_dir = options_.node_dir;
  sources.main_log = log_.main_log_path();
  sources.own_id = handle_.status().node_id;
  // Without a running node the own id is still the one of identity.dat.
  if (sources.own_id.empty()) sources.own_id = read_identity(options_.node_dir);
  sources.endpoints = handle_.list_node_endpoints();
  return sources;
}

// ---- Strips ----

void NodeWindow::add_node_chip(std::vector<NodeButton>& chips, int first_id,
                               const KnownNode& node, ui::Rect rect, bool visible,
                               std::string_view tooltip_tail) {
  ui::ControlSpec spec;
  spec.kind = ui::ControlKind::owner_drawn_button;
  spec.id = first_id + static_cast<int>(chips.size());
  spec.text = first_two(node.node_id);
  spec.rect = rect;
  spec.visible = visible;
  spec.tooltip = node.node_id + std::string(tooltip_tail);
  chips.push_back(NodeButton{window_->add_control(spec), node});
}

void NodeWindow::clear_node_strips() {
  for (const NodeButton& b : chat_buttons_) window_->destroy(b.control);
  for (const NodeButton& b : mail_chips_) window_->destroy(b.control);
  chat_buttons_.clear();
  mail_chips_.clear();
}

void NodeWindow::refresh_routes_page() {
  const PeerCounts counts = handle_.get_peer_counts();
  const KnownNodeSources sources = known_sources();
  KnownNodeList lists[kKnownNodeKinds];
  for (int kind = 0; kind < kKnownNodeKinds; ++kind) lists[kind] = collect_known_rerur(sources, kind);
  const int counters[kKnownNodeKinds] = {counts.bootstrap, counts.known, counts.soft, counts.runtime};
  for (int kind = 0; kind < kKnownNodeKinds; ++kind) {
    const int shown = std::max(counters[kind], static_cast<int>(lists[kind].size()));
    window_->set_text(control(1104 + kind), std::to_string(shown));
  }
  clear_node_strips();
  for (int kind = 0; kind < kKnownNodeKinds; ++kind) build_node_strip(kind, lists[kind]);
}

void NodeWindow::build_node_strip(int kind, const KnownNodeList& list) {
  const int y = kStripRows[kind];
  const int offset = strip_offsets_[kind];
  const bool chat_visible = page_visible(NodePage::chat);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const int x = 195 - offset + 36 * static_cast<int>(i);
    if (x > 750) break;
    if (x + 32 <= 194) continue;
    if (static_cast<int>(chat_buttons_.size()) >= kMaxChatButtons) break;
    add_node_chip(chat_buttons_, id::kFirstChatButton, list[i], {x, y, 32, 24}, chat_visible);
  }
  const int n = static_cast<int>(list.size());
  const int maximum = n < 16 ? 0 : 36 * n - 555;
  strip_offsets_[kind] = std::min(offset, maximum);
  const ui::Control bar = strip_scroll_bars_[static_cast<std::size_t>(kind)];
  window_->set_scroll_range(bar, 0, maximum, 60);
  window_->set_scroll_position(bar, strip_offsets_[kind]);
  window_->set_visible(bar, chat_visible && n > 15);
}

void NodeWindow::scroll_strip(int kind, int position) {
  strip_offsets_[kind] = std::max(0, position);
  refresh_routes_page();  // holds the offset to the strip's maximum
}

// ---- Route tools ----

void NodeWindow::import_bootstrap_file() {
  ui::FileDialogSpec spec;
  spec.filters = {ui::FileFilter{"bootstrap.dat", {"bootstrap.dat"}},
                  ui::FileFilter{"Data files", {"*.dat"}}, ui::FileFilter{"All files", {"*.*"}}};
  const std::optional<std::string> chosen = ui_.dialogs().open_file(window_.get(), spec);
  if (!chosen) return;
  std::error_code ec;
  const std::filesystem::path target = options_.node_dir / "bootstrap.dat";
  if (std::filesystem::equivalent(*chosen, target, ec)) {
    ec = std::make_error_code(std::errc::file_exists);  // a copy onto itself
  } else {
    ec.clear();
    std::filesystem::copy_file(*chosen, target, std::filesystem::copy_options::overwrite_existing,
                               ec);
  }
  if (ec) {
    (void)ui_.dialogs().message_box(
        window_.get(), message_spec(ec.message(), "Import bootstrap.dat", ui::MessageIcon::error));
    return;
  }
  write_event("GUI_BOOTSTRAP_IMPORT", *chosen);
  (void)ui_.dialogs().message_box(
      window_.get(), message_spec("bootstrap.dat imported.", "Service", ui::MessageIcon::information));
}

void NodeWindow::run_route_tool(int control_id) {
  const std::string target = trim_text(window_->text(control(id::kRouteTarget)));
  std::string report;
  std::string kind;
  std::string title;
  std::string text;
  if (control_id == 1776) {
    report = handle_.lookup_node(target, "service:manual");
    kind = "GUI_LOOKUP";
    title = "Lookup";
    text = "Lookup started: " + report;
  } else if (control_id == 1777) {
    report = handle_.resolve_node(target);
    kind = "GUI_RESOLVE";
    title = "Resolve";
    text = report;
  } else {
    report = handle_.punch_node(target);
    kind = "GUI_PUNCH";
    title = "Punch";
    text = report;
  }
  if (report.empty()) text = kEnterPartnerId;
  write_event(kind, text);
  (void)ui_.dialogs().message_box(
      window_.get(), message_spec(text, title,
                             report.empty() ? ui::MessageIcon::warning
                                            : ui::MessageIcon::information));
}

// ---- Chat ----

void NodeWindow::refresh_chat_history() {
  const ui::Control history = control(id::kChatHistory);
  window_->set_text(history, log_pane_text(read_chat_lines(log_.main_log_path())));
  window_->scroll_to_end(history);
}

bool NodeWindow::send_chat_message() {
  const ui::Control edit = control(id::kChatText);
  const std::string line = trim_text(window_->text(edit));
  if (line.empty()) return false;
  const auto next_word = [](std::string_view& rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && rest[n] != ' ' && rest[n] != '\t') ++n;
    const std::string word(rest.substr(0, n));
    rest.remove_prefix(n);
    return word;
  };
  std::string_view rest = line;
  const std::string first = next_word(rest);
  const std::string node_id = next_word(rest);
  const std::string text = trim_text(rest);
  bool sent = false;
  if (first == "send" && !node_id.empty() && !text.empty()) {
    sent = handle_.send_chat(node_id, text);
    if (sent) {
      write_event("GUI_CHAT_SEND", node_id + " " + text);
      window_->set_text(edit, "");
    } else {
      write_event("GUI_CHAT_SEND", "failed " + node_id);
    }
  } else {
    write_event("GUI_CHAT_SEND", "bad_command");
  }
  refresh_chat_history();
  return sent;
}

void NodeWindow::pick_node_id_row(int control_id) {
  const auto pick = [control_id](const std::vector<NodeButton>& list, int first)
      -> const KnownNode* {
    const int index = control_id - first;
    if (index < 0 || index >= static_cast<int>(list.size())) return nullptr;
    return &list[static_cast<std::size_t>(index)].node;
  };
  if (control_id < id::kFirstMailChip) {
    if (const KnownNode* node = pick(chat_buttons_, id::kFirstChatButton)) {
      const ui::Control edit = control(id::kChatText);
      window_->set_text(edit, "send " + node->node_id + " ");
      window_->set_focus(edit);
      window_->scroll_to_end(edit);
    }
  } else if (control_id < id::kFirstRelayChip) {
    if (const KnownNode* node = pick(mail_chips_, id::kFirstMailChip)) {
      window_->set_text(control(id::kMailTo), node->node_id);
      window_->set_focus(control(id::kMailBody));
    }
  } else if (const KnownNode* node = pick(relay_chips_, id::kFirstRelayChip)) {
    window_->set_text(control(id::kRelayNodeId), node->node_id);
    window_->set_focus(control(id::kRelayNodeId));
  }
}

bool NodeWindow::draw_node_button(const ui::DrawItem& item, ui::Painter& painter) {
  const auto find = [&item](const std::vector<NodeButton>& list, int first) -> const KnownNode* {
    const int index = item.id - first;
    if (index < 0 || index >= static_cast<int>(list.size()) || index >= 320) return nullptr;
    return &list[static_cast<std::size_t>(index)].node;
  };
  const KnownNode* node = nullptr;
  if (item.id >= id::kFirstRelayChip) {
    node = find(relay_chips_, id::kFirstRelayChip);
  } else if (item.id >= id::kFirstMailChip) {
    node = find(mail_chips_, id::kFirstMailChip);
  } else if (item.id >= id::kFirstChatButton && item.id < id::kFirstChatButton + 320) {
    node = find(chat_buttons_, id::kFirstChatButton);
  }
  if (node == nullptr) return false;
  const bool a = node->active;
  const bool r = node->recent;
  painter.fill(item.rect, a ? ui::rgb(0, 190, 80) : r ? ui::rgb(48, 150, 74) : ui::rgb(205, 205, 205));
  painter.frame(item.rect,
                a ? ui::rgb(0, 95, 38) : r ? ui::rgb(22, 105, 48) : ui::rgb(130, 130, 130),
                a ? 3 : 1);
  painter.text(item.rect, first_two(node->node_id), (r || a) ? ui::kWhite : ui::rgb(40, 40, 40),
               centred());
  return true;
}

// ---- Partners and crypto ----

void NodeWindow::refresh_partner_list() {
  const bool visible = page_visible(NodePage::security);
  const ui::Control bar = control(id::kPartnerBar);
  if (!visible) {
    for (int k = 0; k < kPartnerRows; ++k) window_->set_visible(control(id::kFirstPartner + k), false);
    window_->set_visible(bar, false);
    return;
  }
  std::set<std::string> ids;
  for (const Peer& peer : handle_.list_node_endpoints()) {
    if (is_node_id(peer.node_id)) ids.insert(peer.node_id);
  }
  CryptoState& crypto = get_crypto_state(options_.node_dir);
  for (const PeerCryptoState& peer : crypto.snapshot_peers()) {
    if (is_node_id(peer.peer)) ids.insert(peer.peer);
  }
  partners_.assign(ids.begin(), ids.end());
  const int n = static_cast<int>(partners_.size());
  first_partner_ = std::min(first_partner_, n > kPartnerRows ? n - kPartnerRows : 0);
  window_->set_scroll_range(bar, 0, n < 2 ? 0 : n - 1, kPartnerRows);
  window_->set_scroll_position(bar, first_partner_);
  window_->set_visible(bar, true);
  for (int k = 0; k < kPartnerRows; ++k) {
    const ui::Control row = control(id::kFirstPartner + k);
    window_->set_visible(row, first_partner_ + k < n);
    window_->redraw(row);
  }
  window_->set_text(control(id::kTopSecret), crypto.get_global_topsecure()
                                                 ? "Top secret for all: ON"
                                                 : "Top secret for all: OFF");
}

void NodeWindow::pick_partner_row(int row) {
  const int index = first_partner_ + row;
  if (index < 0 || index >= static_cast<int>(partners_.size())) return;
  window_->set_text(control(id::kPartnerEdit), partners_[static_cast<std::size_t>(index)]);
  refresh_partner_list();
}

void NodeWindow::scroll_partners(int position) {
  const int n = static_cast<int>(partners_.size());
  first_partner_ = std::clamp(position, 0, n > kPartnerRows ? n - kPartnerRows : 0);
  window_->set_scroll_position(control(id::kPartnerBar), first_partner_);
  for (int k = 0; k < kPartnerRows; ++k) window_->redraw(control(id::kFirstPartner + k));
}

bool NodeWindow::draw_partner_button(const ui::DrawItem& item, ui::Painter& painter) {
  if (item.id < id::kFirstPartner || item.id >= id::kFirstPartner + kPartnerRows) return false;
  const int index = first_partner_ + item.id - id::kFirstPartner;
  if (index >= static_cast<int>(partners_.size())) return false;
  const std::string& partner = partners_[static_cast<std::size_t>(index)];
  const PeerCryptoState state = get_crypto_state(options_.node_dir).get_peer_state(partner);
  const ui::Color strong = ui::rgb(18, 183, 106);
  const ui::Color weak = ui::rgb(217, 45, 32);
  const int half = item.rect.height / 2;
  painter.fill({item.rect.x, item.rect.y, item.rect.width, half},
               state.outbound_strong ? strong : weak);
  painter.fill({item.rect.x, item.rect.y + half, item.rect.width, item.rect.height - half},
               state.inbound_strong ? strong : weak);
  const bool chosen = trim_text(window_->text(control(id::kPartnerEdit))) == partner;
  painter.frame(item.rect, chosen ? ui::rgb(23, 32, 42) : ui::rgb(130, 130, 130), chosen ? 3 : 1);
  painter.text(item.rect, first_two(partner), ui::kWhite, centred());
  return true;
}

void NodeWindow::apply_partner_crypto() {
  static constexpr char kTitle[] = "Set crypto for partner";
  const std::string partner = trim_text(window_->text(control(id::kPartnerEdit)));
  std::string secret = window_->text(control(id::kSecretEdit));
  const std::string block_text = trim_text(window_->text(control(id::kBlockEdit)));
  std::uint64_t block = 0;
  const auto [stop, error] =
      std::from_chars(block_text.data(), block_text.data() + block_text.size(), block);
  if (error != std::errc() || stop != block_text.data() + block_text.size()) block = 0;
  const auto wipe_secret = [&secret] {
    platform::crypto::secure_zero(secret.data(), secret.size());
    secret.clear();
  };
  if (partner.empty() || secret.empty()) {
    write_event("GUI_CRYPTO_SECRET", "enter partner and secret");
    (void)ui_.dialogs().message_box(
        window_.get(),
        message_spec("Enter partner node_id and secret word.", kTitle, ui::MessageIcon::warning));
    wipe_secret();
    return;
  }
  CryptoState& crypto = get_crypto_state(options_.node_dir);
  if (!crypto.prepare_strong_offer(partner, secret, "")) {
    write_event("GUI_CRYPTO_SECRET", "failed");
    (void)ui_.dialogs().message_box(
        window_.get(), message_spec("Cannot save crypto secret.", kTitle, ui::MessageIcon::error));
  } else {
    write_event("GUI_CRYPTO_SECRET", crypto.describe_peer(partner));
    const bool offered = handle_.offer_strong_crypto(partner);
    write_event("GUI_CRYPTO_OFFER", (offered ? "sent " : "pending_no_route ") + partner);
    if (block != 0) {
      const bool blocked = handle_.block_crypto_peer(partner, block);
      write_event("GUI_CRYPTO_BLOCK", (blocked ? "sent " : "pending_no_route ") + partner);
    }
    window_->set_text(control(id::kSecretEdit), "");
  }
  wipe_secret();
  refresh_partner_list();
  refresh_log_pane();
}

void NodeWindow::toggle_top_secret_for_all() {
  CryptoState& crypto = get_crypto_state(options_.node_dir);
  const bool on = !crypto.get_global_topsecure();
  if (!crypto.set_global_topsecure(on)) {
    write_event("GUI_CRYPTO_TOPSECURE_ALL", "save_failed");
  } else {
    write_event("GUI_CRYPTO_TOPSECURE_ALL", on ? "on" : "off");
  }
  refresh_partner_list();
  refresh_log_pane();
}

void NodeWindow::reconnect_node() {
  proxy_step();
  handle_.stop();
  bool started = false;
  try {
    started = handle_.start(/*bootstrap=*/false, /*serve_seed=*/true);
  } catch (const std::exception&) {
    started = false;
  }
  write_event("GUI_RECONNECT", started ? "ok" : "failed");
  const std::string held = started ? std::string() : note_held_lock();
  refresh_status_line();
  refresh_log_pane();
  (void)ui_.dialogs().message_box(
      window_.get(),
      started ? message_spec("Node reconnected.", "Service", ui::MessageIcon::information)
              : message_spec(held.empty() ? "Reconnect failed." : "Reconnect failed: " + held + ".",
                             "Service", ui::MessageIcon::error));
}

}  // namespace node
