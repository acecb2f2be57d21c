// Browser scenarios: the "KIV-BROWSER/1" codec, the scenario files, the
// scenario page (page 12), its commands and the editor. Running a scenario
// opens each address through the desktop opener, only after the user said
// yes to it; importing and saving never run anything.

#include "vedevez/window/browser_scenarios.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "platform/files/files.h"
#include "platform/ui/desktop.h"
#include "vedevez/core/crypto.h"
#include "vedevez/window/gui_internal.h"
#include "vedevez/window/gui_text.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;
namespace fs = std::filesystem;

constexpr std::string_view kOpenUrl = "open url=";
constexpr std::size_t kMaxBodyBytes = 16384;
constexpr std::size_t kMaxAddresses = 32;
constexpr std::string_view kExampleHost = "example.org";

constexpr int kList = 5001;
constexpr int kCreate = 5002;
constexpr int kEdit = 5003;
constexpr int kRename = 5004;
constexpr int kDelete = 5005;
constexpr int kImport = 5006;
constexpr int kExport = 5007;
constexpr int kRun = 5008;
constexpr int kName = 5009;
constexpr int kBody = 5010;
constexpr int kAddress = 5011;
constexpr int kAddLine = 5012;
constexpr int kSave = 5013;
constexpr int kClear = 5014;
constexpr int kClose = 800;

bool is_scenario_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

// The next line up to LF (one CR before it dropped); false at the end.
bool next_line(std::string_view text, std::size_t& at, std::string_view& line) {
  if (at > text.size()) return false;
  const std::size_t end = std::min(text.find('\n', at), text.size());
  line = text.substr(at, end - at);
  if (line.ends_with('\r')) line.remove_suffix(1);
  at = end + 1;
  return true;
}

std::runtime_error save_error() {
  return std::runtime_error("Не удалось сохранить сценарий / Cannot save scenario");
}

// A file's whole text, refused above the scenario size limit.
std::string read_scenario_file(const fs::path& path) {
  const std::optional<std::uint64_t> size = platform::files::file_size(path.string());
  if (size && *size > kMaxScenarioFileBytes) throw make_invalid_link_error();
  std::string error;
  std::optional<std::string> text = platform::files::read_file(path.string(), &error);
  if (!text) throw std::runtime_error(error);
  return std::move(*text);
}

}  // namespace

std::vector<std::string> parse_scenario_body(std::string_view body) {
  if (body.size() > kMaxBodyBytes || !is_valid_utf8(body)) throw make_invalid_link_error();
  std::vector<std::string> addresses;
  std::size_t at = 0;
  std::string_view line;
  while (next_line(body, at, line)) {
    if (line.empty()) continue;
    if (line.size() < kOpenUrl.size() || !line.starts_with(kOpenUrl)) {
      throw make_invalid_link_error();
    }
    if (addresses.size() == kMaxAddresses) throw make_invalid_link_error();
    addresses.push_back(normalize_web_address(line.substr(kOpenUrl.size())));
  }
  if (addresses.empty()) throw make_invalid_link_error();
  return addresses;
}

BrowserScenario parse_scenario_text(std::string_view text) {
  if (text.size() > kMaxScenarioFileBytes) throw make_invalid_link_error();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t at = 0;
  std::string_view format;
  std::string_view name;
  if (!next_line(text, at, format) || format != kScenarioFormat || at > text.size() ||
      text.find('\n', at) == std::string_view::npos || !next_line(text, at, name)) {
    throw make_invalid_link_error();
  }
  BrowserScenario scenario;
  scenario.name = validate_label_text(name);
  scenario.body = std::string(text.substr(std::min(at, text.size())));
  (void)parse_scenario_body(scenario.body);
  return scenario;
}

std::string serialize_scenario(const BrowserScenario& scenario) {
  const std::string name = validate_label_text(scenario.name);
  (void)parse_scenario_body(scenario.body);
  return std::string(kScenarioFormat) + "\n" + name + "\n" + scenario.body;
}

fs::path scenario_file_path(const fs::path& node_directory, const BrowserScenario& scenario) {
  if (!is_scenario_id(scenario.id)) throw make_invalid_link_error();
  return node_directory / kScenarioFolder / (scenario.id + std::string(kScenarioExtension));
}

std::vector<BrowserScenario> list_scenarios(const fs::path& node_directory) {
  const fs::path folder = node_directory / kScenarioFolder;
  std::error_code status_error;
  const bool is_there = fs::exists(folder, status_error);
  if (status_error) throw fs::filesystem_error("exists", folder, status_error);
  std::vector<BrowserScenario> scenarios;
  if (!is_there) return scenarios;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().extension() != kScenarioExtension) continue;
    BrowserScenario scenario = parse_scenario_text(read_scenario_file(entry.path()));
    scenario.id = entry.path().stem().string();
    scenarios.push_back(std::move(scenario));
  }
  std::sort(scenarios.begin(), scenarios.end(),
            [](const BrowserScenario& a, const BrowserScenario& b) { return a.name < b.name; });
  return scenarios;
}

std::string save_scenario(const fs::path& node_directory, BrowserScenario scenario) {
  const std::string text = serialize_scenario(scenario);
  if (scenario.id.empty()) scenario.id = random_hex_id("scenario");
  const fs::path path = scenario_file_path(node_directory, scenario);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) throw fs::filesystem_error("create_directories", path.parent_path(), error);
  if (!platform::files::durable_replace_via(path.string(), path.string() + ".new", text)) {
    throw save_error();
  }
  return scenario.id;
}

// ---- The page ----

ui::Desktop& Gui::desktop() const {
  return options_.desktop != nullptr ? *options_.desktop : ui::desktop_opener();
}

void Gui::build_scenarios_page() {
  const int w = client_width();
  const int h = client_height();
  add_page_title(tr_string("Браузерные сценарии", "Browser scenarios"), 0);
  scenarios_ = list_scenarios(node_directory_);
  const auto button = [this](int id, std::string text, ui::Rect rect) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::push_button, id, std::move(text), rect);
    spec.tab_stop = true;
    add(spec);
  };
  button(kCreate, tr_string("Создать сценарий", "Create scenario"), {24, 145, 200, 34});
  button(kImport, tr_string("Импорт", "Import"), {236, 145, 160, 34});
  add_label(tr_string("Сценарий открывает сайты только после вашего подтверждения.",
                      "A scenario opens websites only after your confirmation."),
            24, 190, w - 48);
  ui::ControlSpec list =
      spec_of(ui::ControlKind::list_box, kList, "", {24, 224, 400, std::max(100, h - 420)});
  list.sunken = true;
  list.vertical_scroll_bar = true;
  list.tab_stop = true;
  const ui::Control list_control = add(list);
  for (const BrowserScenario& scenario : scenarios_) window_->list_add(list_control, scenario.name);
  if (!scenarios_.empty()) window_->list_select(list_control, 0);
  ui::ControlSpec view = spec_of(ui::ControlKind::multi_line_edit, kBody, "",
                                 {440, 224, std::max(150, w - 464), std::max(100, h - 420)});
  view.read_only = true;
  view.sunken = true;
  view.vertical_scroll_bar = true;
  add(view);
  button(kEdit, tr_string("Изменить", "Edit"), {24, h - 180, 145, 34});
  button(kRename, tr_string("Переименовать", "Rename"), {181, h - 180, 170, 34});
  button(kDelete, tr_string("Удалить", "Delete"), {363, h - 180, 125, 34});
  button(kExport, tr_string("Экспорт", "Export"), {500, h - 180, 170, 34});
  button(kRun, tr_string("Запустить", "Run"), {682, h - 180, 150, 34});
  add_label(tr_string("Команда: open     Атрибут: url     Пример: open url=",
                      "Command: open     Attribute: url     Example: open url=") +
                std::string(kExampleHost),
            24, h - 130, w - 48);
  add_label(tr_string("kiv://: buy, pay, chat, mail. Для pay товар каталога не нужен.",
                      "kiv://: buy, pay, chat, mail. pay needs no catalog item."),
            24, h - 98, w - 48);
  show_selected_scenario();
}

int Gui::selected_scenario_index() const {
  if (!window_) return -1;
  const int row = window_->list_selection(window_->find(kList));
  return row >= 0 && row < static_cast<int>(scenarios_.size()) ? row : -1;
}

void Gui::show_selected_scenario() {
  const int row = selected_scenario_index();
  window_->set_text(window_->find(kBody),
                    row < 0 ? std::string() : to_windows_text(scenarios_[row].body));
}

bool Gui::handle_scenario_command(int id) {
  if (id < gui_id::kBrowser || id > kRun) return false;
  if (id == gui_id::kBrowser) {
    page_ = 12;
    show_page();
    return true;
  }
  if (id == kList) {
    show_selected_scenario();
    return true;
  }
  if (id == kCreate) {
    show_scenario_editor({});
    return true;
  }
  const ui::FileDialogSpec all_files{"", {{tr_string("Все файлы", "All files"), {"*"}}}, ""};
  if (id == kImport) {
    const std::optional<std::string> path = ui_.dialogs().open_file(window_.get(), all_files);
    if (!path || path->empty()) return true;
    show_scenario_editor(parse_scenario_text(read_scenario_file(*path)));
    return true;
  }
  const int row = selected_scenario_index();
  if (row < 0) throw std::runtime_error(tr_string("Выберите сценарий.", "Select a scenario."));
  const BrowserScenario scenario = scenarios_[row];
  if (id == kEdit || id == kRename) {
    show_scenario_editor(scenario);
  } else if (id == kDelete) {
    if (!ask_yes_no(window_.get(), tr_string("Удалить сценарий?", "Delete scenario?"),
                    scenario.name)) {
      return true;
    }
    const fs::path path = scenario_file_path(node_directory_, scenario);
    std::error_code error;
    fs::remove(path, error);
    if (error) throw fs::filesystem_error("remove", path, error);
    show_page();
  } else if (id == kExport) {
    const std::optional<std::string> path = ui_.dialogs().save_file(window_.get(), all_files);
    if (!path || path->empty()) return true;
    if (!platform::files::write_file(*path, serialize_scenario(scenario))) {
      throw std::runtime_error(tr_string("Экспорт не удался.", "Export failed."));
    }
  } else if (id == kRun) {
    for (const std::string& address : parse_scenario_body(scenario.body)) {
      if (!ask_yes_no(window_.get(),
                      tr_string("Открыть сайт в браузере?", "Open website in browser?"),
                      scenario.name + "\n\n" + address)) {
        break;
      }
      if (!desktop().open_url(address)) {
        throw std::runtime_error(
            tr_string("Не удалось открыть браузер.", "Could not open browser."));
      }
    }
  }
  return true;
}

// ---- The editor ----

void Gui::show_scenario_editor(const BrowserScenario& scenario) {
  ui::Window& editor = create_browser_dialog(
      tr_string("Редактор браузерного сценария", "Browser scenario editor"), 630);
  editing_scenario_id_ = scenario.id;
  const auto edit = [this](int id, std::string text, ui::Rect rect, int limit) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::edit, id, std::move(text), rect);
    spec.tab_stop = true;
    spec.max_length = limit;
    add_popup_control(spec);
  };
  const auto button = [this](int id, const std::string& text, ui::Rect rect) {
    add_popup_button(id, text, rect);
  };
  add_popup_label(tr_string("Название", "Name"), {20, 18, 770, 24});
  edit(kName, scenario.name, {20, 46, 770, 30}, 120);
  add_popup_label(tr_string("Команда open · атрибут url · только http/https",
                            "Command open · attribute url · http/https only"),
                  {20, 90, 770, 24});
  edit(kAddress, "https://" + std::string(kExampleHost), {20, 122, 530, 30}, 0);
  button(kAddLine, tr_string("Добавить open url=", "Add open url="), {565, 120, 225, 34});
  add_popup_label(tr_string("Сценарий (можно вводить вручную, одна команда в строке)",
                            "Scenario (manual input supported, one command per line)"),
                  {20, 170, 770, 24});
  ui::ControlSpec body = spec_of(ui::ControlKind::multi_line_edit, kBody,
                                 to_windows_text(scenario.body), {20, 202, 770, 240});
  body.tab_stop = true;
  body.sunken = true;
  body.vertical_scroll_bar = true;
  body.max_length = static_cast<int>(kMaxBodyBytes);
  add_popup_control(body);
  add_popup_label(tr_string("Импорт и сохранение никогда не запускают сценарий. Все строки "
                            "проверяются перед запуском.",
                            "Importing and saving never run a scenario. All lines are checked "
                            "before running."),
                  {20, 456, 770, 48});
  button(kClear, tr_string("Очистить", "Clear"), {20, 530, 150, 34});
  button(kSave, tr_string("Сохранить", "Save"), {445, 530, 165, 34});
  button(kClose, tr_string("Отмена", "Cancel"), {625, 530, 165, 34});
  editor.show();
  editor.raise();
}

void Gui::run_scenario_editor_command(int id) {
  ui::Window* editor = popup_.get();
  if (editor == nullptr) return;
  const ui::Control body = editor->find(kBody);
  if (!body) return;
  if (id == kClear) {
    editor->set_text(body, "");
  } else if (id == kAddLine) {
    const std::string address = normalize_web_address(editor->text(editor->find(kAddress)));
    std::string text = editor->text(body);
    if (!text.empty() && !text.ends_with('\n')) text += "\r\n";
    text += std::string(kOpenUrl) + address;
    (void)parse_scenario_body(text);
    editor->set_text(body, text);
  } else if (id == kSave) {
    BrowserScenario scenario;
    scenario.id = editing_scenario_id_;
    scenario.name = editor->text(editor->find(kName));
    scenario.body = editor->text(body);
    (void)save_scenario(node_directory_, scenario);
    close_popup();
    show_page();
  }
}

}  // namespace vedevez
