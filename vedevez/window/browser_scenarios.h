#pragma once
// Browser scenarios: named lists of web addresses kept as "KIV-BROWSER/1"
// files in browser-scenarios/<id>.kivscript of the node directory. Every
// broken rule throws the invalid-link-or-scenario error.
//
// File: "KIV-BROWSER/1", LF, the name, LF, the body. Body: lines of
// "open url=ADDRESS" (CR before LF ignored, blank lines skipped), 1 to 32
// of them, at most 16384 bytes.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vedevez/window/gui.h"

namespace vedevez {

inline constexpr std::string_view kScenarioFormat = "KIV-BROWSER/1";
inline constexpr std::string_view kScenarioFolder = "browser-scenarios";
inline constexpr std::string_view kScenarioExtension = ".kivscript";
inline constexpr std::size_t kMaxScenarioFileBytes = 17000;

// The addresses to open, normalised.
std::vector<std::string> parse_scenario_body(std::string_view body);
// A scenario with an empty id.
BrowserScenario parse_scenario_text(std::string_view text);
std::string serialize_scenario(const BrowserScenario& scenario);
// Checks the id (1 to 128 of A-Z a-z 0-9 - _).
std::filesystem::path scenario_file_path(const std::filesystem::path& node_directory,
                                         const BrowserScenario& scenario);
// Sorted by name; empty without a folder. A file that fails to parse fails
// the whole listing.
std::vector<BrowserScenario> list_scenarios(const std::filesystem::path& node_directory);
// Writes through "<file>.new"; a scenario without an id gets a new one.
// Gives the id. Throws "Не удалось сохранить сценарий / Cannot save
// scenario" when writing fails.
std::string save_scenario(const std::filesystem::path& node_directory, BrowserScenario scenario);

}  // namespace vedevez
