// The Gui object: start-up, the window's events, the transport driver with
// its watchdog and the one-second tick, and the shell's commands.
//
// Backend states: no backend (constructed) -> online (start_transport
// succeeded, or a watchdog restart) or offline (engine without a running
// rerur: initialize_backend's fallback, or rerur ended) -> shut down
// (shutdown_backend, once). The watchdog tries a restart at most every
// kTransportRestartSeconds, counted from the start-up attempt too, and
// never recreates the engine.

#include "vedevez/window/gui.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "platform/crypto/crypto.h"
#include "platform/proc/proc.h"
#include "platform/ui/desktop.h"
#include "vedevez/console/finance_startup.h"
#include "vedevez/console/program_bus_pump.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/route_file_updates.h"
#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/mail_intake.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/transport.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/commerce/catalog.h"
#include "vedevez/commerce/marketplace.h"
#include "vedevez/window/contacts_cache.h"
#include "vedevez/window/gui_internal.h"
#include "vedevez/window/gui_text.h"
#include "vedevez/window/link_protocol.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

constexpr std::string_view kNewestOwnSearch = R"sql(
SELECT search_id, keywords, owner_node_id, scope FROM marketplace_searches
WHERE requester_node_id = ? ORDER BY created_at DESC, search_id DESC LIMIT 1;)sql";
// The shops the mail refresh publishes to every contact.
constexpr std::string_view kActiveShops =
    "SELECT shop_id FROM shops WHERE active=1 ORDER BY shop_id;";
// Unread messages and incoming log requests still unanswered.
constexpr std::string_view kUnread =
    "SELECT (SELECT count(*) FROM ic_messages WHERE unread=1)+(SELECT count(*) FROM ic_logs "
    "WHERE direction='in' AND state='requested');";

// Pages the tick rebuilds when something changed.
bool is_live_page(int page) {
  return page == 0 || page == 1 || page == 2 || page == 5 || page == 6 || page == 8 || page == 10 ||
         page == 11;
}

}  // namespace

Gui::Gui(ui::Backend& ui, GuiOptions options)
    : ui_(ui),
      options_(std::move(options)),
      node_directory_(options_.node_directory.empty() ? executable_directory()
                                                      : options_.node_directory) {
  status_text_ = tr_string("офлайн", "offline");
  english_ = load_language(node_directory_);
}

Gui::~Gui() {
  link_channel_.reset();
  shutdown_backend();
  ui_.set_terminate_handler({});
}

std::int64_t Gui::now() const { return options_.clock ? options_.clock() : now_seconds(); }

void Gui::set_english(bool english) {
  english_ = english;
  save_language(node_directory_, english);
}

int Gui::run(std::string_view link) {
  // Before the window takes them over, SIGTERM and SIGINT end the program,
  // also while a message box is open.
  ui_.set_terminate_handler([this] {
    is_ending_ = true;
    ui_.quit(0);
  });
  try {
    (void)register_link_protocol(options_.program_path);
  } catch (const std::exception& e) {
    show_message(e.what(), ui::MessageIcon::warning);
  }
  if (is_ending_ || acquire_instance_lock(link)) return 0;
  open(link);
  // Closed while rerur started: the event loop has had its quit already.
  if (shut_down_) return 0;
  return ui_.run();
}

void Gui::open(std::string_view link) {
  ui::WindowSpec spec;
  spec.title = std::string(kWindowTitle);
  spec.client = gui::kClient;
  spec.minimum_client = gui::kMinimumClient;
  spec.resizable = true;
  spec.maximize_box = true;
  spec.font = normal_font_;
  spec.background = gui::kBackground;
  ui::WindowHandlers handlers;
  handlers.command = [this](const ui::Command& command) { on_command(command); };
  handlers.draw = [this](const ui::DrawItem& item, ui::Painter& painter) {
    if (item.column >= 0) return draw_table_cell(item, painter);
    return draw_owner_button(item, painter);
  };
  handlers.gesture = [this](const ui::Gesture& gesture) { on_gesture(gesture); };
  handlers.key = [this](const ui::KeyEvent& key) { return on_key(key); };
  handlers.timer = [this](int) {
    on_timer();
    process_pending_links();
  };
  handlers.resized = [this](ui::Size) { show_page(); };
  handlers.destroyed = [this] {
    shutdown_backend();
    ui_.quit(0);
  };
  window_ = ui_.create_window(spec, std::move(handlers));
  if (!window_) throw std::runtime_error("cannot create main window");
  ui_.set_terminate_handler([this] {
    if (window_) window_->close();
  });
  initialize_backend();
  if (shut_down_) return;  // the window was closed while rerur started
  show_page();
  window_->show();
  ready_ = true;
  if (!link.empty()) {
    pending_links_.emplace_back(link);
    window_->post([this] { process_pending_links(); });
  }
}

int Gui::client_width() const { return window_ ? window_->client_size().width : 0; }
int Gui::client_height() const { return window_ ? window_->client_size().height : 0; }

void Gui::show_message(std::string_view text, ui::MessageIcon icon) {
  ui::MessageBoxSpec box;
  box.text = std::string(text);
  box.title = std::string(kWindowTitle);
  box.icon = icon;
  ui_.dialogs().message_box(window_.get(), box);
}

// ---- Transport driver ----

bool Gui::has_running_transport() const { return transport_ && transport_->is_running(); }

std::unique_ptr<Transport> Gui::make_transport(std::string_view password) {
  auto transport =
      std::make_unique<Transport>(node_directory_, password, true, options_.rerur_program);
  try {
    // A watchdog restart or "Start Kiv Mail" finds the identity there and
    // waits about 500 ms; only the start-up can wait for a first start.
    if (ready_ || !window_) {
      transport->wait_for_identity();
    } else {
      wait_for_rerur_at_start(*transport);
    }
  } catch (const std::exception&) {
    transport->stop();
    throw;
  }
  return transport;
}

void Gui::wait_for_rerur_at_start(Transport& transport) {
  std::error_code ec;
  const bool first_start = !std::filesystem::exists(node_directory_ / "identity.dat", ec) ||
                           !std::filesystem::exists(node_directory_ / "local_credential.json", ec);
  const std::string process = std::to_string(transport.pid());
  const std::string text =
      first_start
          ? tr_string("rerur (процесс " + process +
                          ") создаёт личность и локальный пароль этого узла: identity.dat и "
                          "local_credential.json.\nСтраницы откроются, когда оба файла будут "
                          "записаны; первый запуск занимает несколько секунд.",
                      "rerur (process " + process +
                          ") is creating this node's identity and local credential: identity.dat "
                          "and local_credential.json.\nThe pages open once both are written; a "
                          "first start takes a few seconds.")
          : tr_string("Ожидание rerur (процесс " + process +
                          "), почтового транспорта этого узла.\nСтраницы откроются, когда он "
                          "заработает.",
                      "Waiting for rerur (process " + process +
                          "), this node's mail transport.\nThe pages open once it runs.");
  const int width = client_width() - 48;
  const int middle = client_height() / 2;
  ui::ControlSpec heading =
      spec_of(ui::ControlKind::label, 0, tr_string("Запуск транспорта", "Starting the transport"),
              {24, middle - 70, width, 40});
  heading.centered = true;
  heading.font = title_font_;
  add(heading);
  ui::ControlSpec note = spec_of(ui::ControlKind::label, 0, text, {24, middle - 20, width, 60});
  note.centered = true;
  add(note);
  // Set first: showing the window may already rebuild the page.
  is_waiting_for_rerur_ = true;
  try {
    window_->show();
    transport.wait_for_identity([this](std::chrono::milliseconds pause) {
      ui_.run_for(static_cast<int>(pause.count()));
      return !shut_down_;
    });
  } catch (const std::exception&) {
    is_waiting_for_rerur_ = false;
    // Closed meanwhile: a first start is let finish (as long as the wait
    // would have been), so that stopping rerur leaves no identity without
    // its record.
    if (shut_down_ && first_start) {
      try {
        transport.wait_for_identity();
      } catch (const std::exception&) {
        // Stopped either way; the close was the reason.
      }
    }
    throw;
  }
  is_waiting_for_rerur_ = false;
}

std::string Gui::error_text(const std::exception& error) const {
  return transport_error_text(error, english_);
}

std::string Gui::missing_credential_text(std::string_view transport_error) const {
  const std::filesystem::path program =
      options_.rerur_program.empty() ? executable_directory() / "rerur" : options_.rerur_program;
  std::error_code ec;
  return vedevez::missing_credential_text(node_directory_ / "local_credential.json", program,
                                          std::filesystem::exists(program, ec), transport_error,
                                          english_);
}

void Gui::stop_transport() {
  if (!transport_) return;
  transport_->stop();
  transport_.reset();
}

void Gui::initialize_backend() {
  std::string transport_error;
  try {
    start_transport("");
    return;
  } catch (const std::exception& e) {
    stop_transport();
    if (shut_down_) return;  // the window was closed meanwhile
    transport_error = error_text(e);
    status_text_ =
        tr_string("Транспорт офлайн, очередь доступна: ", "Transport offline, queue available: ") +
        transport_error;
  }
  // The offline engine reads the node id from the credential rerur writes.
  std::error_code ec;
  if (!std::filesystem::exists(node_directory_ / "local_credential.json", ec)) {
    throw std::runtime_error(missing_credential_text(transport_error));
  }
  open_engine();
  restore_marketplace_search();
  if (window_) window_->start_timer(gui::kTimerId, gui::kTimerMilliseconds);
}

void Gui::open_engine() {
  engine_.reset();
  try {
    engine_ = std::make_unique<VedevezEngine>(node_directory_, local_mail_sender(node_directory_),
                                              finance_startup());
  } catch (const DatabaseRefused& refused) {
    // The program's last box shows it: in the window's language, as the
    // other start-up boxes are.
    throw std::runtime_error(error_text(refused));
  }
}

void Gui::start_transport(std::string_view password) {
  if (has_running_transport()) return;
  local_password_ = std::string(password);
  // Counts as an attempt, so the watchdog waits its spacing after a failed start.
  last_transport_restart_ = now();
  std::unique_ptr<Transport> started = make_transport(local_password_);
  stop_transport();
  transport_ = std::move(started);
  status_text_ = tr_string("Транспорт: Kiv Mail подключён", "Transport: Kiv Mail connected");
  open_engine();
  restore_marketplace_search();
  if (window_) window_->start_timer(gui::kTimerId, gui::kTimerMilliseconds);
  refresh_mail();
}

bool Gui::run_watchdog(std::int64_t now) {
  if (has_running_transport()) return false;
  stop_transport();
  refresh_transport_light();
  if (now - last_transport_restart_ < gui::kTransportRestartSeconds) return false;
  last_transport_restart_ = now;
  try {
    transport_ = make_transport(local_password_);
    status_text_ = tr_string("Транспорт: Kiv Mail подключён", "Transport: Kiv Mail connected");
    return true;
  } catch (const std::exception& e) {
    transport_.reset();
    status_text_ =
        tr_string("Транспорт офлайн, очередь доступна: ", "Transport offline, queue available: ") +
        error_text(e);
  }
  return false;
}

std::int64_t Gui::count_infocenter_unread() {
  Statement count(engine_->db(), kUnread);
  return count.step_row() ? count.column_int64(0) : 0;
}

bool Gui::run_mail_and_pumps() {
  bool changed = false;
  try {
    for (const InboxMail& mail : scan_mail_inbox(node_directory_, engine_.get())) {
      const std::string outcome =
          process_inbound_mail(*engine_, mail.mail_id, mail.from, mail.text);
      if (outcome == kMailProcessed || outcome == kMailFailed) changed = true;
    }
    // The pumps in their fixed order, then the finance rows that reached
    // the bus, as serve takes them (one-shot commands send that way).
    if (pump_program_bus(*engine_, kBusRowsPerTick) > 0) changed = true;
    // The open Infocenter window marks what it shows read before the count.
    refresh_conversation();
    load_rate_note();
    const std::int64_t unread = count_infocenter_unread();
    if (unread != unread_count_) changed = true;
    unread_count_ = unread;
    build_reconciliation_page();
  } catch (const std::exception& e) {
    status_text_ = tr_string("Ошибка транспорта: ", "Transport error: ") + e.what();
  }
  return changed;
}

void Gui::on_timer() {
  if (!engine_) return;
  const std::int64_t time = now();
  if (run_watchdog(time)) show_page();
  const bool changed = run_mail_and_pumps();
  const bool fallback_due =
      !search_id_.empty() && fallback_deadline_ != 0 && time >= fallback_deadline_;
  if (fallback_due) {
    fallback_deadline_ = 0;
    send_due_fallback_search();
  }
  refresh_transport_light();
  if (!fallback_due && !changed) return;
  if (is_live_page(page_)) show_page();
}

// The seller of the current search did not answer in time: the search
// goes to every known contact instead.
void Gui::send_due_fallback_search() {
  try {
    {
      // Finished before the contacts cache is written over its own connection.
      Statement read(engine_->db(),
                     "SELECT direct_responded FROM marketplace_searches WHERE search_id=?;");
      read.bind_text(1, search_id_);
      if (!read.step_row() || read.column_int64(0) != 0) return;
    }
    load_contacts_cache(node_directory_);
    (void)send_marketplace_fallback_search(*engine_, search_id_,
                                           list_contact_rerur(node_directory_, engine_->node_id()));
  } catch (const std::exception& e) {
    status_text_ =
        tr_string("Ошибка резервного поиска: ", "Marketplace fallback error: ") + e.what();
  }
}

void Gui::start_marketplace_search_from_page() {
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  search_keywords_ = read_control_text(gui_id::kSearchKeywords);
  search_owner_ = read_control_text(gui_id::kSearchOwner);
  const int scope = window_->list_selection(window_->find(gui_id::kSearchScope));
  search_scope_ = scope == 0 ? "exchange" : scope == 2 ? "goods" : "both";
  search_id_ = start_marketplace_search(*engine_, search_keywords_, search_owner_, search_scope_);
  if (!search_owner_.empty()) {
    fallback_deadline_ = now() + 4;
    return;
  }
  fallback_deadline_ = 0;
  load_contacts_cache(node_directory_);
  (void)send_marketplace_fallback_search(*engine_, search_id_,
                                         list_contact_rerur(node_directory_, engine_->node_id()));
}

void Gui::refresh_mail() {
  load_contacts_cache(node_directory_);
  bool is_sent = false;
  if (has_running_transport()) is_sent = transport_->send_line("mail refresh");
  on_timer();
  if (!engine_) return;
  const std::vector<std::string> shops = query_text_column(node_directory_, kActiveShops);
  const std::vector<std::string> contacts = list_contact_rerur(node_directory_, engine_->node_id());
  int pings = 0;
  int catalogs = 0;
  for (const std::string& contact : contacts) {
    try {
      send_ping(*engine_, contact);
      ++pings;
      for (const std::string& shop : shops) {
        (void)publish_shop_catalog(*engine_, shop, contact);
        ++catalogs;
      }
    } catch (const std::exception&) {
      // The next contact still gets its ping and the catalogues.
    }
  }
  const std::string counts = std::to_string(pings) +
                             tr_string(", каталогов с курсами — ", ", catalogs with rates — ") +
                             std::to_string(catalogs);
  status_text_ =
      is_sent ? tr_string("Запрошено немедленное обновление Kiv Mail; сетевых запросов — ",
                          "Immediate Kiv Mail refresh requested; network requests — ") +
                    counts
              : tr_string("Vedevez обновлён, но консоль Kiv Mail недоступна; сетевых запросов — ",
                          "Vedevez refreshed, but the Kiv Mail console is unavailable; network "
                          "requests — ") +
                    counts;
}

void Gui::restore_marketplace_search() {
  if (!search_id_.empty() || !engine_) return;
  try {
    Statement select(engine_->db(), kNewestOwnSearch);
    select.bind_text(1, engine_->node_id());
    if (!select.step_row()) return;
    search_id_ = select.column_text(0);
    search_keywords_ = select.column_text(1);
    search_owner_ = select.column_text(2);
    search_scope_ = select.column_text(3);
  } catch (const std::exception&) {
    // A search that cannot be read back is simply not restored.
  }
}

void Gui::shutdown_backend() {
  if (shut_down_.exchange(true)) return;
  if (window_) window_->stop_timer(gui::kTimerId);
  engine_.reset();
  stop_transport();
}

// ---- Commands ----

bool Gui::on_key(const ui::KeyEvent& key) {
  if (on_table_key(key)) return true;
  if (key.key != ui::Key::enter || key.id != gui_id::kCommandLine) return false;
  handle_main_command(gui_id::kRun);
  return true;
}

void Gui::on_command(const ui::Command& command) {
  // Only clicks are commands of the shell; a choice in a list is read
  // later, except in the scenario list, whose choice shows its body.
  const bool is_scenario_choice =
      command.kind == ui::CommandKind::selection_changed && command.id == 5001;
  if (command.kind != ui::CommandKind::click && !is_scenario_choice) return;
  handle_main_command(command.id);
}

void Gui::handle_main_command(int id) {
  try {
    if (id == gui_id::kProtectedTransfers) {
      page_ = 11;
    } else if (id >= gui_id::kFirstTab && id < gui_id::kFirstTab + 10) {
      page_ = id - gui_id::kFirstTab;
      if (page_ == 3 || page_ == 4) {
        shop_view_ = 0;
        show_currency_lots_ = false;
      }
    } else if (id == gui_id::kRussian || id == gui_id::kEnglish) {
      set_english(id == gui_id::kEnglish);
    } else if (id == gui_id::kInfocenter) {
      page_ = 10;
    } else if (id == gui_id::kRefresh) {
      refresh_mail();
    } else if (id == gui_id::kStartMail) {
      std::string password = window_->text(window_->find(gui_id::kLocalPassword));
      start_transport(password);
    } else if (id == gui_id::kRun) {
      if (!engine_)
        throw std::runtime_error(
            tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
      const ui::Control line = window_->find(gui_id::kCommandLine);
      const std::string result = execute_console_command(window_->text(line));
      std::string output = status_summary();
      if (!result.empty()) output += "\r\n" + result;
      window_->set_text(window_->find(gui_id::kConsoleOutput), output);
      window_->set_text(line, "");
      window_->set_focus(line);
      return;
    } else if (handle_scenario_command(id)) {
      return;
    } else if (id == gui_id::kOpenNodeWindow) {
      open_peerdesk();
      return;
    } else if (id == gui_id::kMarketplace) {
      start_marketplace_search_from_page();
    } else if (const int done = run_commerce_command(id); done != 0) {
      if (done == 2) return;
    } else if (run_page_command(id)) {
      // A paging button: the next 20 rows of its query.
    } else if (run_data_command(id)) {
      // Data page: its message shown, the page rebuilt.
      if (id == 608) return;
    } else {
      if (!engine_)
        throw std::runtime_error(
            tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
      if (id == 500) {
        std::string value = read_control_text(503);
        const std::string kind = selected_combo_value(502, {"external", "internal", "both"});
        // The typed key never stays in the field, also when it is refused.
        window_->set_text(window_->find(503), "");
        try {
          set_node_key(*engine_, kind, value);
        } catch (...) {
          platform::crypto::secure_zero(value.data(), value.size());
          throw;
        }
        platform::crypto::secure_zero(value.data(), value.size());
        show_message(tr_string("Выбранные ключи созданы.", "Selected keys created."),
                     ui::MessageIcon::information);
      } else if (id == 505) {
        (void)send_external_key(*engine_, read_control_text(501));
      } else if (id == 507) {
        const int recipients = resend_external_keys(*engine_);
        show_message(tr_string("Внешний ключ отправлен. Получателей: ",
                               "External key sent. Recipients: ") +
                         std::to_string(recipients),
                     ui::MessageIcon::information);
      } else if (id == gui_id::kUnreadCounter) {
        show_unread_messages();
        return;
      } else if (id == 1510 || id == 1511) {
        build_work_search_page(id == 1511);
        return;
      } else if (id == 1512) {
        show_work_editor(read_control_text(317));
        return;
      } else if (id == 404 || id == 410) {
        run_rates_command(id);
      } else if (id == 706) {
        toggle_master_mode();
      } else if (id == 703) {
        update_route_file(*engine_,
                          selected_combo_value(702, {"bootstrap.dat", "peers.dat", "softpeers.dat"}),
                          read_control_text(700),
                          read_control_text(701));
      } else {
        return;
      }
    }
    show_page();
  } catch (const std::exception& e) {
    show_message(error_text(e), ui::MessageIcon::error);
  }
}

// ---- The program ----

int run_vedevez_gui(ui::Backend& ui, const std::vector<std::string>& arguments,
                    const std::filesystem::path& program_directory, GuiOptions options) {
  try {
    const std::string link = check_gui_arguments(arguments);
    Gui gui(ui, std::move(options));
    return gui.run(link);
  } catch (const std::exception& e) {
    append_error_log(program_directory, now_seconds(), e.what());
    ui::MessageBoxSpec box;
    box.text = e.what();
    box.title = std::string(kWindowTitle);
    box.icon = ui::MessageIcon::error;
    // SIGTERM and SIGINT close the box, and the program with it.
    ui.set_terminate_handler([&ui] { ui.quit(2); });
    ui.dialogs().message_box(nullptr, box);
    ui.set_terminate_handler({});
    return 2;
  }
}

}  // namespace vedevez
