#include "vedevez/commerce/shops.h"

#include <string>

#include "vedevez/commerce/commerce_test_internal.h"
#include "vedevez/commerce/record_images.h"

namespace vedevez::commerce_test {
namespace {

const std::string kNodeId = kNode;

class ShopsTest : public CommerceTest {
 protected:
  void set_reserved(const std::string& item_id, int units) {
    exec_sql(db(), "UPDATE shop_items SET quantity_reserved=" + std::to_string(units) +
                       " WHERE item_id='" + item_id + "';");
  }
  ShopItemUpdate update_of(const std::string& item_id) {
    ShopItemUpdate update;
    update.original_item_id = item_id;
    update.item_id = item_id;
    update.shop_id = "books";
    update.name = "Book";
    update.price_minor = 100;
    update.quantity_on_hand = 5;
    return update;
  }
};

TEST_F(ShopsTest, ExchangeIsReservedButOnlyInItsExactSpelling) {
  EXPECT_EQ(failure_of([&] { save_shop(engine(), "Exchange", "Mine"); }),
            "Exchange is reserved; use the Exchange button");
  EXPECT_EQ(failure_of([&] { save_shop(engine(), "bad id", "x"); }), "invalid shop_id");
  save_shop(engine(), "exchange", "Ordinary");
  EXPECT_EQ(rows("SELECT shop_id,owner_node_id,name,description,active FROM shops ORDER BY "
                 "shop_id;"),
            "Exchange|" + kNodeId + "|Exchange|Currency exchange|1|\n"
            "exchange|" + kNodeId + "|Ordinary||1|\n");
  EXPECT_EQ(failure_of([&] { save_shop_item(engine(), "Exchange", "", "USD", 1, 1, ""); }),
            "Use the Exchange lot form for currencies");
  EXPECT_EQ(failure_of([&] { update_shop(engine(), "Exchange", "Exchange", "", "", true); }),
            "shop name must not be empty");
  EXPECT_EQ(failure_of([&] { update_shop(engine(), "exchange", "Exchange", "n", "", true); }),
            "Exchange is a reserved shop");
  EXPECT_EQ(events(), "SHOP_SAVED|exchange|Ordinary|\n");
  EXPECT_EQ(operations(), "shop|exchange|||0|active|name=Ordinary|1|\n");
}

TEST_F(ShopsTest, SavingAnExistingShopRenamesAndReopensIt) {
  save_shop(engine(), "books", "Books");
  update_shop(engine(), "books", "books", "Books", "Old prints", false);
  now_ += 60;
  save_shop(engine(), "books", "Rare books");
  EXPECT_EQ(rows("SELECT name,description,active,created_at,updated_at FROM shops WHERE "
                 "shop_id='books';"),
            "Rare books|Old prints|1|" + std::to_string(kStart) + "|" +
                std::to_string(kStart + 60) + "|\n");
  EXPECT_EQ(operations(),
            "shop|books|||0|active|name=Books|1|\n"
            "shop.update|books|books||0|inactive|name=Books;description=Old prints|1|\n"
            "shop|books|||0|active|name=Rare books|1|\n");
}

TEST_F(ShopsTest, GeneratedIdsComeInOrderAndNeverNameAnExistingItem) {
  save_shop(engine(), "books", "Books");
  EXPECT_EQ(next_shop_item_id(engine()), kNodeId + "-1");
  EXPECT_EQ(save_shop_item(engine(), "books", "", "A", 1, 1, ""), kNodeId + "-1");
  EXPECT_EQ(query_number(db(), "SELECT next_value FROM vedevez_sequences WHERE "
                               "sequence_name='shop_item';"),
            2);
  EXPECT_EQ(save_shop_item(engine(), "books", "", "B", 1, 1, ""), kNodeId + "-2");
  // A given new id consumes a number too.
  EXPECT_EQ(save_shop_item(engine(), "books", "given", "C", 1, 1, ""), "given");
  EXPECT_EQ(next_shop_item_id(engine()), kNodeId + "-4");
  // Ids of the generated form given by hand are passed over, not overwritten.
  save_shop_item(engine(), "books", kNodeId + "-4", "By hand", 7, 7, "");
  save_shop_item(engine(), "books", kNodeId + "-6", "By hand too", 7, 7, "");
  EXPECT_EQ(next_shop_item_id(engine()), kNodeId + "-7");
  EXPECT_EQ(save_shop_item(engine(), "books", "", "D", 1, 1, ""), kNodeId + "-7");
  EXPECT_EQ(query_number(db(), "SELECT next_value FROM vedevez_sequences WHERE "
                               "sequence_name='shop_item';"),
            8);
  EXPECT_EQ(rows("SELECT item_id,sku=item_id,name,price_issuer_node_id FROM shop_items "
                 "WHERE name LIKE 'By hand%' ORDER BY item_id;"),
            kNodeId + "-4|1|By hand|" + kNodeId + "|\n" + kNodeId + "-6|1|By hand too|" +
                kNodeId + "|\n");
  EXPECT_EQ(operations().substr(operations().rfind("item|")),
            "item|" + kNodeId + "-7|books|" + kNodeId + "|1|active|name=D;quantity=1|1|\n");
}

TEST_F(ShopsTest, SaveShopItemRefusals) {
  save_shop(engine(), "books", "Books");
  save_shop(engine(), "music", "Music");
  save_shop_item(engine(), "music", "disc", "Disc", 1, 1, "");
  save_shop_item(engine(), "books", "book", "Book", 1, 1, "");
  update_shop(engine(), "books", "books", "Books", "", false);
  const std::string closed_shop =
      "Магазин с идентификатором 'books' не найден. Выберите магазин из списка.";
  struct Case {
    const char* shop_id;
    const char* item_id;
    std::int64_t price;
    std::int64_t quantity;
    std::string message;
  };
  const Case cases[] = {
      {"music", "", -1, 1, "price and quantity must be non-negative"},
      {"music", "", 1, -1, "price and quantity must be non-negative"},
      {"books", "book", 1, 1, closed_shop},
      {"nowhere", "", 1, 1,
       "Магазин с идентификатором 'nowhere' не найден. Выберите магазин из списка."},
      {"music", "bad id", 1, 1, "invalid item_id"},
      {"music", "book", 1, 1,
       "ITEM_ID 'book' уже принадлежит магазину 'books'. Выберите другой ITEM_ID."},
  };
  const std::int64_t sequence = query_number(db(), "SELECT next_value FROM vedevez_sequences;");
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] {
                save_shop_item(engine(), c.shop_id, c.item_id, "x", c.price, c.quantity, "");
              }),
              c.message)
        << c.shop_id << " " << c.item_id;
  }
  EXPECT_EQ(query_number(db(), "SELECT next_value FROM vedevez_sequences;"), sequence);
  EXPECT_EQ(rows("SELECT item_id,shop_id,name FROM shop_items ORDER BY item_id;"),
            "book|books|Book|\ndisc|music|Disc|\n");
}

TEST_F(ShopsTest, SavingASoftDeletedItemRevivesItWithItsTermsAndImages) {
  save_shop(engine(), "books", "Books");
  save_shop_item(engine(), "books", "book", "Book", 100, 3, "first");
  set_shop_item_properties(engine(), "book", "native_and_foreign", "file", "download_link", "url");
  set_shop_item_images(engine(), "book", "IMG/b.jpg", "SMALLIMG/b-240x360.jpg");
  delete_shop_item(engine(), "book");
  delete_shop_item(engine(), "book");
  EXPECT_EQ(query_number(db(), "SELECT active FROM shop_items;"), 0);
  EXPECT_EQ(failure_of([&] { delete_shop_item(engine(), "missing"); }), "item not found");
  now_ += 5;
  EXPECT_EQ(save_shop_item(engine(), "books", "book", "Second", 250, 9, "again"), "book");
  EXPECT_EQ(rows("SELECT name,description,price_minor,quantity_on_hand,active,payment_mode,"
                 "product_type,fulfillment_type,fulfillment_details,original_image_path,"
                 "thumbnail_image_path,created_at FROM shop_items;"),
            "Second|again|250|9|1|native_and_foreign|file|download_link|url|IMG/b.jpg|"
            "SMALLIMG/b-240x360.jpg|" + std::to_string(kStart) + "|\n");
  EXPECT_EQ(events(),
            "SHOP_SAVED|books|Books|\nITEM_SAVED|book|Book|\nITEM_DELETED|book|soft delete|\n"
            "ITEM_DELETED|book|soft delete|\nITEM_SAVED|book|Second|\n");
  EXPECT_EQ(rows("SELECT kind,payload FROM operations WHERE kind LIKE 'item%' ORDER BY rowid;"),
            "item|name=Book;quantity=3|\n"
            "item|payment=native_and_foreign;type=file;fulfillment=download_link;details=url|\n"
            "item|original_image=IMG/b.jpg;thumbnail=SMALLIMG/b-240x360.jpg|\n"
            "item.delete||\nitem.delete||\nitem|name=Second;quantity=9|\n");
}

TEST_F(ShopsTest, AQuantityBelowTheReservedUnitsIsRefusedOnlyByTheUpdate) {
  save_shop(engine(), "books", "Books");
  save_shop_item(engine(), "books", "book", "Book", 100, 10, "");
  set_reserved("book", 5);
  save_shop_item(engine(), "books", "book", "Book", 100, 3, "");
  EXPECT_EQ(query_number(db(), "SELECT quantity_on_hand FROM shop_items;"), 3);
  ShopItemUpdate update = update_of("book");
  update.quantity_on_hand = 4;
  EXPECT_EQ(failure_of([&] { update_shop_item(engine(), update); }),
            "item not found or quantity is below reserved amount");
  update.quantity_on_hand = 5;
  update_shop_item(engine(), update);
  EXPECT_EQ(rows("SELECT quantity_on_hand,quantity_reserved FROM shop_items;"), "5|5|\n");
}

TEST_F(ShopsTest, UpdateShopItemRefusals) {
  save_shop(engine(), "books", "Books");
  save_shop_item(engine(), "books", "book", "Book", 100, 5, "");
  save_shop_item(engine(), "books", "other", "Other", 100, 5, "");
  exec_sql(db(),
           "INSERT INTO shop_items(item_id,shop_id,sku,name,price_minor,price_issuer_node_id,"
           "quantity_on_hand,product_type,fulfillment_type,created_at,updated_at) "
           "VALUES('lot','Exchange','lot','USD',1,'x',1,'currency','exchange',0,0);");
  struct Case {
    void (*edit)(ShopItemUpdate&);
    const char* message;
  };
  const Case cases[] = {
      {[](ShopItemUpdate& u) { u.original_item_id = ""; }, "invalid original_item_id"},
      {[](ShopItemUpdate& u) { u.shop_id = "Exchange"; }, "Use the Exchange lot editor"},
      {[](ShopItemUpdate& u) { u.original_item_id = u.item_id = "lot"; },
       "Use the Exchange lot editor"},
      {[](ShopItemUpdate& u) { u.name = ""; }, "invalid item values"},
      {[](ShopItemUpdate& u) { u.price_minor = -1; }, "invalid item values"},
      {[](ShopItemUpdate& u) { u.product_type = "currency"; }, "invalid item properties"},
      {[](ShopItemUpdate& u) { u.payment_mode = "Native_only"; }, "invalid item properties"},
      {[](ShopItemUpdate& u) { u.shop_id = "nowhere"; }, "shop not found"},
      {[](ShopItemUpdate& u) { u.item_id = "other"; }, "new item_id already exists"},
      {[](ShopItemUpdate& u) { u.original_item_id = u.item_id = "missing"; },
       "item not found or quantity is below reserved amount"},
  };
  for (const Case& c : cases) {
    ShopItemUpdate update = update_of("book");
    c.edit(update);
    EXPECT_EQ(failure_of([&] { update_shop_item(engine(), update); }), c.message);
  }
  EXPECT_EQ(query_number(db(), "SELECT COUNT(*) FROM shop_items WHERE updated_at<>" +
                                   std::to_string(kStart) + ";"),
            1);  // only the lot, inserted at time 0
}

TEST_F(ShopsTest, UpdateShopItemMovesTheItemWithItsImagesIntoAClosedShop) {
  save_shop(engine(), "books", "Books");
  save_shop(engine(), "archive", "Archive");
  update_shop(engine(), "archive", "archive", "Archive", "", false);
  save_shop_item(engine(), "books", "book", "Book", 100, 5, "");
  set_reserved("book", 2);
  set_shop_item_images(engine(), "book", "IMG/1.jpg", "SMALLIMG/1.jpg");
  ShopItemUpdate update = update_of("book");
  update.item_id = "old-book";
  update.shop_id = "archive";
  update.payment_mode = "foreign_only";
  update.original_image_path = "IMG/2.jpg";
  update.thumbnail_image_path = "SMALLIMG/2.jpg";
  update.active = false;
  update_shop_item(engine(), update);
  EXPECT_EQ(rows("SELECT item_id,sku,shop_id,payment_mode,quantity_reserved,active,"
                 "original_image_path FROM shop_items;"),
            "old-book|old-book|archive|foreign_only|2|0|IMG/2.jpg|\n");
  EXPECT_EQ(rows("SELECT record_id,image_number,original_image_path FROM record_images "
                 "ORDER BY image_number;"),
            "old-book|0|IMG/1.jpg|\nold-book|1|IMG/2.jpg|\n");
  EXPECT_EQ(events().substr(events().rfind("ITEM_UPDATED")),
            "ITEM_UPDATED|old-book|previous=book|\n");
  EXPECT_EQ(operations().substr(operations().rfind("item.update")),
            "item.update|old-book|archive|" + kNodeId + "|100|inactive|name=Book;quantity=5|1|\n");
}

TEST_F(ShopsTest, RenamingAShopCarriesItsItemsAndRatesInOneTransaction) {
  save_shop(engine(), "books", "Books");
  save_shop(engine(), "music", "Music");
  save_shop_item(engine(), "books", "book", "Book", 100, 5, "");
  exec_sql(db(),
           "INSERT INTO exchange_rates(shop_id,payment_issuer_node_id,rate_numerator,"
           "rate_denominator,updated_at) VALUES('books','b1',1,1,0),('','b2',1,1,0);");
  EXPECT_EQ(failure_of([&] { update_shop(engine(), "books", "music", "B", "", true); }),
            "new shop_id already exists");
  EXPECT_EQ(failure_of([&] { update_shop(engine(), "nowhere", "elsewhere", "B", "", true); }),
            "shop not found");
  EXPECT_EQ(rows("SELECT shop_id FROM shop_items;"), "books|\n");
  now_ += 10;
  update_shop(engine(), "books", "prints", "Prints", "On paper", true);
  EXPECT_EQ(rows("SELECT shop_id,name,description FROM shops WHERE shop_id<>'Exchange' "
                 "ORDER BY shop_id;"),
            "music|Music||\nprints|Prints|On paper|\n");
  EXPECT_EQ(rows("SELECT shop_id,updated_at FROM shop_items;"),
            "prints|" + std::to_string(kStart + 10) + "|\n");
  EXPECT_EQ(rows("SELECT payment_issuer_node_id,shop_id FROM exchange_rates ORDER BY 1;"),
            "b1|prints|\nb2||\n");
  EXPECT_EQ(events().substr(events().rfind("SHOP_UPDATED")),
            "SHOP_UPDATED|prints|previous=books|\n");
  EXPECT_EQ(query_number(db(), "SELECT COUNT(*) FROM vedevez_events WHERE event_type="
                               "'SHOP_UPDATED';"),
            1);
}

TEST_F(ShopsTest, PropertiesAreCheckedInTheirOrder) {
  save_shop(engine(), "books", "Books");
  save_shop_item(engine(), "books", "book", "Book", 100, 5, "");
  struct Case {
    const char* payment;
    const char* type;
    const char* fulfillment;
    const char* item;
    const char* message;
  };
  const Case cases[] = {
      {"cash", "gadget", "physical_address", "book", "unknown payment mode"},
      {"native_only", "currency", "physical_address", "book", "unknown product type"},
      {"native_only", "open", "exchange", "book", "unknown fulfillment type"},
      {"native_only", "open", "open", "missing", "item not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] {
                set_shop_item_properties(engine(), c.item, c.payment, c.type, c.fulfillment, "");
              }),
              c.message);
  }
  EXPECT_EQ(rows("SELECT payment_mode,product_type,fulfillment_type FROM shop_items;"),
            "native_only|physical|physical_address|\n");
}

}  // namespace
}  // namespace vedevez::commerce_test
