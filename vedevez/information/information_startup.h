#pragma once
// The information and Infocenter tables of vedevez_v2.sqlite, the exchange
// folders Export, Import and Import/native, the migration from the legacy
// folders, and information's share of the finance engine's start-up.

#include <filesystem>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct EngineStartup;

enum class InformationFolder { export_folder, import_folder };

// information_records with information_owner_idx (main schema).
std::string_view information_main_schema_text();
// information_content, _native, _clock, _outgoing, _incoming, _parts.
std::string_view information_schema_text();
std::string_view information_path_moves_schema_text();
// The seven work-request tables.
std::string_view infocenter_work_schema_text();
// Profiles, messages (with ic_messages_peer), logs, outbox, received,
// contacts and streams.
std::string_view infocenter_schema_text();

// Export or Import under the canonical node directory, created when
// missing. Throws std::runtime_error "Information folder is a link / Папка
// обмена является ссылкой" or "Invalid information folder / Неверная папка
// обмена", or a filesystem error.
std::filesystem::path prepare_information_folder(VedevezEngine& engine, InformationFolder folder);
// Import/native, created when missing. Throws "Import/native must not be a
// link" or "Invalid native folder".
std::filesystem::path information_native_folder(VedevezEngine& engine);

// Moves the files of the legacy folders "Импорт" and "Экспорт" into Import
// and Export and rewrites the stored paths that pointed into them; resumes
// an interrupted run from information_path_moves. Throws "Legacy
// information folder is a link", "Invalid information migration path",
// "Information migration refuses links", "Information migration
// destination already exists", `SqliteError` or a filesystem error.
void migrate_information_folders(VedevezEngine& engine);

// Fills in information's schema texts and start-up steps.
void add_information_startup(EngineStartup& startup);

}  // namespace vedevez
