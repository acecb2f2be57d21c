// The node window's mail and files pages.
//
// Received mail is outside input: its link and attachment values go to the
// desktop opener only as http, https or mailto addresses and only after the
// address was shown; received files are never run: a double click offers
// the file's folder, and files that could run are refused.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <fstream>

#include "node/mail/mail_store.h"
#include "node/window/node_window.h"
#include "node/window/window_messages.h"
#include "node/window/window_text.h"

namespace node {
namespace {

namespace ui = platform::ui;
namespace id = window_id;

constexpr std::size_t kMaxMailLinks = 40;

std::string cut_id(std::string_view id) { return id.empty() ? "-" : std::string(id.substr(0, 8)); }

bool has_program_type(const std::filesystem::path& file) {
  static constexpr std::array<std::string_view, 24> kTypes = {
      ".sh",  ".bash", ".zsh", ".csh",  ".ksh",  ".desktop", ".run", ".bin",
      ".appimage", ".elf", ".py", ".pl", ".rb", ".php", ".jar", ".exe",
      ".com", ".bat", ".cmd", ".msi", ".ps1", ".vbs", ".scr", ".so"};
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kTypes.begin(), kTypes.end(), ext) != kTypes.end();
}

bool starts_like_program(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[4] = {};
  in.read(head, sizeof head);
  const std::string_view bytes(head, static_cast<std::size_t>(in.gcount()));
  return bytes.starts_with("#!") || bytes.starts_with("\x7f" "ELF") || bytes.starts_with("MZ");
}

}  // namespace

std::string format_mail_row(const MailListEntry& row) {
  std::string when = "-";
  if (row.created != 0) {
    const std::time_t time = static_cast<std::time_t>(row.created);
    char text[32] = {};
    if (const std::tm* local = std::localtime(&time)) {
      if (std::strftime(text, sizeof text, "%d.%m %H:%M", local) != 0) when = text;
    }
  }
  return when + " | " + cut_id(row.from) + " -> " + cut_id(row.to) + " | " +
         (row.subject.empty() ? row.id : row.subject) + " | " + row.status +
         " | attempts=" + std::to_string(row.attempts);
}

std::string refuse_received_file(const std::filesystem::path& files_dir,
                                 const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(files_dir, ec);
  if (ec) return "The file is not among the received files.";
  const std::filesystem::path real = std::filesystem::canonical(file, ec);
  if (ec || real.parent_path() != root) return "The file is not among the received files.";
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return "The file is not among the received files.";
  }
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 || has_program_type(real) ||
      starts_like_program(real)) {
    return "Received programs are not opened.";
  }
  return "";
}

// ---- Mail page ----

void NodeWindow::destroy_mail_links() {
  for (const ui::Control link : mail_links_) window_->destroy(link);
  mail_links_.clear();
}

void NodeWindow::build_mail_node_chips() {
  for (const NodeButton& b : mail_chips_) window_->destroy(b.control);
  mail_chips_.clear();
  const KnownNodeList nodes = collect_all_known_rerur(known_sources());
  const bool visible = page_visible(NodePage::mail);
  for (const KnownNode& node : nodes) {
    const int x = 20 + 34 * static_cast<int>(mail_chips_.size());
    if (x + 32 > 750 || mail_chips_.size() >= 320) break;
    add_node_chip(mail_chips_, id::kFirstMailChip, node, {x, 58, 30, 24}, visible);
  }
}

void NodeWindow::refresh_mail_folder() {
  const ui::Control list = control(id::kMailList);
  if (!list) return;
  const int selected = window_->list_selection(list);
  std::string remembered;
  if (selected >= 0 && selected < static_cast<int>(mail_rows_.size())) {
    remembered = mail_rows_[static_cast<std::size_t>(selected)].id;
  }
  build_mail_node_chips();
  window_->list_clear(list);
  mail_rows_ = handle_.mail_folder_rows(mail_folder_);
  for (const MailListEntry& row : mail_rows_) window_->list_add(list, format_mail_row(row));
  if (!remembered.empty()) {
    for (std::size_t i = 0; i < mail_rows_.size(); ++i) {
      if (mail_rows_[i].id != remembered) continue;
      window_->list_select(list, static_cast<int>(i));
      show_mail_item(static_cast<int>(i));
      return;
    }
  }
  window_->list_select(list, -1);
  window_->set_text(control(id::kMailView), "");
  destroy_mail_links();
}

void NodeWindow::show_mail_item(int index) {
  destroy_mail_links();
  const ui::Control view = control(id::kMailView);
  if (index < 0 || index >= static_cast<int>(mail_rows_.size())) {
    window_->set_text(view, "");
    return;
  }
  const MailListEntry& row = mail_rows_[static_cast<std::size_t>(index)];
  const MailViewDetails mail = mail_->mail_view_details(row.id);
  if (!mail.found) {
    window_->set_text(view, "Not found");
    return;
  }
  std::string text;
  const auto line = [&text](std::string_view s) {
    text += display_text(s);
    text += "\r\n";
  };
  line("id: " + mail.id);
  line("from: " + mail.from);
  line("to: " + mail.to);
  line("subject: " + mail.subject);
  line("status: " + (mail.status.empty() ? row.status : mail.status));
  line("attempts: " + std::to_string(mail.attempts));
  line("");
  if (!mail.body.empty()) {
    line("Body");
    line(mail.body);
    line("");
  }
  if (!mail.attachments.empty()) {
    line("Objects");
    for (const MailAttachment& a : mail.attachments) {
      line(a.kind + " " + (a.name.empty() ? a.value : a.name) + " " + a.hash +
           " size=" + std::to_string(a.size));
    }
    line("");
  }
  if (!mail.receipts.empty()) {
    line("Receipts");
    for (const MailReceipt& r : mail.receipts) line(r.id + " from=" + r.from + " status=" + r.status);
  }
  window_->set_text(view, text);
  int x = 20;
  int y = 354;
  for (const MailAttachment& a : mail.attachments) {
    if (mail_links_.size() >= kMaxMailLinks) break;
    if ((a.kind != "file" && a.kind != "link") || a.value.empty()) continue;
    ui::ControlSpec spec;
    spec.kind = ui::ControlKind::link_label;
    spec.id = id::kFirstMailLink + static_cast<int>(mail_links_.size());
    spec.text = display_text(a.name.empty() ? a.value : a.name);
    spec.link_url = a.value;
    spec.rect = {x, y, 230, 22};
    mail_links_.push_back(window_->add_control(spec));
    if (x + 470 > 750) {
      x = 20;
      y += 24;
    } else {
      x += 240;
    }
  }
}

void NodeWindow::send_mail_from_form() {
  const std::string to = trim_text(window_->text(control(id::kMailTo)));
  const std::string body = trim_text(window_->text(control(id::kMailBody)));
  const std::string attach = trim_text(window_->text(control(id::kMailAttach)));
  const std::string link = trim_text(window_->text(control(id::kMailLink)));
  if (to.empty() || body.empty()) {
    write_event("GUI_MAIL_SEND", "empty");
    return;
  }
  std::vector<MailAttachment> attachments;
  if (!attach.empty()) {
    MailAttachment file;
    file.kind = "file";
    file.value = attach;
    file.name = std::filesystem::path(attach).filename().string();
    file.hash = file.name;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(attach, ec);
    if (!ec) {
      file.size = size;
      file.hash = file.name + "_" + std::to_string(size);
    }
    attachments.push_back(std::move(file));
  }
  if (!link.empty()) {
    MailAttachment web;
    web.kind = "link";
    web.name = link;
    web.value = link;
    attachments.push_back(std::move(web));
  }
  if (handle_.send_mail(to, body, attachments)) {
    write_event("GUI_MAIL_SEND", to);
    for (const int cid : {id::kMailBody, id::kMailAttach, id::kMailLink}) {
      window_->set_text(control(cid), "");
    }
    mail_folder_ = "outbox";
  } else {
    write_event("GUI_MAIL_SEND", "queued_or_failed " + to);
  }
  refresh_mail_folder();
}

void NodeWindow::retry_selected_mail(bool remove) {
  const int selected = window_->list_selection(control(id::kMailList));
  if (selected >= 0 && selected < static_cast<int>(mail_rows_.size())) {
    const std::string mail_id = mail_rows_[static_cast<std::size_t>(selected)].id;
    if (remove) {
      (void)handle_.delete_mail(mail_id);
    } else {
      (void)handle_.retry_mail(mail_id);
    }
  }
  refresh_mail_folder();
}

void NodeWindow::open_mail_link(const std::string& url) {
  static constexpr char kTitle[] = "Open link";
  const std::filesystem::path files = options_.node_dir / "mail" / "files";
  if (!platform::ui::is_openable_address(url)) {
    // A received file's path opens as a received file does, else nothing.
    const std::filesystem::path file = options_.node_dir / std::filesystem::path(url);
    if (refuse_received_file(files, file).empty()) {
      std::error_code ec;
      const std::filesystem::path real = std::filesystem::canonical(file, ec);
      file_paths_ = {real};
      open_received_file(0);
      return;
    }
    write_event("GUI_LINK_REFUSED", display_text(url));
    (void)ui_.dialogs().message_box(
        window_.get(), message_spec("Only http, https and mailto addresses are opened:\n" +
                                   display_text(url),
                               kTitle, ui::MessageIcon::warning));
    return;
  }
  const ui::MessageAnswer answer = ui_.dialogs().message_box(
      window_.get(), message_spec("Open this address?\n" + url, kTitle, ui::MessageIcon::question,
                             ui::MessageButtons::yes_no));
  if (answer != ui::MessageAnswer::yes) return;
  const bool opened = options_.desktop != nullptr && options_.desktop->open_url(url);
  write_event("GUI_LINK_OPEN", (opened ? "" : "failed ") + url);
}

// ---- Files page ----

void NodeWindow::list_mail_files() {
  const ui::Control list = control(id::kFilesList);
  window_->list_clear(list);
  file_paths_.clear();
  const std::filesystem::path folder = options_.node_dir / "mail" / "files";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return;
  std::vector<std::filesystem::path> paths;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  for (const std::filesystem::path& path : paths) {
    std::error_code size_ec;
    const std::uintmax_t size = std::filesystem::file_size(path, size_ec);
    window_->list_add(list, display_text(path.filename().string()) + "    " +
                                (size_ec ? std::string("-") : std::to_string(size)) + " bytes");
    file_paths_.push_back(path);
  }
}

void NodeWindow::open_received_file(int index) {
  static constexpr char kTitle[] = "Received file";
  if (index < 0 || index >= static_cast<int>(file_paths_.size())) return;
  const std::filesystem::path file = file_paths_[static_cast<std::size_t>(index)];
  const std::string name = display_text(file.filename().string());
  const std::string refusal = refuse_received_file(options_.node_dir / "mail" / "files", file);
  if (!refusal.empty()) {
    write_event("GUI_FILE_REFUSED", name);
    (void)ui_.dialogs().message_box(window_.get(),
                                    message_spec(refusal + "\n" + name, kTitle, ui::MessageIcon::warning));
    return;
  }
  const ui::MessageAnswer answer = ui_.dialogs().message_box(
      window_.get(), message_spec("Show the folder that holds \"" + name + "\"?", kTitle,
                             ui::MessageIcon::question, ui::MessageButtons::yes_no));
  if (answer != ui::MessageAnswer::yes) return;
  const bool opened =
      options_.desktop != nullptr && options_.desktop->open_folder(file.parent_path().string());
  write_event("GUI_FILE_FOLDER", (opened ? "" : "failed ") + name);
}

}  // namespace node
