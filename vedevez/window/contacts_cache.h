#pragma once
// The window's copy of the node's route files in network_contacts_cache
// (vedevez_v2.sqlite), the contacts listed from it, and the small queries
// that pages run on a connection of their own.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

// The route files the cache reads (names compared ignoring case). Other
// ".dat" files of the node directory (identity.dat) are never read.
bool is_route_file_name(std::string_view name);

// Deletes every cached row and reads the route files of `node_directory`
// again, in the order of their paths. Each row stands alone: a failure
// leaves the rows inserted before it. Throws `SqliteError` and the
// listing's std::filesystem::filesystem_error.
void load_contacts_cache(const std::filesystem::path& node_directory);

// The distinct cached node ids other than `own_node_id`: those of
// bootstrap.dat first, then peers.dat, then the others, each group by id.
std::vector<std::string> list_contact_rerur(const std::filesystem::path& node_directory,
                                            std::string_view own_node_id);

// The first column of the first row as an integer; 0 without a row.
std::int64_t query_scalar(const std::filesystem::path& node_directory, std::string_view sql);
// The first column of every row; NULL reads as an empty text.
std::vector<std::string> query_text_column(const std::filesystem::path& node_directory,
                                           std::string_view sql);

}  // namespace vedevez
