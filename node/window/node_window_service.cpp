// The node window's Service page tools: the picture identity (main page
// picture and its tool window) and node backup and restore.

#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>

#include "node/core/activity_log.h"
#include "node/core/credential_lock.h"
#include "node/core/identity.h"
#include "node/core/node_backup.h"
#include "node/window/credential_dialogs.h"
#include "node/window/node_window.h"
#include "node/window/window_messages.h"
#include "node/window/window_text.h"

namespace node {
namespace {

namespace ui = platform::ui;
namespace id = window_id;

constexpr char kPictureTitle[] = "7V7 Picture Identity";
constexpr ui::Size kPictureClient{784, 496};  // of the 800 x 535 window
constexpr int kPictureControl = 10;
constexpr int kPictureNodeId = 11;
constexpr int kPictureLogSize = 12;
constexpr int kPictureStatus = 13;
constexpr char kBackupTitle[] = "Backup node";
constexpr char kRestoreTitle[] = "Find myself";

NodeBackupResult to_window_result(const BackupResult& r) { return {r.success, r.message, r.node_id}; }

std::vector<ui::FileFilter> backup_filters() {
  return {ui::FileFilter{"7V7 node backup", {"*.7v7backup"}}, ui::FileFilter{"All files", {"*.*"}}};
}

std::string own_node_id(const std::filesystem::path& dir) {
  std::string node_id = read_identity(dir);
  if (node_id.empty()) node_id = load_or_create_identity(dir).node_id;
  return node_id;
}

}  // namespace

std::string default_backup_name(std::string_view node_id, std::int64_t unix_seconds) {
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) local = std::tm{};
  char stamp[32] = {};
  std::snprintf(stamp, sizeof stamp, "%04u%02u%02u%02u%02u%02u",
                static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
  return "7v7-node-" + std::string(node_id) + "-" + stamp + ".7v7backup";
}

// ---- Picture identity ----

void NodeWindow::show_picture(ui::Window& window, ui::Control picture,
                              const std::filesystem::path& png, int size) {
  std::string error;
  const std::optional<ui::Image> image = ui::read_image_file(png.string(), &error);
  if (!image) return;  // the control keeps what it shows
  window.set_image(picture, picture_on_white(*image, size));
}

void NodeWindow::load_identity_picture() {
  const std::string node_id = own_node_id(options_.node_dir);
  const std::uint64_t size = get_log_file_size(options_.node_dir, node_id);
  const IdentityPictureCheck check =
      check_identity_picture(options_.node_dir, node_id, size, false, false);
  if (check.state.ok) {
    show_own_picture(check.state);
    return;
  }
  if (!check.needs_drawing) return;  // a refused id: nothing shown, nothing logged
  // Drawing a long log's picture takes seconds: the window opens at once
  // and shows the stored picture until the new one is drawn.
  if (check.has_stored_picture) {
    show_picture(*window_, control(id::kPicture), check.state.preview_path, 96);
  }
  picture_drawing_ = std::jthread([this, state = check.state](std::stop_token stop) {
    try {
      drawn_picture_ = options_.draw_identity ? options_.draw_identity(state, stop)
                                              : draw_identity_files(state, stop);
    } catch (const std::exception&) {
      drawn_picture_ = state;
      drawn_picture_.error = "PNG rendering failed";
    }
    if (!stop.stop_requested()) window_->post([this] { finish_identity_picture(); });
  });
}

void NodeWindow::finish_identity_picture() {
  if (!picture_drawing_.joinable()) return;
  picture_drawing_.join();
  if (drawn_picture_.ok) show_own_picture(drawn_picture_);
}

void NodeWindow::show_own_picture(const IdentityPictureState& result) {
  own_picture_ = result;
  show_picture(*window_, control(id::kPicture), result.preview_path, 96);
  write_event("PICTURE_IDENTITY", "load " + result.node_id +
                                      " bytes=" + std::to_string(result.log_size) +
                                      " points=" + std::to_string(result.point_count));
}

void NodeWindow::open_picture_window() {
  if (picture_window_) {
    picture_window_->raise();
    return;
  }
  ui::WindowSpec spec;
  spec.title = kPictureTitle;
  spec.client = kPictureClient;
  spec.tool_window = true;
  spec.owner = window_.get();
  ui::WindowHandlers handlers;
  handlers.command = [this](const ui::Command& command) {
    if (command.id == 1) simulate_identity_picture(false, true);
    if (command.id == 2) simulate_identity_picture(true, true);
    if (command.id == 3 && picture_window_) picture_window_->close();
  };
  handlers.destroyed = [this] {
    // Released after the event that closes it.
    window_->post([this] { picture_window_.reset(); });
  };
  picture_window_ = ui_.create_window(spec, std::move(handlers));
  if (!picture_window_) return;
  ui::Window& w = *picture_window_;
  const auto add = control_spec;
  w.add_control(add(ui::ControlKind::label, 0, "Picture Identity", {18, 16, 300, 24}));
  ui::ControlSpec picture = add(ui::ControlKind::picture, kPictureControl, "", {18, 50, 420, 420});
  picture.sunken = true;
  w.add_control(picture);
  w.add_control(add(ui::ControlKind::label, 0, "Node ID:", {460, 58, 280, 22}));
  ui::ControlSpec node_edit = add(ui::ControlKind::edit, kPictureNodeId, "", {460, 82, 300, 26});
  node_edit.sunken = true;
  w.add_control(node_edit);
  w.add_control(add(ui::ControlKind::label, 0, "Log size in bytes:", {460, 126, 280, 22}));
  ui::ControlSpec size_edit = add(ui::ControlKind::edit, kPictureLogSize, "", {460, 150, 300, 26});
  size_edit.sunken = true;
  size_edit.digits_only = true;
  w.add_control(size_edit);
  w.add_control(add(ui::ControlKind::push_button, 1, "Recreate my picture", {460, 205, 300, 38}));
  w.add_control(
      add(ui::ControlKind::push_button, 2, "Simulate foreign picture", {460, 255, 300, 38}));
  w.add_control(add(ui::ControlKind::label, 0, "The emulator never changes your own picture.",
                    {460, 310, 300, 22}));
  ui::ControlSpec status = add(ui::ControlKind::value_field, kPictureStatus, "-", {460, 340, 300, 72});
  status.sunken = true;
  w.add_control(status);
  w.add_control(add(ui::ControlKind::push_button, 3, "Close", {650, 440, 110, 32}));
  w.show();
  simulate_identity_picture(false, false);
}

void NodeWindow::simulate_identity_picture(bool simulate, bool force) {
  if (!picture_window_) return;
  // The own files have one writer at a time.
  if (!simulate) finish_identity_picture();
  ui::Window& w = *picture_window_;
  const ui::Control status = w.find(kPictureStatus);
  std::string node_id;
  std::uint64_t size = 0;
  if (simulate) {
    node_id = trim_text(w.text(w.find(kPictureNodeId)));
    const std::string size_text = trim_text(w.text(w.find(kPictureLogSize)));
    const auto [stop, error] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    if (error != std::errc() || size_text.starts_with('-')) {
      w.set_text(status, "Log size must be a non-negative integer");
      return;
    }
    w.set_text(status, "Simulating...");
  } else {
    node_id = own_node_id(options_.node_dir);
    size = get_log_file_size(options_.node_dir, node_id);
    w.set_text(w.find(kPictureNodeId), node_id);
    w.set_text(w.find(kPictureLogSize), std::to_string(size));
    w.set_text(status, "Rendering...");
  }
  IdentityPictureState result;
  if (simulate || force || !own_picture_.ok) {
    result = render_identity_picture(options_.node_dir, node_id, size, simulate, force);
  } else {
    result = own_picture_;
    w.set_text(w.find(kPictureNodeId), result.node_id);
    w.set_text(w.find(kPictureLogSize), std::to_string(result.log_size));
  }
  if (!result.ok) {
    w.set_text(status, result.error);
    return;
  }
  show_picture(w, w.find(kPictureControl), result.png_path, 420);
  w.set_text(status, std::string(simulate ? "SIMULATION | " : "OWN PICTURE | ") +
                         std::to_string(result.log_size) + " bytes | " +
                         std::to_string(result.point_count) + " points");
  if (!simulate) {
    own_picture_ = result;
    show_picture(*window_, control(id::kPicture), result.preview_path, 96);
  }
  write_event("PICTURE_IDENTITY", std::string(simulate ? "simulate " : "recreate ") +
                                      result.node_id + " bytes=" + std::to_string(result.log_size));
}

// ---- Backup and restore ----

void NodeWindow::create_backup_from_window() {
  ui::FileDialogSpec spec;
  spec.filters = backup_filters();
  spec.initial_path = default_backup_name(handle_.status().node_id, std::time(nullptr));
  const std::optional<std::string> path = ui_.dialogs().save_file(window_.get(), spec);
  if (!path) return;
  const NodeBackupResult result = to_window_result(
      create_node_backup(options_.node_dir, *path, static_cast<std::int64_t>(std::time(nullptr))));
  write_event(result.ok ? "GUI_BACKUP_CREATE" : "GUI_BACKUP_FAIL", result.message);
  (void)ui_.dialogs().message_box(
      window_.get(), result.ok ? message_spec("Node backup created", kBackupTitle,
                                         ui::MessageIcon::information)
                               : message_spec(result.message, kBackupTitle, ui::MessageIcon::error));
}

void NodeWindow::restore_backup_from_window() {
  ui::FileDialogSpec spec;
  spec.filters = backup_filters();
  const std::optional<std::string> path = ui_.dialogs().open_file(window_.get(), spec);
  if (!path) return;
  ui::MessageBoxSpec ask = message_spec("Stop the current node and restore this backup?",
                                   kRestoreTitle, ui::MessageIcon::question);
  ask.buttons = ui::MessageButtons::yes_no;
  ask.default_answer = ui::MessageAnswer::no;
  if (ui_.dialogs().message_box(window_.get(), ask) != ui::MessageAnswer::yes) return;
  proxy_step();
  handle_.stop();
  const NodeBackupResult result = to_window_result(restore_node_backup(options_.node_dir, *path));
  const auto start = [this] {
    try {
      return handle_.start(/*bootstrap=*/false, /*serve_seed=*/true);
    } catch (const std::exception&) {
      return false;
    }
  };
  if (!result.ok) {
    (void)start();  // the node that ran before, on its own files
    refresh_status_line();
    (void)ui_.dialogs().message_box(window_.get(),
                                    message_spec(result.message, kRestoreTitle, ui::MessageIcon::error));
    return;
  }
  (void)check_local_credential_at_start(get_local_credential_state(), options_.credential);
  if (!unlock_at_start(ui_.dialogs(), options_.credential)) {
    (void)ui_.dialogs().message_box(
        window_.get(), message_spec("Backup restored. Unlock the restored node before starting it.",
                               kRestoreTitle, ui::MessageIcon::warning));
    refresh_status_line();
    refresh_log_pane();
    return;
  }
  const bool started = start();
  write_event("GUI_BACKUP_RESTORE", "node=" + result.node_id);
  refresh_status_line();
  refresh_log_pane();
  (void)ui_.dialogs().message_box(
      window_.get(),
      started ? message_spec("Node restored and started.", kRestoreTitle, ui::MessageIcon::information)
              : message_spec("Node restored, but start failed.", kRestoreTitle, ui::MessageIcon::error));
}

}  // namespace node
