#include "vedevez/commerce/works.h"

#include <string>

#include "vedevez/commerce/commerce_test_internal.h"
#include "vedevez/core/identifiers.h"

namespace vedevez::commerce_test {
namespace {

const std::string kNodeId = kNode;

using WorksTest = CommerceTest;

TEST_F(WorksTest, SavingAWorkAgainRenamesItAndKeepsItsRequests) {
  save_work(engine(), "needs", "Needs");
  const std::string request = save_work_item(engine(), "needs", "-", "Paper", 5, 2, "A4");
  now_ += 30;
  save_work(engine(), "needs", "Wants");
  EXPECT_EQ(rows("SELECT name,active,created_at,updated_at FROM works;"),
            "Wants|1|" + std::to_string(kStart) + "|" + std::to_string(kStart + 30) + "|\n");
  EXPECT_EQ(rows("SELECT request_id,item_id,work_id,name,description,price_minor,"
                 "price_issuer_node_id,quantity_wanted,payment_mode,active FROM work_items;"),
            request + "|-|needs|Paper|A4|5|" + kNodeId + "|2|native_only|1|\n");
  EXPECT_EQ(events(), "WORK_SAVED|needs|Needs|\nWORK_ITEM_SAVED|" + request +
                          "|Paper|\nWORK_SAVED|needs|Wants|\n");
  EXPECT_EQ(operations(), "work|needs|||0|active|name=Needs|1|\nwork.item|" + request +
                              "|needs|" + kNodeId + "|5|active|name=Paper;quantity=2|1|\n"
                              "work|needs|||0|active|name=Wants|1|\n");
}

TEST_F(WorksTest, RequestsGetFreshIdsAndAreRefusedInOrder) {
  save_work(engine(), "needs", "Needs");
  const std::string first = save_work_item(engine(), "needs", "", "Paper", 5, 2, "");
  const std::string second = save_work_item(engine(), "needs", "", "Paper", 5, 2, "");
  EXPECT_NE(first, second);
  EXPECT_EQ(first.substr(0, 8), "request-");
  EXPECT_EQ(first.size(), 40u);
  EXPECT_EQ(failure_of([&] { save_work_item(engine(), "gone", "", "x", -1, 1, ""); }),
            "price and quantity must be non-negative");
  EXPECT_EQ(failure_of([&] { save_work_item(engine(), "gone", "", "x", 1, 1, ""); }),
            "work not found");
  EXPECT_EQ(failure_of([&] { save_work_item(engine(), "needs", "a b", "x", 1, 1, ""); }),
            "invalid item_id");
  EXPECT_EQ(failure_of([&] { save_work(engine(), "", "x"); }), "invalid work_id");
  EXPECT_EQ(query_number(db(), "SELECT COUNT(*) FROM work_items;"), 2);
}

TEST_F(WorksTest, TermsAndImagesOfARequest) {
  save_work(engine(), "needs", "Needs");
  const std::string request = save_work_item(engine(), "needs", "", "Paper", 5, 2, "");
  exec_sql(db(), "UPDATE work_items SET active=0;");
  update_work_item_properties(engine(), request, "barter", "anything", "open", "by post");
  EXPECT_EQ(rows("SELECT payment_mode,product_type,fulfillment_type,fulfillment_details "
                 "FROM work_items;"),
            "barter|anything|open|by post|\n");
  const std::int64_t operation_count = query_number(db(), "SELECT COUNT(*) FROM operations;");
  EXPECT_EQ(failure_of([&] { update_work_item_properties(engine(), "nope", "a", "b", "c", ""); }),
            "work item not found");
  EXPECT_EQ(failure_of([&] { update_work_item_images(engine(), "nope", "a", "b"); }),
            "work item not found");
  EXPECT_EQ(query_number(db(), "SELECT COUNT(*) FROM operations;"), operation_count);

  update_work_item_images(engine(), request, "IMG/p.jpg", "SMALLIMG/p.jpg");
  update_work_item_images(engine(), request, "", "");
  EXPECT_EQ(rows("SELECT original_image_path,thumbnail_image_path FROM work_items;"), "||\n");
  EXPECT_EQ(rows("SELECT record_type,record_id,image_number,thumbnail_image_path FROM "
                 "record_images;"),
            "work|" + request + "|0|SMALLIMG/p.jpg|\n");
  EXPECT_EQ(rows("SELECT kind,payload FROM operations WHERE kind='work.item.update' ORDER BY "
                 "rowid;"),
            "work.item.update|properties|\nwork.item.update|images|\nwork.item.update|images|\n");
}

}  // namespace
}  // namespace vedevez::commerce_test
