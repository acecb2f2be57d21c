#pragma once
// Item and work-request pictures: the current pair of an item, the image
// list of every pair a record has had (table record_images), and the
// thumbnail read as Base64 for catalogues and marketplace answers. Paths are
// stored as given; only read_image_base64 looks at a file.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vedevez {

class VedevezEngine;

// The largest picture read_image_base64 gives.
inline constexpr std::uint64_t kMaxImageBytes = 1048576;

// Sets an item's two paths (any shop, active or not) with the thumbnail
// size 240 x 360, lists the pair and writes an "item" operation. Throws
// "item not found"; the steps are not one transaction.
void set_shop_item_images(VedevezEngine& engine, std::string_view item_id,
                          std::string_view original_image_path,
                          std::string_view thumbnail_image_path);

// Lists the pair of `record_type` ("item" or "work") and `record_id` under
// one above the record's highest number (0 for its first) unless both paths
// are empty or the pair is listed already. Another record type fails on the
// table's CHECK with `SqliteError`.
void add_record_image(VedevezEngine& engine, std::string_view record_type,
                      std::string_view record_id, std::string_view original_image_path,
                      std::string_view thumbnail_image_path);

// Removes exactly that pair from the record's list; no row is no error.
void delete_record_image_row(VedevezEngine& engine, std::string_view record_type,
                             std::string_view record_id, std::string_view original_image_path,
                             std::string_view thumbnail_image_path);

// Empties the two paths of a shop item (`work` false, key item_id) or a
// work request (`work` true, key request_id) and removes that pair from
// its image list in one transaction, then writes an "item.update" or
// "work.item.update" operation "images.deleted". Gives the two old paths.
// Throws "item not found" or "work item not found".
std::pair<std::string, std::string> clear_record_images(VedevezEngine& engine, bool work,
                                                        std::string_view key);
inline void clear_item_images(VedevezEngine& engine, std::string_view item_id) {
  (void)clear_record_images(engine, false, item_id);
}
inline void clear_work_item_images(VedevezEngine& engine, std::string_view request_id) {
  (void)clear_record_images(engine, true, request_id);
}

// A stored picture path in one spelling: "\" as "/", "." elements gone, a
// name followed by ".." dropped, and the first element in upper case (the
// folder names IMG and SMALLIMG compare without regard to case). Empty
// when the path is empty, absolute (a root, a drive letter with a
// separator), or still climbs out with "..".
std::string normalize_image_path(std::string_view path);
// Whether an item, a work request or an image list row still names the
// file `path` names (compared through normalize_image_path).
bool is_image_path_referenced(VedevezEngine& engine, std::string_view path);

// The Base64 text of the picture at `path`, or "" when there is none to
// give. "\" counts as "/"; a path beginning with "/" is absolute, any other
// relative to the node directory; a drive-letter path names nothing here.
// Gives "" for an empty path, a ".." element, a symbolic link anywhere on
// the way, a folder or other non-regular file, a missing file and a file of
// more than kMaxImageBytes. Throws std::runtime_error "cannot read " + path
// only for a file it may take but cannot open or read.
std::string read_image_base64(VedevezEngine& engine, std::string_view path);

}  // namespace vedevez
