// The local credential dialogs.

#include "node/window/credential_dialogs.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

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

constexpr int kWriterWindowWidth = 560;
constexpr int kWriterWindowHeight = 130;
constexpr std::chrono::milliseconds kWriterLookInterval{100};

// credential_writer; nullopt when the files cannot even be looked at (the
// start check then tells what is wrong).
std::optional<std::string> written_by(const std::filesystem::path& dir) {
  try {
    return credential_writer(dir);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// is_credential_storage_complete; true as well when the files cannot be
// looked at, since waiting longer tells nothing more.
bool is_storage_complete(const std::filesystem::path& dir) {
  try {
    return is_credential_storage_complete(dir);
  } catch (const std::exception&) {
    return true;
  }
}

std::string waiting_text(std::string_view writer) {
  return "Local credential storage is being written: " + std::string(writer) +
         ".\n\nThe node window opens once the storage is complete.";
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

bool wait_for_credential_writer(ui::Backend& ui, const std::filesystem::path& dir,
                                std::chrono::milliseconds within) {
  std::optional<std::string> writer = written_by(dir);
  if (!writer) return true;
  ui::WindowSpec spec;
  spec.title = kCredentialMessageTitle;
  spec.client = ui::Size{kWriterWindowWidth, kWriterWindowHeight};
  bool is_closed = false;
  ui::WindowHandlers handlers;
  handlers.destroyed = [&is_closed] { is_closed = true; };
  std::unique_ptr<ui::Window> window = ui.create_window(spec, std::move(handlers));
  ui::Control note;
  if (window) {
    ui::ControlSpec label;
    label.kind = ui::ControlKind::label;
    label.rect = {16, 16, kWriterWindowWidth - 32, kWriterWindowHeight - 32};
    label.text = waiting_text(*writer);
    note = window->add_control(label);
    window->show();
  }
  // Until the storage is complete, not until a look finds no writer: the
  // writer may be restarted (a finance window restarts its rerur), and the
  // start check that follows names one still at work.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + within;
  for (Clock::time_point now = Clock::now(); !is_closed && now < deadline; now = Clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    ui.run_for(static_cast<int>(std::min(kWriterLookInterval, left).count()));
    if (is_closed || is_storage_complete(dir)) break;
    const std::optional<std::string> seen = written_by(dir);
    if (seen && seen != writer) {
      writer = seen;
      if (window) window->set_text(note, waiting_text(*writer));
    }
  }
  if (is_closed) return false;
  // Gone from the display at once, not when the main window's loop runs.
  window.reset();
  ui.run_for(0);
  return true;
}

bool unlock_at_start(ui::Dialogs& dialogs, const CredentialEnv& env) {
  // Another process still writing the files is no damage; it is named.
  if (const std::optional<std::string> writer = written_by(env.dir)) {
    tell(dialogs, nullptr,
         "Local credential storage is still being written: " + *writer +
             ".\n\nThe node will not start.",
         ui::MessageIcon::error);
    return false;
  }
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
