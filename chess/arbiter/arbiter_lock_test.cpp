#include "chess/arbiter/arbiter_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "chess/arbiter/arbiter_test_internal.h"

namespace chess {
namespace {

using ArbiterLockTest = testing::NodeFolderTest;

TEST_F(ArbiterLockTest, SecondRunWaitsForNothingAndFailsWhileTheFirstHoldsIt) {
  const std::string db = path("chess.sqlite");
  std::optional<ArbiterLock> first(std::in_place, db);
  EXPECT_EQ(first->path(), db + ".arbiter.lock");
  try {
    ArbiterLock second(db);
    ADD_FAILURE() << "second lock taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "arbiter is already processing");
  }
  first.reset();
  // The file an ended run left behind blocks nothing.
  EXPECT_TRUE(std::filesystem::exists(db + ".arbiter.lock"));
  EXPECT_NO_THROW(ArbiterLock again(db));
}

TEST_F(ArbiterLockTest, LocksOfOtherDatabasesAreIndependent) {
  const ArbiterLock one(path("a.sqlite"));
  EXPECT_NO_THROW(ArbiterLock other(path("b.sqlite")));
}

}  // namespace
}  // namespace chess
