#pragma once
// The local credential dialogs of the node window: the unlock before the
// main window opens, and setting, changing or removing the credential.
// Every text that held a credential is wiped before it is released.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "node/core/credential_lock.h"
#include "platform/ui/ui.h"

namespace node {

inline constexpr char kCredentialDialogTitle[] = "7V7 Local Security";
inline constexpr char kCredentialMessageTitle[] = "7V7 Local Protection";

// The one hidden-text dialog with `prompt`; the entered text on OK
// (possibly empty), nullopt on Cancel. The caller wipes the result.
std::optional<std::string> prompt_local_credential(platform::ui::Dialogs& dialogs,
                                                   platform::ui::Window* parent,
                                                   std::string_view prompt);

// When another process writes the node's first identity and credential
// record (credential_writer), a small window says so and the event loop
// turns until the storage is complete (is_credential_storage_complete,
// looked at every 100 ms), at most `within`; the window leaves the display
// as soon as it is. False when the person closed that window. One thread:
// the event loop's, before the main window exists.
bool wait_for_credential_writer(platform::ui::Backend& ui, const std::filesystem::path& dir,
                                std::chrono::milliseconds within);

// Decides the process-wide credential state from the node directory's
// files and, when the node is locked, asks once for the credential. True
// when the node may run; false after telling the user why not (damaged
// storage, another process still writing it, a pending wait, Cancel, a
// wrong credential).
bool unlock_at_start(platform::ui::Dialogs& dialogs, const CredentialEnv& env);

// Asks for the current, the new and the repeated credential and sets,
// changes or (with an empty new one) removes the protection; the result is
// shown in a message box. A running node keeps running.
void change_local_credential(platform::ui::Dialogs& dialogs, platform::ui::Window& main_window,
                             const CredentialEnv& env);

}  // namespace node
