#pragma once
// The node window's command line: one command per line, run against the
// node handle, each reply one "GUI_" event in the main activity log. The
// "secret" word never reaches the log.
//
// Node operations that the handle does not offer yet answer as the handle
// would without a node (the usage texts, "failed", "pending_no_route");
// with a running node they write "not_built" rather than pretend.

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
  MailStore* mail = nullptr;
  // Starts the node as the Start button does, with its events.
  std::function<void()> start_node;
  // "mail <folder>" makes the folder the mail page's current one.
  std::function<void(const std::string& folder)> set_mail_folder;
};

// The text of "GUI_COMMAND" for a trimmed line: the line itself, or for a
// "secret" line only "secret" and the node id after it.
std::string logged_command_text(std::string_view line);

// Writes "GUI_COMMAND" and runs the command of a trimmed, non-empty line.
void run_command_line(const CommandLineServices& services, std::string_view line);

}  // namespace node
