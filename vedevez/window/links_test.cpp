#include "vedevez/window/links.h"

#include <gtest/gtest.h>

#include <string>

#include "vedevez/window/gui_text.h"

namespace vedevez {
namespace {

// The text a refused link throws, or "" when it is accepted.
std::string refusal(const std::string& text) {
  try {
    (void)open_link(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

const std::string kNode = "0123456789abcdef0123456789ABCDEF";

TEST(Links, PayLinkForms) {
  EXPECT_EQ(open_link("kiv://pay").kind, "pay");
  EXPECT_EQ(open_link("kiv://pay/").amount, "");
  for (const char* text : {"kiv://pay/?amount=1.5", "kiv://pay?amount=1.5", "kiv://pay=1.5"}) {
    const VedevezLink link = open_link(text);
    EXPECT_EQ(link.kind, "pay") << text;
    EXPECT_EQ(link.amount, "1.5") << text;
    EXPECT_EQ(link.quantity, 1) << text;
  }
  const VedevezLink full = open_link(
      "kiv://pay?receiver=" + kNode + "&currency=you&good=a+book%21&quantity=2&amount=3");
  EXPECT_EQ(full.receiver, kNode);
  EXPECT_EQ(full.currency, "you");
  EXPECT_EQ(full.good, "a book!");
  EXPECT_EQ(full.quantity_text, "2");
  EXPECT_EQ(open_link("kiv://pay?good=" + std::string(2048, 'g')).good.size(), 2048u);
}

TEST(Links, BuyChatAndMailLinks) {
  for (const char* text : {"kiv://buy?good=A-1&quantity=2", "kiv://buy/?quantity=2&good=A-1"}) {
    const VedevezLink link = open_link(text);
    EXPECT_EQ(link.kind, "buy");
    EXPECT_EQ(link.good, "A-1");
    EXPECT_EQ(link.quantity, 2);
  }
  const VedevezLink chat = open_link("kiv://chat?node_id=" + kNode + "&message=Hi+there%0Anext");
  EXPECT_EQ(chat.kind, "chat");
  EXPECT_EQ(chat.node_id, kNode);
  EXPECT_EQ(chat.message, "Hi there\nnext");
  EXPECT_EQ(chat.quantity, 1);
  EXPECT_EQ(open_link("kiv://mail?node_id=" + kNode + "&message=").message, "");
  EXPECT_EQ(open_link("kiv://mail?node_id=" + kNode + "&message=" + std::string(12000, 'm'))
                .message.size(),
            12000u);
}

TEST(Links, RefusedLinksSayWhy) {
  const std::string invalid(kInvalidLinkText);
  const std::string unsupported(kUnsupportedLinkText);
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"kiv://pay=1.5&amount=2", invalid},
      {"kiv://pay?x=1", invalid},
      {"kiv://pay?amount=1&", invalid},
      {"kiv://pay?amount=1&&currency=you", invalid},
      {"kiv://pay?receiver=" + std::string(129, 'r'), invalid},
      {"kiv://pay?good=" + std::string(2049, 'g'), invalid},
      {"kiv://pay?quantity=" + std::string(257, '1'), invalid},
      {"kiv://buy?good=A-1", invalid},
      {"kiv://buy?good=A-1&quantity=0", invalid},
      {"kiv://buy?good=A+1&quantity=1", invalid},
      {"kiv://buy?good=A-1&quantity=1&", invalid},
      {"kiv://buy?good=A-1&good=B&quantity=1", invalid},
      {"kiv://buy?good=A-1&quantity=1&x=2", invalid},
      {"kiv://shop?good=A", unsupported},
      {"kiv://buy", invalid},
      {"KIV://buy?good=A-1&quantity=2", invalid},
      {"kiv://buy?good=A-1&quantity=2#top", invalid},
      {"kiv:/", invalid},
      {"kiv://chat?node_id=" + kNode + "&message=a%01b", invalid},
      {"kiv://chat?node_id=" + kNode + "&message=a%7Fb", invalid},
      {"kiv://chat?node_id=" + kNode.substr(1) + "&message=x", invalid},
      {"kiv://mail?node_id=" + kNode + "&message=" + std::string(12001, 'm'), invalid},
      {"kiv://chat?node_id=" + kNode + "&message=50%", invalid},
      {"kiv://chat?node_id=" + kNode + "&message=%4G", invalid},
      {"kiv://chat?node_id=" + kNode + "&message=%FF", invalid},
      {"kiv://pay?good=" + std::string(16384, 'g'), invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.error) << c.text.substr(0, 80);
}

TEST(Links, PayMemoListsGoodAndQuantity) {
  VedevezLink link;
  link.good = "book";
  link.quantity_text = "2";
  EXPECT_EQ(pay_link_memo(link), "good=book\nquantity=2");
  link.good.clear();
  EXPECT_EQ(pay_link_memo(link), "quantity=2");
  link.quantity_text.clear();
  EXPECT_EQ(pay_link_memo(link), "");
}

}  // namespace
}  // namespace vedevez
