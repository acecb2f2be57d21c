// Browser scenarios: the file format and its rules, the scenario folder,
// and the page's commands with a recorded desktop opener.

#include "vedevez/window/browser_scenarios.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ui/desktop.h"
#include "platform/ui/recording_ui.h"
#include "vedevez/window/gui_test_support.h"
#include "vedevez/window/gui_text.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

bool is_invalid(std::string_view body) {
  try {
    (void)parse_scenario_body(body);
  } catch (const std::runtime_error& e) {
    return std::string(e.what()) == kInvalidLinkText;
  }
  return false;
}

std::string open_lines(int count) {
  std::string body;
  for (int i = 0; i < count; ++i) body += "open url=site" + std::to_string(i) + ".test\n\n";
  return body;
}

TEST(BrowserScenarios, BodyRules) {
  EXPECT_EQ(parse_scenario_body("open url=example.org\r\n\r\nopen url=http://a.test/x\n"),
            (std::vector<std::string>{"https://example.org", "http://a.test/x"}));
  EXPECT_EQ(parse_scenario_body(open_lines(32)).size(), 32u);
  for (const std::string& body :
       {open_lines(33), std::string(""), std::string("\n\n"), std::string("Open url=a.test"),
        std::string(" open url=a.test"), std::string("open url="),
        std::string("open url=ftp://a.test"), std::string("open url=https://u@a.test"),
        std::string("open url=a.test\nclose url=b.test"),
        std::string("open url=a.test\n") + std::string(16384, '\n')}) {
    EXPECT_TRUE(is_invalid(body)) << body.substr(0, 40);
  }
}

TEST(BrowserScenarios, TextFormRoundTripsWithCrLfAndByteOrderMark) {
  const BrowserScenario read =
      parse_scenario_text("\xEF\xBB\xBFKIV-BROWSER/1\r\nMorning\r\nopen url=a.test\r\n");
  EXPECT_EQ(read.id, "");
  EXPECT_EQ(read.name, "Morning");
  EXPECT_EQ(read.body, "open url=a.test\r\n");
  EXPECT_EQ(serialize_scenario(read), "KIV-BROWSER/1\nMorning\nopen url=a.test\r\n");
  EXPECT_EQ(parse_scenario_text(serialize_scenario(read)).body, read.body);
  for (const std::string& text :
       {std::string("KIV-BROWSER/2\nx\nopen url=a.test"), std::string("KIV-BROWSER/1\nno body"),
        std::string("KIV-BROWSER/1\n\nopen url=a.test"),
        std::string("KIV-BROWSER/1\nx\x01y\nopen url=a.test"),
        "KIV-BROWSER/1\nx\n" + std::string(17000, 'o')}) {
    EXPECT_THROW((void)parse_scenario_text(text), std::runtime_error) << text.substr(0, 20);
  }
}

class ScenarioPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::pin_test_environment(home_.path());
    testing::write_file(node_.path() / kLanguageFile, "en");
    GuiOptions options = testing::options_without_rerur(node_, nullptr);
    options.desktop = &desktop_;
    gui_ = std::make_unique<Gui>(ui_, options);
    gui_->open("");
    window_ = ui_.last_window();
  }
  void write_scenario(const std::string& file, const std::string& name, const std::string& body) {
    std::filesystem::create_directories(node_.path() / kScenarioFolder);
    testing::write_file(node_.path() / kScenarioFolder / file,
                        "KIV-BROWSER/1\n" + name + "\n" + body);
  }
  void show_scenarios() {
    ASSERT_TRUE(window_->click(5000));
    ASSERT_EQ(gui_->page(), 12);
  }
  std::string last_box() const {
    return ui_.message_boxes.empty() ? std::string() : ui_.message_boxes.back().spec.text;
  }

  testing::ScratchFolder home_;
  test_support::TestNode node_;
  ui::RecordingBackend ui_;
  ui::RecordingDesktop desktop_;
  std::unique_ptr<Gui> gui_;
  ui::RecordingWindow* window_ = nullptr;
};

TEST_F(ScenarioPageTest, ListedScenariosRunThroughTheOpenerAfterYes) {
  write_scenario("b.kivscript", "Work", "open url=a.test\nopen url=b.test\nopen url=c.test\n");
  write_scenario("a.kivscript", "Home", "open url=http://home.test\n");
  write_scenario("with space.kivscript", "Zoo", "open url=zoo.test\n");
  write_scenario("upper.KIVSCRIPT", "Hidden", "open url=x.test\n");
  show_scenarios();
  const ui::Control list = window_->find(5001);
  ASSERT_EQ(window_->list_count(list), 3);
  EXPECT_EQ(window_->list_text(list, 0), "Home");
  EXPECT_EQ(window_->list_text(list, 2), "Zoo");
  EXPECT_EQ(window_->text(window_->find(5010)), "open url=http://home.test\r\n");

  ASSERT_TRUE(window_->select(list, 1));
  EXPECT_EQ(window_->text(window_->find(5010)), "open url=a.test\r\nopen url=b.test\r\nopen url=c.test\r\n");
  ui_.message_answers = {ui::MessageAnswer::yes, ui::MessageAnswer::no};
  ASSERT_TRUE(window_->click(5008));
  EXPECT_EQ(desktop_.opened, std::vector<std::string>{"https://a.test"});
  EXPECT_EQ(ui_.message_boxes.back().spec.title, "Open website in browser?");
  EXPECT_EQ(last_box(), "Work\n\nhttps://b.test");

  // A name with a blank can run, but not be deleted.
  ASSERT_TRUE(window_->select(list, 2));
  ui_.message_answers = {ui::MessageAnswer::yes};
  ASSERT_TRUE(window_->click(5008));
  EXPECT_EQ(desktop_.opened.back(), "https://zoo.test");
  ui_.message_answers = {ui::MessageAnswer::yes};
  ASSERT_TRUE(window_->click(5005));
  EXPECT_EQ(last_box(), kInvalidLinkText);
  EXPECT_TRUE(std::filesystem::exists(node_.path() / kScenarioFolder / "with space.kivscript"));
}

TEST_F(ScenarioPageTest, ThirtyThreeAddressesAreRefusedAndNothingOpens) {
  write_scenario("many.kivscript", "Many", open_lines(33));
  show_scenarios();
  // The listing fails as a whole: the page shows the screen error.
  bool is_shown = false;
  for (const ui::Control control : window_->controls()) {
    is_shown = is_shown || window_->text(control) == "Screen error: " + std::string(kInvalidLinkText);
  }
  EXPECT_TRUE(is_shown);
  EXPECT_TRUE(desktop_.opened.empty());
}

TEST_F(ScenarioPageTest, TheEditorSavesANewScenarioAndCommandsNeedASelection) {
  show_scenarios();
  for (const int id : {5003, 5004, 5005, 5007, 5008}) {
    ASSERT_TRUE(window_->click(id));
    EXPECT_EQ(last_box(), "Select a scenario.") << id;
  }
  ASSERT_TRUE(window_->click(5002));
  auto* editor = dynamic_cast<ui::RecordingWindow*>(gui_->active_popup());
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->title(), "Browser scenario editor");
  EXPECT_FALSE(window_->is_window_enabled());
  ASSERT_TRUE(editor->type(editor->find(5009), "News"));
  ASSERT_TRUE(editor->type(editor->find(5011), "news.test/today"));
  ASSERT_TRUE(editor->click(5012));
  ASSERT_TRUE(editor->type(editor->find(5011), "bad address"));
  ASSERT_TRUE(editor->click(5012));
  EXPECT_EQ(last_box(), kInvalidLinkText);
  EXPECT_EQ(editor->text(editor->find(5010)), "open url=https://news.test/today");
  ASSERT_TRUE(editor->click(5013));
  ui_.run_posted();
  EXPECT_EQ(gui_->active_popup(), nullptr);
  EXPECT_TRUE(window_->is_window_enabled());
  ASSERT_EQ(gui_->scenarios().size(), 1u);
  EXPECT_TRUE(gui_->scenarios()[0].id.starts_with("scenario-"));
  EXPECT_EQ(testing::read_file(scenario_file_path(node_.path(), gui_->scenarios()[0])),
            "KIV-BROWSER/1\nNews\nopen url=https://news.test/today");

  // Export writes the text form; import opens it in the editor unsaved.
  const std::string exported = (home_.path() / "news.kivscript").string();
  ui_.file_answers.push_back(exported);
  ASSERT_TRUE(window_->click(5007));
  EXPECT_EQ(testing::read_file(exported), "KIV-BROWSER/1\nNews\nopen url=https://news.test/today");
  ui_.file_answers.push_back(exported);
  ASSERT_TRUE(window_->click(5006));
  editor = dynamic_cast<ui::RecordingWindow*>(gui_->active_popup());
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->text(editor->find(5009)), "News");
}

}  // namespace
}  // namespace vedevez
