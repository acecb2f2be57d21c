// The recording backend's tables and mouse gestures.

#include <algorithm>

#include "platform/ui/recording_ui.h"

namespace platform::ui {
namespace {

bool in_range(int index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}

}  // namespace

void RecordingWindow::table_set_columns(Control control, const std::vector<TableColumn>& columns) {
  RecordedControl* c = mutable_state(control);
  if (c == nullptr || c->spec.kind != ControlKind::table) return;
  c->columns = columns;
  c->rows.clear();
  c->row_images.clear();
  c->selection = -1;
}

void RecordingWindow::table_set_row_image(Control control, int row, const Image& image) {
  RecordedControl* c = mutable_state(control);
  if (c == nullptr || !in_range(row, c->rows.size())) return;
  if (image.empty()) {
    c->row_images.erase(row);
  } else {
    c->row_images[row] = image;
  }
}

void RecordingWindow::table_set_column(Control control, int column, const TableColumn& value) {
  RecordedControl* c = mutable_state(control);
  if (c == nullptr || !in_range(column, c->columns.size())) return;
  c->columns[static_cast<std::size_t>(column)] = value;
}

std::vector<TableColumn> RecordingWindow::table_columns(Control control) const {
  const RecordedControl* c = state(control);
  return c == nullptr ? std::vector<TableColumn>{} : c->columns;
}

int RecordingWindow::table_add_row(Control control, const std::vector<std::string>& cells) {
  RecordedControl* c = mutable_state(control);
  if (c == nullptr || c->spec.kind != ControlKind::table) return -1;
  std::vector<std::string> row(cells);
  row.resize(c->columns.size());
  c->rows.push_back(std::move(row));
  return static_cast<int>(c->rows.size()) - 1;
}

int RecordingWindow::table_row_count(Control control) const {
  const RecordedControl* c = state(control);
  return c == nullptr ? 0 : static_cast<int>(c->rows.size());
}

std::string RecordingWindow::table_cell(Control control, int row, int column) const {
  const RecordedControl* c = state(control);
  if (c == nullptr || !in_range(row, c->rows.size())) return {};
  const auto& cells = c->rows[static_cast<std::size_t>(row)];
  return in_range(column, cells.size()) ? cells[static_cast<std::size_t>(column)] : std::string();
}

void RecordingWindow::table_set_cell(Control control, int row, int column, std::string_view text) {
  RecordedControl* c = mutable_state(control);
  if (c == nullptr || !in_range(row, c->rows.size())) return;
  auto& cells = c->rows[static_cast<std::size_t>(row)];
  if (in_range(column, cells.size())) cells[static_cast<std::size_t>(column)] = std::string(text);
}

int RecordingWindow::table_selection(Control control) const {
  const RecordedControl* c = state(control);
  return c == nullptr || c->spec.kind != ControlKind::table ? -1 : c->selection;
}

void RecordingWindow::table_select(Control control, int row) {
  RecordedControl* c = mutable_state(control);
  if (c == nullptr || c->spec.kind != ControlKind::table) return;
  c->selection = in_range(row, c->rows.size()) ? row : -1;
}

bool RecordingWindow::mouse(Control control, MouseButton button, bool double_click, int row,
                            int column, Point screen, Point at) {
  RecordedControl* c = mutable_state(control);
  if (!reachable(control) || !handlers_.gesture) return false;
  const ControlKind kind = c->spec.kind;
  if (kind != ControlKind::table && kind != ControlKind::label &&
      kind != ControlKind::value_field && kind != ControlKind::edit &&
      kind != ControlKind::multi_line_edit) {
    return false;
  }
  Gesture gesture{control, c->spec.id, button, double_click, -1, -1, screen, at};
  if (kind == ControlKind::table && in_range(row, c->rows.size())) {
    c->selection = row;
    gesture.row = row;
    gesture.column = in_range(column, c->columns.size()) ? column : -1;
  }
  handlers_.gesture(gesture);
  return true;
}

std::optional<std::string> RecordingWindow::line_at(Control control, Point at) const {
  const RecordedControl* c = state(control);
  if (c == nullptr || c->spec.kind != ControlKind::multi_line_edit || at.y < 0) return std::nullopt;
  const int wanted = at.y / 16;
  std::size_t start = 0;
  for (int line = 0;; ++line) {
    const std::size_t end = c->text.find("\r\n", start);
    if (line == wanted) return c->text.substr(start, end == std::string::npos ? end : end - start);
    if (end == std::string::npos) return std::nullopt;
    start = end + 2;
  }
}

bool RecordingWindow::draw_cell(Control control, Painter& painter, int row, int column,
                                bool selected) {
  const RecordedControl* c = state(control);
  if (c == nullptr || !handlers_.draw || c->spec.kind != ControlKind::table) return false;
  if (!in_range(row, c->rows.size()) || !in_range(column, c->columns.size())) return false;
  DrawItem item;
  item.control = control;
  item.id = c->spec.id;
  item.index = row;
  item.column = column;
  int x = 0;
  for (int i = 0; i < column; ++i) x += c->columns[static_cast<std::size_t>(i)].width;
  item.rect = Rect{x, 24 * row, c->columns[static_cast<std::size_t>(column)].width, 24};
  item.selected = selected;
  item.focused = has_focus(control);
  item.disabled = !c->enabled;
  return handlers_.draw(item, painter);
}

}  // namespace platform::ui
