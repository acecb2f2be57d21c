// Product and request pictures: checking a chosen file, copying it into
// the node's IMG and SMALLIMG folders, making the 240 x 360 thumbnail,
// deleting stored files, and the viewer of a marketplace thumbnail.

#include "vedevez/window/images.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "platform/files/files.h"
#include "vedevez/commerce/record_images.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;

constexpr int kClose = 800;
constexpr int kJpegQuality = 90;
// Above this the covering copy is not made whole (a 50000 x 1 strip would
// scale to 18000000 x 360).
constexpr std::int64_t kMaxScaledPixels = 16000000;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string text_of(bool english, std::string_view russian, std::string_view in_english) {
  return std::string(english ? in_english : russian);
}

// Either separator is read; "/" is written.
std::string with_slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string extension_of(const std::string& path) {
  return lower(fs::path(with_slashes(path)).extension().string());
}

ui::MessageBoxSpec yes_no_question(std::string text) {
  ui::MessageBoxSpec question;
  question.title = "Kiv Vedevez";
  question.icon = ui::MessageIcon::question;
  question.buttons = ui::MessageButtons::yes_no;
  question.text = std::move(text);
  return question;
}

bool exists_or_throw(const fs::path& path) {
  std::error_code ec;
  const bool found = fs::exists(path, ec);
  if (ec) throw std::runtime_error(path.string() + ": " + ec.message());
  return found;
}

// The first of `base`, `base`-1, `base`-2, ... for which none of the
// names `names(candidate)` gives exists in the node directory.
template <typename Names>
std::string unique_base(const fs::path& node_directory, const std::string& base, Names names) {
  for (int n = 0;; ++n) {
    const std::string candidate = n == 0 ? base : base + "-" + std::to_string(n);
    bool taken = false;
    for (const std::string& name : names(candidate)) {
      if (exists_or_throw(node_directory / name)) {
        taken = true;
        break;
      }
    }
    if (!taken) return candidate;
  }
}

}  // namespace

bool has_image_extension(std::string_view path) {
  const std::string extension = extension_of(std::string(path));
  return extension == ".gif" || extension == ".jpg" || extension == ".jpeg" ||
         extension == ".png";
}

std::optional<std::string> resolve_node_relative_path(const fs::path& node_directory,
                                                      std::string_view path,
                                                      std::string_view folder) {
  if (path.empty()) return std::nullopt;
  std::string relative = with_slashes(path);
  if (fs::path(relative).is_absolute()) {
    std::error_code ec;
    const fs::path file = fs::weakly_canonical(fs::path(relative), ec);
    if (ec) return std::nullopt;
    const fs::path root = fs::weakly_canonical(node_directory, ec);
    if (ec) return std::nullopt;
    relative = file.lexically_relative(root).generic_string();
    if (relative.empty()) return std::nullopt;
  }
  const std::string normal = normalize_image_path(relative);
  const std::size_t slash = normal.find('/');
  if (slash == std::string::npos || normal.substr(0, slash) != folder) return std::nullopt;
  return normal;
}

fs::path check_product_image_file(const fs::path& node_directory, std::string_view path,
                                  std::string_view russian_label, std::string_view english_label,
                                  bool english) {
  fs::path full(with_slashes(path));
  if (!full.is_absolute()) full = node_directory / full;
  const std::string label(english ? english_label : russian_label);
  std::error_code ec;
  if (!fs::is_regular_file(full, ec)) {
    throw std::runtime_error(english ? "File not found: " + label + "."
                                     : "Не найден файл: " + label + ".");
  }
  if (!has_image_extension(full.string())) {
    throw std::runtime_error(english ? label + ": only GIF, JPG and PNG are allowed."
                                     : label + ": разрешены только GIF, JPG и PNG.");
  }
  const std::uintmax_t size = fs::file_size(full, ec);
  if (ec || size > kMaxProductImageBytes) {
    throw std::runtime_error(english ? label + " must not exceed 1 MB."
                                     : label + " должен занимать не более 1 МБ.");
  }
  return full;
}

ui::ImageSize load_product_image_size(const fs::path& path, bool english) {
  std::string error;
  const std::optional<ui::ImageSize> size = ui::read_image_size(path.string(), &error);
  if (!size) {
    if (error == "image dimensions out of range") {
      throw std::runtime_error(
          text_of(english, "Недопустимые размеры изображения.", "Invalid image dimensions."));
    }
    throw std::runtime_error("cannot open image (" + error + ")");
  }
  return *size;
}

void convert_product_image(const fs::path& source, const fs::path& target, bool english) {
  (void)load_product_image_size(source, english);
  std::string error;
  const std::optional<ui::Image> image = ui::read_image_file(source.string(), &error);
  if (!image) throw std::runtime_error("cannot read source image (" + error + ")");
  const std::int64_t w = image->width;
  const std::int64_t h = image->height;
  // Cover 240 x 360, proportions kept, rounded up.
  std::int64_t scaled_width = 0;
  std::int64_t scaled_height = 0;
  if (w * kThumbnailHeight < h * kThumbnailWidth) {
    scaled_width = kThumbnailWidth;
    scaled_height = (h * kThumbnailWidth + w - 1) / w;
  } else {
    scaled_width = (w * kThumbnailHeight + h - 1) / h;
    scaled_height = kThumbnailHeight;
  }
  ui::Image cropped;
  if (scaled_width * scaled_height <= kMaxScaledPixels) {
    const ui::Image scaled =
        ui::scale_image(*image, static_cast<int>(scaled_width), static_cast<int>(scaled_height));
    if (scaled.empty()) throw std::runtime_error("cannot resize image");
    cropped = ui::crop_image(scaled, static_cast<int>((scaled_width - kThumbnailWidth) / 2),
                             static_cast<int>((scaled_height - kThumbnailHeight) / 2),
                             kThumbnailWidth, kThumbnailHeight);
  } else {
    // A very long strip: the same centre, cut from the source first so the
    // scaled copy never holds more than the thumbnail.
    const std::int64_t cut_width = std::min<std::int64_t>(w, (h * kThumbnailWidth + kThumbnailHeight - 1) / kThumbnailHeight);
    const std::int64_t cut_height = std::min<std::int64_t>(h, (w * kThumbnailHeight + kThumbnailWidth - 1) / kThumbnailWidth);
    const ui::Image cut =
        ui::crop_image(*image, static_cast<int>((w - cut_width) / 2),
                       static_cast<int>((h - cut_height) / 2), static_cast<int>(cut_width),
                       static_cast<int>(cut_height));
    cropped = ui::scale_image(cut, kThumbnailWidth, kThumbnailHeight);
  }
  if (cropped.empty()) throw std::runtime_error("cannot crop image");
  const std::optional<std::string> jpeg = ui::encode_jpeg(cropped, kJpegQuality, &error);
  if (!jpeg) throw std::runtime_error("cannot encode thumbnail (" + error + ")");
  if (!platform::files::durable_replace(target.string(), *jpeg, &error)) {
    throw std::runtime_error(text_of(english, "Не удалось сохранить созданную миниатюру.",
                                     "Could not save the generated thumbnail."));
  }
}

std::optional<ui::Image> make_thumbnail_bitmap(std::string_view base64, int width, int height) {
  const std::vector<std::uint8_t> bytes = base::decode_base64(base64);
  if (bytes.empty() || bytes.size() > kMaxProductImageBytes) return std::nullopt;
  std::string error;
  const std::optional<ui::Image> image = ui::decode_image(bytes, &error);
  if (!image) return std::nullopt;
  ui::Image scaled = ui::scale_image(*image, width, height);
  if (scaled.empty()) return std::nullopt;
  return scaled;
}

// ---- Importing ----

std::pair<std::string, std::string> Gui::import_item_images(std::string_view record,
                                                            std::string_view large,
                                                            std::string_view thumbnail,
                                                            ui::Window* owner) {
  const bool english = english_;
  if (large.empty() && thumbnail.empty()) {
    throw std::runtime_error(
        tr_string("Укажите хотя бы одно изображение товара — крупное или малое.",
                  "Select at least one product image: large or thumbnail."));
  }
  const std::string large_folder(kLargeImageFolder);
  const std::string thumbnail_folder(kThumbnailFolder);
  fs::create_directories(node_directory_ / large_folder);
  fs::create_directories(node_directory_ / thumbnail_folder);
  const std::optional<std::string> large_resolved =
      resolve_node_relative_path(node_directory_, large, large_folder);
  const std::optional<std::string> thumbnail_resolved =
      resolve_node_relative_path(node_directory_, thumbnail, thumbnail_folder);

  // Every check and the question come before any file is written.
  fs::path large_source;
  std::string large_extension;
  if (!large.empty()) {
    large_source = check_product_image_file(node_directory_, large, "Крупное изображение",
                                            "Large image", english);
    (void)load_product_image_size(large_source, english);
    large_extension = extension_of(large_source.string());
    if (large_extension == ".jpeg") large_extension = ".jpg";
  }
  fs::path thumbnail_source;
  bool convert = thumbnail.empty();
  if (!thumbnail.empty()) {
    thumbnail_source =
        check_product_image_file(node_directory_, thumbnail, "Малая картинка", "Thumbnail", english);
    const ui::ImageSize size = load_product_image_size(thumbnail_source, english);
    const bool fits = size.width == kThumbnailWidth && size.height == kThumbnailHeight &&
                      extension_of(thumbnail_source.string()) == ".jpg";
    if (!fits) {
      const std::string question = tr_string(
          "Малая картинка должна быть JPG размером ровно 240 × 360. Создать исправленную копию с "
          "пропорциональным масштабированием и обрезкой по центру?",
          "The thumbnail must be a 240 × 360 JPG. Create a corrected copy using proportional "
          "scaling and a centered crop?");
      if (ui_.dialogs().message_box(owner, yes_no_question(question)) != ui::MessageAnswer::yes) {
        throw std::runtime_error(
            tr_string("Изображения не сохранены: малая картинка не соответствует требованиям.",
                      "Images were not saved because the thumbnail does not meet the "
                      "requirements."));
      }
      convert = true;
    }
  }
  const bool copy_large = !large.empty() && !large_resolved;
  const bool keep_thumbnail = thumbnail_resolved && !convert;

  // The base name; a derived one, like one made from the record id, never
  // names a file that exists already (the chosen source itself excepted).
  std::string base;
  if (large_resolved) {
    base = fs::path(*large_resolved).stem().string();
  } else if (thumbnail_resolved) {
    base = fs::path(*thumbnail_resolved).stem().string();
    if (base.ends_with("-240x360")) base.resize(base.size() - 8);
  }
  const auto thumbnail_name = [&](const std::string& candidate) {
    return thumbnail_folder + "/" + candidate + "-240x360.jpg";
  };
  if (base.empty()) {
    // The record id names files: it must stay one plain name.
    if (record.empty() || record == "." || record == ".." ||
        record.find_first_of("/\\") != std::string_view::npos) {
      throw std::runtime_error("invalid item_id");
    }
    base = unique_base(node_directory_, std::string(record), [&](const std::string& candidate) {
      std::vector<std::string> names = {thumbnail_name(candidate)};
      for (const char* extension : {".gif", ".jpg", ".jpeg", ".png"}) {
        names.push_back(large_folder + "/" + candidate + extension);
      }
      return names;
    });
  } else {
    base = unique_base(node_directory_, base, [&](const std::string& candidate) {
      std::vector<std::string> names;
      if (copy_large) names.push_back(large_folder + "/" + candidate + large_extension);
      const std::string target = thumbnail_name(candidate);
      if (!keep_thumbnail && normalize_image_path(target) != normalize_image_path(
                                                                thumbnail_resolved.value_or(""))) {
        names.push_back(target);
      }
      return names;
    });
  }

  std::string stored_large;
  if (large_resolved) {
    stored_large = *large_resolved;
  } else if (!large.empty()) {
    stored_large = large_folder + "/" + base + large_extension;
    const fs::path to = node_directory_ / stored_large;
    std::string error;
    if (!platform::files::durable_copy_via(large_source.string(), to.string(),
                                           to.string() + ".tmp", &error)) {
      throw std::runtime_error(tr_string("Не удалось скопировать большую картинку в папку IMG.",
                                         "Could not copy the large image into IMG."));
    }
  }
  const std::string target = thumbnail_name(base);
  const fs::path target_path = node_directory_ / target;
  std::string stored_thumbnail = target;
  if (keep_thumbnail) {
    stored_thumbnail = *thumbnail_resolved;
  } else if (!convert) {
    std::string error;
    if (!platform::files::durable_copy_via(thumbnail_source.string(), target_path.string(),
                                           target_path.string() + ".tmp", &error)) {
      throw std::runtime_error(
          tr_string("Не удалось скопировать малую картинку в папку SMALLIMG.",
                    "Could not copy the thumbnail into SMALLIMG."));
    }
  } else {
    convert_product_image(thumbnail.empty() ? large_source : thumbnail_source, target_path,
                          english);
    std::string error;
    const std::optional<ui::ImageSize> size = ui::read_image_size(target_path.string(), &error);
    std::error_code ec;
    const std::uintmax_t bytes = fs::file_size(target_path, ec);
    if (!size || *size != ui::ImageSize{kThumbnailWidth, kThumbnailHeight} || ec ||
        bytes > kMaxProductImageBytes) {
      throw std::runtime_error(
          tr_string("Не удалось создать корректную миниатюру 240 × 360 размером до 1 МБ.",
                    "Could not create a valid 240 × 360 thumbnail under 1 MB."));
    }
  }
  show_message_on(owner,
                  tr_string("Картинки сохранены внутри ноды: ", "Images saved inside the Node: ") +
                      stored_thumbnail,
                  ui::MessageIcon::information);
  return {stored_large, stored_thumbnail};
}

// ---- Deleting ----

void Gui::delete_record_images(ui::Window* owner, std::string_view key, bool work) {
  if (!engine_) {
    throw std::runtime_error(tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
  }
  std::pair<std::string, std::string> paths;
  {
    Database db = open_vedevez_database(node_directory_);
    Statement read(db.get(), work ? "SELECT original_image_path,thumbnail_image_path FROM "
                                    "work_items WHERE request_id=?;"
                                  : "SELECT original_image_path,thumbnail_image_path FROM "
                                    "shop_items WHERE item_id=?;");
    read.bind_text(1, key);
    if (!read.step_row()) {
      throw std::runtime_error(tr_string("Запись не найдена.", "Record not found."));
    }
    paths = {read.column_text(0), read.column_text(1)};
  }
  if (paths.first.empty() && paths.second.empty()) {
    throw std::runtime_error(tr_string("У этой записи нет сохранённых картинок.",
                                       "This record has no saved images."));
  }
  const std::string question = tr_string(
      "Удалить большую и малую картинки выбранной записи? Исходные файлы вне папки ноды "
      "останутся нетронутыми.",
      "Delete the large image and thumbnail for this record? Source files outside the Node "
      "folder will not be touched.");
  if (ui_.dialogs().message_box(owner, yes_no_question(question)) != ui::MessageAnswer::yes) {
    return;
  }
  // The files go only once the record no longer names them.
  (void)clear_record_images(*engine_, work, key);
  remove_node_image_file(paths.first, kLargeImageFolder);
  remove_node_image_file(paths.second, kThumbnailFolder);
}

void Gui::remove_node_image_file(std::string_view path, std::string_view folder) {
  const std::string normal = normalize_image_path(path);
  const std::size_t slash = normal.find('/');
  if (normal.empty() || slash == std::string::npos || normal.substr(0, slash) != folder) return;
  // Another record (or an older pair) may still show the same file; when
  // that cannot be read the file stays.
  try {
    if (!engine_ || is_image_path_referenced(*engine_, normal)) return;
  } catch (const std::exception&) {
    return;
  }
  std::error_code ec;
  fs::remove(node_directory_ / normal, ec);
}

// ---- The image viewer ----

void Gui::show_image_viewer(std::string_view seller, std::string_view item_id) {
  std::string thumbnail;
  std::string name;
  {
    Database db = open_vedevez_database(node_directory_);
    Statement read(db.get(),
                   "SELECT thumbnail_image_b64,name FROM marketplace_results WHERE search_id=? AND "
                   "owner_node_id=? AND item_id=?;");
    read.bind_text(1, search_id_);
    read.bind_text(2, seller);
    read.bind_text(3, item_id);
    if (read.step_row()) {
      thumbnail = read.column_is_null(0) ? std::string() : read.column_text(0);
      name = read.column_is_null(1) ? std::string() : read.column_text(1);
    }
  }
  if (thumbnail.empty()) {
    show_message(tr_string("У этого товара нет полученной картинки.",
                           "No image was received for this product."),
                 ui::MessageIcon::information);
    return;
  }
  close_popup();
  const std::optional<ui::Image> picture =
      make_thumbnail_bitmap(thumbnail, kThumbnailWidth, kThumbnailHeight);
  if (!picture) {
    show_message(tr_string("Картинку не удалось открыть.", "The image could not be opened."),
                 ui::MessageIcon::error);
    return;
  }
  ui::Window& viewer = open_popup(name, {300, 455}, true, false);
  const ui::Control shown = add_popup_control(
      spec_of(ui::ControlKind::picture, 0, "", {20, 18, kThumbnailWidth, kThumbnailHeight}));
  viewer.set_image(shown, *picture);
  ui::ControlSpec close =
      spec_of(ui::ControlKind::push_button, kClose, tr_string("Закрыть", "Close"),
              {80, 388, 140, 32});
  close.tab_stop = true;
  add_popup_control(close);
  viewer.show();
  viewer.raise();
}

}  // namespace vedevez
