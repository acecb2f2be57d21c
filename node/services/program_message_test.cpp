#include "node/services/program_message.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace node {
namespace {

ProgramMessage chess_request() {
  return {"msg-0001", "org.kivnodes.chess", "chess", "request", "", "", "VOZUZARU-OFFER-LIST/1|a"};
}

TEST(ProgramMessageCodec, WritesAllSevenFieldsAndReadsBack) {
  const ProgramMessage m = chess_request();
  const std::string text = format_program_message(m);
  EXPECT_EQ(text,
            "KIV-PROGRAM/1\nmessage_id=msg-0001\nprogram_id=org.kivnodes.chess\ncommand=chess\n"
            "kind=request\ncorrelation_id=\ngame_id=\npayload_size=23\n\nVOZUZARU-OFFER-LIST/1|a");
  std::string error;
  std::optional<ProgramMessage> back = parse_program_message(text, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, m);
}

TEST(ProgramMessageCodec, PayloadEdgeCases) {
  ProgramMessage m = chess_request();
  m.correlation_id = "corr:1";
  m.game_id = "game/7";
  for (std::string payload :
       {std::string(), std::string("x\n\nKIV-PROGRAM/1\nkind=ack\n\n"), std::string("a\0b\r\n", 5),
        std::string(kMaxProgramPayloadBytes, 'p')}) {
    m.payload = payload;
    const std::string text = format_program_message(m);
    if (payload.empty()) {
      EXPECT_TRUE(text.ends_with("payload_size=0\n\n"));
    }
    std::optional<ProgramMessage> back = parse_program_message(text);
    ASSERT_TRUE(back) << payload.size();
    EXPECT_EQ(*back, m);
  }
  // One byte over the limit: the writer refuses (its row would be retried
  // for ever), and a reader refuses such a text made by hand.
  m.payload.push_back('p');
  EXPECT_EQ(format_program_message(m), "");
  m.payload.pop_back();
  std::string text = format_program_message(m);
  const std::string size_line = "payload_size=" + std::to_string(kMaxProgramPayloadBytes) + "\n";
  text.replace(text.find(size_line), size_line.size(),
               "payload_size=" + std::to_string(kMaxProgramPayloadBytes + 1) + "\n");
  text.push_back('p');
  std::string error;
  EXPECT_FALSE(parse_program_message(text, &error));
  EXPECT_EQ(error, "Programs payload length mismatch");
}

TEST(ProgramMessageCodec, WriterRefusesInvalidMessage) {
  ProgramMessage m = chess_request();
  m.kind = "Request";
  EXPECT_EQ(format_program_message(m), "");
  m = chess_request();
  m.game_id = "a=b";
  EXPECT_EQ(format_program_message(m), "");
}

TEST(ProgramMessageCodec, OtherOrderUnknownFieldsAndCrKept) {
  std::optional<ProgramMessage> m = parse_program_message(
      "KIV-PROGRAM/1\npayload_size=2\nextra=1=2\nkind=event\ncommand=c\nprogram_id=p\n"
      "message_id=m\n\nhi");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, "event");
  EXPECT_EQ(m->payload, "hi");
  EXPECT_EQ(m->correlation_id, "");
  std::string error;
  // A CR stays part of the value, which then breaks the identifier rules.
  EXPECT_FALSE(parse_program_message(
      "KIV-PROGRAM/1\nmessage_id=m\r\nprogram_id=p\ncommand=c\nkind=ack\npayload_size=0\n\n",
      &error));
  EXPECT_EQ(error, "invalid Programs message metadata");
}

TEST(ProgramMessageCodec, ErrorTexts) {
  const std::string ok_fields = "message_id=m\nprogram_id=p\ncommand=c\nkind=ack\n";
  // A text whose blank line begins at byte `at`.
  auto header_ending_at = [&](std::size_t at) {
    std::string head = "KIV-PROGRAM/1\n" + ok_fields + "payload_size=0\npad=";
    head.append(at - head.size(), 'x');
    return head + "\n\n";
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"KIV-PROGRAM/1\n\n", "invalid Programs header"},
      {"KIV-PROGRAM/1\n" + ok_fields + "payload_size=0\n", "invalid Programs header"},
      {header_ending_at(4097), "invalid Programs header"},
      {"KIV-PROGRAM/1\n\nkind=ack\n\n", "invalid Programs field"},
      {"KIV-PROGRAM/1\n" + ok_fields + "noequals\npayload_size=0\n\n", "invalid Programs field"},
      {"KIV-PROGRAM/1\n" + ok_fields + "=x\npayload_size=0\n\n", "invalid Programs field"},
      {"KIV-PROGRAM/1\n" + ok_fields + "kind=ack\npayload_size=0\n\n", "duplicate Programs field"},
      {"KIV-PROGRAM/1\n" + ok_fields + "x=1\nx=2\npayload_size=0\n\n", "duplicate Programs field"},
      {"KIV-PROGRAM/1\n" + ok_fields + "\n", "invalid Programs payload size"},
      {"KIV-PROGRAM/1\n" + ok_fields + "payload_size=\n\n", "invalid Programs payload size"},
      {"KIV-PROGRAM/1\n" + ok_fields + "payload_size=12x\n\n", "invalid Programs payload size"},
      {"KIV-PROGRAM/1\n" + ok_fields + "payload_size=12=3\n\n", "invalid Programs payload size"},
      {"KIV-PROGRAM/1\n" + ok_fields + "payload_size=99999999999999999999\n\n",
       "invalid Programs payload size"},
      {"KIV-PROGRAM/1\n" + ok_fields + "payload_size=-1\n\n", "Programs payload length mismatch"},
      {"KIV-PROGRAM/1\n" + ok_fields + "payload_size=3\n\nab", "Programs payload length mismatch"},
      {"KIV-PROGRAM/1\nmessage_id=m\nprogram_id=p\ncommand=c\nkind=nope\npayload_size=0\n\n",
       "invalid Programs message metadata"},
      {"KIV-PROGRAM/1\nprogram_id=p\ncommand=c\nkind=ack\npayload_size=0\n\n",
       "invalid Programs message metadata"},
  };
  for (const Case& c : cases) {
    std::string error = "unset";
    EXPECT_FALSE(parse_program_message(c.text, &error));
    EXPECT_EQ(error, c.error) << c.text.substr(0, 80);
  }
  // Not a program message at all: no error text.
  for (std::string_view text : {"", "KIV-PROGRAM/1", "KIV-PROGRAM/2\nx", "hello there"}) {
    std::string error = "unset";
    EXPECT_FALSE(parse_program_message(text, &error));
    EXPECT_EQ(error, "unset");
  }
  // Leading blanks and a plus sign are part of the standard conversion.
  EXPECT_TRUE(parse_program_message("KIV-PROGRAM/1\n" + ok_fields + "payload_size= +1\n\nz"));
  EXPECT_TRUE(parse_program_message(header_ending_at(4096)));
}

class ProgramDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("program_message_test_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(bus_.open_program_bus((dir_ / "program_bus.sqlite").string()));
    log_ = [this](std::string_view kind, std::string_view text) {
      events_.push_back(std::string(kind) + " " + std::string(text));
    };
  }
  void TearDown() override {
    bus_.close_program_bus();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  ProgramBus bus_;
  std::vector<std::string> events_;
  EventSink log_;
};

TEST_F(ProgramDeliveryTest, ReceiveStoresOnceWakesArbiterAndAcksAgain) {
  int wakes = 0;
  const std::string text = format_program_message(chess_request());
  EXPECT_TRUE(receive_program_message(bus_, "sender01", text, 100, log_, [&] { ++wakes; }));
  EXPECT_TRUE(receive_program_message(bus_, "sender01", text, 200, log_, [&] { ++wakes; }));
  EXPECT_EQ(bus_.count_pending_program_messages("chess", "request"), 1);
  EXPECT_EQ(wakes, 2);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], "PROGRAM_RX command=chess kind=request from=sender01 message=msg-0001");
}

TEST_F(ProgramDeliveryTest, ReceiveRejectsAndUnavailableAreNotAcknowledged) {
  EXPECT_FALSE(receive_program_message(bus_, "s1", "KIV-PROGRAM/1\n\n", 1, log_, {}));
  bus_.close_program_bus();
  EXPECT_FALSE(
      receive_program_message(bus_, "s1", format_program_message(chess_request()), 1, log_, {}));
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "PROGRAM_RX_REJECT from=s1 invalid Programs header",
                         "PROGRAM_RX_UNAVAILABLE command=chess from=s1 message=msg-0001"}));
}

TEST_F(ProgramDeliveryTest, SendNotesCapabilityAndQueues) {
  std::vector<std::string> calls;
  ProgramSendHooks hooks;
  hooks.log_event = log_;
  hooks.bus = &bus_;
  hooks.new_packet_id = [] { return std::string("pkt-1"); };
  hooks.queue_chat_packet = [&](std::string_view id, std::string_view peer, std::string_view) {
    calls.push_back("queue " + std::string(id) + " " + std::string(peer));
    return true;
  };
  hooks.add_peer_capability = [&](std::string_view peer, std::string_view cap,
                                  std::string_view program) {
    calls.push_back("cap " + std::string(peer) + " " + std::string(cap) + " " +
                    std::string(program));
  };
  hooks.ensure_peer_capabilities = [&](std::string_view peer) {
    calls.push_back("ensure " + std::string(peer));
  };
  ASSERT_TRUE(bus_.record_program_service("vedevez-backup/v1", "peer2", "127.0.0.1", 40127, 5));
  EXPECT_TRUE(send_program_message(hooks, "peer1", format_program_message(chess_request()),
                                   "msg-0001", "chess"));
  ProgramMessage backup{"m2", "org.kivnodes.vedevez", "vedevez", "request", "", "", "x"};
  EXPECT_TRUE(
      send_program_message(hooks, "peer2", format_program_message(backup), "m2", "vedevez"));
  EXPECT_EQ(calls, (std::vector<std::string>{"cap peer1 chess-arbiter/v1 org.kivnodes.chess",
                                             "ensure peer1", "queue pkt-1 peer1",
                                             "cap peer2 vedevez-backup/v1 org.kivnodes.vedevez",
                                             "ensure peer2", "queue pkt-1 peer2"}));
  EXPECT_EQ(events_[0], "PROGRAM_TX command=chess message=msg-0001 peer=peer1 packet=pkt-1");
  EXPECT_EQ(events_[1], "PROGRAM_QUEUED message=msg-0001 peer=peer1");
  calls.clear();
  events_.clear();
  EXPECT_FALSE(send_program_message(hooks, "bad peer", "text", "m", "c"));
  EXPECT_FALSE(send_program_message(hooks, "peer1", "", "m", "c"));
  EXPECT_TRUE(events_.empty());
  hooks.queue_chat_packet = [](std::string_view, std::string_view, std::string_view) {
    return false;
  };
  EXPECT_FALSE(send_program_message(hooks, "peer1", "text", "m", "c"));
  EXPECT_EQ(events_.size(), 1u);  // PROGRAM_TX only
}

}  // namespace
}  // namespace node

namespace node {
namespace {

TEST(ChessRefreshKey, OnlyChessListRequestsHaveOne) {
  auto chat = [](const ProgramMessage& m) {
    Packet p = init_packet();
    p.to = "peer";
    p.category = "DATA";
    p.type = "CHAT";
    p.payload = format_program_message(m);
    return p;
  };
  ProgramMessage offers = {"m1", "org.kivnodes.chess",     "chess", "request", "",
                           "",   "VOZUZARU-OFFER-LIST/1|x"};
  ProgramMessage games = offers;
  games.payload = "VOZUZARU-LIVE-GAMES/1|y";
  EXPECT_EQ(chess_refresh_key(chat(offers)), "peer\nVOZUZARU-OFFER-LIST/1|x");
  EXPECT_EQ(chess_refresh_key(chat(games)), "peer\nVOZUZARU-LIVE-GAMES/1|y");
  EXPECT_TRUE(is_chess_program_message(chat(offers).payload));

  ProgramMessage move = offers;
  move.payload = "VOZUZARU-PROPOSAL/3|...";
  ProgramMessage answer = offers;
  answer.kind = "response";
  ProgramMessage finance = offers;
  finance.program_id = "org.kivnodes.vedevez";
  for (const ProgramMessage& m : {move, answer, finance}) EXPECT_EQ(chess_refresh_key(chat(m)), "");
  EXPECT_TRUE(is_chess_program_message(chat(move).payload));
  EXPECT_FALSE(is_chess_program_message(chat(finance).payload));
  Packet mail = chat(offers);
  mail.category = "MAIL";
  EXPECT_EQ(chess_refresh_key(mail), "");
  EXPECT_FALSE(is_chess_program_message("chat text"));
}

}  // namespace
}  // namespace node
