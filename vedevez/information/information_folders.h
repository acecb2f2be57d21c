#pragma once
// The exchange folders Export, Import and Import/native inside the node
// directory, the file names drawn from the persistent millisecond clock of
// information_clock, the paths of decrypted files, and the one-time move of
// the legacy folders "Импорт" and "Экспорт".

#include <filesystem>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

enum class InformationFolder { export_folder, import_folder };

// Export or Import under the canonical node directory, created when
// missing. Throws std::runtime_error "Information folder is a link / Папка
// обмена является ссылкой" or "Invalid information folder / Неверная папка
// обмена", or a filesystem error.
std::filesystem::path prepare_information_folder(VedevezEngine& engine, InformationFolder folder);
// Import/native, created when missing. Throws "Import/native must not be a
// link" or "Invalid native folder".
std::filesystem::path information_native_folder(VedevezEngine& engine);

// A path in Export ("<word>-<stamp>.txt") or Import ("<stamp>-<word>.txt")
// that nothing occupies (not even a dangling link). The stamp is the later
// of the clock in milliseconds and the last stamp handed out plus one,
// stored in its own immediate transaction, so stamps of one finance
// database only grow. The file is not created. Throws as the folder
// preparation, or `SqliteError`.
std::filesystem::path allocate_information_path(VedevezEngine& engine, InformationFolder folder,
                                                std::string_view word);

// The extracted file recorded for `info_id`; empty when there is none.
std::string read_information_native_path(VedevezEngine& engine, std::string_view info_id);
// Records (or replaces) the extracted file of `info_id`. Throws `SqliteError`.
void store_information_native_path(VedevezEngine& engine, std::string_view info_id,
                                   const std::filesystem::path& path);

// Moves the files of the legacy folders "Импорт" and "Экспорт" into Import
// and Export and rewrites the stored paths that pointed into them; resumes
// an interrupted run from information_path_moves. Engines that start
// together on one directory migrate one after the other. Throws "Legacy
// information folder is a link", "Invalid information migration path",
// "Information migration refuses links", "Information migration
// destination already exists", `SqliteError` or a filesystem error.
void migrate_information_folders(VedevezEngine& engine);

// Writes `bytes` to `path` + ".new", flushes it and renames it over `path`,
// then flushes the folder. Throws "cannot write <path>.new" or "cannot
// atomically publish backup"; the ".new" file may remain.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Writes a file that a peer, a user or a later start relies on: through a
// temporary name of this writer alone in the same folder, flushed and
// renamed over `path`. Throws "cannot write <path>"; `path` is then as it
// was and the temporary file gone.
void write_information_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vedevez
