#pragma once
// The message boxes of the node window's handlers.

#include <string>
#include <utility>

#include "platform/ui/ui.h"

namespace node {

// A box with one OK button, or Yes and No with No as the default.
inline platform::ui::MessageBoxSpec message_spec(
    std::string text, std::string title, platform::ui::MessageIcon icon,
    platform::ui::MessageButtons buttons = platform::ui::MessageButtons::ok) {
  platform::ui::MessageBoxSpec spec;
  spec.text = std::move(text);
  spec.title = std::move(title);
  spec.icon = icon;
  spec.buttons = buttons;
  if (buttons == platform::ui::MessageButtons::yes_no) {
    spec.default_answer = platform::ui::MessageAnswer::no;
  }
  return spec;
}

}  // namespace node
