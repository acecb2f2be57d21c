#pragma once
// Tests of vedevez/information only: a sender and a recipient node with
// information's tables, and the refusal texts the tests compare.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/information/information_startup.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez::information_test {

namespace fs = std::filesystem;
using test_support::query_number;
using test_support::query_text;
using test_support::TestNode;

inline EngineStartup information_startup() {
  EngineStartup startup;
  add_information_startup(startup);
  return startup;
}

// The message of what `action` throws; "no error" when it returns.
inline std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The one file in `folder`; fails the test when there is not exactly one.
inline fs::path only_file(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  EXPECT_EQ(files.size(), 1u) << folder;
  return files.empty() ? fs::path() : files.front();
}

// The parcel file `engine` wrote for `transfer`.
inline fs::path parcel_of(VedevezEngine& engine, const std::string& transfer) {
  Statement select(engine.db(),
                   "SELECT substr(payload,instr(payload,'path=')+5) FROM operations WHERE "
                   "kind='info.send' AND connected_operation_id=?;");
  select.bind_text(1, transfer);
  EXPECT_TRUE(select.step_row()) << transfer;
  return select.column_text(0);
}

// Node A sends, node B receives; both run without mail (containers go to
// their program bus) on a clock the test moves.
class TwoNodes : public ::testing::Test {
 protected:
  TwoNodes()
      : a_engine_(a_.start_without_mail(information_startup())),
        b_engine_(b_.start_without_mail(information_startup())) {}

  VedevezEngine& a() { return *a_engine_; }
  VedevezEngine& b() { return *b_engine_; }

  static void write(const fs::path& path, const std::string& bytes) {
    write_whole_file(path.string(), bytes);
  }

  // A's own keys, and B's copies of them as keys of A.
  void give_keys(const std::string& external, const std::string& internal) {
    set_local_node_keys(a(), external, internal);
    store_node_key(b(), a().node_id(), kKeyKindExternal, external, 0, a().node_id());
    if (!internal.empty()) {
      store_node_key(b(), a().node_id(), kKeyKindInternal, internal, 0, a().node_id());
    }
  }

  // The INFO_PART containers A submitted, by transfer id and then index.
  std::vector<Container> sent_parts() {
    Statement select(a().db(),
                     "SELECT plaintext FROM containers WHERE container_type='INFO_PART';");
    std::map<std::pair<std::string, std::int64_t>, Container> parts;
    while (select.step_row()) {
      std::optional<Container> part = parse_container(select.column_text(0));
      EXPECT_TRUE(part);
      if (!part) continue;
      parts[{part->fields["transfer_id"], integer_field(*part, "part")}] = *part;
    }
    std::vector<Container> ordered;
    for (auto& [key, part] : parts) ordered.push_back(part);
    return ordered;
  }

  std::int64_t now_ = 1700000000;
  ScopedClockSource clock_{[this] { return now_; }};
  TestNode a_;
  TestNode b_;
  std::unique_ptr<VedevezEngine> a_engine_;
  std::unique_ptr<VedevezEngine> b_engine_;
};

inline constexpr char kRecordNotDecrypted[] =
    "Сначала расшифруйте запись / Decrypt the record first";
inline constexpr char kNotArrived[] =
    "Контейнер ещё не получен целиком / Container has not fully arrived";
inline constexpr char kNoExternalKey[] =
    "Подходящий внешний ключ отправителя не найден. Получите его через K / No matching sender "
    "external key; obtain it through K";
inline constexpr char kParcelDoesNotOpen[] =
    "Ни один известный внешний ключ отправителя не открывает посылку: она повреждена или "
    "запечатана ключом, которого здесь ещё нет / No known external key of the sender opens the "
    "parcel: it is damaged, or sealed with a key not received yet";
inline constexpr char kRecipientIsThisNode[] =
    "Получатель — эта же нода; выберите другую / The recipient is this node itself; choose "
    "another node";
inline constexpr char kNoInternalKey[] =
    "Нужен внутренний ключ отправителя / Sender internal key is also required";

}  // namespace vedevez::information_test
