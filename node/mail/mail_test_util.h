#pragma once
// A fresh node directory per test, small file helpers, and a node with a
// mail sender for the mail tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "node/core/node.h"
#include "node/core/resend_loop.h"
#include "node/mail/mail_sender.h"

namespace node {

class MailDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mail_test_" + std::to_string(std::random_device{}()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

// A node (not started unless a test starts it) in a fresh directory, with
// its mail store, its pending-packet table and a sender on a fixed clock.
class MailNodeTest : public MailDirTest {
 protected:
  static constexpr std::int64_t kNow = 1700000000;

  void SetUp() override {
    MailDirTest::SetUp();
    NodeOptions options;
    options.node_dir = dir_;
    options.bind_address = "127.0.0.1";
    options.hooks.print_line = [](std::string_view) {};
    options.hooks.observe_event = [this](std::string_view kind, std::string_view text) {
      std::lock_guard<std::mutex> lock(events_mutex_);
      events_.push_back(std::string(kind) + " " + std::string(text));
    };
    options.hooks.mail.transaction_summary.mail_fields = mail_payload_fields;
    options.hooks.mail.transaction_summary.is_chess_program_message = [this](std::string_view p) {
      return is_chess_(p);
    };
    if (route_send_) {
      options.hooks.routes.try_send_to_peer = [this](Node&, std::string_view peer,
                                                     const Packet& p, bool) {
        return route_send_(peer, p);
      };
    }
    node_ = std::make_unique<Node>(std::move(options));
    store_ = std::make_unique<MailStore>(dir_, [] { return kNow; });
    make_sender({});
  }
  void TearDown() override {
    if (node_ && node_->is_running()) node_->stop_node();
    node_.reset();
    MailDirTest::TearDown();
  }

  void make_sender(MailRouteHooks routes, MailCustodyHooks custody = {}) {
    sender_ = std::make_unique<MailSender>(*store_, &pending_, std::move(routes),
                                           std::move(custody), [] { return kNow; });
  }
  void start_node() { ASSERT_TRUE(node_->start_node()); }

  const std::string& own_id() const { return node_->node_id(); }
  // Every event the node logged, "KIND text", in order.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(events_mutex_);
    return events_;
  }
  bool has_event(const std::string& line) {
    for (const std::string& e : events()) {
      if (e == line) return true;
    }
    return false;
  }
  std::vector<std::string> events_of(const std::string& kind) {
    std::vector<std::string> out;
    for (const std::string& e : events()) {
      if (e.rfind(kind + " ", 0) == 0) out.push_back(e.substr(kind.size() + 1));
    }
    return out;
  }
  std::vector<std::filesystem::path> files_in(const std::string& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / folder, ec)) {
      files.push_back(entry.path());
    }
    return files;
  }

  // Chess traffic, as the services layer tells it; a payload prefix here
  // unless a test sets the real test before SetUp.
  std::function<bool(std::string_view)> is_chess_ = [](std::string_view p) {
    return p.rfind("chess", 0) == 0;
  };
  // The routes' reach order, when a test sets it before SetUp; else links.
  std::function<bool(std::string_view peer, const Packet& p)> route_send_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  std::unique_ptr<Node> node_;
  std::unique_ptr<MailStore> store_;
  PendingPacketTable pending_;
  std::unique_ptr<MailSender> sender_;
};

}  // namespace node
