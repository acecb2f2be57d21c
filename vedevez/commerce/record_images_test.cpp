#include "vedevez/commerce/record_images.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "vedevez/commerce/commerce_test_internal.h"
#include "vedevez/commerce/shops.h"

namespace vedevez::commerce_test {
namespace {

namespace fs = std::filesystem;

class RecordImagesTest : public CommerceTest {
 protected:
  std::string list(const std::string& record_id) {
    return rows("SELECT image_number,original_image_path,thumbnail_image_path FROM "
                "record_images WHERE record_id='" + record_id + "' ORDER BY record_type DESC,image_number;");
  }
  void put_file(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  }
};

TEST_F(RecordImagesTest, NumbersGrowFromTheHighestAndAPairIsListedOnce) {
  add_record_image(engine(), "work", "w", "IMG/0", "S/0");
  add_record_image(engine(), "work", "w", "IMG/1", "S/1");
  add_record_image(engine(), "work", "w", "IMG/1", "S/1");
  add_record_image(engine(), "work", "w", "IMG/2", "S/2");
  add_record_image(engine(), "work", "w", "", "");
  add_record_image(engine(), "item", "w", "IMG/0", "S/0");
  EXPECT_EQ(list("w"), "0|IMG/0|S/0|\n1|IMG/1|S/1|\n2|IMG/2|S/2|\n0|IMG/0|S/0|\n");
  delete_record_image_row(engine(), "work", "w", "IMG/1", "S/1");
  delete_record_image_row(engine(), "work", "w", "IMG/1", "S/1");
  add_record_image(engine(), "work", "w", "IMG/3", "S/3");
  EXPECT_EQ(query_number(db(), "SELECT image_number FROM record_images WHERE "
                               "original_image_path='IMG/3';"),
            3);
  delete_record_image_row(engine(), "work", "w", "IMG/3", "S/3");
  add_record_image(engine(), "work", "w", "", "S/4");
  EXPECT_EQ(query_number(db(), "SELECT image_number FROM record_images WHERE "
                               "thumbnail_image_path='S/4';"),
            3);
  EXPECT_THROW(add_record_image(engine(), "shop", "w", "a", "b"), SqliteError);
}

TEST_F(RecordImagesTest, SettingAnItemsImagesStoresListsAndJournalsThem) {
  save_shop(engine(), "books", "Books");
  save_shop_item(engine(), "books", "book", "Book", 1, 1, "");
  exec_sql(db(), "UPDATE shop_items SET thumbnail_width=1,thumbnail_height=1;");
  for (const char* n : {"1", "2", "1", "3"}) {
    set_shop_item_images(engine(), "book", std::string("IMG/") + n, std::string("S/") + n);
  }
  EXPECT_EQ(list("book"), "0|IMG/1|S/1|\n1|IMG/2|S/2|\n2|IMG/3|S/3|\n");
  set_shop_item_images(engine(), "book", "", "");
  EXPECT_EQ(rows("SELECT original_image_path,thumbnail_image_path,thumbnail_width,"
                 "thumbnail_height FROM shop_items;"),
            "||240|360|\n");
  EXPECT_EQ(query_number(db(), "SELECT COUNT(*) FROM record_images;"), 3);
  EXPECT_EQ(operations().substr(operations().rfind("item|")),
            "item|book|||0|active|original_image=;thumbnail=|1|\n");
  EXPECT_EQ(failure_of([&] { set_shop_item_images(engine(), "missing", "a", "b"); }),
            "item not found");
}

TEST_F(RecordImagesTest, ClearingForgetsTheCurrentPairAndJournalsIt) {
  save_shop(engine(), "books", "Books");
  save_shop_item(engine(), "books", "book", "Book", 1, 1, "");
  set_shop_item_images(engine(), "book", "IMG\\old.png", "SMALLIMG\\old-240x360.jpg");
  set_shop_item_images(engine(), "book", "", "SMALLIMG\\book-240x360.jpg");
  EXPECT_EQ(clear_record_images(engine(), false, "book"),
            (std::pair<std::string, std::string>{"", "SMALLIMG\\book-240x360.jpg"}));
  EXPECT_EQ(rows("SELECT original_image_path,thumbnail_image_path FROM shop_items;"), "||\n");
  EXPECT_EQ(list("book"), "0|IMG\\old.png|SMALLIMG\\old-240x360.jpg|\n");
  EXPECT_EQ(operations().substr(operations().rfind("item.update|")),
            "item.update|book|||0|active|images.deleted|1|\n");
  // The older pair still names its files; the cleared thumbnail nothing.
  EXPECT_TRUE(is_image_path_referenced(engine(), "img/./old.png"));
  EXPECT_FALSE(is_image_path_referenced(engine(), "SMALLIMG/book-240x360.jpg"));
  EXPECT_EQ(failure_of([&] { clear_record_images(engine(), false, "missing"); }),
            "item not found");
  EXPECT_EQ(failure_of([&] { clear_work_item_images(engine(), "missing"); }),
            "work item not found");
}

TEST_F(RecordImagesTest, StoredPathsNormaliseToOneSpelling) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IMG\\shoe.jpg", "IMG/shoe.jpg"},
      {"img/./a/../shoe.jpg", "IMG/shoe.jpg"},
      {"IMG\\..\\vedevez_v2.sqlite", "VEDEVEZ_V2.SQLITE"},
      {"..\\IMG\\x.png", ""},
      {"C:\\photos\\x.png", ""},
      {"/etc/passwd", ""},
      {"", ""},
  };
  for (const auto& [path, normal] : cases) EXPECT_EQ(normalize_image_path(path), normal) << path;
}

TEST_F(RecordImagesTest, ReadsOnlyRegularFilesWithinTheLimitAndNeverThroughLinks) {
  const fs::path dir = engine().node_directory();
  put_file(dir / "SMALLIMG" / "limit-240x360.jpg", kMaxImageBytes);
  put_file(dir / "SMALLIMG" / "over-240x360.jpg", kMaxImageBytes + 1);
  put_file(dir / "SMALLIMG" / "small.jpg", 3);
  put_file(dir.parent_path() / (dir.filename().string() + "-outside.jpg"), 2);
  fs::create_symlink(dir / "SMALLIMG" / "small.jpg", dir / "SMALLIMG" / "link.jpg");
  fs::create_directory_symlink(dir / "SMALLIMG", dir / "IMG");
  struct Case {
    std::string path;
    std::size_t size;  // of the encoded file; 0 for ""
  };
  const std::string outside = (dir.parent_path() / (dir.filename().string() + "-outside.jpg"));
  const Case cases[] = {
      {"SMALLIMG/limit-240x360.jpg", kMaxImageBytes},
      {"SMALLIMG\\small.jpg", 3},
      {(dir / "SMALLIMG" / "small.jpg").string(), 3},
      {outside, 2},
      {"SMALLIMG/over-240x360.jpg", 0},
      {"SMALLIMG/link.jpg", 0},
      {"IMG/small.jpg", 0},
      {"SMALLIMG/../SMALLIMG/small.jpg", 0},
      {"../" + dir.filename().string() + "-outside.jpg", 0},
      {"SMALLIMG", 0},
      {"SMALLIMG/missing.jpg", 0},
      {"C:\\SMALLIMG\\small.jpg", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    const std::string expected = c.size == 0 ? "" : base::encode_base64(std::string(c.size, 'x'));
    EXPECT_EQ(read_image_base64(engine(), c.path), expected) << c.path;
  }
}

TEST_F(RecordImagesTest, AFileItMayTakeButCannotOpenIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
  const fs::path file = engine().node_directory() / "SMALLIMG" / "locked.jpg";
  put_file(file, 1);
  fs::permissions(file, fs::perms::none);
  EXPECT_EQ(failure_of([&] { read_image_base64(engine(), "SMALLIMG/locked.jpg"); }),
            "cannot read SMALLIMG/locked.jpg");
}

}  // namespace
}  // namespace vedevez::commerce_test
