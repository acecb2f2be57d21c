// The Data page (information records, backups and Come Back, the data
// exchange form) and the information popup of one record.

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "vedevez/backup/backup_transfers.h"
#include "vedevez/backup/restore.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/infocenter.h"
#include "vedevez/information/information_decrypt.h"
#include "vedevez/information/information_folders.h"
#include "vedevez/information/information_receive.h"
#include "vedevez/information/information_records.h"
#include "vedevez/information/information_send.h"
#include "vedevez/window/contacts_cache.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"
#include "vedevez/window/table_format.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

constexpr int kTypes = 600;
constexpr int kRecordText = 601;
constexpr int kRecipient = 603;
constexpr int kInfoId = 604;
constexpr int kModes = 605;
constexpr int kCarrier = 607;
constexpr int kHolders = 611;
constexpr int kPassword = 614;
constexpr int kLostIdentity = 616;
constexpr int kPopupRecipient = 960;
constexpr int kConfirmSend = 961;
constexpr int kDecrypt = 962;
constexpr std::size_t kMaxCellText = 512;

constexpr std::string_view kInformationQuery =
    "SELECT info_id,owner_node_id,source_node_id,data_kind,decryption_state,plaintext,"
    "source_type,source_reference,created_at FROM information_records ORDER BY updated_at "
    "DESC,rowid DESC;";
constexpr std::string_view kNewestBackupRow =
    "SELECT id,created FROM (SELECT id,created FROM backup_sessions UNION ALL SELECT id,created "
    "FROM backup_requests) ORDER BY created DESC,id DESC LIMIT 1;";
constexpr std::string_view kBackupQuery =
    "SELECT id,peer,owner,direction,purpose,transport,bytes,state,created AS requested_at FROM "
    "backup_sessions UNION ALL SELECT id,peer,owner,'request',kind,'',0,status,created FROM "
    "backup_requests ORDER BY requested_at DESC,id DESC,direction";

std::vector<std::string> word_list(const std::string_view* first, std::size_t count) {
  return std::vector<std::string>(first, first + count);
}

struct Tip {
  int id;
  const char* russian;
  const char* english;
};
constexpr std::array<Tip, 16> kTips = {{
    {611,
     "Свой node_id — локальная копия; другой — отправка хранителю. Для скачивания выберите "
     "хранителя.",
     "Own node_id creates a local copy; another uploads to a holder. Select the holder to "
     "download."},
    {612,
     "Создать зашифрованную копию и отправить выбранному хранителю частями. Результат — complete "
     "в таблице.",
     "Create an encrypted backup and upload in chunks. Wait for complete in the table."},
    {613, "Опросить bootstrap и обнаруженных хранителей о копии указанного node_id.",
     "Ask bootstrap and discovered holders about the specified node_id."},
    {614, "Запомненный внутренний пароль для проверки и подготовки восстановления.",
     "Remembered internal password for recovery validation."},
    {615,
     "Восстановить самую свежую локальную или скачанную копию указанной личности в retired_node. "
     "Пустое поле личности — самая свежая копия среди всех.",
     "Restore the newest local or downloaded backup of the specified identity into "
     "retired_node. A blank identity selects the newest backup across all identities."},
    {600, "Тип текста или файла: info, note, contract, identity, claim, thanks, pass, log.",
     "Text/file type: info, note, contract, identity, claim, thanks, pass, log."},
    {601, "Информационное содержимое записи в открытом виде до упаковки.",
     "Plain information content before it is packed into a container."},
    {602, "Создать локальную информационную запись и присвоить ей INFO_ID.",
     "Create a local information record and assign an INFO_ID."},
    {603, "Точный node_id получателя информационного контейнера.",
     "Exact node_id of the information-container recipient."},
    {604, "INFO_ID существующей записи из верхней таблицы.",
     "INFO_ID of an existing record from the table above."},
    {605,
     "external — внешний пароль; first — оболочка на node_id (без внешнего ключа); double — "
     "внешний и внутренний слои-матрёшки.",
     "external uses the external key; first uses node_id instead of an external key; double "
     "creates external and internal matryoshka layers."},
    {606, "Упаковать выбранную запись и поставить контейнер в очередь Kiv Mail.",
     "Pack the selected record and queue its container in Kiv Mail."},
    {607, "Путь к исходному файлу для «Экспорт» или полученному контейнеру для «Импорт».",
     "Source file for Export, or a received container for Import."},
    {608, "Выбрать существующий файл для импорта.", "Choose an existing file to import."},
    {609,
     "Принять файл контейнера в таблицу. Затем откройте строку двойным правым щелчком и нажмите "
     "«Расшифровать».",
     "Add a container file to the table, then double-right-click its row and choose Decrypt."},
    {610,
     "Подготовить выбранный файл к отправке с указанным типом. В таблице появится отдельная "
     "запись.",
     "Prepare the selected file for sending with the selected type. A separate table row will "
     "be created."},
}};

}  // namespace

void Gui::build_data_page() {
  const auto tip = [this](int id) {
    for (const Tip& entry : kTips) {
      if (entry.id == id) return tr_string(entry.russian, entry.english);
    }
    return std::string();
  };
  add_page_title(tr_string("Данные, восстановление и информационные контейнеры",
                           "Data, recovery, and information containers"),
                 0);
  const int width = client_width() - 48;
  build_table_view(kInformationQuery, 24, 140, width, 145, 1908);

  {
    Database db = open_vedevez_database(node_directory_);
    Statement newest(db.get(), kNewestBackupRow);
    const std::string marker =
        newest.step_row() ? newest.column_text(0) + ":" + newest.column_text(1) : std::string();
    // A new backup operation brings the list back to its newest rows.
    if (marker != backup_marker_) {
      backup_marker_ = marker;
      table_offsets_[trim_table_query(kBackupQuery)] = 0;
    }
  }
  const ui::Control backups = build_table_view(
      kBackupQuery, 24, 315, width, 105, 1907,
      tr_string("Свежие запросы сверху. Время указано в часовом поясе компьютера. Зелёный state — "
                "активная незавершённая операция (active или pending).",
                "Newest requests first. Times use this computer's time zone. Green state "
                "indicates an active unfinished operation (active or pending)."));
  window_->table_set_column(backups, 8,
                            ui::TableColumn{tr_string("Время запроса", "Request time"), 185});

  load_contacts_cache(node_directory_);
  std::vector<std::string> holders;
  if (engine_) {
    holders.push_back(engine_->node_id());
    for (std::string& holder : choose_backup_holders(*engine_)) holders.push_back(std::move(holder));
  }

  const auto with_tip = [&](ui::ControlSpec spec) {
    spec.tooltip = tip(spec.id);
    spec.tab_stop = true;
    return add(spec);
  };
  const auto edit = [&](int id, ui::Rect rect, const std::string& cue) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::edit, id, "", rect);
    spec.placeholder = cue;
    return with_tip(spec);
  };
  const auto button = [&](int id, ui::Rect rect, const std::string& text) {
    return with_tip(spec_of(ui::ControlKind::push_button, id, text, rect));
  };
  const auto combo = [&](int id, ui::Rect rect, const std::vector<std::string>& values) {
    const ui::Control list = with_tip(spec_of(ui::ControlKind::combo_box, id, "", rect));
    for (const std::string& value : values) (void)window_->list_add(list, value);
    window_->list_select(list, 0);
    return list;
  };

  add_label(tr_string("Резервирование и восстановление", "Backup and recovery"), 24, 440, 520);
  combo(kHolders, {24, 466, 390, 32}, holders);
  edit(kLostIdentity, {24, 502, 390, 26},
       tr_string("node_id утраченной личности", "Lost identity node_id"));
  button(612, {24, 540, 130, 32}, "Backup");
  button(613, {164, 540, 170, 32}, "Backup Lookup");
  button(617, {344, 540, 180, 32}, tr_string("Скачать копию", "Download backup"));

  const int client = client_width();
  const int m = std::max(client / 2 + 24, 650);
  const int o = std::clamp(client - m - 189, 180, 300);
  add_label(tr_string("Восстановление из backup", "Restore from backup"), m, 440, 460);
  ui::ControlSpec password = spec_of(ui::ControlKind::edit, kPassword, "", {m, 466, o, 30});
  password.password = true;
  password.placeholder =
      tr_string("Внутренний пароль для Come Back", "Internal password for Come Back");
  with_tip(password);
  button(615, {m + o + 10, 465, 145, 32}, "Come Back");

  const int u = std::max(client_height() - 156, 650);
  add_label(tr_string("Обмен данными с другими нодами", "Data exchange with other nodes"), 24,
            u - 28, 600);
  combo(kTypes, {24, u, 150, 30}, word_list(kInformationKinds, std::size(kInformationKinds)));
  edit(kRecordText, {184, u, 520, 30}, tr_string("Текст записи", "Record text"));
  button(602, {714, u - 1, 160, 32}, tr_string("Создать запись", "Create record"));
  edit(kCarrier, {24, u + 44, 680, 30},
       tr_string("Файл-носитель или экспорт", "Carrier or export file"));
  button(608, {714, u + 43, 100, 32}, tr_string("Обзор…", "Browse…"));
  button(609, {824, u + 43, 110, 32}, tr_string("Импорт", "Import"));
  button(610, {944, u + 43, 110, 32}, tr_string("Экспорт", "Export"));
  edit(kRecipient, {24, u + 88, 330, 30}, tr_string("NODE_ID получателя", "Recipient NODE_ID"));
  edit(kInfoId, {364, u + 88, 300, 30}, "INFO_ID");
  combo(kModes, {674, u + 88, 130, 30}, word_list(kInformationModes, std::size(kInformationModes)));
  button(606, {814, u + 87, 130, 32}, tr_string("Отправить", "Send"));
}

bool Gui::run_data_command(int id) {
  if (id != 602 && id != 606 && (id < 608 || id > 610) && (id < 612 || id > 617)) return false;
  if (id == 608) {
    const std::string path = choose_file(false, false);
    if (!path.empty()) window_->set_text(window_->find(kCarrier), path);
    return true;
  }
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  const auto info = [this](const std::string& text) {
    show_message(text, ui::MessageIcon::information);
  };
  const std::string own = engine_->node_id();
  const std::string holder =
      selected_combo_value(kHolders, [&] {
        std::vector<std::string> entries;
        const ui::Control list = window_->find(kHolders);
        for (int i = 0; i < window_->list_count(list); ++i) entries.push_back(window_->list_text(list, i));
        return entries;
      }());
  const std::string kind = selected_combo_value(
      kTypes, word_list(kInformationKinds, std::size(kInformationKinds)));
  switch (id) {
    case 602: {
      const std::string info_id =
          create_information_record(*engine_, kind, read_control_text(kRecordText));
      window_->set_text(window_->find(kInfoId), info_id);
      info(tr_string("Создано: ", "Created: ") + info_id);
      break;
    }
    case 606:
      send_information_record(
          *engine_, read_control_text(kRecipient), read_control_text(kInfoId),
          selected_combo_value(kModes, word_list(kInformationModes, std::size(kInformationModes))));
      info(tr_string("Контейнер сохранён в Export и поставлен в очередь Kiv Mail.",
                     "Container saved in Export and queued in Kiv Mail."));
      break;
    case 609: {
      const std::string status =
          import_information_parcel(*engine_, std::filesystem::path(read_control_text(kCarrier)));
      info(tr_string("Контейнер добавлен. Откройте строку для расшифровки: ",
                     "Container added. Open its row to decrypt: ") +
           status);
      break;
    }
    case 610: {
      std::string path = read_control_text(kCarrier);
      if (path.empty()) path = choose_file(false, false);
      if (path.empty()) break;
      const std::string info_id =
          prepare_information_file(*engine_, kind, std::filesystem::path(path));
      window_->set_text(window_->find(kInfoId), info_id);
      info(tr_string("Файл подготовлен к отправке: ", "File prepared for sending: ") + info_id);
      break;
    }
    case 612: {
      const std::string status = send_backup(*engine_, holder);
      info(holder == own ? tr_string("Локальная копия создана: ", "Local backup created: ") + status
                         : tr_string("Отправка начата. Дождитесь complete в таблице: ",
                                     "Upload started. Wait for complete in the table: ") +
                               status);
      break;
    }
    case 613:
    case 617: {
      const std::string identity = read_control_text(kLostIdentity);
      if (identity.empty()) {
        throw std::runtime_error(tr_string("Укажите node_id утраченной личности в нижнем поле.",
                                           "Enter the lost identity node_id below."));
      }
      if (id == 613) {
        request_backup_from_holders(*engine_, identity);
        info(tr_string("Запросы отправлены хранителям. Результаты появятся в таблице.",
                       "Lookup queued. Results will appear in the table."));
        break;
      }
      if (holder.empty() || holder == own) {
        throw std::runtime_error(tr_string("Выберите удалённого хранителя.", "Select a remote holder."));
      }
      (void)request_backup(*engine_, holder, identity, true);
      info(tr_string("Скачивание запрошено. После complete нажмите Come Back.",
                     "Download requested. After complete, click Come Back."));
      break;
    }
    case 615: {
      std::string password = read_control_text(kPassword);
      const std::string identity = read_control_text(kLostIdentity);
      // The password leaves the field after every attempt, failed or not.
      window_->set_text(window_->find(kPassword), "");
      std::string restored;
      try {
        restored = apply_restore(*engine_, password, identity);
      } catch (...) {
        platform::crypto::secure_zero(password.data(), password.size());
        throw;
      }
      platform::crypto::secure_zero(password.data(), password.size());
      info(tr_string("Восстановление успешное. Восстановленная личность находится ",
                     "Recovery successful. The recovered identity is located at ") +
           restored);
      break;
    }
    default:
      return false;
  }
  return true;
}

// ---- The information popup ----

void Gui::show_information_popup(ui::Control list, int row, int column) {
  const auto cell = [&](int index) {
    std::string text = window_->table_cell(list, row, index);
    if (text.size() > kMaxCellText) text.resize(kMaxCellText);
    return text;
  };
  if (column == 1 || column == 2) {
    show_transfer_popup(cell(column), "node_id");
    return;
  }
  information_popup_id_ = cell(0);
  Database db = open_vedevez_database(node_directory_);
  Statement read(db.get(),
                 "SELECT data_kind,decryption_state,plaintext,source_node_id FROM "
                 "information_records WHERE info_id=?;");
  read.bind_text(1, information_popup_id_);
  if (!read.step_row()) return;
  const std::string kind = read.column_text(0);
  const bool decrypted = read.column_text(1) == "fully_decrypted";
  const std::string plaintext = read.column_text(2);
  const std::string source = read.column_text(3);
  if (const ui::Control field = window_->find(kInfoId)) window_->set_text(field, information_popup_id_);

  open_popup(tr_string("Информационный контейнер", "Information container"), {720, 465}, true,
             false, ui::Point{90, 110});
  add_popup_label(kind + " | " + source, {18, 16, 670, 28});
  ui::ControlSpec content = spec_of(
      ui::ControlKind::multi_line_edit, 0,
      decrypted ? plaintext
                : tr_string("Контейнер зашифрован. Для открытия будет использована база ключей "
                            "отправителя.",
                            "The container is encrypted. Decryption will use the sender's keys "
                            "from the key database."),
      {18, 52, 670, 230});
  content.read_only = true;
  content.sunken = true;
  content.vertical_scroll_bar = true;
  add_popup_control(content);
  const auto button = [&](int id, const std::string& text, ui::Rect rect) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::push_button, id, text, rect);
    spec.tab_stop = true;
    add_popup_control(spec);
  };
  if (!decrypted) {
    button(kDecrypt, tr_string("Расшифровать", "Decrypt"), {18, 328, 210, 34});
  } else if (engine_ && is_receiving_ic_stream(*engine_, information_popup_id_)) {
    button(kDecrypt, tr_string("Распаковать журналы", "Extract logs"), {18, 328, 250, 32});
  } else {
    add_popup_label(tr_string("node_id получателя", "Recipient node_id"), {18, 294, 220, 26});
    ui::ControlSpec recipient =
        spec_of(ui::ControlKind::edit, kPopupRecipient, "", {18, 328, 440, 32});
    recipient.sunken = true;
    recipient.tab_stop = true;
    recipient.max_length = 32;
    add_popup_control(recipient);
    button(kConfirmSend, tr_string("Подтвердить отправку", "Confirm send"), {470, 328, 218, 34});
  }
  button(800, tr_string("Закрыть", "Close"), {538, 382, 150, 32});
  popup_->show();
  popup_->raise();
}

void Gui::handle_information_popup_command(int id) {
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  if (id == kConfirmSend) {
    const std::string recipient = popup_->text(popup_->find(kPopupRecipient));
    (void)send_information(*engine_, recipient, information_popup_id_, "external");
    close_popup();
    show_page();
    show_message(tr_string("Контейнер сохранён в Export и поставлен в очередь Kiv Mail.",
                           "Container saved in Export and queued in Kiv Mail."),
                 ui::MessageIcon::information);
  } else if (id == kDecrypt) {
    (void)decrypt_information_record(*engine_, information_popup_id_);
    close_popup();
    show_page();
    show_message(tr_string("Расшифровано. Результат сохранён: ", "Decrypted. Result saved: ") +
                     read_information_native_path(*engine_, information_popup_id_),
                 ui::MessageIcon::information);
  }
}

}  // namespace vedevez
