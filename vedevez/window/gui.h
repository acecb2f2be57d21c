#pragma once
// The finance window kiv_vedevez_gui: the one `Gui` object of the process,
// which owns the main window, the language flag, the `rerur` transport and
// the finance engine of its node directory, runs the one-second tick and
// rebuilds the whole page after every change. One thread: the event loop's.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/ui.h"
#include "vedevez/window/links.h"

namespace platform::ui {
class Desktop;
}
namespace platform::proc {
class LockFile;
}

namespace vedevez {

class Transport;
class VedevezEngine;

// Fixed values of the window.
namespace gui {
inline constexpr int kTimerId = 1;
inline constexpr int kTimerMilliseconds = 1000;
inline constexpr int kFirstPageControlId = 2200;
inline constexpr int kPageCount = 13;
inline constexpr int kTransportRestartSeconds = 5;
// The main window opens at its client size where the screen holds it, else
// as large as the screen's area. The pages lay out in a client area no
// smaller than the minimum, which scrolls inside a window smaller than it;
// the minimum holds every page's controls: in width the Infocenter's note
// line (24 + 1050) left of its list's paging button (right - 204), which
// also leaves the Overview's third tile beside the second (694 + 580),
// keeping its console on the page below a marketplace search, and the tab
// bar's "*" (R - 52, R = width - 142) right of the node id (770 + 300); in
// height the Data page's lowest row, which stops moving up at 650 and ends
// 119 lower.
inline constexpr platform::ui::Size kClient{1420, 900};
inline constexpr platform::ui::Size kMinimumClient{24 + 1050 + 204, 650 + 119};
inline constexpr platform::ui::Color kBackground = platform::ui::rgb(247, 245, 252);
inline constexpr platform::ui::Color kGreen = platform::ui::rgb(36, 158, 86);
inline constexpr platform::ui::Color kDarkGreen = platform::ui::rgb(24, 116, 62);
inline constexpr platform::ui::Color kPurple = platform::ui::rgb(105, 68, 190);
inline constexpr platform::ui::Color kDarkPurple = platform::ui::rgb(78, 45, 150);
inline constexpr platform::ui::Color kRed = platform::ui::rgb(190, 40, 40);
}  // namespace gui

// Control ids of the shell.
namespace gui_id {
inline constexpr int kFirstTab = 100;  // 100 + page, pages 0 to 9
inline constexpr int kRefresh = 200;
inline constexpr int kLocalPassword = 201;
inline constexpr int kStartMail = 202;
inline constexpr int kRussian = 203;
inline constexpr int kEnglish = 204;
inline constexpr int kOpenNodeWindow = 205;
inline constexpr int kNodeId = 206;
inline constexpr int kTransportLight = 207;
inline constexpr int kCommandLine = 208;
inline constexpr int kRun = 209;
inline constexpr int kConsoleOutput = 210;
inline constexpr int kSearchScope = 211;
inline constexpr int kSearchKeywords = 212;
inline constexpr int kSearchOwner = 213;
inline constexpr int kMarketplace = 214;
inline constexpr int kInfocenter = 1000;
inline constexpr int kUnreadCounter = 1090;
inline constexpr int kProtectedTransfers = 4000;
inline constexpr int kBrowser = 5000;
}  // namespace gui_id

struct GuiOptions {
  // Where the databases, route files and the language file lie; empty: the
  // folder of the running program.
  std::filesystem::path node_directory;
  // The node program; empty: "rerur" beside the running program.
  std::filesystem::path rerur_program;
  // Whole Unix seconds; empty: now_seconds.
  std::function<std::int64_t()> clock;
  // Opens web addresses and starts peerdesk; null: the session's desktop.
  platform::ui::Desktop* desktop = nullptr;
  // The program registered as the kiv:// handler; empty: the running one.
  std::filesystem::path program_path;
};

// A browser scenario: a named list of "open url=" lines kept in
// browser-scenarios/<id>.kivscript.
struct BrowserScenario {
  std::string id;  // empty: not saved yet
  std::string name;
  std::string body;
};

// One currency in which a seller takes payment, at a rate over a limit
// (0: none), minor units.
struct PaymentOption {
  std::string issuer;
  std::string note;
  std::int64_t numerator = 1;
  std::int64_t denominator = 1;
  std::int64_t limit = 0;
};

class Gui {
 public:
  // Reads the language file. Throws when the node directory cannot be found.
  Gui(platform::ui::Backend& ui, GuiOptions options);
  ~Gui();  // shutdown_backend first
  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;

  // Opens the window (backend, first page, queued link) and runs the event
  // loop; returns its exit code. Throws "cannot create main window".
  int run(std::string_view link);
  // The steps of run() before the event loop.
  void open(std::string_view link);

  // ---- Backend (transport driver and tick) ----
  void initialize_backend();
  // Starts rerur with `password` (unless it runs) and a new engine. Throws
  // the transport's and the engine's errors.
  void start_transport(std::string_view password);
  void on_timer();
  void shutdown_backend();
  void refresh_mail();
  void restore_marketplace_search();

  // ---- Pages ----
  void show_page();
  void create_tab_bar();
  void build_overview_page();
  std::string status_summary();
  // Paints one owner-drawn button; false for ids left to the toolkit.
  bool draw_owner_button(const platform::ui::DrawItem& item, platform::ui::Painter& painter);

  // ---- Commands ----
  void handle_main_command(int id);
  // Commands of the open popup (`popup` is the window they came from).
  void handle_popup_command(int id);
  // Runs one line of the unified console and returns its text. Throws the
  // message to show. Needs an engine.
  std::string execute_console_command(std::string_view line);

  // ---- Controls of the main window (normal font) and their helpers ----
  platform::ui::Control add_button(std::string_view text, int id, int x, int y, int width);
  platform::ui::Control add_edit(int id, int x, int y, int width, int height, std::string_view cue);
  // Line 0 selected; an empty list selects nothing.
  platform::ui::Control add_combo(int id, int x, int y, int width,
                                  const std::vector<std::string>& values,
                                  std::string_view tooltip = {});
  // As add_combo; an empty list shows `placeholder` as its one line.
  platform::ui::Control add_combo_or_placeholder(int id, int x, int y, int width,
                                                 const std::vector<std::string>& values,
                                                 std::string_view placeholder,
                                                 std::string_view tooltip = {});
  std::string read_control_text(int id) const;
  // The text of `id`; throws the fill-in message when it is empty or a
  // placeholder line ("Сначала…", "Create …", "Add …").
  std::string read_required_field(int id, std::string_view russian_caption,
                                  std::string_view english_caption) const;
  // The entry of `values` at the selection of combo box `id`; empty when
  // nothing (or nothing in range) is selected.
  std::string selected_combo_value(int id, const std::vector<std::string>& values) const;
  // As selected_combo_value, but throws "Select an allowed value." instead;
  // `in` (none: the main window) holds the combo box.
  std::string selected_allowed_value(int id, const std::vector<std::string>& values,
                                     const platform::ui::Window* in = nullptr) const;
  // Nothing happens for an empty text or when the clipboard refuses it.
  void copy_to_clipboard(std::string_view text);
  // The chosen path, empty when cancelled.
  std::string choose_file(bool save, bool images);

  // ---- Table views and the finance pages ----
  // One SELECT shown 20 rows a page, cells formatted by column name and
  // list id, with its paging button above the right end. Throws
  // `SqliteError`. `tooltip` replaces the list's own when not empty.
  platform::ui::Control build_table_view(std::string_view query, int x, int y, int width,
                                         int height, int list_id,
                                         std::string_view tooltip = {},
                                         const std::vector<std::string>& values = {});
  void build_balances_page(bool assets);
  void start_row_reconciliation(int row);
  void build_reconciliation_page();
  void build_keys_page();
  void build_masters_page();
  void build_protected_page();
  // The context tool on a value; nothing for an empty value.
  void show_transfer_popup(std::string_view value, std::string_view heading);
  void show_protected_create();
  void show_protection_modal(std::string_view payment_id);
  void refresh_protection_modal();
  void submit_protection_code();
  // The results of the current marketplace search: a count label and list
  // 217 at the given place. Throws `SqliteError`.
  void build_marketplace_page(int x, int y, int width, int height);
  // The order dialog for one result of the current search; nothing when
  // the search has no such item.
  void show_order_and_pay(std::string_view seller, std::string_view item_id);
  const std::string& marketplace_search_id() const { return search_id_; }
  void set_marketplace_search_id(std::string id) { search_id_ = std::move(id); }
  void build_rates_page();
  // The rate popup of a cell of list 1905 (own rates) or 1906 (received);
  // a node id column opens the transfer popup instead.
  void show_rate_popup(platform::ui::Control list, int row, int column);
  void handle_rate_popup_command(int id);
  // The open rate popup's conversation, replaced only when it changed.
  void load_rate_note();
  // The order popup of one order; nothing when there is no such order.
  void show_order_popup(std::string_view order_id);
  // ---- Data page, information popup, Infocenter windows ----
  void build_data_page();
  // Commands 602 to 617 of the Data page; false for other ids.
  bool run_data_command(int id);
  // A node id column (1, 2) opens the transfer popup instead.
  void show_information_popup(platform::ui::Control list, int row, int column);
  void handle_information_popup_command(int id);
  void show_infocenter();
  // The display word of a stored message or log-exchange state.
  std::string ic_state_word(std::string_view state) const;
  platform::ui::Window& open_infocenter_window(std::string_view view);
  void open_infocenter_contact(platform::ui::Control list, int row, int column, bool right);
  void show_infocenter_chat();
  void show_infocenter_letters();
  void show_letter_compose();
  void show_unread_messages();
  void open_unread_message();
  void show_infocenter_profile(bool request);
  void show_infocenter_logs();
  void show_infocenter_transactions();
  // The open Infocenter window's content, written only when it changed.
  void refresh_conversation();
  void handle_infocenter_command(int id);
  void build_work_search_page(bool own);
  void refresh_work_view(bool own);
  void handle_work_page_command(int id);
  void show_work_editor(std::string_view request_id);
  void handle_work_editor_command(int id);
  void load_work_context(std::string_view message_id);
  const std::string& infocenter_view() const { return infocenter_view_; }
  const std::string& infocenter_peer() const { return infocenter_peer_; }
  const std::string& work_search_id() const { return work_search_id_; }

  // ---- Shops, works, currency lots, their editors and pictures ----
  // Page 3 (`works` false) or 4. Throws `SqliteError`.
  void build_works_page(bool works);
  void build_currency_lots_page();
  // The editors of a row; nothing when the row is gone (lots: withdrawn).
  void show_lot_editor(std::string_view item_id);
  void show_item_editor(std::string_view item_id, std::string_view column);
  void show_shop_editor(std::string_view shop_id, std::string_view column);
  // Copies the chosen pictures into IMG and SMALLIMG (making the thumbnail
  // when needed, after asking `owner`) and gives the two node-relative
  // paths; writes no record. Throws the message to show.
  std::pair<std::string, std::string> import_item_images(std::string_view record,
                                                         std::string_view large,
                                                         std::string_view thumbnail,
                                                         platform::ui::Window* owner);
  // Asks, clears the record's pictures, then deletes their files inside
  // IMG and SMALLIMG that no record names any more.
  void delete_record_images(platform::ui::Window* owner, std::string_view key, bool work);
  void remove_node_image_file(std::string_view path, std::string_view folder);
  // The thumbnail of a result of the current marketplace search.
  void show_image_viewer(std::string_view seller, std::string_view item_id);
  // A required amount field: the fill-in message, then the decimal-point one.
  std::int64_t read_decimal_field(int id, std::string_view russian_caption,
                                  std::string_view english_caption) const;
  bool exchange_view() const { return show_currency_lots_; }
  int commerce_view() const { return shop_view_; }
  const std::string& popup_record_id() const { return popup_record_id_; }
  const std::vector<std::string>& shop_copy_recipients() const { return shop_copy_recipients_; }
  platform::ui::Window* active_popup() const { return popup_.get(); }
  bool is_protection_modal() const { return popup_ && popup_is_protection_modal_; }
  const std::map<int, platform::ui::Color>& check_result_colours() const {
    return check_result_colours_;
  }

  // ---- Texts ----
  std::string tr_string(std::string_view russian, std::string_view english) const {
    return std::string(english_ ? english : russian);
  }
  bool english() const { return english_; }
  void set_english(bool english);

  // ---- State the pages and tests read ----
  int page() const { return page_; }
  void set_page(int page) { page_ = page; }
  platform::ui::Window* window() const { return window_.get(); }
  VedevezEngine* engine() const { return engine_.get(); }
  bool has_running_transport() const;
  const std::filesystem::path& node_directory() const { return node_directory_; }
  int client_width() const;
  int client_height() const;
  const std::string& status_text() const { return status_text_; }
  const std::vector<std::string>& pending_links() const { return pending_links_; }

  // ---- Links, their forms and the hand-over from a second start ----
  // Serves the oldest queued link when no popup is open; a buy link waits
  // in its lookup dialog until its item is among the marketplace results.
  void process_pending_links();
  // A modal popup 830 wide that turns the main window's input off while it
  // is open. Throws "Close the current dialog first." while a popup is open.
  platform::ui::Window& create_browser_dialog(std::string_view title, int height);
  void open_pay_form(const VedevezLink& link);
  void open_buy_form(const VedevezLink& link);
  void open_message_form(const VedevezLink& link);
  // The order dialog of a buy link's item; false when no result has it.
  // Throws when several sellers have it.
  bool open_marketplace_buy(const VedevezLink& link, std::string_view search_id);
  void start_buy_link_search();
  void handle_pay_form_command(int id);
  // Commands of the message form, the buy lookup and the scenario editor.
  void compose_message_popup(int id);
  const std::optional<VedevezLink>& waiting_buy_link() const { return waiting_buy_link_; }
  const std::string& waiting_buy_search_id() const { return waiting_buy_search_id_; }
  // One hand-over record ("KIV1" tag, count, link and NUL): true when the
  // link was queued. Refused before the window is shown and while 16
  // links wait.
  bool queue_copydata_request(std::uint32_t tag, std::string_view data);
  // Takes the lock of the node directory. True when another window of it
  // runs and took `link` (this start ends with 0); false when this process
  // holds the lock now. Throws the messages of the hand-over.
  bool acquire_instance_lock(std::string_view link);

  // ---- Browser scenarios and peerdesk ----
  void build_scenarios_page();
  // True when `id` belongs to the scenario page (5000 to 5008).
  bool handle_scenario_command(int id);
  void show_scenario_editor(const BrowserScenario& scenario);
  int selected_scenario_index() const;
  void show_selected_scenario();
  const std::vector<BrowserScenario>& scenarios() const { return scenarios_; }
  // Starts peerdesk beside the program unless one from there runs.
  void open_peerdesk();

 private:
  std::unique_ptr<Transport> make_transport(std::string_view password);
  // At start-up: the window maps at once and says what it waits for while
  // the event loop turns; nothing of the page is built meanwhile. Throws as
  // Transport::wait_for_identity, also when the window closes meanwhile.
  void wait_for_rerur_at_start(Transport& transport);
  void stop_transport();
  // A new engine of the node directory in place of the old one. A refused
  // database file throws its text in the window's language.
  void open_engine();
  // The text of a failure to show, in the window's language where the
  // window knows it (transport_error_text).
  std::string error_text(const std::exception& error) const;
  // Why the offline engine cannot start without local_credential.json: the
  // file rerur writes, and where rerur is or failed.
  std::string missing_credential_text(std::string_view transport_error) const;
  void refresh_transport_light();
  bool run_watchdog(std::int64_t now);
  bool run_mail_and_pumps();
  void add_label(std::string_view text, int x, int y, int width);
  platform::ui::Control add(platform::ui::ControlSpec spec);
  void on_command(const platform::ui::Command& command);
  bool on_key(const platform::ui::KeyEvent& key);
  void show_message(std::string_view text, platform::ui::MessageIcon icon);
  void show_message_on(platform::ui::Window* owner, std::string_view text,
                       platform::ui::MessageIcon icon);
  void build_orders_page();
  void add_page_title(std::string_view text, int reserved);
  std::int64_t now() const;
  std::int64_t count_infocenter_unread();
  void write_master_flag();
  void on_gesture(const platform::ui::Gesture& gesture);
  void on_table_gesture(const platform::ui::Gesture& gesture);
  // The line of console output `output` under `at` into the command line.
  void copy_console_line(platform::ui::Control output, platform::ui::Point at);
  bool on_table_key(const platform::ui::KeyEvent& key);
  bool draw_table_cell(const platform::ui::DrawItem& item, platform::ui::Painter& painter);
  // The enabled cell of a rate list green or red, its note red while the
  // pair's newest message is a change of terms; false for other cells.
  bool draw_rate_cell(const platform::ui::DrawItem& item, platform::ui::Painter& painter);
  // The rate popup's "Enabled" items: "yes" green, "no" red.
  bool draw_popup_item(const platform::ui::DrawItem& item, platform::ui::Painter& painter);
  bool run_page_command(int id);
  // A new popup window in place of the open one: a tool window at the
  // pointer, or with its corner `from_main` right of and below the main
  // window's; else where the system puts it.
  platform::ui::Window& open_popup(std::string_view title, platform::ui::Size client,
                                   bool tool_window, bool at_pointer = true,
                                   std::optional<platform::ui::Point> from_main = std::nullopt);
  // Commands 404 (own rate) and 410 (rate request) of the Rates page.
  void run_rates_command(int id);
  void close_popup();
  // Moves the open popup aside (main window input back on after a modal).
  void retire_popup();
  void on_popup_destroyed(platform::ui::Window* popup);
  platform::ui::Control add_popup_control(platform::ui::ControlSpec spec);
  void add_popup_label(std::string_view text, platform::ui::Rect rect);
  void toggle_master_mode();
  // The commands of the Shops, Works and lots pages: 0 not one of them, 1
  // done and the page to rebuild, 2 done as it is.
  int run_commerce_command(int id);
  // The commands of the lot, product and shop editors; false for others.
  bool run_commerce_popup_command(int id);
  void save_item_editor();
  void send_shop_copies();
  // Command 873 of the order dialog.
  void order_and_pay();
  // Commands 876, 878 and 879 of the order popup.
  void run_order_popup_command(int id);

  platform::ui::Backend& ui_;
  GuiOptions options_;
  std::filesystem::path node_directory_;
  std::unique_ptr<platform::ui::Window> window_;
  platform::ui::Font normal_font_{"Segoe UI", 17, 400};
  platform::ui::Font title_font_{"Segoe UI", 28, 600};
  platform::ui::Font small_bold_font_{"Segoe UI", 15, 600};
  bool show_currency_lots_ = false;
  int page_ = 0;
  bool english_ = false;
  int shop_view_ = 0;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<VedevezEngine> engine_;
  std::atomic<bool> shut_down_{false};
  std::string local_password_;
  std::string search_id_;
  std::string search_keywords_;
  std::string search_owner_;
  std::string search_scope_ = "both";
  std::int64_t last_transport_restart_ = 0;
  std::int64_t fallback_deadline_ = 0;
  std::map<std::string, int> table_offsets_;
  std::map<std::string, int> table_counts_;
  std::map<int, std::string> pager_buttons_;
  std::map<int, platform::ui::Color> check_result_colours_;
  std::unique_ptr<platform::ui::Window> popup_;
  std::vector<std::unique_ptr<platform::ui::Window>> closed_popups_;  // freed after their event
  bool popup_is_protection_modal_ = false;
  // Rate pairs (provider, issuer) whose newest message is a change of terms.
  std::set<std::pair<std::string, std::string>> terms_pairs_;
  // The rate popup's rate and the texts it opened with.
  std::string rate_issuer_;
  std::string rate_provider_;
  std::string rate_edited_field_;
  std::vector<std::string> rate_shop_values_;
  std::map<std::string, std::string> rate_opening_;
  bool rate_edit_shop_ = false, rate_edit_rate_ = false, rate_edit_limit_ = false,
       rate_edit_enabled_ = false;
  // The order dialog's item, as it was read.
  std::string offer_seller_;
  std::string offer_item_;
  std::string offer_shop_;
  std::int64_t offer_price_ = 0;
  std::int64_t offer_available_ = 0;
  std::vector<PaymentOption> offer_options_;
  // The order popup's order, as it was read.
  std::string order_id_;
  bool order_is_buyer_ = false;
  std::int64_t order_seller_total_ = 0;
  std::vector<PaymentOption> order_options_;
  // The Data page's newest backup row at the last build ("id:created").
  std::string backup_marker_;
  std::string information_popup_id_;
  // The open Infocenter window: its view, peer and what it shows.
  platform::ui::Window* infocenter_window_ = nullptr;
  std::string infocenter_view_;
  std::string infocenter_peer_;
  std::string infocenter_shown_;
  std::vector<std::string> infocenter_letter_ids_;
  std::vector<std::string> infocenter_log_ids_;
  std::vector<std::string> unread_message_ids_;
  struct WorkRow {
    std::string owner;
    std::string request_id;
    std::string name;
    std::int64_t price = 0;
  };
  std::string work_search_id_;
  std::vector<WorkRow> work_rows_;
  std::string edited_work_request_;
  std::string work_owner_;
  std::string work_request_id_;
  std::string work_peer_;
  std::int64_t work_price_ = 0;
  // The editors' record as it was when they opened, the clicked column,
  // and the shop editor's recipients (box 900 + i).
  std::string popup_record_id_;
  std::string popup_column_;
  std::vector<std::string> shop_copy_recipients_;
  platform::ui::Point pointer_;  // where the last gesture was
  int next_control_id_ = gui::kFirstPageControlId;
  std::int64_t unread_count_ = -1;
  std::vector<std::string> pending_links_;
  bool ready_ = false;
  bool is_ending_ = false;      // a terminate signal came before the window opened
  bool is_waiting_for_rerur_ = false;  // wait_for_rerur_at_start runs: no page builds
  bool light_running_ = false;  // what the transport light shows now
  std::string status_text_;
  // Links, forms and scenarios.
  platform::ui::Desktop& desktop() const;
  void send_due_fallback_search();
  // Command 214: the search of the Overview's marketplace row.
  void start_marketplace_search_from_page();
  // A tab-stop push button on the open popup.
  void add_popup_button(int id, std::string_view text, platform::ui::Rect rect);
  // A yes/no question owned by `owner`, No by default; true for Yes.
  bool ask_yes_no(platform::ui::Window* owner, std::string_view title, std::string text);
  // Commands 5012 to 5014 of the scenario editor.
  void run_scenario_editor_command(int id);
  bool popup_is_browser_modal_ = false;
  std::optional<VedevezLink> waiting_buy_link_;
  std::string waiting_buy_search_id_;
  std::string compose_kind_;
  std::string editing_scenario_id_;
  std::vector<BrowserScenario> scenarios_;
  std::unique_ptr<platform::proc::LockFile> instance_lock_;
  // The hand-over listener of the instance lock.
  std::unique_ptr<platform::ui::LinkChannel> link_channel_;
};

// The program: checks the arguments (after the program name), builds the
// `Gui` and runs it. Any failure is appended to kiv_vedevez_gui_error.log
// in `program_directory`, shown in an error box, and ends with 2.
int run_vedevez_gui(platform::ui::Backend& ui, const std::vector<std::string>& arguments,
                    const std::filesystem::path& program_directory, GuiOptions options = {});

}  // namespace vedevez
