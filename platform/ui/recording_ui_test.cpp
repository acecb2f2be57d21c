#include "platform/ui/recording_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::ui {
namespace {

ControlSpec spec_of(ControlKind kind, int id, Rect rect = {10, 10, 100, 30}) {
  ControlSpec spec;
  spec.kind = kind;
  spec.id = id;
  spec.rect = rect;
  return spec;
}

class RecordingUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowHandlers handlers;
    handlers.command = [this](const Command& c) {
      commands_.push_back(std::to_string(c.id) + ":" + std::to_string(static_cast<int>(c.kind)));
      if (on_command_) on_command_(c);
    };
    handlers.destroyed = [this] { ++destroyed_; };
    handlers.timer = [this](int id) { ticks_.push_back(id); };
    WindowSpec spec;
    spec.title = "test";
    spec.client = {400, 300};
    spec.menus.push_back(Menu{"File", {MenuItem{90, "Quit"}}});
    window_ = backend_.create_window(spec, std::move(handlers));
    recording_ = backend_.last_window();
  }

  RecordingBackend backend_;
  std::unique_ptr<Window> window_;
  RecordingWindow* recording_ = nullptr;
  std::vector<std::string> commands_;
  std::function<void(const Command&)> on_command_;
  int destroyed_ = 0;
  std::vector<int> ticks_;
};

TEST_F(RecordingUiTest, OnlyControlsAUserCanReachTakeClicks) {
  const Control shown = window_->add_control(spec_of(ControlKind::push_button, 1));
  const Control hidden = window_->add_control(spec_of(ControlKind::push_button, 2));
  window_->set_visible(hidden, false);
  const Control disabled = window_->add_control(spec_of(ControlKind::push_button, 3));
  window_->set_enabled(disabled, false);
  const Control plain_label = window_->add_control(spec_of(ControlKind::label, 4));
  ControlSpec notifying = spec_of(ControlKind::picture, 5);
  notifying.notify = true;
  const Control picture = window_->add_control(notifying);
  const Control gone = window_->add_control(spec_of(ControlKind::push_button, 6));
  window_->destroy(gone);

  EXPECT_TRUE(recording_->click(shown));
  EXPECT_FALSE(recording_->click(hidden));
  EXPECT_FALSE(recording_->click(disabled));
  EXPECT_FALSE(recording_->click(plain_label));
  EXPECT_TRUE(recording_->click(picture));
  EXPECT_FALSE(recording_->click(gone));
  EXPECT_TRUE(recording_->choose_menu(90));
  EXPECT_FALSE(recording_->choose_menu(91));
  EXPECT_EQ(commands_, (std::vector<std::string>{"1:0", "5:0", "90:0"}));
}

TEST_F(RecordingUiTest, ListChangesFromTheProgramSendNoCommand) {
  const Control list = window_->add_control(spec_of(ControlKind::list_box, 7));
  window_->list_add(list, "a");
  window_->list_add(list, "b");
  window_->list_select(list, 1);
  EXPECT_TRUE(commands_.empty());
  EXPECT_TRUE(recording_->select(list, 1));  // no change: no command
  EXPECT_TRUE(recording_->select(list, 0));
  EXPECT_TRUE(recording_->double_click(list, 1));
  EXPECT_EQ(commands_, (std::vector<std::string>{"7:1", "7:1", "7:2"}));
  EXPECT_EQ(window_->list_selection(list), 1);
  window_->list_clear(list);
  EXPECT_EQ(window_->list_selection(list), -1);
  EXPECT_FALSE(recording_->select(list, 0));
}

TEST_F(RecordingUiTest, AListKeepsItsTopIndexUntilItIsCleared) {
  // 100 pixels of 20-pixel items: five shown, so the top goes to 5 at most.
  ControlSpec spec = spec_of(ControlKind::list_box, 7, {0, 0, 100, 100});
  spec.item_height = 20;
  const Control list = window_->add_control(spec);
  EXPECT_EQ(window_->list_top_index(list), 0);
  window_->list_set_top_index(list, 3);
  EXPECT_EQ(window_->list_top_index(list), 0);  // nothing to scroll yet
  for (int i = 0; i < 10; ++i) window_->list_add(list, std::to_string(i));
  const struct {
    int wanted;
    int top;
  } cases[] = {{3, 3}, {9, 5}, {-4, 0}, {5, 5}};
  for (const auto& c : cases) {
    window_->list_set_top_index(list, c.wanted);
    EXPECT_EQ(window_->list_top_index(list), c.top) << c.wanted;
  }
  EXPECT_TRUE(commands_.empty());
  window_->list_clear(list);
  EXPECT_EQ(window_->list_top_index(list), 0);
}

TEST_F(RecordingUiTest, AnEditHoldsItsLimitInWholeCharacters) {
  ControlSpec spec = spec_of(ControlKind::edit, 8);
  spec.max_length = 3;
  const Control edit = window_->add_control(spec);
  const std::string emoji = "\xf0\x9f\x98\x80";
  const struct {
    std::string typed;
    std::string kept;
  } cases[] = {{"ab" + emoji, "ab" + emoji},
               {"ab" + emoji + "c", "ab" + emoji},
               {"abcd", "abc"},
               {"\xd0\x96\xd0\x96\xd0\x96\xd0\x96", "\xd0\x96\xd0\x96\xd0\x96"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(recording_->type(edit, c.typed));
    EXPECT_EQ(window_->text(edit), c.kept);
    window_->set_text(edit, c.typed);
    EXPECT_EQ(window_->text(edit), c.kept);
  }
}

TEST_F(RecordingUiTest, AHandlerMayDestroyTheControlItRunsFor) {
  const Control button = window_->add_control(spec_of(ControlKind::push_button, 8));
  on_command_ = [this](const Command& c) {
    window_->destroy(c.control);
    window_->destroy_all();
  };
  EXPECT_TRUE(recording_->click(button));
  EXPECT_FALSE(window_->exists(button));
  window_->set_text(button, "ignored");
  EXPECT_EQ(window_->text(button), "");
  EXPECT_FALSE(recording_->click(button));
}

TEST_F(RecordingUiTest, SharedIdsFindTheFirstControl) {
  const Control first = window_->add_control(spec_of(ControlKind::push_button, 1700));
  const Control second = window_->add_control(spec_of(ControlKind::push_button, 1700));
  EXPECT_EQ(window_->find(1700), first);
  EXPECT_EQ(window_->find_all(1700), (std::vector<Control>{first, second}));
  window_->destroy(first);
  EXPECT_EQ(window_->find(1700), second);
  EXPECT_FALSE(window_->find(1701));
}

TEST_F(RecordingUiTest, CloseRunsTheDestroyStepsOnceAfterTheCurrentEvent) {
  window_->start_timer(1, 1000);
  EXPECT_TRUE(recording_->tick(1));
  EXPECT_FALSE(recording_->tick(2));
  window_->close();
  window_->close();
  EXPECT_EQ(destroyed_, 0);
  backend_.run_posted();
  EXPECT_EQ(destroyed_, 1);
  EXPECT_FALSE(recording_->tick(1));
  recording_->request_close();
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(ticks_, (std::vector<int>{1}));
}

TEST_F(RecordingUiTest, DialogsAnswerFromTheScriptThenByDefault) {
  MessageBoxSpec ask;
  ask.text = "Sure?";
  ask.buttons = MessageButtons::yes_no;
  ask.default_answer = MessageAnswer::no;
  backend_.message_answers.push_back(MessageAnswer::yes);
  EXPECT_EQ(backend_.dialogs().message_box(window_.get(), ask), MessageAnswer::yes);
  EXPECT_EQ(backend_.dialogs().message_box(window_.get(), ask), MessageAnswer::no);
  ASSERT_EQ(backend_.message_boxes.size(), 2u);
  EXPECT_EQ(backend_.message_boxes[0].owner, window_.get());
  EXPECT_EQ(backend_.message_boxes[1].spec.text, "Sure?");

  backend_.prompt_answers.push_back(std::string("typed"));
  EXPECT_EQ(backend_.dialogs().prompt_text(nullptr, TextPromptSpec{}), "typed");
  EXPECT_EQ(backend_.dialogs().prompt_text(nullptr, TextPromptSpec{}), std::nullopt);
  EXPECT_EQ(backend_.dialogs().open_file(window_.get(), FileDialogSpec{}), std::nullopt);
  EXPECT_EQ(backend_.file_dialogs.size(), 1u);
}

TEST_F(RecordingUiTest, RunDrivesThenDrainsPostedTasksAndReturnsTheQuitCode) {
  backend_.set_driver(
      [this] { window_->post([this] { window_->post([this] { backend_.quit(3); }); }); });
  EXPECT_EQ(backend_.run(), 3);
  RecordingBackend idle;
  EXPECT_EQ(idle.run(), RecordingBackend::kNoQuit);
}

TEST_F(RecordingUiTest, TableGesturesGiveTheCellAndStopWhileTheWindowTakesNoInput) {
  std::vector<Gesture> gestures;
  WindowHandlers handlers;
  handlers.gesture = [&](const Gesture& g) { gestures.push_back(g); };
  WindowSpec spec;
  spec.client = {300, 200};
  auto window = backend_.create_window(spec, std::move(handlers));
  auto* recording = static_cast<RecordingWindow*>(window.get());
  ControlSpec table;
  table.kind = ControlKind::table;
  table.id = 5;
  table.rect = {0, 0, 300, 150};
  const Control list = window->add_control(table);
  window->table_set_columns(list, {{"a", 100}, {"b", 120}});
  window->table_add_row(list, {"x", "y", "dropped"});
  EXPECT_EQ(window->table_cell(list, 0, 1), "y");
  EXPECT_EQ(window->table_cell(list, 0, 2), "");
  ASSERT_TRUE(recording->mouse(list, MouseButton::right, false, 0, 1));
  ASSERT_TRUE(recording->mouse(list, MouseButton::left, true, 3, 0));  // beside the rows
  ASSERT_EQ(gestures.size(), 2u);
  EXPECT_EQ(gestures[0].row, 0);
  EXPECT_EQ(gestures[0].column, 1);
  EXPECT_EQ(window->table_selection(list), 0);
  EXPECT_EQ(gestures[1].row, -1);
  window->set_window_enabled(false);
  EXPECT_FALSE(recording->mouse(list, MouseButton::right, false, 0, 0));
  EXPECT_EQ(gestures.size(), 2u);
}

}  // namespace
}  // namespace platform::ui
