// The table views of the finance pages (20 rows a page under a paging
// button), the mouse gestures of lists and fields, and the custom drawing
// of the balance list's last two columns.

#include <algorithm>
#include <stdexcept>

#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/table_format.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

constexpr int kBalanceList = 1904;
constexpr int kOrdersList = 1903;
constexpr int kProtectedList = 4007;
constexpr std::size_t kMaxCellText = 4096;

std::string clipped(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace

ui::Control Gui::build_table_view(std::string_view query_text, int x, int y, int width,
                                  int height, int list_id, std::string_view tooltip,
                                  const std::vector<std::string>& values) {
  const std::string query = trim_table_query(query_text);
  Database db = open_vedevez_database(node_directory_);

  int count = 0;
  {
    Statement counter(db.get(), "SELECT count(*) FROM (" + query + ");");
    for (std::size_t i = 0; i < values.size(); ++i) {
      counter.bind_text(static_cast<int>(i) + 1, values[i]);
    }
    if (counter.step_row()) count = static_cast<int>(counter.column_int64(0));
  }
  int& offset = table_offsets_[query];
  if (offset >= count) offset = 0;
  table_counts_[query] = count;

  const int pager = next_control_id_++;
  pager_buttons_[pager] = query;
  ui::ControlSpec button;
  button.kind = ui::ControlKind::push_button;
  button.id = pager;
  button.text = offset + kTableRowsPerPage < count ? tr_string("Следующие строки", "Next rows")
                                                   : tr_string("К началу", "Back to newest");
  button.rect = {std::max(x, x + width - 180), std::max(y - 30, 96), 180, 32};
  button.tab_stop = true;
  button.tooltip = tr_string(
      "Таблица показывает по 20 строк. Данные в базе не удаляются; после последней страницы "
      "кнопка возвращает к самым новым строкам.",
      "The table shows 20 rows at a time. Database rows are not deleted; after the last page "
      "the button returns to the newest rows.");
  window_->set_enabled(add(button), count > kTableRowsPerPage);

  ui::ControlSpec spec;
  spec.kind = ui::ControlKind::table;
  spec.id = list_id;
  spec.rect = {x, y, width, height};
  spec.tab_stop = true;
  spec.sunken = true;
  spec.owner_drawn_items =
      list_id == kBalanceList || list_id == 1905 || list_id == 1906 || list_id == 1907;
  if (!tooltip.empty()) {
    spec.tooltip = std::string(tooltip);
  } else if (list_id == 1902) {
    spec.tooltip = tr_string(
        "Двойной щелчок по любой ячейке открывает редактирование лота и снятие остатка.",
        "Double-click any cell to edit the lot or withdraw the remainder.");
  } else {
    spec.tooltip = tr_string(
        "Двойной щелчок копирует точное значение ячейки. Правая кнопка открывает контекстный "
        "исполнительный инструмент.",
        "Double-click copies the exact cell value. Right-click opens a contextual execution "
        "tool.");
  }
  const ui::Control list = add(spec);

  Statement rows(db.get(), "SELECT * FROM (" + query + ") LIMIT 20 OFFSET ?;");
  for (std::size_t i = 0; i < values.size(); ++i) {
    rows.bind_text(static_cast<int>(i) + 1, values[i]);
  }
  rows.bind_int64(static_cast<int>(values.size()) + 1, offset);
  std::vector<std::string> names;
  std::vector<ui::TableColumn> columns;
  for (int i = 0; i < rows.column_count(); ++i) {
    names.push_back(rows.column_name(i));
    columns.push_back(ui::TableColumn{names.back(), table_column_width(names.back())});
  }
  window_->table_set_columns(list, columns);
  while (rows.step_row()) {
    std::vector<std::string> cells;
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
      cells.push_back(format_table_cell(list_id, names[static_cast<std::size_t>(i)],
                                        rows.column_is_null(i), rows.column_int64(i),
                                        rows.column_text(i)));
    }
    (void)window_->table_add_row(list, cells);
  }
  return list;
}

bool Gui::run_page_command(int id) {
  const auto pager = pager_buttons_.find(id);
  if (pager == pager_buttons_.end()) return false;
  int& offset = table_offsets_[pager->second];
  const int next = offset + kTableRowsPerPage;
  offset = next < table_counts_[pager->second] ? next : 0;
  return true;
}

void Gui::on_gesture(const ui::Gesture& gesture) {
  pointer_ = gesture.screen;
  try {
    if (!window_->table_columns(gesture.control).empty()) {
      on_table_gesture(gesture);
      return;
    }
    // A password field never hands its text on.
    if (gesture.id == gui_id::kLocalPassword || gesture.id == 614) return;
    // The console output: a double right click moves the line under the
    // pointer to the command line; no other gesture there.
    if (gesture.id == gui_id::kConsoleOutput) {
      if (gesture.button == ui::MouseButton::right && gesture.double_click) {
        copy_console_line(gesture.control, gesture.at);
      }
      return;
    }
    const std::string text = window_->text(gesture.control);
    if (gesture.button == ui::MouseButton::left && gesture.double_click) {
      copy_to_clipboard(text);
    } else if (gesture.button == ui::MouseButton::right && !gesture.double_click) {
      show_transfer_popup(text, "");
    }
  } catch (const std::exception& e) {
    show_message(e.what(), ui::MessageIcon::error);
  }
}

void Gui::copy_console_line(ui::Control output, ui::Point at) {
  std::optional<std::string> line = window_->line_at(output, at);
  if (!line) return;
  // At most 65534 UTF-16 units.
  std::size_t units = 0;
  for (std::size_t i = 0; i < line->size(); ++i) {
    const auto byte = static_cast<unsigned char>((*line)[i]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t width = byte >= 0xF0 ? 2 : 1;
    if (units + width > 65534) {
      line->resize(i);
      break;
    }
    units += width;
  }
  const ui::Control command_line = window_->find(gui_id::kCommandLine);
  window_->set_text(command_line, *line);
  window_->scroll_to_end(command_line);
  window_->set_focus(command_line);
}

void Gui::on_table_gesture(const ui::Gesture& gesture) {
  if (gesture.row < 0 || gesture.column < 0) return;
  const bool left = gesture.button == ui::MouseButton::left;
  const ui::Control list = gesture.control;
  const std::string cell = clipped(window_->table_cell(list, gesture.row, gesture.column),
                                   kMaxCellText);
  if (gesture.id == kProtectedList && left && !gesture.double_click) {
    show_protection_modal(clipped(window_->table_cell(list, gesture.row, 0), kMaxCellText));
    return;
  }
  if (gesture.id == kBalanceList && left && !gesture.double_click && gesture.column == 5) {
    start_row_reconciliation(gesture.row);
    return;
  }
  if (gesture.id == kOrdersList && !left) {
    if (gesture.double_click) {
      show_order_popup(clipped(window_->table_cell(list, gesture.row, 0), kMaxCellText));
    }
    return;
  }
  if (gesture.id == 217) {
    if (!left && gesture.double_click) {
      show_order_and_pay(clipped(window_->table_cell(list, gesture.row, 2), kMaxCellText),
                         clipped(window_->table_cell(list, gesture.row, 1), kMaxCellText));
    } else if (left && gesture.double_click) {
      copy_to_clipboard(cell);
    } else if (left && gesture.column == 0) {
      show_image_viewer(clipped(window_->table_cell(list, gesture.row, 2), kMaxCellText),
                        clipped(window_->table_cell(list, gesture.row, 1), kMaxCellText));
    }
    return;
  }
  if (gesture.id == 1902 && gesture.double_click) {
    show_lot_editor(clipped(window_->table_cell(list, gesture.row, 0), kMaxCellText));
    return;
  }
  // A single right click on these lists opens nothing: their double right
  // click does, and a tool opened under the pointer would take it.
  const bool is_double_right_list =
      gesture.id == 1902 || gesture.id == 1905 || gesture.id == 1906 || gesture.id == 1908;
  if (is_double_right_list && !left && !gesture.double_click) return;
  if ((gesture.id == 1900 || gesture.id == 1901) && !left && !gesture.double_click) {
    const std::string key = clipped(window_->table_cell(list, gesture.row, 0), kMaxCellText);
    const std::string heading =
        window_->table_columns(list)[static_cast<std::size_t>(gesture.column)].heading;
    if (gesture.id == 1900) {
      show_shop_editor(key, heading);
    } else {
      show_item_editor(key, heading);
    }
    return;
  }
  if (gesture.id == 1950 && !left && !gesture.double_click) {
    show_work_editor(clipped(window_->table_cell(list, gesture.row, 0), kMaxCellText));
    return;
  }
  if (gesture.id == 1909) {
    if (gesture.double_click) open_infocenter_contact(list, gesture.row, gesture.column, !left);
    return;
  }
  if (gesture.id == 1908 && !left && gesture.double_click) {
    show_information_popup(list, gesture.row, gesture.column);
    return;
  }
  if ((gesture.id == 1905 || gesture.id == 1906) && !left && gesture.double_click) {
    show_rate_popup(list, gesture.row, gesture.column);
    return;
  }
  if (left && gesture.double_click) {
    copy_to_clipboard(cell);
  } else if (!left && !gesture.double_click) {
    const std::vector<ui::TableColumn> columns = window_->table_columns(list);
    show_transfer_popup(cell, columns[static_cast<std::size_t>(gesture.column)].heading);
  }
}

bool Gui::on_table_key(const ui::KeyEvent& key) {
  if (key.id != kBalanceList || (key.key != ui::Key::space && key.key != ui::Key::enter)) {
    return false;
  }
  if (window_->table_columns(key.control).empty()) return false;
  start_row_reconciliation(window_->table_selection(key.control));
  return true;
}

bool Gui::draw_table_cell(const ui::DrawItem& item, ui::Painter& painter) {
  if (item.id == 1905 || item.id == 1906) return draw_rate_cell(item, painter);
  if (item.id == 1907) {
    // An unfinished backup operation's state in green.
    const std::string state = window_->table_cell(item.control, item.index, 7);
    if (item.column != 7 || (state != "active" && state != "pending")) return false;
    painter.fill(item.rect, item.selected ? ui::rgb(204, 232, 255) : ui::kWhite);
    ui::TextAlign left;
    left.vertical_center = true;
    painter.text({item.rect.x + 6, item.rect.y, item.rect.width - 6, item.rect.height}, state,
                 gui::kGreen, left);
    return true;
  }
  if (item.id != kBalanceList || (item.column != 5 && item.column != 6)) return false;
  painter.fill(item.rect, item.selected ? ui::rgb(204, 232, 255) : ui::kWhite);
  if (item.column == 5) {
    const ui::Rect face{item.rect.x + 2, item.rect.y + 1, item.rect.width - 4,
                        item.rect.height - 2};
    painter.button_frame(face, false);
    ui::TextAlign centred;
    centred.horizontal = ui::TextAlign::center;
    centred.vertical_center = true;
    painter.text(face, tr_string("Синхронизировать", "Synchronize"), ui::rgb(0, 0, 0), centred);
    return true;
  }
  const auto colour = check_result_colours_.find(item.index);
  ui::TextAlign left;
  left.vertical_center = true;
  const ui::Rect inner{item.rect.x + 6, item.rect.y, item.rect.width - 6, item.rect.height};
  painter.text(inner, window_->table_cell(item.control, item.index, 6),
               colour == check_result_colours_.end() ? ui::rgb(0, 0, 0) : colour->second, left);
  return true;
}

}  // namespace vedevez
