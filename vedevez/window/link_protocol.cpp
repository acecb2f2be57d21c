// Registration of the kiv:// link handler for the current user. Nothing is
// written when both files already say what they should, so an unchanged
// installation writes nothing at start.

#include "vedevez/window/link_protocol.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "vedevez/core/crypto.h"

namespace vedevez {
namespace {

constexpr std::string_view kDefaultSection = "[Default Applications]";

std::runtime_error registration_error(const std::string& reason) {
  return std::runtime_error("Не удалось зарегистрировать kiv:// / Cannot register kiv://. error=" +
                            reason);
}

// $name when it is an absolute path, else HOME joined with `fallback`.
std::filesystem::path xdg_folder(const char* name, std::string_view fallback) {
  if (const char* value = std::getenv(name); value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') throw registration_error("HOME is not set");
  return std::filesystem::path(home) / fallback;
}

// One argument of an Exec line: quoted, with the characters that the
// desktop entry format reserves escaped (then escaped once more as a
// string value).
std::string exec_argument(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '\\') {
      quoted += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

void write_if_changed(const std::filesystem::path& path, const std::string& text, bool* changed) {
  std::string error;
  std::optional<std::string> current = platform::files::read_file(path.string());
  if (current && *current == text) return;
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // Finance windows of other node directories register at the same time:
  // each writes through a temporary name of its own.
  const std::string temp = path.string() + "." + random_hex_id("kiv") + ".tmp";
  if (!platform::files::durable_replace_via(path.string(), temp, text, &error)) {
    throw registration_error(error);
  }
  *changed = true;
}

}  // namespace

std::string desktop_entry_text(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kiv Vedevez\n"
         "Comment=URL:Kiv Vedevez Protocol\n"
         "Exec=" + exec_argument(program.string()) + " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" + std::string(kSchemeMimeType) + ";\n";
}

std::string with_kiv_default(std::string_view mimeapps) {
  const std::string entry =
      std::string(kSchemeMimeType) + "=" + std::string(kDesktopEntryName);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < mimeapps.size()) {
    const std::size_t end = std::min(mimeapps.find('\n', start), mimeapps.size());
    lines.emplace_back(mimeapps.substr(start, end - start));
    start = end + 1;
  }
  bool in_default = false;
  bool is_set = false;
  std::vector<std::string> out;
  std::size_t section_end = std::string::npos;  // where the default section's lines end
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] == '[') {
      if (in_default) section_end = out.size();
      in_default = line == kDefaultSection;
    }
    if (in_default && line.starts_with(std::string(kSchemeMimeType) + "=")) {
      if (!is_set) out.push_back(entry);
      is_set = true;
      continue;
    }
    out.push_back(line);
  }
  if (in_default) section_end = out.size();
  if (!is_set) {
    if (section_end == std::string::npos) {
      if (!out.empty() && !out.back().empty()) out.emplace_back();
      out.emplace_back(kDefaultSection);
      out.push_back(entry);
    } else {
      // After the section's last line that is not blank.
      while (section_end > 0 && out[section_end - 1].empty()) --section_end;
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(section_end), entry);
    }
  }
  std::string text;
  for (const std::string& line : out) text += line + "\n";
  return text;
}

bool register_link_protocol(std::filesystem::path program) {
  if (program.empty()) {
    if (std::optional<std::string> own = platform::proc::executable_path()) program = *own;
  }
  const std::string path = program.string();
  if (path.empty() || path.size() > 32767 || path.find('\n') != std::string::npos ||
      path.find('\r') != std::string::npos) {
    throw std::runtime_error("Не удалось определить путь Vedevez / Cannot determine Vedevez path");
  }
  bool changed = false;
  write_if_changed(xdg_folder("XDG_DATA_HOME", ".local/share") / "applications" /
                       kDesktopEntryName,
                   desktop_entry_text(program), &changed);
  const std::filesystem::path mimeapps = xdg_folder("XDG_CONFIG_HOME", ".config") / "mimeapps.list";
  const std::string current = platform::files::read_file(mimeapps.string()).value_or("");
  write_if_changed(mimeapps, with_kiv_default(current), &changed);
  return changed;
}

}  // namespace vedevez
