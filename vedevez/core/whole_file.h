#pragma once
// Whole-file reads and writes of the finance programs (paths are UTF-8).

#include <string>
#include <string_view>

namespace vedevez {

// Every byte of the file. Throws std::runtime_error "cannot read " + path.
std::string read_whole_file(const std::string& path);
// Creates missing parent folders (std::filesystem::filesystem_error naming
// "create_directories" on failure), then writes `bytes` in place, truncating
// (std::runtime_error "cannot write " + path). Not atomic: callers that must
// never leave a half-written file use platform::files::durable_replace.
// `mode` applies when the file is created (0600 for secrets).
void write_whole_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// "cannot write " + path; when the platform's `error` says the disk or quota
// is full, its reason follows: "cannot write x: disk full (No space left on
// device)". Other failures keep the plain text.
std::string cannot_write_message(const std::string& path, std::string_view error);

// Flushes `source` and renames it over `target` (replacing it), then
// flushes the folder. Throws std::runtime_error "cannot atomically publish
// backup" (the message every caller reports, backups or not).
void publish_atomically(const std::string& source, const std::string& target);

}  // namespace vedevez
