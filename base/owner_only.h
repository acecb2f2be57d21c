#pragma once
// The files of a node directory that hold keys, containers, mail or logs,
// narrowed to their owner whenever a program starts on the directory, so a
// directory made by an earlier version loses what others could read. New
// files are owner-only from the start (platform::files::keep_new_files_owner_only).

#include <filesystem>

namespace base {

// The identity, the credential and the crypto state, every "*.log" and
// "*.log.old" file of the directory itself, and the folders of mail,
// transactions, backups, exchanged information, log archives and the
// museum of program copies with all they hold. Only regular files and
// folders of this user are narrowed: devices, FIFOs, links (and what they
// point to) and other users' files stay as they are. What cannot be
// changed is passed over. (Databases are
// narrowed by `narrow_database_files` when they are opened.) Once per
// directory in a process: what the process writes there afterwards is
// owner-only already, so later calls (each engine or node it starts on the
// directory) return at once. Any thread.
void narrow_node_directory(const std::filesystem::path& node_directory);
// One database and its -wal, -shm and -journal files; both SQLite layers
// call it before they open a database, since SQLite gives new -wal and
// -shm files the mode of their database. The same rule holds: whatever
// path is given, only this user's regular files change.
void narrow_database_files(const std::filesystem::path& database);
// Whether a database may be opened at `database`: it and its -wal, -shm and
// -journal names each hold nothing yet or a regular file of this user, not
// reached through a link (platform::files::is_own_file_or_missing); a file
// with further names, as a hard-link copy of the directory leaves, is this
// user's own and is taken. Both SQLite layers ask before
// SQLite opens anything, since SQLite follows a link, writes into what it
// finds (another user's file, a file elsewhere) and leaves a journal beside
// a device or FIFO. False with the first refusal in `error`, such as
// "<path>-wal is a symbolic link". A file SQLite is still to create passes.
[[nodiscard]] bool check_database_files(const std::filesystem::path& database, std::string* error);

}  // namespace base
