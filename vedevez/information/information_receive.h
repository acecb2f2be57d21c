#pragma once
// Receiving information: whole INFO records, the INFO_PART parts of an
// outer envelope, and parcel files imported from disk, which are cut into
// the same parts. A complete transfer becomes an "encrypted" record whose
// assembled envelope is stored and written to Import/<stamp>-<sender>.txt,
// waiting to be decrypted on demand.
//
// Incomplete transfers are bounded: one that gets no new part for seven
// days is dropped with its parts, and a sender may keep at most 16
// incomplete transfers announcing at most 192 MiB together; a part that
// would start one more is refused.

#include <cstdint>
#include <filesystem>
#include <string>

namespace vedevez {

class VedevezEngine;
struct Container;

inline constexpr std::int64_t kIncompleteTransferLifetimeSeconds = 7 * 24 * 60 * 60;
inline constexpr std::int64_t kMaxIncompleteTransfersPerSender = 16;
inline constexpr std::int64_t kMaxIncompleteBytesPerSender = 201326592;

// The INFO handler: a "fully_decrypted" record of the sender with the
// container's info_id, unless that id exists, and INFORMATION_RECEIVED in
// either case. Throws "missing field: <name>" or `SqliteError`.
void handle_info(VedevezEngine& engine, const Container& container, const std::string& sender);

// The INFO_PART handler: stores the part under "received-<sender>-<transfer
// id>" and assembles the transfer once every part is in. Late parts of a
// finished transfer change nothing. Throws "Invalid information part",
// "Conflicting information metadata", "Conflicting information part",
// "Invalid assembled envelope", "Invalid import path", "Too many incomplete
// information transfers from this sender", "cannot write <path>", folder
// errors or `SqliteError`; the database is then as before the part.
void handle_info_part(VedevezEngine& engine, const Container& container, const std::string& sender);

// Feeds the INFO_PARCEL file at `path` (addressed to this node, at most
// 96 MiB) through the part handler's steps, all parts in one immediate
// transaction and without the bound on incomplete transfers. Gives the
// receiving record id, the same the mail parts give. Throws "Invalid
// container file / Неверный файл контейнера", "Контейнер адресован другой
// ноде или имеет неверный формат / Wrong recipient or container format",
// "Invalid ciphertext size", "Invalid information envelope" (the cipher is
// not one whole envelope of the parcel's sender), what the part handler
// throws, or a filesystem error; a failing import stores no part.
std::string import_information_parcel(VedevezEngine& engine, const std::filesystem::path& path);

// Drops every incomplete transfer whose last new part is older than the
// lifetime at `now`: its parts, its incoming row and its record. Throws
// `SqliteError`.
void expire_incomplete_transfers(VedevezEngine& engine, std::int64_t now);

}  // namespace vedevez
