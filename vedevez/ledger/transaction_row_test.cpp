#include "vedevez/ledger/transaction_row.h"

#include <gtest/gtest.h>

namespace vedevez {
namespace {

TransactionRow sample() {
  TransactionRow row;
  row.transaction_id = "tx-ord-1";
  row.transaction_kind = TransactionKind::transfer;
  row.issuer_node_id = "issuer";
  row.from_node_id = "payer";
  row.to_node_id = "payee";
  row.amount_minor = 150000000;
  row.order_id = "ord-1";
  row.occurred_at = 1700000000;
  row.memo = "a b\t\xE2\x82\xAC";
  return row;
}

constexpr char kSampleText[] =
    "KF-TX/1\ttx-ord-1\tTRANSFER\tissuer\tpayer\tpayee\t150000000\tord-1\t1700000000\t"
    "a%20b%09%E2%82%AC";

// The sample text with field `index` (0-based) replaced.
std::string with_field(std::size_t index, const std::string& value) {
  std::vector<std::string> fields;
  std::string text = kSampleText;
  std::size_t start = 0;
  for (std::size_t tab; (tab = text.find('\t', start)) != std::string::npos; start = tab + 1) {
    fields.push_back(text.substr(start, tab - start));
  }
  fields.push_back(text.substr(start));
  fields.at(index) = value;
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\t" : "") + fields[i];
  return out;
}

TEST(TransactionRowText, FormatsTheCanonicalLine) {
  EXPECT_EQ(format_transaction_row(sample()), kSampleText);
  TransactionRow row = sample();
  row.memo = "";
  row.occurred_at = -3;
  row.transaction_kind = TransactionKind::issue;
  const std::string text = format_transaction_row(row);
  EXPECT_EQ(text, "KF-TX/1\ttx-ord-1\tISSUE\tissuer\tpayer\tpayee\t150000000\tord-1\t-3\t");
  EXPECT_EQ(parse_transaction_row(text), row);
}

TEST(TransactionRowText, RoundTripsAndAcceptsTheLongForm) {
  EXPECT_EQ(parse_transaction_row(kSampleText), sample());
  const std::string long_form = std::string(kSampleText) + "\tlocal_balance_after=";
  EXPECT_EQ(parse_transaction_row(long_form), sample());
  EXPECT_EQ(parse_transaction_row(long_form + "12.00000000"), sample());
  TransactionRow other = sample();
  other.occurred_at += 1;
  EXPECT_NE(format_transaction_row(other), format_transaction_row(sample()));
}

TEST(TransactionRowText, ReadsNumbersLikeStrtoll) {
  for (const char* amount : {"+5", "05", "5x", "  5"}) {
    const auto row = parse_transaction_row(with_field(6, amount));
    ASSERT_TRUE(row) << amount;
    EXPECT_EQ(row->amount_minor, 5);
    EXPECT_NE(format_transaction_row(*row), with_field(6, amount));  // only "5" is canonical
  }
  const auto lower = parse_transaction_row(with_field(9, "%e2%82%ac"));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->memo, "\xE2\x82\xAC");
  EXPECT_TRUE(parse_transaction_row(with_field(1, std::string(128, 't'))));
  // The kind need not agree with the parties.
  EXPECT_TRUE(parse_transaction_row(with_field(4, "issuer")));
}

TEST(TransactionRowText, RefusesEveryDefect) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"nine fields", std::string(kSampleText).substr(0, std::string(kSampleText).rfind('\t'))},
      {"eleventh without =", std::string(kSampleText) + "\tlocal_balance_after"},
      {"eleventh other", std::string(kSampleText) + "\tbalance=1"},
      {"twelve fields", std::string(kSampleText) + "\tlocal_balance_after=1\tx"},
      {"tag lower case", with_field(0, "kf-tx/1")},
      {"tag version", with_field(0, "KF-TX/2")},
      {"zero amount", with_field(6, "0")},
      {"negative amount", with_field(6, "-5")},
      {"empty amount", with_field(6, "")},
      {"huge amount", with_field(6, "9223372036854775808")},
      {"letters amount", with_field(6, "x5")},
      {"bad occurred_at", with_field(8, "soon")},
      {"occurred_at range", with_field(8, "-9223372036854775809")},
      {"long id", with_field(1, std::string(129, 't'))},
      {"long order", with_field(7, std::string(129, 'o'))},
      {"empty order", with_field(7, "")},
      {"blank in id", with_field(3, "iss uer")},
      {"empty payee", with_field(5, "")},
      {"cut escape", with_field(9, "abc%4")},
      {"bad escape", with_field(9, "%G0")},
      {"kind lower", with_field(2, "transfer")},
      {"kind unknown", with_field(2, "PAYMENT")},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_transaction_row(c.text)) << c.what;
}

TEST(TransactionKind, ChosenFromTheParties) {
  EXPECT_EQ(transaction_kind_for("i", "i", "b"), TransactionKind::issue);
  EXPECT_EQ(transaction_kind_for("i", "i", "i"), TransactionKind::issue);
  EXPECT_EQ(transaction_kind_for("i", "a", "i"), TransactionKind::redeem);
  EXPECT_EQ(transaction_kind_for("i", "a", "b"), TransactionKind::transfer);
  for (const auto kind :
       {TransactionKind::issue, TransactionKind::transfer, TransactionKind::redeem}) {
    EXPECT_EQ(parse_transaction_kind(transaction_kind_word(kind)), kind);
  }
}

}  // namespace
}  // namespace vedevez
