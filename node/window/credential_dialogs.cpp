// The local credential dialogs.

#include "node/window/credential_dialogs.h"

#include <exception>
#include <string>

#include "platform/crypto/crypto.h"

namespace node {
namespace {

namespace ui = platform::ui;

void wipe(std::string& text) {
  platform::crypto::secure_zero(text.data(), text.size());
  text.clear();
}

// Wipes every text it holds when it goes out of scope.
struct WipedTexts {
  std::optional<std::string> current;
  std::optional<std::string> next;
  std::optional<std::string> repeated;
  ~WipedTexts() {
    for (std::optional<std::string>* text : {&current, &next, &repeated}) {
      if (*text) wipe(**text);
    }
  }
};

void tell(ui::Dialogs& dialogs, ui::Window* owner, std::string text, ui::MessageIcon icon) {
  ui::MessageBoxSpec spec;
  spec.text = std::move(text);
  spec.title = kCredentialMessageTitle;
  spec.icon = icon;
  (void)dialogs.message_box(owner, spec);
}

}  // namespace

std::optional<std::string> prompt_local_credential(ui::Dialogs& dialogs, ui::Window* parent,
                                                   std::string_view prompt) {
  ui::TextPromptSpec spec;
  spec.title = kCredentialDialogTitle;
  spec.prompt = std::string(prompt);
  spec.hidden = true;
  return dialogs.prompt_text(parent, spec);
}

bool unlock_at_start(ui::Dialogs& dialogs, const CredentialEnv& env) {
  LocalCredentialState& state = get_local_credential_state();
  int decided = kCredentialDamaged;
  try {
    decided = check_local_credential_at_start(state, env);
  } catch (const std::exception& e) {
    // A first start could not create identity.dat and its record.
    tell(dialogs, nullptr, std::string("The node files cannot be created: ") + e.what(),
         ui::MessageIcon::error);
    return false;
  }
  if (decided == kCredentialDamaged) {
    tell(dialogs, nullptr,
         "Local credential storage is missing, damaged, or does not match identity.dat.\n\n"
         "The node will not start.",
         ui::MessageIcon::error);
    return false;
  }
  if (is_node_unlocked(state)) return true;
  const std::int64_t wait = get_credential_retry_wait(env);
  if (wait > 0) {
    tell(dialogs, nullptr, "Try again in " + std::to_string(wait) + " seconds.",
         ui::MessageIcon::warning);
    return false;
  }
  WipedTexts texts;
  texts.current = prompt_local_credential(dialogs, nullptr, "Local credential");
  if (!texts.current) return false;
  const CredentialResult result = unlock_node(state, env, *texts.current);
  wipe(*texts.current);
  if (result.ok) return true;
  std::string message = result.message;
  if (result.retry_wait != 0) {
    message += ". Try again in " + std::to_string(result.retry_wait) + " seconds.";
  }
  tell(dialogs, nullptr, message, ui::MessageIcon::warning);
  return false;
}

void change_local_credential(ui::Dialogs& dialogs, ui::Window& main_window,
                             const CredentialEnv& env) {
  WipedTexts texts;
  texts.current = prompt_local_credential(dialogs, &main_window, "Current local credential");
  if (!texts.current) return;
  texts.next = prompt_local_credential(dialogs, &main_window,
                                       "New local credential (empty disables prompt)");
  if (!texts.next) return;
  texts.repeated = prompt_local_credential(dialogs, &main_window, "Repeat local credential");
  if (!texts.repeated) return;
  if (*texts.next != *texts.repeated) {
    tell(dialogs, &main_window, "Credentials do not match.", ui::MessageIcon::warning);
    return;
  }
  const CredentialResult result =
      set_local_credential(get_local_credential_state(), env, *texts.current, *texts.next);
  tell(dialogs, &main_window, result.message,
       result.ok ? ui::MessageIcon::information : ui::MessageIcon::error);
}

}  // namespace node
