#pragma once
// The message boxes of the node window's handlers and the specs of its
// controls.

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

// A control of `kind` with its id, text and client rectangle; every other
// field at its default.
inline platform::ui::ControlSpec control_spec(platform::ui::ControlKind kind, int control_id,
                                              std::string text, platform::ui::Rect rect) {
  platform::ui::ControlSpec spec;
  spec.kind = kind;
  spec.id = control_id;
  spec.text = std::move(text);
  spec.rect = rect;
  return spec;
}

}  // namespace node
