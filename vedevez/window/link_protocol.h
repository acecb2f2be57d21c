#pragma once
// The program as the current user's handler of "kiv://" links: the desktop
// entry kiv_vedevez_gui.desktop in $XDG_DATA_HOME/applications and the
// "x-scheme-handler/kiv" default in $XDG_CONFIG_HOME/mimeapps.list (the
// usual folders under HOME when unset).

#include <filesystem>
#include <string>
#include <string_view>

namespace vedevez {

inline constexpr std::string_view kDesktopEntryName = "kiv_vedevez_gui.desktop";
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/kiv";

// The desktop entry that starts `program` with the link as its argument.
std::string desktop_entry_text(const std::filesystem::path& program);
// `mimeapps` (the file's text, possibly empty) with the kiv handler set to
// kiv_vedevez_gui.desktop in [Default Applications]; every other line kept.
std::string with_kiv_default(std::string_view mimeapps);

// Writes both files where they differ from what they should hold; true
// when it wrote anything. An empty `program` means the running program.
// Throws "Не удалось определить путь Vedevez / Cannot determine Vedevez
// path" or the bilingual registration error with the reason.
bool register_link_protocol(std::filesystem::path program = {});

}  // namespace vedevez
