// Whole-file helpers over platform/files.

#include "vedevez/core/whole_file.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/files/files.h"

namespace vedevez {

std::string read_whole_file(const std::string& path) {
  auto bytes = platform::files::read_file(path);
  if (!bytes) throw std::runtime_error("cannot read " + path);
  return std::move(*bytes);
}

void write_whole_file(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::string error;
  if (!parent.empty() && !platform::files::make_directories(parent.string(), &error)) {
    throw std::filesystem::filesystem_error("create_directories: " + error, parent,
                                            std::make_error_code(std::errc::io_error));
  }
  if (!platform::files::write_file(path, bytes, &error, mode)) {
    throw std::runtime_error(cannot_write_message(path, error));
  }
}

std::string cannot_write_message(const std::string& path, std::string_view error) {
  std::string message = "cannot write " + path;
  // The platform's text names the path again before the reason.
  if (platform::files::is_disk_full_error(error)) message += error.substr(error.rfind(": disk "));
  return message;
}

void publish_atomically(const std::string& source, const std::string& target) {
  if (!platform::files::sync_file(source) || !platform::files::move_replace(source, target)) {
    throw std::runtime_error("cannot atomically publish backup");
  }
}

}  // namespace vedevez
