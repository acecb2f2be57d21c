#pragma once
// Inside vedevez/information only: what the Infocenter's files share.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vedevez/core/container.h"
#include "vedevez/core/sqlite.h"

namespace vedevez {

class VedevezEngine;

inline constexpr std::string_view kChoosePartner = "Choose a partner / Выберите партнёра";

[[noreturn]] inline void ic_refuse(const char* message) { throw std::runtime_error(message); }

// A container of this node for `to`, created now, with a new id of
// `id_prefix` (or `id` itself when given).
Container ic_container(const VedevezEngine& engine, std::string_view type, std::string_view to,
                       std::string_view id_prefix, std::string_view id = {});

// Runs `step` in one immediate transaction; a throw rolls it back.
template <typename Step>
void in_immediate_transaction(sqlite3* db, Step&& step) {
  ImmediateTransaction transaction(db);
  step();
  transaction.commit();
}

// A peer other than the own node, else `message`.
void require_other_peer(const VedevezEngine& engine, std::string_view peer, const char* message);

// The text of column 0 of the first row, or empty.
std::string query_text(sqlite3* db, std::string_view sql, std::string_view a,
                       std::string_view b = {});

// The stream spool folder of a transfer: Backup/network/<id> in the node
// directory. Throws "invalid backup ID" unless the id is a plain id.
std::filesystem::path ic_stream_dir(const VedevezEngine& engine, std::string_view transfer_id);

// The log request's archive is under way: "stream_queued" with the
// transfer as its transfer and record id.
void mark_log_request_queued(sqlite3* db, std::string_view request_id,
                             std::string_view transfer_id);

inline constexpr std::int64_t kMaxLogStreamBytes = 67108864;

}  // namespace vedevez
