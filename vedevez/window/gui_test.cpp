// The finance window on the recording backend: start-up with and without
// rerur, the watchdog's spacing, the tab bar in both languages, the
// language switch, the unified console and the Overview's status summary.

#include "vedevez/window/gui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/proc.h"
#include "platform/ui/recording_ui.h"
#include "tests/support/time_scale.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/gui_internal.h"
#include "vedevez/window/gui_test_support.h"
#include "vedevez/window/gui_text.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::pin_test_environment(home_.path()); }

  void open(GuiOptions options) {
    gui_ = std::make_unique<Gui>(ui_, std::move(options));
    gui_->open("");
    window_ = ui_.last_window();
    ASSERT_NE(window_, nullptr);
  }
  void open_without_rerur() { open(testing::options_without_rerur(node_, &now_)); }

  std::string text_of(int id) const { return window_->text(window_->find(id)); }
  // The caption under tab `i` (the first label after the tab's button).
  std::string caption(int i) const {
    const std::vector<ui::Control> all = window_->controls();
    for (std::size_t k = 0; k + 1 < all.size(); ++k) {
      if (window_->id_of(all[k]) == gui_id::kFirstTab + i) return window_->text(all[k + 1]);
    }
    return {};
  }
  std::string console(const std::string& line) {
    EXPECT_TRUE(window_->type(window_->find(gui_id::kCommandLine), line));
    EXPECT_TRUE(window_->click(gui_id::kRun));
    return text_of(gui_id::kConsoleOutput);
  }
  std::string last_box() const {
    return ui_.message_boxes.empty() ? std::string() : ui_.message_boxes.back().spec.text;
  }

  testing::ScratchFolder home_;
  test_support::TestNode node_;
  std::int64_t now_ = 1700000000;
  ui::RecordingBackend ui_;
  std::unique_ptr<Gui> gui_;
  ui::RecordingWindow* window_ = nullptr;
};

TEST_F(GuiTest, WithoutRerurTheWindowOpensOfflineOnTheOverview) {
  open_without_rerur();
  EXPECT_EQ(window_->title(), "Kiv Vedevez");
  EXPECT_EQ(window_->client_size(), (ui::Size{1420, 900}));
  EXPECT_TRUE(window_->is_shown());
  EXPECT_EQ(window_->timer_interval(gui::kTimerId), 1000);
  ASSERT_NE(gui_->engine(), nullptr);
  EXPECT_EQ(text_of(gui_id::kTransportLight), "нет транспорта");
  EXPECT_EQ(window_->state(gui_id::kTransportLight)->text_color, gui::kRed);
  EXPECT_EQ(text_of(gui_id::kNodeId), node_.node_id());
  EXPECT_NE(window_->find(gui_id::kLocalPassword), ui::Control{});
  EXPECT_TRUE(window_->state(gui_id::kLocalPassword)->spec.password);
  EXPECT_NE(gui_->status_text().find("rerur не найден"), std::string::npos);
  EXPECT_TRUE(ui_.message_boxes.empty());
}

TEST_F(GuiTest, TabCaptionsFollowTheLanguageAndTheSwitchWritesTheFile) {
  open_without_rerur();
  const std::vector<std::string> russian = {"Обзор",  "Активы", "Пассивы", "Магазины", "Работа",
                                            "Заказы", "Курсы",  "Ключи",   "Данные",   "Мастера"};
  const std::vector<std::string> english = {"Overview", "Assets", "Liabilities", "Shops",
                                            "Works",    "Orders", "Rates",       "Keys",
                                            "Data",     "Masters"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(caption(i), russian[i]);
  ASSERT_TRUE(window_->click(gui_id::kEnglish));
  EXPECT_EQ(testing::read_file(node_.path() / kLanguageFile), "en\n");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(caption(i), english[i]);
  EXPECT_EQ(text_of(gui_id::kTransportLight), "no transport");
  EXPECT_EQ(text_of(gui_id::kProtectedTransfers), "Protected transfers");
  ASSERT_TRUE(window_->click(gui_id::kRussian));
  EXPECT_EQ(testing::read_file(node_.path() / kLanguageFile), "ru\n");
  EXPECT_EQ(caption(0), "Обзор");

  // A later start reads the file back.
  gui_.reset();
  testing::write_file(node_.path() / kLanguageFile, "en");
  open_without_rerur();
  EXPECT_EQ(caption(3), "Shops");
}

TEST_F(GuiTest, TabBarStandsAtItsCoordinatesAndTabsSwitchPages) {
  open_without_rerur();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(window_->rect(window_->find(gui_id::kFirstTab + i)),
              (ui::Rect{18 + 76 * i, 14, 42, 42}));
  }
  EXPECT_EQ(window_->rect(window_->find(gui_id::kRussian)), (ui::Rect{1278, 18, 64, 32}));
  EXPECT_EQ(window_->rect(window_->find(gui_id::kEnglish)), (ui::Rect{1348, 18, 64, 32}));
  EXPECT_EQ(window_->rect(window_->find(gui_id::kTransportLight)), (ui::Rect{1074, 24, 144, 28}));
  ASSERT_TRUE(window_->click(gui_id::kFirstTab + 7));
  EXPECT_EQ(gui_->page(), 7);
  EXPECT_EQ(window_->find(gui_id::kCommandLine), ui::Control{});
  ASSERT_TRUE(window_->click(gui_id::kProtectedTransfers));
  EXPECT_EQ(gui_->page(), 11);
  EXPECT_NE(window_->find(gui_id::kRefresh), ui::Control{});
  gui_->set_page(13);
  gui_->show_page();
  EXPECT_NE(window_->find(gui_id::kRussian), ui::Control{});
  EXPECT_EQ(window_->find(gui_id::kRefresh), ui::Control{});
  // A resize rebuilds the page at the new width.
  gui_->set_page(0);
  window_->resize(ui::Size{960, 700});
  EXPECT_EQ(window_->rect(window_->find(gui_id::kRussian)), (ui::Rect{1090, 18, 64, 32}));
  EXPECT_EQ(window_->rect(window_->find(gui_id::kRefresh)), (ui::Rect{786, 99, 150, 32}));
}

TEST_F(GuiTest, ANarrowWindowPutsTheSecondTileOnANewRow) {
  open_without_rerur();
  const auto tile_row_of = [&](const std::string& caption_text) {
    for (const ui::Control c : window_->controls()) {
      if (window_->text(c) == caption_text) return window_->rect(c);
    }
    return ui::Rect{};
  };
  EXPECT_EQ(tile_row_of("Магазинов"), (ui::Rect{694, 150, 280, 26}));
  window_->resize(ui::Size{973, 800});
  EXPECT_EQ(tile_row_of("Магазинов"), (ui::Rect{24, 252, 280, 26}));
}

TEST_F(GuiTest, TheWindowOpensAtItsSizeWhereTheScreenHoldsItElseAtTheScreens) {
  const struct {
    ui::Size screen;
    ui::Size client;
  } cases[] = {
      {{1920, 1080}, gui::kClient},
      {{1420, 900}, gui::kClient},
      {{1280, 800}, {1280, 800}},
      // Smaller than the tab bar and the console need: the smallest client.
      {{1024, 600}, gui::kMinimumClient},
  };
  for (const auto& c : cases) {
    ui_.screen_area = {0, 0, c.screen.width, c.screen.height};
    open_without_rerur();
    EXPECT_EQ(window_->spec().minimum_client, gui::kMinimumClient);
    EXPECT_EQ(window_->client_size(), c.client) << c.screen.width;
    // The first page is laid out at that size.
    const ui::Rect english = window_->rect(window_->find(gui_id::kEnglish));
    EXPECT_EQ(english.x + english.width, c.client.width - 8) << c.screen.width;
    gui_.reset();
  }
}

TEST_F(GuiTest, TheTransportLightMakesWayForTheNodeWindowButton) {
  open_without_rerur();
  // Client width, then where the light stands; "*" keeps (R - 52, 18).
  const struct {
    int width;
    ui::Rect light;
  } cases[] = {
      {1420, {1074, 24, 144, 28}},
      {1358, {1074, 24, 90, 28}},  // the widest that needs no move
      {1357, {1073, 24, 90, 28}},  // left by the pixel it covered
      {1354, {1070, 24, 90, 28}},  // left up to the node id
      // Beyond: under the button, as far right as ENG (R + 134).
      {1353, {1074, 50, 1211 + 134 - 1074, 28}},
      {1280, {1074, 50, 1138 + 134 - 1074, 28}},
      {gui::kMinimumClient.width, {1074, 50, 1136 + 134 - 1074, 28}},
  };
  for (const auto& c : cases) {
    window_->resize(ui::Size{c.width, 800});
    const int r = c.width - 142;
    EXPECT_EQ(window_->rect(window_->find(gui_id::kTransportLight)), c.light) << c.width;
    EXPECT_EQ(window_->rect(window_->find(gui_id::kOpenNodeWindow)), (ui::Rect{r - 52, 18, 44, 32}))
        << c.width;
    EXPECT_EQ(window_->rect(window_->find(gui_id::kRussian)), (ui::Rect{r, 18, 64, 32}));
  }
}

// A stub rerur that takes its line, writes the identity the node has and
// runs until its input closes: the window is online.
std::filesystem::path write_running_stub(const std::filesystem::path& folder,
                                         const test_support::TestNode& node) {
  const std::filesystem::path stub = folder / "rerur";
  testing::write_file(stub, "#!/bin/sh\nread line\necho " + node.node_id() +
                                " > identity.dat\nexec cat > /dev/null\n");
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  return stub;
}

TEST_F(GuiTest, NoControlOfTheTopBarOrTheOverviewOverlapsAnotherAtAnyWidth) {
  // Every control inside the client area and apart from every other, the
  // top bar's and the Overview's buttons all there.
  const auto expect_apart = [this](const std::string& where, ui::Size client, bool online) {
    const std::vector<ui::Control> all = window_->controls();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const ui::Rect a = window_->rect(all[i]);
      const std::string name =
          std::to_string(window_->id_of(all[i])) + " \"" + window_->text(all[i]) + "\"";
      EXPECT_TRUE(a.x >= 0 && a.y >= 0 && a.x + a.width <= client.width &&
                  a.y + a.height <= client.height)
          << where << ": " << name << " reaches past the client area";
      for (std::size_t j = i + 1; j < all.size(); ++j) {
        EXPECT_FALSE(a.intersects(window_->rect(all[j])))
            << where << ": " << name << " and " << window_->id_of(all[j]) << " \""
            << window_->text(all[j]) << "\" overlap";
      }
    }
    for (const int id : {gui_id::kRussian, gui_id::kEnglish, gui_id::kRefresh, gui_id::kBrowser,
                         gui_id::kRun, gui_id::kOpenNodeWindow, gui_id::kTransportLight}) {
      EXPECT_NE(window_->find(id), ui::Control{}) << where << ": " << id;
    }
    EXPECT_EQ(window_->find(gui_id::kStartMail) != ui::Control{}, !online) << where;
  };
  const int widths[] = {
      gui::kMinimumClient.width, 1278, 1280, 1300, 1303, 1304, 1340, 1353, 1357, 1358, 1380, 1400,
      gui::kClient.width};
  const int heights[] = {gui::kMinimumClient.height, 775, 800, gui::kClient.height};
  testing::ScratchFolder stub_dir;
  // Then with the results of a search above the console.
  for (const bool search : {false, true}) {
    for (const bool online : {false, true}) {
      GuiOptions options = testing::options_without_rerur(node_, &now_);
      if (online) options.rerur_program = write_running_stub(stub_dir.path(), node_);
      open(std::move(options));
      ASSERT_EQ(gui_->has_running_transport(), online);
      if (search) {
        ASSERT_TRUE(window_->click(gui_id::kMarketplace));
      }
      ASSERT_EQ(window_->find(217) != ui::Control{}, search);
      for (const int width : widths) {
        for (const int height : heights) {
          window_->resize(ui::Size{width, height});
          expect_apart(std::string(online ? "online" : "offline") +
                           (search ? " with a search" : "") + " at " + std::to_string(width) + "x" +
                           std::to_string(height),
                       ui::Size{width, height}, online);
        }
      }
      gui_.reset();
    }
  }
}

// A stub rerur that records each start and ends at once.
class GuiStubRerurTest : public GuiTest {
 protected:
  std::filesystem::path write_stub() {
    const std::filesystem::path stub = stub_dir_.path() / "rerur";
    testing::write_file(stub, "#!/bin/sh\necho start >> \"" +
                                  (stub_dir_.path() / "starts").string() + "\"\nexit 0\n");
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    return stub;
  }
  int starts() const {
    const std::string text = testing::read_file(stub_dir_.path() / "starts");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  testing::ScratchFolder stub_dir_;
};

TEST_F(GuiStubRerurTest, ARerurThatEndsAtOnceIsRestartedAtMostEveryFiveSeconds) {
  GuiOptions options = testing::options_without_rerur(node_, &now_);
  options.rerur_program = write_stub();
  open(std::move(options));
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(text_of(gui_id::kTransportLight), "нет транспорта");
  for (int second = 1; second <= 4; ++second) {
    now_ = 1700000000 + second;
    ASSERT_TRUE(window_->tick(gui::kTimerId));
  }
  EXPECT_EQ(starts(), 1);
  now_ = 1700000005;
  ASSERT_TRUE(window_->tick(gui::kTimerId));
  EXPECT_EQ(starts(), 2);
  now_ = 1700000009;
  ASSERT_TRUE(window_->tick(gui::kTimerId));
  EXPECT_EQ(starts(), 2);
  now_ = 1700000010;
  ASSERT_TRUE(window_->tick(gui::kTimerId));
  EXPECT_EQ(starts(), 3);
  EXPECT_NE(gui_->status_text().find("rerur завершился при запуске (код выхода 0)"),
            std::string::npos);
}

// The help text as users read it, lines ended by LF here.
constexpr char kEnglishHelp[] = R"(ic help
id
shop create SHOP_ID "name"
item add SHOP_ID ITEM_ID_OR_DASH PRICE QUANTITY "name"
item details ITEM_ID PAYMENT_MODE PRODUCT_TYPE FULFILLMENT_TYPE "details"
item image ITEM_ID LARGE SMALL
work create WORK_ID "name"
work item WORK_ID FOREIGN_ITEM_ID_OR_DASH PRICE QUANTITY "what is needed"
works
rate edit PARTNER FIELD VALUE
rate note PROVIDER ISSUER MESSAGE
rate history PROVIDER ISSUER
rate set SHOP_ID_OR_DASH ISSUER RATE LIMIT
rate request PROVIDER SHOP_ID_OR_DASH RATE LIMIT [NOTE]
buy SELLER SHOP ITEM QTY ISSUER MAX
transfer RECIPIENT ISSUER AMOUNT [memo]
key init [EXTERNAL_KEY] [INTERNAL_KEY]
key set NODE_ID KEY_KIND KEY
key send RECIPIENT
key rotate RECIPIENT NEW_EXTERNAL_KEY
key list [NODE_ID]
info create KIND "text"
info file KIND FILE
info decrypt INFO_ID
info receive CONTAINER_FILE
info send RECIPIENT INFO_ID MODE
info import FILE
info export FILE [OWNER_NODE_ID]
info list
reconcile asset|liability PARTNER_NODE_ID
reconciliation
ping RECIPIENT
show [TABLE_OR_all]
products
orders
mail
node COMMAND
master status
master on
master off
help
exit)";

std::string crlf(std::string text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(GuiTest, HelpIsExactCapitalsAreUnknown) {
  testing::write_file(node_.path() / kLanguageFile, "en");
  open_without_rerur();
  const std::string output = console("help extra words");
  EXPECT_TRUE(output.ends_with("\r\n" + crlf(kEnglishHelp))) << output;
  std::string russian = replaced(kEnglishHelp, "\"name\"", "\"название\"");
  russian = replaced(russian, "\"details\"", "\"подробности\"");
  russian = replaced(russian, "\"what is needed\"", "\"что необходимо\"");
  EXPECT_EQ(console_help_text(false), crlf(russian));
  const std::size_t boxes = ui_.message_boxes.size();
  (void)console("HELP");
  ASSERT_EQ(ui_.message_boxes.size(), boxes + 1);
  EXPECT_EQ(last_box(), "Unknown command or invalid arguments. Type help.");
  EXPECT_EQ(text_of(gui_id::kCommandLine), "HELP");  // kept after a failure
}

TEST_F(GuiTest, ConsoleCommandsAnswerAsTheTableSays) {
  testing::write_file(node_.path() / kLanguageFile, "en");
  open_without_rerur();
  EXPECT_TRUE(console("master").ends_with("\r\nMaster mode: OFF"));
  EXPECT_TRUE(console("master on").ends_with("\r\nMaster mode enabled."));
  EXPECT_EQ(testing::read_file(node_.path() / kMasterFlagFile),
            "Kiv Vedevez master/bootstrap mode\r\n");
  EXPECT_TRUE(console("master status").ends_with("\r\nMaster mode: ON"));
  EXPECT_TRUE(console("master off").ends_with("\r\nMaster flag removed; restart transport."));
  EXPECT_FALSE(std::filesystem::exists(node_.path() / kMasterFlagFile));
  EXPECT_TRUE(console("id").ends_with("\r\n" + node_.node_id()));
  EXPECT_EQ(text_of(gui_id::kCommandLine), "");

  for (const char* line : {"node", "node ", "master ON", "key init A B C", "info export a b c",
                           "ping", "work item W - 1"}) {
    (void)console(line);
    EXPECT_EQ(last_box(), "Unknown command or invalid arguments. Type help.") << line;
  }
  (void)console("node  peers");
  EXPECT_EQ(last_box(),
            "Rerur console channel is unavailable: this Node may be owned by another "
            "application.");
  (void)console("show \"unclosed");
  EXPECT_EQ(last_box(), "unclosed quote");
  (void)console("show nothing_here");
  EXPECT_EQ(last_box(), "unknown table: nothing_here");
  const std::string issuer(32, 'c');
  EXPECT_TRUE(console("rate set - " + issuer + " 1.5 0").ends_with("\r\nRate saved."));
  {
    Statement rate(gui_->engine()->db(),
                   "SELECT shop_id, rate_numerator, rate_denominator FROM exchange_rates");
    ASSERT_TRUE(rate.step_row());
    EXPECT_EQ(rate.column_text(0), "");
    EXPECT_EQ(rate.column_int64(1), 150000000);
    EXPECT_EQ(rate.column_int64(2), 100000000);
  }
  EXPECT_TRUE(console("rate edit " + issuer + " shop_id -")
                  .ends_with("\r\nTerms saved; notification queued."));
  (void)console("rate note " + node_.node_id() + " " + issuer + " see you");
  EXPECT_NE(console("rate history " + node_.node_id() + " " + issuer).find("see you"),
            std::string::npos);
  EXPECT_TRUE(console("rate request " + issuer + " - 2 0 please")
                  .find("\r\nRate request rate-request-") != std::string::npos);
  // "ic" lines go to the Infocenter, whose usage text starts with its contacts line.
  EXPECT_NE(console("ic").find("\r\nic contacts"), std::string::npos);
  const std::size_t boxes = ui_.message_boxes.size();
  EXPECT_NE(console("orders").find("=== orders ==="), std::string::npos);
  EXPECT_EQ(ui_.message_boxes.size(), boxes);
}

// Quantities of the command line are digits alone, up to the 64-bit
// bound; anything else is refused with the command's line of the help
// text, in the window's language, and stores nothing.
TEST_F(GuiTest, CommandLineQuantitiesAreDigitsAloneUpToTheBound) {
  testing::write_file(node_.path() / kLanguageFile, "en");
  open_without_rerur();
  const std::string seller(32, 'b');
  ASSERT_TRUE(console("shop create S Tea shop").ends_with("\r\nShop saved."));
  ASSERT_TRUE(console("work create W Board").ends_with("\r\nWork saved."));
  const struct {
    std::string usage;
    std::function<std::string(const std::string&)> line;
  } commands[] = {
      {"usage: item add SHOP_ID ITEM_ID_OR_DASH PRICE QUANTITY \"name\"",
       [](const std::string& q) { return "item add S tea 1 " + q + " Tea"; }},
      {"usage: work item WORK_ID FOREIGN_ITEM_ID_OR_DASH PRICE QUANTITY \"what is needed\"",
       [](const std::string& q) { return "work item W - 1 " + q + " parts"; }},
      {"usage: buy SELLER SHOP ITEM QTY ISSUER MAX",
       [&seller](const std::string& q) {
         return "buy " + seller + " S I " + q + " " + seller + " 1";
       }},
  };
  const auto rows = [this] {
    Statement count(gui_->engine()->db(),
                    "SELECT (SELECT count(*) FROM shop_items)+(SELECT count(*) FROM work_items)+"
                    "(SELECT count(*) FROM orders);");
    return count.step_row() ? count.column_int64(0) : -1;
  };
  // A quoted word keeps its blank.
  for (const char* refused : {"1e3", "1.5", "0x10", "7abc", "\" 7\"", "+7", "-7",
                              "9223372036854775808", "99999999999999999999"}) {
    for (const auto& command : commands) {
      (void)console(command.line(refused));
      EXPECT_EQ(last_box(), command.usage) << command.line(refused);
    }
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(console(commands[0].line("9223372036854775807")).ends_with("\r\nProduct saved."));
  EXPECT_NE(console(commands[1].line("9223372036854775807")).find("\r\nRequest created: "),
            std::string::npos);
  {
    Statement quantities(gui_->engine()->db(),
                         "SELECT (SELECT quantity_on_hand FROM shop_items),"
                         "(SELECT quantity_wanted FROM work_items);");
    ASSERT_TRUE(quantities.step_row());
    EXPECT_EQ(quantities.column_int64(0), INT64_MAX);
    EXPECT_EQ(quantities.column_int64(1), INT64_MAX);
  }
  // The bound itself passes the reader; whatever the order then says, it is not the usage.
  const std::size_t boxes = ui_.message_boxes.size();
  const std::string answer = console(commands[2].line("9223372036854775807"));
  EXPECT_TRUE(ui_.message_boxes.size() == boxes || last_box() != commands[2].usage) << answer;

  gui_->set_english(false);
  (void)console(commands[0].line("1e3"));
  EXPECT_EQ(last_box(),
            "использование: item add SHOP_ID ITEM_ID_OR_DASH PRICE QUANTITY \"название\"");
  // A note to the own node names it, in both languages at once.
  (void)console("rate note " + node_.node_id() + " " + node_.node_id() + " hello");
  EXPECT_EQ(last_box(), kOwnNodePartner);
}

TEST_F(GuiTest, AFreshDatabaseShowsNoPaymentsAndAnEmptyRateSection) {
  testing::write_file(node_.path() / kLanguageFile, "en");
  open_without_rerur();
  EXPECT_EQ(text_of(gui_id::kConsoleOutput),
            "Latest payments (up to 10):\r\nno payments yet\r\n\r\nRates and partner "
            "messages:\r\n\r\nType help for the command list.\r\nDouble-right-click a line to "
            "move it to the command line.");
  EXPECT_EQ(console("mail").rfind("Latest payments (up to 10):\r\nno payments yet\r\n\r\n", 0), 0u);
}

TEST_F(GuiTest, PaymentsShowTheirDirectionFromThisNode) {
  open_without_rerur();
  const std::string own = node_.node_id();
  const std::string peer(32, 'b');
  {
    Database db = open_vedevez_database(node_.path());
    const auto add = [&](const std::string& id, const std::string& kind, const std::string& issuer,
                         const std::string& from, const std::string& to, int at) {
      Statement insert(db.get(),
                       "INSERT INTO transaction_rows(transaction_id, transaction_kind, "
                       "issuer_node_id, from_node_id, to_node_id, amount_minor, order_id, "
                       "occurred_at, canonical_row, authority_node_id, received_from_node_id) "
                       "VALUES(?, ?, ?, ?, ?, 150000000, '', ?, ?, ?, ?);");
      insert.bind_text(1, id);
      insert.bind_text(2, kind);
      insert.bind_text(3, issuer);
      insert.bind_text(4, from);
      insert.bind_text(5, to);
      insert.bind_int64(6, at);
      insert.bind_text(7, id);
      insert.bind_text(8, issuer);
      insert.bind_text(9, issuer);
      insert.step_done();
    };
    add("t1", "TRANSFER", peer, peer, own, 10);
    add("t2", "ISSUE", peer, own, peer, 20);
    add("t3", "ISSUE", own, own, peer, 20);
  }
  testing::write_file(node_.path() / kLanguageFile, "en");
  gui_->set_english(true);
  const std::string summary = gui_->status_summary();
  const std::string p8 = peer.substr(0, 8);
  const std::string o8 = own.substr(0, 8);
  EXPECT_EQ(summary, "Latest payments (up to 10):\r\n20 | ISSUE | 1.50000000 | " + o8 + " -> " +
                         p8 + " | t3\r\n20 | OUT | 1.50000000 | " + o8 + " -> " + p8 +
                         " | t2\r\n10 | IN | 1.50000000 | " + p8 + " -> " + o8 +
                         " | t1\r\n\r\nRates and partner messages:\r\n");
}

TEST_F(GuiTest, AnInvalidLinkOrTwoArgumentsEndWithTwoAndALogLine) {
  testing::ScratchFolder program;
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"KIV://x"}, {"kiv://a", "kiv://b"}}) {
    ui::RecordingBackend ui;
    EXPECT_EQ(run_vedevez_gui(ui, arguments, program.path(),
                              testing::options_without_rerur(node_, &now_)),
              2);
    ASSERT_EQ(ui.message_boxes.size(), 1u);
    EXPECT_EQ(ui.message_boxes[0].spec.text, kInvalidLinkText);
    EXPECT_EQ(ui.message_boxes[0].spec.title, "Kiv Vedevez");
    EXPECT_EQ(ui.message_boxes[0].spec.icon, ui::MessageIcon::error);
    EXPECT_EQ(ui.windows_created(), 0);
  }
  const std::string log = testing::read_file(program.path() / kErrorLogFile);
  const std::string line = " " + std::string(kInvalidLinkText) + "\r\n";
  ASSERT_EQ(log.size(), 2 * (10 + line.size()));
  EXPECT_EQ(log.substr(10, line.size()), line);
}

TEST_F(GuiTest, ATerminateSignalWhileTheStartErrorIsShownEndsTheProgram) {
  testing::ScratchFolder program;
  ui::RecordingBackend ui;
  ui.on_dialog = [&ui] { ui.request_terminate(); };
  EXPECT_EQ(run_vedevez_gui(ui, {"KIV://x"}, program.path(),
                            testing::options_without_rerur(node_, &now_)),
            2);
  EXPECT_EQ(ui.message_boxes.size(), 1u);
  EXPECT_EQ(ui.quit_code(), 2);
}

TEST_F(GuiTest, RequiredFieldsRefuseEmptyTextsAndPlaceholderLines) {
  open_without_rerur();
  const ui::Control field = gui_->add_edit(300, 10, 10, 100, 28, "");
  const std::vector<std::pair<std::string, bool>> cases = {{"", false},
                                                           {"Create a shop first", false},
                                                           {"Сначала создайте магазин", false},
                                                           {"Add a product first", false},
                                                           {"Createx", true},
                                                           {"Shop 1", true}};
  for (const auto& [text, accepted] : cases) {
    ASSERT_TRUE(window_->type(field, text));
    if (accepted) {
      EXPECT_EQ(gui_->read_required_field(300, "Магазин", "Shop"), text);
      continue;
    }
    try {
      (void)gui_->read_required_field(300, "Магазин", "Shop");
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Заполните поле «Магазин».");
    }
  }
  const ui::Control empty = gui_->add_combo(301, 10, 50, 100, {});
  EXPECT_EQ(window_->list_selection(empty), -1);
  EXPECT_EQ(gui_->selected_combo_value(301, {"a"}), "");
  EXPECT_THROW((void)gui_->selected_allowed_value(301, {"a"}), std::runtime_error);
  const ui::Control placeholder = gui_->add_combo_or_placeholder(302, 10, 90, 100, {}, "none yet");
  EXPECT_EQ(window_->text(placeholder), "none yet");
  EXPECT_EQ(gui_->selected_combo_value(302, {}), "");
  gui_->copy_to_clipboard("");
  EXPECT_EQ(ui_.clipboard_writes, 0);
}

// A node directory with no identity yet, and a stub rerur that takes its
// line, makes the identity files after `delay` seconds (never: empty) and
// then runs until its input closes.
class GuiFirstStartTest : public GuiTest {
 protected:
  GuiOptions first_start_options(const std::string& delay) {
    const std::filesystem::path stub = stub_dir_.path() / "rerur";
    std::string script = "#!/bin/sh\nread line\n";
    if (!delay.empty()) {
      script += "sleep " + delay + "\ncp '" + (node_.path() / "local_credential.json").string() +
                "' local_credential.json\necho " + node_.node_id() + " > identity.dat\n";
    }
    script += "exec cat > /dev/null\n";
    testing::write_file(stub, script);
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    testing::write_file(fresh_.path() / kLanguageFile, "en");
    GuiOptions options;
    options.node_directory = fresh_.path();
    options.rerur_program = stub;
    options.clock = [this] { return now_; };
    return options;
  }
  testing::ScratchFolder stub_dir_;
  testing::ScratchFolder fresh_;
};

TEST_F(GuiFirstStartTest, TheWindowSaysWhatItWaitsForWhileRerurMakesTheIdentity) {
  // What the window shows at each turn of the event loop during the wait.
  int turns = 0;
  std::vector<std::string> shown;
  bool has_page = false;
  bool has_engine = false;
  bool is_window_shown = true;
  ui_.on_run_for = [&] {
    ui::RecordingWindow* window = ui_.last_window();
    if (std::filesystem::exists(fresh_.path() / "identity.dat") || window == nullptr) return;
    ++turns;
    is_window_shown = is_window_shown && window->is_shown();
    has_page = has_page || window->find(gui_id::kNodeId);
    has_engine = has_engine || gui_->engine() != nullptr;
    shown.clear();
    for (const ui::Control control : window->controls()) shown.push_back(window->text(control));
  };
  open(first_start_options("1"));
  ASSERT_GE(turns, 3);
  EXPECT_TRUE(is_window_shown);
  EXPECT_FALSE(has_page);
  EXPECT_FALSE(has_engine);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "Starting the transport");
  EXPECT_NE(shown[1].find("rerur (process "), std::string::npos) << shown[1];
  EXPECT_NE(shown[1].find("is creating this node's identity and local credential"),
            std::string::npos)
      << shown[1];
  // Then what follows the wait, in its order: the engine, the first page.
  EXPECT_TRUE(gui_->has_running_transport());
  ASSERT_NE(gui_->engine(), nullptr);
  EXPECT_EQ(text_of(gui_id::kNodeId), node_.node_id());
  EXPECT_EQ(text_of(gui_id::kTransportLight), "transport");
  EXPECT_EQ(window_->timer_interval(gui::kTimerId), 1000);
}

TEST_F(GuiFirstStartTest, ClosingTheWindowWhileRerurStartsEndsTheProgramOnceItsFilesAreMade) {
  ui_.on_run_for = [this] {
    if (ui::RecordingWindow* window = ui_.last_window()) window->request_close();
  };
  // Longer than the second a stop gives rerur before it is killed.
  gui_ = std::make_unique<Gui>(ui_, first_start_options("2"));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(gui_->run(""), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, tests::scaled(std::chrono::seconds(10)));
  EXPECT_EQ(ui_.run_for_calls, 1);
  // rerur was not stopped halfway through its first start.
  EXPECT_TRUE(std::filesystem::exists(fresh_.path() / "identity.dat"));
  EXPECT_TRUE(std::filesystem::exists(fresh_.path() / "local_credential.json"));
  EXPECT_EQ(ui_.quit_code(), 0);
  EXPECT_EQ(gui_->engine(), nullptr);
  EXPECT_FALSE(gui_->has_running_transport());
  EXPECT_TRUE(ui_.message_boxes.empty());
  EXPECT_FALSE(std::filesystem::exists(fresh_.path() / "vedevez_v2.sqlite"));
}

TEST_F(GuiTest, ANodeHoldingTheDirectoryIsNamedInTheWindowsLanguage) {
  // This process holds the lock, as peerdesk's running node does.
  std::optional<platform::proc::LockFile> lock =
      platform::proc::LockFile::try_lock((node_.path() / "node.lock").string());
  ASSERT_TRUE(lock);
  const std::string program =
      std::filesystem::path(*platform::proc::executable_path()).filename().string();
  const std::string pid = std::to_string(platform::proc::current_pid());
  GuiOptions options = testing::options_without_rerur(node_, &now_);
  options.rerur_program = *platform::proc::executable_path();  // never started
  open(std::move(options));
  const struct {
    bool english;
    std::string text;
  } cases[] = {
      {false, "rerur не смог запуститься: в этой папке уже работает другой узел (" + program +
                  ", процесс " + pid + ")"},
      {true, "rerur could not start: another node is running in this directory (" + program +
                 ", process " + pid + ")"},
  };
  // The start at the window's opening (Russian), then "Start Kiv Mail".
  EXPECT_EQ(gui_->status_text(), "Транспорт офлайн, очередь доступна: " + cases[0].text);
  for (const auto& c : cases) {
    gui_->set_english(c.english);
    gui_->show_page();
    ASSERT_TRUE(window_->click(gui_id::kStartMail));
    EXPECT_EQ(last_box(), c.text);
    EXPECT_FALSE(gui_->has_running_transport());
  }
}

TEST_F(GuiTest, WithoutItsCredentialTheWindowSaysThatRerurMakesIt) {
  testing::ScratchFolder fresh;
  testing::ScratchFolder stub_dir;
  // Stand-ins for rerur that write nothing: one ends at once, one refuses
  // the credential as rerur does, one is killed from outside.
  const auto stub = [&stub_dir](const std::string& name, const std::string& body) {
    const std::filesystem::path path = stub_dir.path() / name;
    testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  const std::filesystem::path ends = stub("ends", "exit 0");
  const std::filesystem::path refuses = stub("refuses", "read line; exit 2");
  const std::filesystem::path killed = stub("killed", "kill -9 $$");
  const std::string credential = (fresh.path() / "local_credential.json").string();
  const std::string missing = (fresh.path() / "rerur").string();
  const auto english = [&credential](const std::filesystem::path& rerur, const std::string& why) {
    return "cannot read " + credential + ": rerur (" + rerur.string() +
           "), which makes the node's local credential, did not make it: " + why;
  };
  const auto russian = [&credential](const std::filesystem::path& rerur, const std::string& why) {
    return "не удаётся прочитать " + credential + ": rerur (" + rerur.string() +
           "), создающий локальный пароль узла, не создал его: " + why;
  };
  const struct {
    std::string language;
    std::filesystem::path rerur;
    std::string text;
  } cases[] = {
      {"en", missing,
       "cannot read " + credential +
           ": the node's local credential is made by rerur, which must lie beside "
           "kiv_vedevez_gui, and " +
           missing + " was not found"},
      {"ru", missing,
       "не удаётся прочитать " + credential +
           ": локальный пароль узла создаёт rerur, который должен лежать рядом с "
           "kiv_vedevez_gui, но " +
           missing + " не найден"},
      {"en", ends, english(ends, "rerur ended during startup (exit code 0)")},
      {"ru", ends, russian(ends, "rerur завершился при запуске (код выхода 0)")},
      {"en", refuses, english(refuses, "rerur stopped during startup (credential may be wrong)")},
      {"ru", refuses,
       russian(refuses, "rerur остановился при запуске (возможно, неверный локальный пароль)")},
      // No credential was typed: a start stopped from outside is told as that.
      {"en", killed,
       english(killed,
               "rerur was stopped from outside (signal 9) before this node's first start "
               "finished; no credential was at fault, and the next start finishes it")},
      {"ru", killed,
       russian(killed,
               "rerur остановлен извне (сигнал 9) до конца первого запуска этого узла; "
               "локальный пароль ни при чём, следующий запуск завершит его")},
  };
  for (const auto& c : cases) {
    testing::write_file(fresh.path() / kLanguageFile, c.language);
    GuiOptions options;
    options.node_directory = fresh.path();
    options.rerur_program = c.rerur;
    ui::RecordingBackend ui;
    EXPECT_EQ(run_vedevez_gui(ui, {}, fresh.path(), options), 2);
    ASSERT_EQ(ui.message_boxes.size(), 1u) << c.rerur;
    EXPECT_EQ(ui.message_boxes[0].spec.text, c.text);
  }
}

// A database file refused before it opens (a FIFO in its place) is told in
// the window's language alone, as the other start-up boxes are.
TEST_F(GuiTest, ARefusedDatabaseIsToldInTheWindowsLanguage) {
  const std::string database = (node_.path() / "vedevez_v2.sqlite").string();
  ASSERT_EQ(::mkfifo(database.c_str(), 0600), 0);
  const struct {
    std::string language;
    std::string text;
  } cases[] = {
      {"en", "cannot open database: " + database + " is not a regular file"},
      {"ru", "не удаётся открыть базу данных: " + database + " — не обычный файл"},
  };
  for (const auto& c : cases) {
    testing::write_file(node_.path() / kLanguageFile, c.language);
    ui::RecordingBackend ui;
    EXPECT_EQ(run_vedevez_gui(ui, {}, node_.path(), testing::options_without_rerur(node_, &now_)),
              2);
    ASSERT_EQ(ui.message_boxes.size(), 1u) << c.language;
    EXPECT_EQ(ui.message_boxes[0].spec.text, c.text);
  }
}

TEST_F(GuiTest, ShutdownTwiceDoesNothingMore) {
  open_without_rerur();
  gui_->shutdown_backend();
  EXPECT_EQ(gui_->engine(), nullptr);
  EXPECT_FALSE(window_->has_timer(gui::kTimerId));
  gui_->shutdown_backend();
  window_->request_close();
  EXPECT_EQ(ui_.quit_code(), 0);
}

}  // namespace
}  // namespace vedevez
