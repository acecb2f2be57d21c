#pragma once
// The limits every backup transfer passes and the files of a transfer's
// spool folder, Backup/network/<transfer id>, where the finance programs and
// the node running on the same directory meet: the node moves archives over
// its raw stream channel and reports back with files of its own.

#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

inline constexpr std::uint64_t kLargestBackupArchive = 67108864;  // 64 MiB
inline constexpr std::int64_t kBackupSessionLimit = 4096;
inline constexpr std::uint64_t kBackupStorageQuota = 536870912;  // 512 MiB
inline constexpr std::int64_t kStreamNoteLifetime = 86400;

// Files of a spool folder.
inline constexpr std::string_view kStreamArchive = "archive.zip";
inline constexpr std::string_view kStreamOffer = "stream.offer";
inline constexpr std::string_view kStreamExpected = "stream.expected";
inline constexpr std::string_view kStreamGet = "stream.get";
inline constexpr std::string_view kStreamSend = "stream.send";
inline constexpr std::string_view kStreamReady = "stream.ready";

// Returns when an archive of `size` bytes may start a new transfer: 1 byte
// to 64 MiB, fewer than 4096 rows in backup_sessions, and the files under
// Backup plus the bytes of active transfers plus `size` within 512 MiB.
// Throws "backup size must be 1 byte to 64 MiB", "backup session limit
// reached", "backup storage quota of 512 MiB reached", `SqliteError` or a
// file-system error; writes nothing.
void check_backup_limits(VedevezEngine& engine, std::uint64_t size);

// <base>/Backup/network/<transfer id>, not created. Throws "invalid backup
// ID" unless the id is a plain id.
std::string backup_stream_dir(const std::string& base, std::string_view transfer_id);

// Writes the note `name` ("stream.get" or "stream.send": "peer=<peer>" and
// "expires=<now + 86400>", each ended by LF) into the transfer's spool
// folder, made when missing, under its final name only by an atomic move.
// A note already there is kept as it is, expiry included.
void write_stream_note(const std::string& base, std::string_view transfer_id,
                       std::string_view peer, std::string_view name);

}  // namespace vedevez
