// The arbiter run: requests written into the arbiter's program bus as the
// node writes them, one run per step with a clock the test moves, and the
// rows the run queued for the players read back from the bus.

#include "chess/arbiter/arbiter_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chess/arbiter/arbiter_lock.h"
#include "chess/arbiter/arbiter_test_internal.h"
#include "chess/arbiter/command_line.h"
#include "chess/arbiter/stake_ledger.h"
#include "chess/model/canonical_text.h"
#include "chess/model/event_codec.h"
#include "chess/model/message_codec.h"
#include "chess/model/replica.h"
#include "chess/model/start_position.h"

namespace chess {
namespace {

using testing::kArbiter;
using testing::kBlack;
using testing::kWhite;

constexpr std::string_view kOffer = "offer-1";

// One program_to_node row the run queued.
struct Sent {
  std::string kind;
  std::string peer;
  std::string game_id;
  std::string payload;
};

class ArbiterRunTest : public testing::NodeFolderTest {
 protected:
  void SetUp() override {
    NodeFolderTest::SetUp();
    node_ = testing::make_node(dir_ / "arbiter", kArbiter);
  }

  std::int64_t now() const { return now_ms_ / 1000; }

  int run_once() {
    return run_arbiter_once(run(), node_.db(), node_.bus(), [this] { return now_ms_; });
  }

  // A request from `peer` as the node stores it: a pending node_to_program
  // row, due now. Returns its id.
  std::string feed(std::string_view peer, std::string_view payload, std::string_view game_id = "-",
                   std::string_view kind = "request", std::string_view command = "chess") {
    const std::string id = "in-" + std::to_string(++fed_);
    base::StoreConnection connection;
    EXPECT_TRUE(connection.open(node_.bus(), "test feed", {"PRAGMA busy_timeout=5000;"}, nullptr,
                                base::StoreOpenMode::existing_only));
    base::StoreLock lock(connection);
    std::string error;
    base::StoreStatement insert(
        lock.handle(),
        "INSERT INTO bus_messages (message_id, direction, kind, program_id, command, "
        "peer_node_id, game_id, payload, status, created_at) "
        "VALUES (?1, 'node_to_program', ?2, 'org.kivnodes.chess', ?3, ?4, ?5, ?6, 'pending', ?7);",
        &error);
    EXPECT_TRUE(insert.bind_all_text({id, kind, command, peer, game_id, payload})) << error;
    EXPECT_EQ(insert.bind_int64(7, now()), 0);
    EXPECT_TRUE(insert.run(&error)) << error;
    return id;
  }

  std::string status_of(std::string_view id) {
    testing::Sql sql(node_.bus());
    return sql.rows("SELECT status FROM bus_messages WHERE message_id = '" + std::string(id) +
                    "';");
  }

  // The rows queued to the players since the last call, oldest first.
  std::vector<Sent> take_sent() {
    testing::Sql sql(node_.bus());
    const std::string where =
        " FROM bus_messages WHERE direction = 'program_to_node' AND status = 'pending'";
    std::vector<Sent> sent;
    const std::string ids = sql.rows("SELECT message_id" + where + " ORDER BY rowid;");
    std::istringstream lines(ids);
    for (std::string id; std::getline(lines, id);) {
      const std::string key = " WHERE message_id = '" + id + "';";
      const std::string row = " FROM bus_messages" + key;
      sent.push_back({sql.rows("SELECT kind" + row), sql.rows("SELECT peer_node_id" + row),
                      sql.rows("SELECT game_id" + row), sql.rows("SELECT payload" + row)});
      sql.exec("UPDATE bus_messages SET status = 'completed'" + key);
    }
    return sent;
  }
  // The payloads of the rows queued to `peer` since the last take, of `kind`.
  static std::vector<std::string> payloads(const std::vector<Sent>& sent, std::string_view peer,
                                           std::string_view kind) {
    std::vector<std::string> out;
    for (const Sent& row : sent) {
      if (row.peer == peer && row.kind == kind) out.push_back(row.payload);
    }
    return out;
  }

  // ---- The lobby ----

  GameOffer offer(std::string_view preferred = "any", std::int64_t base_ms = 60000,
                  std::int64_t increment_ms = 0) {
    GameOffer offer;
    offer.offer_id = std::string(kOffer);
    offer.arbiter_node_id = std::string(kArbiter);
    offer.creator_player_id = std::string(kWhite);
    offer.preferred_color = std::string(preferred);
    offer.ruleset_id = std::string(kVariantStandard);
    offer.base_time_ms = base_ms;
    offer.increment_ms = increment_ms;
    offer.variant_parameters = "stake=0";
    return offer;
  }

  void publish(const GameOffer& offer) {
    feed(offer.creator_player_id, build_offer_message(offer));
    ASSERT_EQ(run_once(), 0) << take_err();
    const std::vector<Sent> sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, "OFFER-OPEN|" + offer.offer_id);
  }

  // The creator publishes, `player` accepts; the contract the players got.
  GameContract start_game(const GameOffer& offer, std::string_view player = kBlack) {
    publish(offer);
    feed(player, "VOZUZARU-OFFER-ACCEPT/1|" + offer.offer_id + "|" + std::string(player));
    EXPECT_EQ(run_once(), 0) << take_err();
    const std::vector<Sent> sent = take_sent();
    const std::vector<std::string> contracts = payloads(sent, player, "event");
    EXPECT_FALSE(contracts.empty());
    std::string error;
    std::optional<GameContract> contract =
        contracts.empty() ? std::nullopt
                          : parse_contract_message(contracts.back(), nullptr, &error);
    EXPECT_TRUE(contract) << error;
    if (contract) mirror_ = init_game_from_contract(*contract);
    take_out();
    return contract.value_or(GameContract{});
  }

  // ---- Play: proposals and receipts, followed on a mirror of the game ----

  GameAction move(std::string_view uci) {
    GameAction action = testing::move_action(mirror_, uci);
    action.event_id = "ev-" + std::string(uci);
    return action;
  }

  // Feeds the proposal, runs, and applies the committed event to the
  // mirror. Returns the committed event sent to white.
  std::optional<GameEvent> play(const GameAction& action) {
    feed(action.actor_node_id, build_proposal(action), action.game_id);
    EXPECT_EQ(run_once(), 0) << take_err();
    return follow(take_sent());
  }
  std::optional<GameEvent> follow(const std::vector<Sent>& sent) {
    const std::vector<std::string> events = payloads(sent, kWhite, "event");
    if (events.empty()) return std::nullopt;
    std::optional<GameEvent> event = parse_event(events.back());
    if (!event) return std::nullopt;
    EXPECT_TRUE(apply_event_to_game_state(mirror_, *event).accepted);
    return event;
  }
  // The player to move acknowledges the last event: its clock starts now.
  void acknowledge(std::string_view player) {
    const ClockReceipt receipt{mirror_.contract.game_id, mirror_.last_sequence, mirror_.state_hash,
                               std::string(player)};
    feed(player, build_clock_receipt(receipt), mirror_.contract.game_id, "event");
    ASSERT_EQ(run_once(), 0) << take_err();
    EXPECT_TRUE(take_sent().empty());
  }

  testing::ChessNode node_;
  GameState mirror_;
  int fed_ = 0;
};

TEST_F(ArbiterRunTest, HeldLockRefusesTheRunBeforeAnyDatabaseIsOpened) {
  const std::string db = (dir_ / "empty" / "chess.sqlite").string();
  const std::string bus = (dir_ / "empty" / "program_bus.sqlite").string();
  std::filesystem::create_directories(dir_ / "empty");
  const ArbiterLock held(db);
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_chess_command_line({"--arbiter-once", db, bus}, out, err), 1);
  EXPECT_EQ(err.str(), "arbiter: arbiter is already processing\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::filesystem::exists(db));
  EXPECT_FALSE(std::filesystem::exists(bus));
}

TEST_F(ArbiterRunTest, EnvelopeThatIsNoChessRequestIsCompletedAndFails) {
  struct Case {
    std::string_view kind;
    std::string_view command;
  };
  for (const Case& c :
       {Case{"response", "chess"}, Case{"ack", "chess"}, Case{"request", "other"}}) {
    const std::string id = feed(kWhite, "VOZUZARU-OFFER-LIST/1|node-white", "-", c.kind, c.command);
    EXPECT_EQ(run_once(), 1) << c.kind;
    EXPECT_EQ(take_err(), "invalid Chess request envelope\n");
    EXPECT_EQ(status_of(id), "completed");
    EXPECT_TRUE(take_sent().empty());
  }
}

TEST_F(ArbiterRunTest, ServicePollIsAnsweredOnlyWhenItNamesItsSender) {
  const std::string id = feed(kWhite, "VOZUZARU-SERVICE-POLL/1|node-white|1");
  EXPECT_EQ(run_once(), 0) << take_err();
  std::vector<Sent> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "response");
  EXPECT_EQ(sent[0].peer, kWhite);
  EXPECT_EQ(sent[0].game_id, "-");
  EXPECT_EQ(sent[0].payload, "VOZUZARU-SERVICE-READY/1");
  EXPECT_EQ(status_of(id), "completed");

  // The same poll from another node falls through to the proposals.
  const std::string other = feed(kBlack, "VOZUZARU-SERVICE-POLL/1|node-white|1");
  EXPECT_EQ(run_once(), 1);
  EXPECT_EQ(take_err(), "invalid Chess proposal: invalid_proposal_format\n");
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(status_of(other), "completed");
}

TEST_F(ArbiterRunTest, RequestNamingAnotherNodeIsRefused) {
  const GameContract contract = start_game(offer());
  const std::string& game = contract.game_id;
  GameOffer foreign = offer();
  foreign.offer_id = "offer-2";
  foreign.creator_player_id = std::string(kBlack);
  PlayerProfile profile;
  profile.player_id = std::string(kBlack);
  profile.source_node_id = std::string(kBlack);
  profile.display_name = "black";
  struct Case {
    std::string payload;
    std::string game_id;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"VOZUZARU-OFFER-LIST/1|node-black", "-", "REJECT|wrong_requester"},
      {"VOZUZARU-LIVE-GAMES/1|node-black", "-", "REJECT|wrong_requester"},
      {build_offer_message(foreign), "-", "REJECT|invalid_offer"},
      {"VOZUZARU-OFFER-WITHDRAW/1|offer-1|node-black", "-", "REJECT|offer_not_withdrawable"},
      {"VOZUZARU-OFFER-ACCEPT/1|offer-1|node-black", "-", "REJECT|offer_not_found"},
      {build_profile_message(profile), "-", "REJECT|invalid_profile"},
      {"VOZUZARU-SYNC/1|node-black|" + game, game, "REJECT|invalid_sync_request"},
      {"VOZUZARU-WATCH/1|node-black|" + game, game, "REJECT|invalid_watch_request"},
      {"VOZUZARU-ARCHIVE-GAME/1|node-black|" + game, "-", "REJECT|invalid_archive_game_request"},
      {"VOZUZARU-ARCHIVE-LIST/1|node-black|||", "-", "REJECT|invalid_archive_search"},
      {"VOZUZARU-GAME-CANCEL/1|" + game + "|node-black", game, "REJECT|game_cannot_be_cancelled"},
  };
  // The offer's creator, white, sends every one of them naming black.
  for (const Case& c : cases) {
    const std::string id = feed(kWhite, c.payload, c.game_id);
    EXPECT_EQ(run_once(), 0) << c.payload << "\n" << take_err();
    const std::vector<Sent> sent = take_sent();
    ASSERT_EQ(sent.size(), 1u) << c.payload;
    EXPECT_EQ(sent[0].peer, kWhite);
    EXPECT_EQ(sent[0].payload, c.reply) << c.payload;
    EXPECT_EQ(status_of(id), "completed");
  }

  // A proposal whose actor is not its sender is dropped unanswered.
  GameAction action = move("e2e4");
  feed(kBlack, build_proposal(action), game);
  EXPECT_EQ(run_once(), 1);
  EXPECT_EQ(take_err(), "invalid Chess proposal: envelope mismatch\n");
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(ArbiterRunTest, AcceptanceCreatesTheGameWithItsStableIdAndColours) {
  struct Case {
    std::string_view preferred;
    bool is_creator_white;
  };
  const std::string game_id = "game-" + stable_hash("offer-1\nnode-black");
  for (const Case& c : {Case{"any", true}, Case{"white", true}, Case{"black", false}}) {
    SCOPED_TRACE(c.preferred);
    node_ = testing::make_node(dir_ / std::string(c.preferred), kArbiter);
    publish(offer(c.preferred, 300000, 2000));
    // Accepting one's own offer finds nothing.
    feed(kWhite, "VOZUZARU-OFFER-ACCEPT/1|offer-1|node-white");
    EXPECT_EQ(run_once(), 0);
    EXPECT_EQ(take_sent()[0].payload, "REJECT|offer_not_found");

    feed(kBlack, "VOZUZARU-OFFER-ACCEPT/1|offer-1|node-black");
    EXPECT_EQ(run_once(), 0) << take_err();
    EXPECT_EQ(take_out(),
              "Chess offer published; offer=offer-1\n"
              "Chess offer accepted; offer=offer-1 game=" +
                  game_id + "\n");
    GameContract expected;
    expected.game_id = game_id;
    expected.variant = std::string(kVariantStandard);
    expected.white_node_id = std::string(c.is_creator_white ? kWhite : kBlack);
    expected.black_node_id = std::string(c.is_creator_white ? kBlack : kWhite);
    expected.arbiter_node_id = std::string(kArbiter);
    expected.initial_time_ms = 300000;
    expected.increment_ms = 2000;
    const std::string contract = build_contract_message(expected, kOffer);
    const std::vector<Sent> sent = take_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].peer, expected.white_node_id);
    EXPECT_EQ(sent[1].peer, expected.black_node_id);
    for (const Sent& row : sent) {
      EXPECT_EQ(row.kind, "event");
      EXPECT_EQ(row.game_id, game_id);
      EXPECT_EQ(row.payload, contract);
    }
    // The same acceptance again: the offer is taken.
    feed(kBlack, "VOZUZARU-OFFER-ACCEPT/1|offer-1|node-black");
    EXPECT_EQ(run_once(), 0);
    EXPECT_EQ(take_sent()[0].payload, "REJECT|offer_not_found");
  }
}

TEST_F(ArbiterRunTest, FirstMoveCancellationComesAtNinetySeconds) {
  struct Case {
    int moves_before;          // 0: white never moved; 1: black never answered
    std::int64_t deadline_ms;  // after the acceptance, which white's move follows at once
    std::string payload_tail;
    std::string_view excluded;
  };
  // White has 90 s for its first move; black then has 30 s for its answer.
  const std::vector<Case> cases = {
      {0, 90000, "|1|node-white|node-black|white_first_move_timeout", kBlack},
      {1, 30000, "|1|node-white|node-black|black_first_move_timeout", kBlack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moves_before);
    node_ = testing::make_node(dir_ / ("cancel" + std::to_string(c.moves_before)), kArbiter);
    const std::int64_t accepted_ms = now_ms_;
    const GameContract contract = start_game(offer());
    if (c.moves_before == 1) {
      ASSERT_TRUE(play(move("e2e4")));
    }
    take_out();

    now_ms_ = accepted_ms + c.deadline_ms - 1;
    EXPECT_EQ(run_once(), 0) << take_err();
    EXPECT_EQ(take_out(), "");
    EXPECT_TRUE(take_sent().empty());

    now_ms_ = accepted_ms + c.deadline_ms;
    EXPECT_EQ(run_once(), 0) << take_err();
    EXPECT_EQ(take_out(), "Chess game cancelled during first-move handshake; game=" +
                              contract.game_id + " offer reopened\n");
    const std::string cancelled =
        "VOZUZARU-GAME-CANCELLED/1|" + contract.game_id + "|offer-1" + c.payload_tail;
    const std::vector<Sent> sent = take_sent();
    for (std::string_view player : {kWhite, kBlack}) {
      EXPECT_EQ(payloads(sent, player, "event"), std::vector<std::string>{cancelled});
      ASSERT_EQ(payloads(sent, player, "response").size(), 1u);
    }
    // The offer is open again, but no longer for the late player.
    EXPECT_EQ(payloads(sent, kBlack, "response")[0], build_offer_list({}));
    ChessStore store;
    ASSERT_TRUE(store.open_chess_database(node_.db()));
    EXPECT_EQ(store.load_game_offer(kOffer)->status, "open");
    EXPECT_TRUE(store.is_excluded_from_offer(kOffer, c.excluded));
    EXPECT_FALSE(store.load_game_contract(contract.game_id));

    // A later request about the game gets the cancellation again.
    feed(kBlack, "VOZUZARU-SYNC/1|node-black|" + contract.game_id, contract.game_id);
    EXPECT_EQ(run_once(), 0) << take_err();
    const std::vector<Sent> again = take_sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].payload, cancelled);
    now_ms_ = accepted_ms + 100000;
  }
}

// White's clock runs from its receipt of black's first move with 60 s.
class ClockBoundaryTest : public ArbiterRunTest {
 protected:
  std::int64_t start_clock() {
    const GameContract contract = start_game(offer("white", 60000, 0));
    EXPECT_TRUE(play(move("e2e4")));
    EXPECT_TRUE(play(move("e7e5")));
    take_out();
    const std::int64_t started = now_ms_ += 1000;
    acknowledge(kWhite);
    return started;
  }
};

TEST_F(ClockBoundaryTest, ScanEndsTheGameAtExactlyTheRemainingTime) {
  const std::int64_t started = start_clock();
  now_ms_ = started + 59999;
  EXPECT_EQ(run_once(), 0) << take_err();
  EXPECT_EQ(take_out(), "");
  EXPECT_TRUE(take_sent().empty());

  now_ms_ = started + 60000;
  EXPECT_EQ(run_once(), 0) << take_err();
  EXPECT_EQ(take_out(), "Chess timeout committed; game=" + mirror_.contract.game_id +
                            " expired=white result=0-1\n");
  const std::vector<Sent> sent = take_sent();
  // A finished game is told by its decision.
  for (std::string_view player : {kWhite, kBlack}) {
    const std::vector<std::string> events = payloads(sent, player, "event");
    ASSERT_EQ(events.size(), 1u);
    std::string error;
    const std::optional<ArbiterDecision> decision = parse_decision(events[0], &error);
    ASSERT_TRUE(decision) << error;
    EXPECT_EQ(decision->final_snapshot.result, "0-1");
    EXPECT_EQ(decision->final_snapshot.white_time_ms, 0);
  }
}

TEST_F(ClockBoundaryTest, MoveArrivingWhenTheTimeIsUsedUpBecomesATimeout) {
  struct Case {
    std::int64_t after_ms;
    std::string out_prefix;
    std::int64_t white_left_ms;
  };
  const std::vector<Case> cases = {
      {59999, "Chess event committed; sequence=3 recipients=2 hash=", 1},
      {60000, "Chess event committed; sequence=3 recipients=2 hash=", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after_ms);
    node_ = testing::make_node(dir_ / std::to_string(c.after_ms), kArbiter);
    const std::int64_t started = start_clock();
    now_ms_ = started + c.after_ms;
    feed(kWhite, build_proposal(move("g1f3")), mirror_.contract.game_id);
    EXPECT_EQ(run_once(), 0) << take_err();
    EXPECT_EQ(take_out().substr(0, c.out_prefix.size()), c.out_prefix);
    ChessStore store;
    ASSERT_TRUE(store.open_chess_database(node_.db()));
    const std::vector<GameEvent> events = store.load_game_events(mirror_.contract.game_id);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].white_remaining_ms, c.white_left_ms);
    EXPECT_EQ(events[2].action.action_type,
              c.white_left_ms == 0 ? ActionType::timeout : ActionType::move);
    take_sent();
  }
}

TEST_F(ArbiterRunTest, SilentSideIsAbortedAfterTenMinutesWithoutItsReceipt) {
  const GameContract contract = start_game(offer("white", 60000, 0));
  ASSERT_TRUE(play(move("e2e4")));
  const std::int64_t last_commit = now_ms_;
  ASSERT_TRUE(play(move("e7e5")));
  take_out();
  now_ms_ = last_commit + 599999;
  EXPECT_EQ(run_once(), 0) << take_err();
  EXPECT_EQ(take_out(), "");
  now_ms_ = last_commit + 600000;
  EXPECT_EQ(run_once(), 0) << take_err();
  EXPECT_EQ(take_out(),
            "Chess timeout committed; game=" + contract.game_id + " expired=white result=*\n");
}

TEST_F(ArbiterRunTest, NotationLongerThanSixtyFourBytesIsRefusedBeforeCommit) {
  const GameContract contract = start_game(offer());
  GameAction action = move("e2e4");
  action.notation = std::string(65, 'n');
  feed(kWhite, build_proposal(action), contract.game_id);
  EXPECT_EQ(run_once(), 0) << take_err();
  EXPECT_EQ(take_out(), "Chess action rejected; code=notation_too_long\n");
  const std::vector<Sent> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "REJECT|notation_too_long|" + mirror_.state_hash);

  action.notation = std::string(64, 'n');
  EXPECT_TRUE(play(action));
}

TEST_F(ArbiterRunTest, WrongSequenceIsAnsweredWithTheJournalAgain) {
  const GameContract contract = start_game(offer());
  const GameAction first = move("e2e4");
  ASSERT_TRUE(play(first));
  take_out();
  feed(kWhite, build_proposal(first), contract.game_id);
  EXPECT_EQ(run_once(), 0) << take_err();
  EXPECT_EQ(take_out(), "Chess action rejected; code=wrong_sequence\n");
  const std::vector<Sent> sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, "REJECT|wrong_sequence|" + mirror_.state_hash);
  EXPECT_EQ(sent[1].payload.substr(0, 10), "VOZUZARU4|");
}

TEST_F(ArbiterRunTest, EmptyQueueEndsNormallyAndStaleClaimsComeBack) {
  EXPECT_EQ(run_once(), 0);
  EXPECT_EQ(take_err(), "");
  const std::string id = feed(kWhite, "VOZUZARU-SERVICE-POLL/1|node-white|1");
  testing::Sql(node_.bus())
      .exec("UPDATE bus_messages SET status = 'claimed', claimed_at = " +
            std::to_string(now() - 30) + " WHERE message_id = '" + id + "';");
  EXPECT_EQ(run_once(), 0) << take_err();
  EXPECT_EQ(take_sent().size(), 1u);
  EXPECT_EQ(status_of(id), "completed");
}

TEST_F(ArbiterRunTest, AnOfferTheStoreRefusesIsAnsweredWithTheCodeAlone) {
  EXPECT_EQ(run_once(), 0);  // the store exists
  testing::Sql(node_.db())
      .exec(
          "CREATE TRIGGER refuse_offers BEFORE INSERT ON game_offers "
          "BEGIN SELECT RAISE(ABORT, 'store full|try later'); END;");
  feed(kWhite, build_offer_message(offer()));
  EXPECT_EQ(run_once(), 0);
  const std::vector<Sent> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "REJECT|offer_storage_failed");
  const std::string err = take_err();
  EXPECT_NE(err.find("offer storage failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("store full|try later"), std::string::npos) << err;
}

TEST_F(ArbiterRunTest, StakeOfferWithoutAFinanceDatabaseIsRefused) {
  GameOffer stake = offer();
  stake.variant_parameters = "stake=5";
  const std::string text = build_offer_message(stake);
  feed(kWhite, "VOZUZARU-STAKE-OFFER/1" + text.substr(kOfferTag2.size()));
  EXPECT_EQ(run_once(), 0) << take_err();
  const std::vector<Sent> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.rfind("REJECT|stake_vedevez_unavailable: ", 0), 0u) << sent[0].payload;
  EXPECT_EQ(testing::Sql(node_.db()).number("SELECT count(*) FROM game_offers;"), 0);
}

// A paid games' arbiter with its finance database; white and black hold
// 10 coins each at the arbiter.
class StakeLobbyTest : public ArbiterRunTest {
 protected:
  static constexpr std::int64_t kCoin = kStakeCoinMinor;

  void SetUp() override {
    testing::NodeFolderTest::SetUp();
    testing::make_finance_database(dir_ / "arbiter", testing::kPaidArbiter);
    node_ = testing::make_node(dir_ / "arbiter", testing::kPaidArbiter);
    fund(kWhite, 10 * kCoin);
    fund(kBlack, 10 * kCoin);
  }

  testing::Sql finance() { return testing::Sql(node_.dir / kVedevezDatabaseFile); }
  void fund(std::string_view player, std::int64_t minor) {
    finance().exec("INSERT OR REPLACE INTO issuer_balances VALUES ('" +
                   std::string(testing::kPaidArbiter) + "', '" + std::string(player) + "', " +
                   std::to_string(minor) + ", 1, 'seed');");
  }
  std::int64_t balance(std::string_view player) {
    return finance().number("SELECT balance_minor FROM issuer_balances WHERE holder_node_id = '" +
                            std::string(player) + "';");
  }
  std::string stake_state() { return finance().rows("SELECT state FROM chess_stakes;"); }
  std::string offer_status() {
    return testing::Sql(node_.db()).rows("SELECT status FROM game_offers;");
  }

  GameOffer stake_offer(std::int32_t coins) {
    GameOffer stake = offer();
    stake.arbiter_node_id = std::string(testing::kPaidArbiter);
    stake.variant_parameters = "stake=" + std::to_string(coins);
    return stake;
  }
  // Feeds the offer as a stake offer and runs; the one answer to white.
  std::string publish_stake(const GameOffer& stake) {
    const std::string text = build_offer_message(stake);
    feed(kWhite, "VOZUZARU-STAKE-OFFER/1" + text.substr(kOfferTag2.size()));
    EXPECT_EQ(run_once(), 0) << take_err();
    const std::vector<Sent> sent = take_sent();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? "" : sent[0].payload;
  }
  // The terms black must name: those of the offer as the arbiter stored it.
  std::string stored_terms() {
    ChessStore store;
    EXPECT_TRUE(store.open_chess_database(node_.db()));
    const std::optional<GameOffer> stored = store.load_game_offer(std::string(kOffer));
    EXPECT_TRUE(stored);
    return stored ? stake_terms_of_offer(*stored) : "";
  }
  std::vector<Sent> accept(std::string_view payload) {
    feed(kBlack, payload);
    EXPECT_EQ(run_once(), 0) << take_err();
    return take_sent();
  }
};

TEST_F(StakeLobbyTest, AcceptedStakeOfferReservesBothStakesAndActivates) {
  EXPECT_EQ(publish_stake(stake_offer(3)), "OFFER-OPEN|" + std::string(kOffer));
  EXPECT_EQ(balance(kWhite), 7 * kCoin);
  EXPECT_EQ(stake_state(), "reserved");

  // Only an acceptance naming the offer's own terms takes black's stake.
  const std::string prefix = "VOZUZARU-STAKE-ACCEPT/1|" + std::string(kOffer) + "|node-black|";
  const std::string refused[] = {"VOZUZARU-OFFER-ACCEPT/1|" + std::string(kOffer) + "|node-black",
                                 prefix + "00"};
  for (const std::string& payload : refused) {
    const std::vector<Sent> sent = accept(payload);
    ASSERT_EQ(sent.size(), 1u) << payload;
    EXPECT_EQ(sent[0].payload, "REJECT|stake_terms_not_authorized") << payload;
  }
  EXPECT_EQ(balance(kBlack), 10 * kCoin);
  EXPECT_EQ(offer_status(), "open");

  const std::vector<Sent> sent = accept(prefix + stored_terms());
  const std::vector<std::string> contracts = payloads(sent, kBlack, "event");
  ASSERT_FALSE(contracts.empty());
  std::string error;
  const std::optional<GameContract> contract =
      parse_contract_message(contracts.back(), nullptr, &error);
  ASSERT_TRUE(contract) << error;
  EXPECT_EQ(contract->game_id, "game-" + stable_hash(std::string(testing::kPaidArbiter) + "\n" +
                                                     std::string(kOffer) + "\nnode-black"));
  EXPECT_EQ(contract->stake_coins, 3);
  EXPECT_EQ(contract->settlement_version, 1);
  EXPECT_EQ(contract->white_node_id, kWhite);
  EXPECT_EQ(payloads(sent, kWhite, "event"), std::vector<std::string>{contracts.back()});
  EXPECT_EQ(balance(kBlack), 7 * kCoin);
  EXPECT_EQ(stake_state(), "active");
  EXPECT_EQ(offer_status(), "accepted");
}

TEST_F(StakeLobbyTest, StakeThePlayerCannotCoverIsRefusedAndNothingIsKept) {
  // A plain offer that carries a stake is refused before any money moves.
  const std::string plain = build_offer_message(stake_offer(5));
  feed(kWhite, plain);
  EXPECT_EQ(run_once(), 0) << take_err();
  std::vector<Sent> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "REJECT|stake_client_upgrade_required");

  fund(kWhite, 3 * kCoin - 1);
  EXPECT_EQ(publish_stake(stake_offer(3)), "REJECT|insufficient_arbiter_currency");
  EXPECT_EQ(balance(kWhite), 3 * kCoin - 1);
  EXPECT_EQ(stake_state(), "");
  EXPECT_EQ(offer_status(), "");

  // White can now cover the stake; black cannot.
  fund(kWhite, 3 * kCoin);
  fund(kBlack, 3 * kCoin - 1);
  EXPECT_EQ(publish_stake(stake_offer(3)), "OFFER-OPEN|" + std::string(kOffer));
  sent = accept("VOZUZARU-STAKE-ACCEPT/1|" + std::string(kOffer) + "|node-black|" + stored_terms());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "REJECT|insufficient_arbiter_currency");
  EXPECT_EQ(balance(kBlack), 3 * kCoin - 1);
  EXPECT_EQ(balance(kWhite), 0);
  EXPECT_EQ(stake_state(), "reserved");
  EXPECT_EQ(offer_status(), "open");
  EXPECT_EQ(testing::Sql(node_.db()).number("SELECT count(*) FROM games;"), 0);
}

TEST_F(StakeLobbyTest, WithdrawnStakeOfferIsRefundedByTheNextRun) {
  ASSERT_EQ(publish_stake(stake_offer(4)), "OFFER-OPEN|" + std::string(kOffer));
  EXPECT_EQ(balance(kWhite), 6 * kCoin);
  // Only the creator withdraws it.
  feed(kBlack, "VOZUZARU-OFFER-WITHDRAW/1|" + std::string(kOffer) + "|node-black");
  EXPECT_EQ(run_once(), 0) << take_err();
  EXPECT_EQ(take_sent().size(), 1u);
  EXPECT_EQ(offer_status(), "open");

  feed(kWhite, "VOZUZARU-OFFER-WITHDRAW/1|" + std::string(kOffer) + "|node-white");
  EXPECT_EQ(run_once(), 0) << take_err();
  const std::vector<Sent> sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, "OFFER-WITHDRAWN|" + std::string(kOffer));
  EXPECT_EQ(sent[1].payload.rfind("VOZUZARU-OFFERS/2\n", 0), 0u);
  EXPECT_EQ(offer_status(), "withdrawn");

  EXPECT_EQ(run_once(), 0) << take_err();
  EXPECT_EQ(balance(kWhite), 10 * kCoin);
  EXPECT_EQ(stake_state(), "settled");
  // A second pass moves no money again.
  EXPECT_EQ(run_once(), 0) << take_err();
  EXPECT_EQ(balance(kWhite), 10 * kCoin);
  EXPECT_EQ(finance().number("SELECT count(*) FROM transaction_rows;"), 2);
}

}  // namespace
}  // namespace chess
