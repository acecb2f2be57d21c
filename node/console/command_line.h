#pragma once
// The node's console words, shared by the window's command line and
// rerur's console: one command per line, run against the node handle,
// each reply one "GUI_" event. The "secret" word never reaches the log.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "node/core/activity_log.h"
#include "node/core/node_handle.h"

namespace node {

class MailStore;

struct CommandLineServices {
  NodeHandle* handle = nullptr;
  EventSink write_event;
  std::filesystem::path node_dir;  // for the crypto state
  MailStore* mail = nullptr;  // for "mail read"
  // Starts the node as the Start button does, with its events.
  std::function<void()> start_node;
  // Runs before "stop", "exit" and "quit" stop the node (the system proxy).
  std::function<void()> before_stop;
  // "mail <folder>" makes the folder the mail page's current one.
  std::function<void(const std::string& folder)> set_mail_folder;
};

// The text of "GUI_COMMAND" for a trimmed line: the line itself, or for a
// "secret" line only "secret" and the node id after it.
std::string logged_command_text(std::string_view line);

// Writes "GUI_COMMAND" and runs the command of a trimmed, non-empty line.
void run_command_line(const CommandLineServices& services, std::string_view line);

}  // namespace node
