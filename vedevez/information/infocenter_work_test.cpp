#include "vedevez/information/infocenter_test_internal.h"

#include "vedevez/commerce/works.h"

namespace vedevez::infocenter_test {
namespace {

// B owns a work board; A searches it and talks to B about a request.
class InfocenterWork : public TwoInfocenters {
 protected:
  std::string own_request(const std::string& name, const std::string& description = "d",
                          bool is_published = true) {
    save_work(b(), "board", "Garden board");
    const std::string id = save_work_item(b(), "board", "", name, 100, 1, description);
    if (is_published) set_work_request_public(b(), id, true);
    return id;
  }

  static WorkRequestTerms terms(const std::string& name) {
    WorkRequestTerms t;
    t.name = name;
    t.description = "Cut the grass";
    t.price_minor = 250;
    t.quantity_wanted = 2;
    t.payment_mode = "native_only";
    t.product_type = "offline_service";
    t.fulfillment_type = "physical_address";
    t.fulfillment_details = "Main street";
    t.is_published = true;
    return t;
  }

  std::string results(const std::string& search) {
    return query_text(a().db(), "SELECT owner,request_id,name,details,price,quantity FROM "
                                "ic_work_results WHERE search_id='" + search + "' ORDER BY name;");
  }
};

TEST_F(InfocenterWork, SearchFindsPublishedRequestsAndTheConversationRuns) {
  const std::string lawn = own_request("Lawn");
  edit_work_request(b(), lawn, terms("Lawn mowing"));
  own_request("Hidden", "d", false);
  const std::string search = search_work_requests(a(), "LAWN", b_id());
  settle();
  EXPECT_EQ(results(search), b_id() + "|" + lawn +
                                 "|Lawn mowing|Cut the grass\nMain street\nPayment: requester "
                                 "units only|250|2|\n");
  EXPECT_EQ(execute_infocenter_command(a(), {"ic", "work-results"}),
            b_id() + " | " + lawn + " | Garden board | Lawn mowing | 0.00000250 | 2 | Cut the grass\n"
                "Main street\nPayment: requester units only\n");

  EXPECT_EQ(error_of([&] { send_work_message(b(), b_id(), lawn, a_id(), "hi"); }),
            "Wait for a worker response");
  EXPECT_EQ(error_of([&] { send_work_message(a(), b_id(), "request-x", b_id(), "hi"); }),
            "Search for the request first");
  const std::string first = send_work_message(a(), b_id(), lawn, b_id(), "I can do it");
  settle();
  EXPECT_EQ(query_text(b().db(), "SELECT id,kind,subject,body,state FROM ic_messages;"),
            first + "|mail|Work: Lawn mowing|I can do it|received|\n");
  EXPECT_EQ(query_text(a().db(), "SELECT state FROM ic_messages;"), "delivered|\n");

  // Once the thread exists, the owner answers even after closing.
  close_work_request(b(), lawn);
  send_work_message(b(), b_id(), lawn, a_id(), "Thanks");
  settle();
  EXPECT_EQ(query_text(a().db(), "SELECT subject,body FROM ic_messages WHERE sender<>'" + a_id() +
                                     "';"),
            "Work: Lawn mowing|Thanks|\n");
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM ic_work_message_context;"), 2);
}

TEST_F(InfocenterWork, EditLimitsAndClosing) {
  const std::string id = own_request("Lawn");
  auto edit_error = [&](const WorkRequestTerms& t) {
    return error_of([&] { edit_work_request(b(), id, t); });
  };
  const std::string bad_text = "Invalid request name, text or amount";
  WorkRequestTerms t = terms("");
  EXPECT_EQ(edit_error(t), bad_text);
  t = terms(std::string(1025, 'n'));
  EXPECT_EQ(edit_error(t), bad_text);
  t = terms(std::string(1024, 'n'));
  EXPECT_EQ(edit_error(t), "no error");
  t.description = std::string(8001, 'd');
  EXPECT_EQ(edit_error(t), bad_text);
  t = terms("x");
  t.quantity_wanted = -1;
  EXPECT_EQ(edit_error(t), bad_text);
  t = terms("x");
  t.product_type = "Physical";
  EXPECT_EQ(edit_error(t), "Invalid request conditions");
  EXPECT_EQ(error_of([&] { edit_work_request(b(), "request-none", terms("x")); }),
            "Active own request not found");
  close_work_request(b(), id);
  EXPECT_EQ(error_of([&] { close_work_request(b(), id); }), "Own request not found");
  EXPECT_EQ(error_of([&] { close_work_request(a(), id); }), "Own request not found");
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM operations WHERE kind='work.delete';"),
            1);
}

// The quantity of "ic work-edit" is digits alone, up to the 64-bit bound;
// anything else fails with the usage text and changes nothing.
TEST_F(InfocenterWork, WorkEditTakesDigitsAloneAsItsQuantity) {
  const std::string id = own_request("Lawn");
  const auto edit = [&](const std::string& quantity) {
    return error_of([&] {
      (void)execute_infocenter_command(
          b(), {"ic", "work-edit", id, "Lawn", "Cut", "2.5", quantity, "native_only",
                "offline_service", "physical_address", "Main street", "1"});
    });
  };
  const auto quantity = [&] {
    return query_text(b().db(),
                      "SELECT quantity_wanted FROM work_items WHERE request_id='" + id + "';");
  };
  const std::string usage(infocenter_usage_text());
  for (const char* refused : {"1e3", "1.5", "0x10", "7abc", " 7", "+7", "-7", "", "2147483648x",
                              "9223372036854775808", "99999999999999999999"}) {
    EXPECT_EQ(edit(refused), usage) << "'" << refused << "'";
  }
  EXPECT_EQ(quantity(), "1|\n");
  EXPECT_EQ(edit("2147483648"), "no error");
  EXPECT_EQ(quantity(), "2147483648|\n");
  EXPECT_EQ(edit("9223372036854775807"), "no error");
  EXPECT_EQ(quantity(), "9223372036854775807|\n");
}

TEST_F(InfocenterWork, AnswersAreBoundedAndResultsChecked) {
  for (int i = 0; i < 3; ++i) own_request("small " + std::to_string(i));
  own_request("big", std::string(13000, 'b'));
  const std::string search = search_work_requests(a(), "", b_id());
  settle();
  EXPECT_EQ(query_number(a().db(), "SELECT count FROM ic_work_responses;"), 3);
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM ic_work_results WHERE name='big';"), 0);

  auto answer = [&](std::map<std::string, std::string> fields, const std::string& id) {
    fields["search"] = search;
    return incoming(b_id(), a_id(), "IC_WORK_RESULTS", fields, id);
  };
  const std::map<std::string, std::string> one = {{"count", "1"}, {"0_0", "request-1"},
                                                  {"0_1", "w"},   {"0_2", "n"},
                                                  {"0_3", "d"},   {"0_4", "-1"},
                                                  {"0_5", "1"}};
  EXPECT_EQ(error_of([&] { handle_infocenter_container(a(), answer({{"count", "51"}}, "r1"), b_id()); }),
            "Too many results");
  EXPECT_EQ(error_of([&] { handle_infocenter_container(a(), answer(one, "r2"), b_id()); }),
            "Invalid work amounts");
  auto no_field = one;
  no_field.erase("0_3");
  EXPECT_EQ(error_of([&] { handle_infocenter_container(a(), answer(no_field, "r3"), b_id()); }),
            "Invalid work field");
  Container stranger = answer({{"count", "0"}}, "r4");
  stranger.from_node = std::string(32, 'c');
  EXPECT_EQ(error_of([&] { handle_infocenter_container(a(), stranger, stranger.from_node); }),
            "Unexpected work results");
  // A second answer replaces the first.
  handle_infocenter_container(a(), answer({{"count", "0"}}, "r5"), b_id());
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM ic_work_results;"), 0);
}

TEST_F(InfocenterWork, SearchRefusals) {
  EXPECT_EQ(error_of([&] { search_work_requests(a(), std::string(513, 'w'), ""); }),
            "Invalid search");
  EXPECT_EQ(error_of([&] { search_work_requests(a(), "", a_id()); }),
            "Specify a different node to search for work");
  EXPECT_EQ(error_of([&] { search_work_requests(a(), "", ""); }),
            "No known peers. Specify owner Node ID.");
  const std::string lawn = own_request("Lawn", "d", false);
  Container first = incoming(a_id(), b_id(), "IC_WORK_MESSAGE",
                             {{"kind", "mail"}, {"subject", "s"}, {"body", "hi"},
                              {"owner", b_id()}, {"request", lawn}});
  EXPECT_EQ(error_of([&] { handle_infocenter_container(b(), first, a_id()); }), "Request closed");
  Container answer = incoming(b_id(), a_id(), "IC_WORK_MESSAGE",
                              {{"body", "hi"}, {"owner", b_id()}, {"request", lawn}});
  EXPECT_EQ(error_of([&] { handle_infocenter_container(a(), answer, b_id()); }),
            "Unsolicited work response");
}

}  // namespace
}  // namespace vedevez::infocenter_test
