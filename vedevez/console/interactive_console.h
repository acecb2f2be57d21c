#pragma once
// kiv_vedevez without a command: the console on the folder of the program
// file. It starts rerur for that folder, waits for the node's identity,
// runs a mail worker thread (inbox mail and the periodic pumps, on an
// engine of its own) and reads finance commands at "vedevez> " until
// "exit", the end of input, a failed worker or the end of the node.
// Every container goes out as node mail.

#include <filesystem>
#include <iosfwd>
#include <string>

namespace vedevez {

// Returns 0 when the console ends normally; a start failure (rerur, the
// identity wait, the engine) throws. Command failures print "ERROR: " on
// `out` and the console goes on.
int run_interactive(const std::filesystem::path& node_directory, std::istream& in,
                    std::ostream& out, std::ostream& err);

// The help text of the console.
std::string interactive_help_text();

}  // namespace vedevez
