#pragma once
// Folder helpers shared by the mail store files. Not for other folders.

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace node::mail_internal {

// Throws std::filesystem::filesystem_error named `operation` for `path`.
[[noreturn]] void throw_filesystem_error(const char* operation, const std::filesystem::path& path,
                                         std::error_code ec);

// std::filesystem::exists, throwing "exists" when the test itself fails.
bool exists_or_throw(const std::filesystem::path& path);
// Throws "create_directories".
void create_directories_or_throw(const std::filesystem::path& path);
// A regular file (following links); false when it vanished or cannot be told.
bool is_regular_file_quiet(const std::filesystem::path& path);

// The record files of `folder`: regular files whose extension is exactly
// ".json", in listing order; none when the folder does not exist.
std::vector<std::filesystem::path> list_record_files(const std::filesystem::path& folder);
// True for an entry that is a record file; throws "directory_entry::status"
// when its state cannot be read for another reason than its absence.
bool is_record_file(const std::filesystem::directory_entry& entry);

// Exactly 32 hexadecimal digits, either case.
bool is_node_id(std::string_view text);

}  // namespace node::mail_internal
