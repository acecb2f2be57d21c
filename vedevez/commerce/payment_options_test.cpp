#include "vedevez/commerce/payment_options.h"

#include <string>

#include "vedevez/commerce/commerce_test_internal.h"

namespace vedevez::commerce_test {
namespace {

const std::string kOwner = kNode;
const std::string kIssuerA = "1111111111111111111111111111111a";
const std::string kIssuerB = "2222222222222222222222222222222b";

class PaymentOptionsTest : public CommerceTest {
 protected:
  PaymentOptionsTest() {
    exec_sql(db(),
             "INSERT INTO exchange_rates(shop_id,payment_issuer_node_id,rate_numerator,"
             "rate_denominator,payment_limit_minor,enabled,note,updated_at) VALUES"
             "('','" + kIssuerB + "',3,2,500,1,'ignored',0),"
             "('books','" + kIssuerA + "',1,4,0,1,'',0),"
             "('','cccc',1,1,0,0,'',0),"
             "('music','dddd',1,1,0,1,'',0),"
             "('','" + kOwner + "',1,1,0,1,'',0);");
  }
  std::string own(const std::string& mode) {
    return collect_item_payment_options(engine(), kOwner, "books", mode, true);
  }
};

TEST_F(PaymentOptionsTest, OwnItemsByPaymentMode) {
  const std::string native = kOwner + "|100000000|100000000|0|native";
  const std::string foreign = kIssuerA + "|1|4|0|\n" + kIssuerB + "|3|2|500|";
  EXPECT_EQ(own("native_only"), native);
  EXPECT_EQ(own("native_and_foreign"), native + "\n" + foreign);
  EXPECT_EQ(own("foreign_only"), foreign);
  EXPECT_EQ(own("any_foreign_fixed"), foreign);
  EXPECT_EQ(own("barter"), foreign);
  exec_sql(db(), "UPDATE exchange_rates SET enabled=0;");
  EXPECT_EQ(own("foreign_only"), "");
  EXPECT_EQ(own("any_foreign_fixed"), "");
}

TEST_F(PaymentOptionsTest, CatalogueItemsUseTheCopysPublishedOptions) {
  const std::string seller = "5555555555555555555555555555555e";
  exec_sql(db(),
           "INSERT INTO catalog_payment_options(owner_node_id,shop_id,payment_issuer_node_id,"
           "rate_numerator,rate_denominator,payment_limit_minor,note,updated_at) VALUES"
           "('" + seller + "','','" + kIssuerB + "',7,9,0,'a|b\nc d',0),"
           "('" + seller + "','toys','" + kIssuerA + "',1,1,0,'',0),"
           "('" + seller + "','','" + seller + "',1,1,0,'',0),"
           "('" + kOwner + "','','" + kIssuerA + "',1,1,0,'',0);");
  EXPECT_EQ(collect_item_payment_options(engine(), seller, "books", "native_and_foreign", false),
            seller + "|100000000|100000000|0|native\n" + kIssuerB + "|7|9|0|a%7Cb%0Ac%20d");
  EXPECT_EQ(collect_item_payment_options(engine(), seller, "toys", "foreign_only", false),
            kIssuerA + "|1|1|0|\n" + kIssuerB + "|7|9|0|a%7Cb%0Ac%20d");
}

}  // namespace
}  // namespace vedevez::commerce_test
