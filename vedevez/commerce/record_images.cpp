// Record images: the image list and the guarded picture read.

#include "vedevez/commerce/record_images.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "platform/files/files.h"
#include "vedevez/commerce/commerce_internal.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

void set_shop_item_images(VedevezEngine& engine, std::string_view item_id,
                          std::string_view original_image_path,
                          std::string_view thumbnail_image_path) {
  Statement update(engine.db(),
                   "UPDATE shop_items SET original_image_path=?,thumbnail_image_path=?,"
                   "thumbnail_width=240,thumbnail_height=360,updated_at=? WHERE item_id=?;");
  update.bind_text(1, original_image_path);
  update.bind_text(2, thumbnail_image_path);
  update.bind_int64(3, now_seconds());
  update.bind_text(4, item_id);
  update.step_done();
  if (changes(engine.db()) != 1) throw std::runtime_error("item not found");
  add_record_image(engine, "item", item_id, original_image_path, thumbnail_image_path);
  commerce_internal::append_local_operation(
      engine, "item", "", 0, item_id, "", "active",
      "original_image=" + std::string(original_image_path) + ";thumbnail=" +
          std::string(thumbnail_image_path));
}

void add_record_image(VedevezEngine& engine, std::string_view record_type,
                      std::string_view record_id, std::string_view original_image_path,
                      std::string_view thumbnail_image_path) {
  if (original_image_path.empty() && thumbnail_image_path.empty()) return;
  {
    Statement listed(engine.db(),
                     "SELECT 1 FROM record_images WHERE record_type=? AND record_id=? AND "
                     "original_image_path=? AND thumbnail_image_path=?;");
    listed.bind_text(1, record_type);
    listed.bind_text(2, record_id);
    listed.bind_text(3, original_image_path);
    listed.bind_text(4, thumbnail_image_path);
    if (listed.step_row()) return;
  }
  // The number is taken in the insert itself, so no other writer can come
  // between reading the highest number and using it.
  Statement insert(engine.db(),
                   "INSERT INTO record_images(record_type,record_id,image_number,"
                   "original_image_path,thumbnail_image_path,created_at) "
                   "SELECT ?1,?2,COALESCE(MAX(image_number)+1,0),?3,?4,?5 FROM record_images "
                   "WHERE record_type=?1 AND record_id=?2;");
  insert.bind_text(1, record_type);
  insert.bind_text(2, record_id);
  insert.bind_text(3, original_image_path);
  insert.bind_text(4, thumbnail_image_path);
  insert.bind_int64(5, now_seconds());
  insert.step_done();
}

void delete_record_image_row(VedevezEngine& engine, std::string_view record_type,
                             std::string_view record_id, std::string_view original_image_path,
                             std::string_view thumbnail_image_path) {
  Statement remove(engine.db(),
                   "DELETE FROM record_images WHERE record_type=? AND record_id=? AND "
                   "original_image_path=? AND thumbnail_image_path=?;");
  remove.bind_text(1, record_type);
  remove.bind_text(2, record_id);
  remove.bind_text(3, original_image_path);
  remove.bind_text(4, thumbnail_image_path);
  remove.step_done();
}

std::pair<std::string, std::string> clear_record_images(VedevezEngine& engine, bool work,
                                                        std::string_view key) {
  const std::string table = work ? "work_items" : "shop_items";
  const std::string column = work ? "request_id" : "item_id";
  std::pair<std::string, std::string> old;
  {
    ImmediateTransaction transaction(engine.db());
    {
      Statement read(engine.db(), "SELECT original_image_path,thumbnail_image_path FROM " + table +
                                      " WHERE " + column + "=?;");
      read.bind_text(1, key);
      if (!read.step_row()) throw std::runtime_error(work ? "work item not found" : "item not found");
      old = {read.column_text(0), read.column_text(1)};
    }
    Statement update(engine.db(), "UPDATE " + table +
                                      " SET original_image_path='',thumbnail_image_path='',"
                                      "updated_at=? WHERE " + column + "=?;");
    update.bind_int64(1, now_seconds());
    update.bind_text(2, key);
    update.step_done();
    delete_record_image_row(engine, work ? "work" : "item", key, old.first, old.second);
    transaction.commit();
  }
  commerce_internal::append_local_operation(engine, work ? "work.item.update" : "item.update",
                                            "", 0, key, "", "active", "images.deleted");
  return old;
}

std::string normalize_image_path(std::string_view path) {
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.empty() || text.front() == '/' ||
      (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':')) {
    return {};
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string part = text.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty() || parts.back() == "..") {
        parts.push_back(part);
      } else {
        parts.pop_back();
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty() || parts.front() == "..") return {};
  for (char& c : parts.front()) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

bool is_image_path_referenced(VedevezEngine& engine, std::string_view path) {
  const std::string wanted = normalize_image_path(path);
  if (wanted.empty()) return false;
  Statement read(engine.db(),
                 "SELECT original_image_path,thumbnail_image_path FROM shop_items UNION ALL "
                 "SELECT original_image_path,thumbnail_image_path FROM work_items UNION ALL "
                 "SELECT original_image_path,thumbnail_image_path FROM record_images;");
  while (read.step_row()) {
    for (int column = 0; column < 2; ++column) {
      if (!read.column_is_null(column) &&
          normalize_image_path(read.column_text(column)) == wanted) {
        return true;
      }
    }
  }
  return false;
}

std::string read_image_base64(VedevezEngine& engine, std::string_view path) {
  if (path.empty()) return "";
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // A Windows drive path ("C:/...") names no file of this system.
  if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && text[2] == '/') return "";
  std::string base = engine.node_directory().string();
  std::string_view relative = text;
  if (relative.front() == '/') {
    base = "/";
    const std::size_t start = relative.find_first_not_of('/');
    relative = start == std::string_view::npos ? std::string_view() : relative.substr(start);
  }
  std::string error;
  platform::files::BeneathFile file =
      platform::files::read_file_beneath(base, relative, kMaxImageBytes, &error);
  switch (file.outcome) {
    case platform::files::BeneathRead::ok:
      return base::encode_base64(file.bytes);
    case platform::files::BeneathRead::refused:
      return "";
    case platform::files::BeneathRead::failed:
      break;
  }
  throw std::runtime_error("cannot read " + std::string(path));
}

}  // namespace vedevez
