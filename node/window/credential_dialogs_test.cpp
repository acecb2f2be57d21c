#include "node/window/credential_dialogs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "node/core/test_temp_dir.h"
#include "node/window/window_test_support.h"
#include "platform/ui/recording_ui.h"
#include "tests/support/lock_holder.h"

namespace node {
namespace {

namespace ui = platform::ui;

class CredentialDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    get_local_credential_state() = LocalCredentialState{};
    env_ = CredentialEnv{dir_.path(), [this] { return now_; }, testing::quick_verifier};
    window_ = ui_.create_window(ui::WindowSpec{}, ui::WindowHandlers{});
  }
  void TearDown() override { get_local_credential_state() = LocalCredentialState{}; }

  // A node protected by "pw", then a fresh process state.
  void protect() {
    LocalCredentialState& state = get_local_credential_state();
    ASSERT_EQ(check_local_credential_at_start(state, env_), kCredentialUnprotected);
    ASSERT_TRUE(set_local_credential(state, env_, "", "pw").ok);
    state = LocalCredentialState{};
  }

  const ui::RecordedMessageBox& only_box() const {
    EXPECT_EQ(ui_.message_boxes.size(), 1u);
    return ui_.message_boxes.back();
  }

  testing::TempDir dir_;
  std::int64_t now_ = 1700000000;
  CredentialEnv env_;
  ui::RecordingBackend ui_;
  std::unique_ptr<ui::Window> window_;
};

TEST_F(CredentialDialogsTest, AnUnprotectedNodeStartsWithoutADialog) {
  EXPECT_TRUE(unlock_at_start(ui_.dialogs(), env_));
  EXPECT_TRUE(ui_.prompts.empty());
  EXPECT_TRUE(ui_.message_boxes.empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "identity.dat"));
}

TEST_F(CredentialDialogsTest, DamagedStorageIsReportedAndTheNodeMayNotRun) {
  const std::string id(32, 'a');
  for (const bool identity_only : {true, false}) {
    std::filesystem::remove(dir_ / "identity.dat");
    std::filesystem::remove(dir_ / "local_credential.json");
    if (identity_only) {
      dir_.write("identity.dat", id + "\r\n");
    } else {
      dir_.write("local_credential.json", "{\"version\":2}");
    }
    ui_.message_boxes.clear();
    EXPECT_FALSE(unlock_at_start(ui_.dialogs(), env_));
    const ui::RecordedMessageBox& box = only_box();
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.spec.text,
              "Local credential storage is missing, damaged, or does not match identity.dat.\n\n"
              "The node will not start.");
    EXPECT_EQ(box.spec.title, "7V7 Local Protection");
    EXPECT_EQ(box.spec.icon, ui::MessageIcon::error);
    EXPECT_TRUE(ui_.prompts.empty());
  }
}

TEST_F(CredentialDialogsTest, TheRightCredentialUnlocksAndCancelRefuses) {
  protect();
  EXPECT_FALSE(unlock_at_start(ui_.dialogs(), env_));  // cancelled
  ASSERT_EQ(ui_.prompts.size(), 1u);
  EXPECT_EQ(ui_.prompts[0].spec.title, "7V7 Local Security");
  EXPECT_EQ(ui_.prompts[0].spec.prompt, "Local credential");
  EXPECT_TRUE(ui_.prompts[0].spec.hidden);
  EXPECT_EQ(ui_.prompts[0].owner, nullptr);
  EXPECT_TRUE(ui_.message_boxes.empty());

  get_local_credential_state() = LocalCredentialState{};
  ui_.prompt_answers.push_back(std::string("pw"));
  EXPECT_TRUE(unlock_at_start(ui_.dialogs(), env_));
  EXPECT_EQ(get_local_credential_state().state, kCredentialUnlocked);
}

TEST_F(CredentialDialogsTest, AWrongCredentialShowsTheWaitAndTheNextStartWaits) {
  protect();
  ui_.prompt_answers.push_back(std::string("wrong"));
  EXPECT_FALSE(unlock_at_start(ui_.dialogs(), env_));
  const ui::RecordedMessageBox& box = only_box();
  EXPECT_EQ(box.spec.text, "invalid credential. Try again in 2 seconds.");
  EXPECT_EQ(box.spec.title, "7V7 Local Protection");
  EXPECT_EQ(box.spec.icon, ui::MessageIcon::warning);

  get_local_credential_state() = LocalCredentialState{};
  ui_.message_boxes.clear();
  EXPECT_FALSE(unlock_at_start(ui_.dialogs(), env_));
  EXPECT_EQ(only_box().spec.text, "Try again in 2 seconds.");
  EXPECT_EQ(ui_.prompts.size(), 1u);  // no second prompt
}

TEST_F(CredentialDialogsTest, ChangingToAnEmptyCredentialRemovesTheProtection) {
  protect();
  ui_.prompt_answers.push_back(std::string("pw"));
  ASSERT_TRUE(unlock_at_start(ui_.dialogs(), env_));
  ui_.prompt_answers = {std::string("pw"), std::string(""), std::string("")};
  change_local_credential(ui_.dialogs(), *window_, env_);
  ASSERT_EQ(ui_.prompts.size(), 4u);
  EXPECT_EQ(ui_.prompts[1].spec.prompt, "Current local credential");
  EXPECT_EQ(ui_.prompts[2].spec.prompt, "New local credential (empty disables prompt)");
  EXPECT_EQ(ui_.prompts[3].spec.prompt, "Repeat local credential");
  EXPECT_EQ(ui_.prompts[3].owner, window_.get());
  const ui::RecordedMessageBox& box = only_box();
  EXPECT_EQ(box.spec.text, "local protection disabled");
  EXPECT_EQ(box.spec.icon, ui::MessageIcon::information);
  EXPECT_EQ(box.owner, window_.get());

  get_local_credential_state() = LocalCredentialState{};
  EXPECT_TRUE(unlock_at_start(ui_.dialogs(), env_));
  EXPECT_EQ(ui_.prompts.size(), 4u);
}

TEST_F(CredentialDialogsTest, DifferentNewAndRepeatedCredentialsChangeNothing) {
  protect();
  ui_.prompt_answers.push_back(std::string("pw"));
  ASSERT_TRUE(unlock_at_start(ui_.dialogs(), env_));
  const std::string before = dir_.read("local_credential.json");
  for (const char* repeated : {"new-pX", "new-pw2"}) {
    ui_.message_boxes.clear();
    ui_.prompt_answers = {std::string("pw"), std::string("new-pw"), std::string(repeated)};
    change_local_credential(ui_.dialogs(), *window_, env_);
    EXPECT_EQ(only_box().spec.text, "Credentials do not match.");
    EXPECT_EQ(only_box().spec.icon, ui::MessageIcon::warning);
    EXPECT_EQ(dir_.read("local_credential.json"), before);
  }
  // A wrong current credential is the node's refusal, shown as an error.
  ui_.message_boxes.clear();
  ui_.prompt_answers = {std::string("nope"), std::string("a"), std::string("a")};
  change_local_credential(ui_.dialogs(), *window_, env_);
  EXPECT_EQ(only_box().spec.text, "current credential is invalid");
  EXPECT_EQ(only_box().spec.icon, ui::MessageIcon::error);
  // Cancel at the second prompt stops there.
  ui_.message_boxes.clear();
  ui_.prompt_answers = {std::string("pw")};
  change_local_credential(ui_.dialogs(), *window_, env_);
  EXPECT_TRUE(ui_.message_boxes.empty());
}

// Another process holds node.lock while it writes the first identity and
// record, as a node's first start does; the test writes for it.
class CredentialWriterTest : public CredentialDialogsTest {
 protected:
  void SetUp() override {
    CredentialDialogsTest::SetUp();
    holder_.emplace(dir_ / "node.lock");
    ASSERT_TRUE(holder_->is_held());
    busy_ = "another node is running in this directory (cat, process " +
            std::to_string(holder_->pid()) + ")";
  }
  // What the writer would have written, made in a folder of its own.
  void write_complete_files() {
    testing::TempDir made;
    LocalCredentialState state;
    ASSERT_EQ(check_local_credential_at_start(state, {made.path(), {}, testing::quick_verifier}),
              kCredentialUnprotected);
    dir_.write("local_credential.json", made.read("local_credential.json"));
    dir_.write("identity.dat", made.read("identity.dat"));
  }
  ui::RecordingWindow* waiting_window() const {
    for (ui::RecordingWindow* window : ui_.windows()) {
      if (window->title() == "7V7 Local Protection") return window;
    }
    return nullptr;
  }

  std::optional<::tests::LockHolder> holder_;
  std::string busy_;
};

TEST_F(CredentialWriterTest, TheStartCheckNamesTheWriterAndWritesNothing) {
  EXPECT_FALSE(unlock_at_start(ui_.dialogs(), env_));
  const ui::RecordedMessageBox& box = only_box();
  EXPECT_EQ(box.spec.text, "Local credential storage is still being written: " + busy_ +
                               ".\n\nThe node will not start.");
  EXPECT_EQ(box.spec.title, "7V7 Local Protection");
  // Neither an identity of its own beside the writer's, nor a record.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "identity.dat"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "local_credential.json"));
}

TEST_F(CredentialWriterTest, AWindowSaysWhoWritesUntilTheFilesAreComplete) {
  std::string shown;
  ui_.on_run_for = [&] {
    ui::RecordingWindow* window = waiting_window();
    if (window == nullptr || !window->is_shown() || ui_.run_for_calls != 3) return;
    shown = window->text(window->controls().front());
    write_complete_files();
  };
  EXPECT_TRUE(wait_for_credential_writer(ui_, dir_.path(), std::chrono::seconds(30)));
  // The look after the third turn found the files; one more turn takes the
  // window off the display.
  EXPECT_EQ(ui_.run_for_calls, 4);
  EXPECT_EQ(shown, "Local credential storage is being written: " + busy_ +
                       ".\n\nThe node window opens once the storage is complete.");
  EXPECT_EQ(waiting_window(), nullptr);
  // The writer's files, beside its running node: no dialog.
  EXPECT_TRUE(unlock_at_start(ui_.dialogs(), env_));
  EXPECT_TRUE(ui_.message_boxes.empty());
  EXPECT_EQ(get_local_credential_state().state, kCredentialUnprotected);
}

// A look that finds no writer (it was stopped, and its program starts it
// again) does not end the wait: the storage does, or the bound.
TEST_F(CredentialWriterTest, TheWaitGoesOnThroughALookThatFindsNoWriter) {
  std::string shown;
  ui_.on_run_for = [&] {
    if (ui_.run_for_calls == 2) holder_->release();
    if (ui_.run_for_calls == 5) holder_.emplace(dir_ / "node.lock");
    if (ui_.run_for_calls == 7) {
      shown = waiting_window()->text(waiting_window()->controls().front());
      write_complete_files();
    }
  };
  EXPECT_TRUE(wait_for_credential_writer(ui_, dir_.path(), std::chrono::seconds(30)));
  EXPECT_EQ(ui_.run_for_calls, 8);
  // The restarted writer is named.
  EXPECT_EQ(shown,
            "Local credential storage is being written: another node is running in this "
            "directory (cat, process " +
                std::to_string(holder_->pid()) +
                ").\n\nThe node window opens once the storage is complete.");
  EXPECT_EQ(waiting_window(), nullptr);
}

TEST_F(CredentialWriterTest, TheWaitEndsAtItsBoundOrWhenItsWindowIsClosed) {
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_credential_writer(ui_, dir_.path(), std::chrono::milliseconds(300)));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
  EXPECT_FALSE(unlock_at_start(ui_.dialogs(), env_));  // and the writer is named
  EXPECT_NE(only_box().spec.text.find(busy_), std::string::npos);

  ui_.on_run_for = [this] {
    if (ui::RecordingWindow* window = waiting_window()) window->request_close();
  };
  EXPECT_FALSE(wait_for_credential_writer(ui_, dir_.path(), std::chrono::seconds(30)));
}

TEST_F(CredentialWriterTest, NoWindowWithoutAWriter) {
  write_complete_files();
  EXPECT_TRUE(wait_for_credential_writer(ui_, dir_.path(), std::chrono::seconds(30)));
  holder_.reset();
  dir_.write("identity.dat", std::string(32, 'a') + "\n");  // and nobody writes it now
  EXPECT_TRUE(wait_for_credential_writer(ui_, dir_.path(), std::chrono::seconds(30)));
  EXPECT_EQ(ui_.run_for_calls, 0);
  EXPECT_EQ(ui_.windows_created(), 1);  // the fixture's own
}

}  // namespace
}  // namespace node
