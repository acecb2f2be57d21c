// The control factories and small helpers the finance pages build with.

#include <stdexcept>

#include "vedevez/core/amount.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;


}  // namespace

ui::Control Gui::add_button(std::string_view text, int id, int x, int y, int width) {
  ui::ControlSpec spec = spec_of(ui::ControlKind::push_button, id, text, {x, y, width, 32});
  spec.tab_stop = true;
  return add(spec);
}

ui::Control Gui::add_edit(int id, int x, int y, int width, int height, std::string_view cue) {
  ui::ControlSpec spec = spec_of(ui::ControlKind::edit, id, "", {x, y, width, height});
  spec.tab_stop = true;
  spec.placeholder = std::string(cue);
  return add(spec);
}

ui::Control Gui::add_combo(int id, int x, int y, int width,
                           const std::vector<std::string>& values, std::string_view tooltip) {
  ui::ControlSpec spec = spec_of(ui::ControlKind::combo_box, id, "", {x, y, width, 32});
  spec.tab_stop = true;
  spec.tooltip = std::string(tooltip);
  const ui::Control combo = add(spec);
  for (const std::string& value : values) (void)window_->list_add(combo, value);
  window_->list_select(combo, 0);
  return combo;
}

ui::Control Gui::add_combo_or_placeholder(int id, int x, int y, int width,
                                          const std::vector<std::string>& values,
                                          std::string_view placeholder,
                                          std::string_view tooltip) {
  if (!values.empty()) return add_combo(id, x, y, width, values, tooltip);
  return add_combo(id, x, y, width, {std::string(placeholder)}, tooltip);
}

std::string Gui::read_control_text(int id) const { return window_->text(window_->find(id)); }

std::string Gui::read_required_field(int id, std::string_view russian_caption,
                                     std::string_view english_caption) const {
  const std::string text = read_control_text(id);
  if (text.empty() || text.starts_with("Сначала") || text.starts_with("Create ") ||
      text.starts_with("Add ")) {
    throw std::runtime_error(english_ ? "Fill in the “" + std::string(english_caption) + "” field."
                                      : "Заполните поле «" + std::string(russian_caption) + "».");
  }
  return text;
}

std::int64_t Gui::read_decimal_field(int id, std::string_view russian_caption,
                                     std::string_view english_caption) const {
  const std::string text = read_required_field(id, russian_caption, english_caption);
  try {
    return parse_decimal_amount(text);
  } catch (const std::exception&) {
    throw std::runtime_error(
        english_ ? "The “" + std::string(english_caption) +
                       "” field must be a number with a decimal point and no more than 8 "
                       "decimal places, e.g. 2.00000000"
                 : "Поле «" + std::string(russian_caption) +
                       "» должно быть числом с точкой и не более чем 8 знаками после неё. "
                       "Например: 2.00000000");
  }
}

std::string Gui::selected_combo_value(int id, const std::vector<std::string>& values) const {
  const int index = window_->list_selection(window_->find(id));
  if (index < 0 || static_cast<std::size_t>(index) >= values.size()) return {};
  return values[static_cast<std::size_t>(index)];
}

std::string Gui::selected_allowed_value(int id, const std::vector<std::string>& values,
                                        const ui::Window* in) const {
  const ui::Window& window = in != nullptr ? *in : *window_;
  const int index = window.list_selection(window.find(id));
  if (index < 0 || static_cast<std::size_t>(index) >= values.size()) {
    throw std::runtime_error(
        tr_string("Выберите допустимое значение.", "Select an allowed value."));
  }
  return values[static_cast<std::size_t>(index)];
}

void Gui::copy_to_clipboard(std::string_view text) {
  if (!text.empty()) (void)ui_.clipboard().set_text(text);
}

std::string Gui::choose_file(bool save, bool images) {
  ui::FileDialogSpec spec;
  if (images) {
    spec.filters = {{"GIF, JPG and PNG", {"*.gif", "*.jpg", "*.jpeg", "*.png"}},
                    {"All files", {"*.*"}}};
  } else {
    spec.filters = {{"All files", {"*.*"}}, {"Text files", {"*.txt"}}};
  }
  const std::optional<std::string> path = save ? ui_.dialogs().save_file(window_.get(), spec)
                                               : ui_.dialogs().open_file(window_.get(), spec);
  return path.value_or(std::string());
}

}  // namespace vedevez
