#include "vedevez/information/infocenter_test_internal.h"

#include <stdexcept>

#include "vedevez/core/whole_file.h"

namespace vedevez::infocenter_test {
namespace {

constexpr char kInvalidMessage[] =
    "Invalid message (maximum 64 KiB) / Неверное сообщение (не более 64 KiB)";

TEST(InfocenterReaders, IntegerTextGivesTheThreeKindsOfError) {
  EXPECT_EQ(parse_integer_text("42"), 42);
  EXPECT_EQ(parse_integer_text(" -7"), -7);
  EXPECT_EQ(parse_integer_text("9223372036854775807"), INT64_MAX);
  EXPECT_THROW(parse_integer_text("12a"), std::runtime_error);
  EXPECT_EQ(error_of([] { parse_integer_text("12a"); }), "Invalid integer");
  EXPECT_EQ(error_of([] { parse_integer_text(""); }), "invalid stoll argument");
  EXPECT_EQ(error_of([] { parse_integer_text("x"); }), "invalid stoll argument");
  EXPECT_EQ(error_of([] { parse_integer_text("-"); }), "invalid stoll argument");
  EXPECT_THROW(parse_integer_text("x"), std::invalid_argument);
  EXPECT_THROW(parse_integer_text("9223372036854775808"), std::out_of_range);
  EXPECT_EQ(error_of([] { parse_integer_text("9223372036854775808"); }),
            "stoll argument out of range");
}

TEST(InfocenterReaders, FieldsAndNodeIds) {
  Container c;
  c.fields = {{"exact", std::string(8, 'x')}, {"empty", ""}, {"zero", std::string("a\0b", 3)}};
  EXPECT_EQ(read_infocenter_field(c, "exact", 8), std::string(8, 'x'));
  EXPECT_EQ(read_infocenter_field(c, "empty", 8), "");
  EXPECT_EQ(error_of([&] { read_infocenter_field(c, "exact", 7); }), "Invalid Infocenter field");
  EXPECT_EQ(error_of([&] { read_infocenter_field(c, "absent", 7); }), "Invalid Infocenter field");
  EXPECT_EQ(error_of([&] { read_infocenter_field(c, "zero", 7); }), "Invalid Infocenter field");
  EXPECT_EQ(error_of([&] { read_work_field(c, "zero", 7); }), "Invalid work field");
  EXPECT_TRUE(is_peer_node_id(std::string(32, 'a')));
  EXPECT_FALSE(is_peer_node_id(std::string(32, 'A')));
  EXPECT_FALSE(is_peer_node_id(std::string(31, 'a') + "A"));
  EXPECT_FALSE(is_peer_node_id(std::string(31, 'a')));
  EXPECT_FALSE(is_peer_node_id(std::string(33, 'a')));
  EXPECT_FALSE(is_peer_node_id(std::string(31, 'a') + "g"));
}

using InfocenterOutbox = TwoInfocenters;

TEST_F(InfocenterOutbox, EightOldestLeaveFirstAndARepeatedIdKeepsItsPayload) {
  for (int i = 0; i < 9; ++i) {
    Container c = incoming(a_id(), b_id(), "IC_ACK", {{"message", "m" + std::to_string(i)}},
                           "ack-" + std::to_string(i));
    queue_ic_outbox(a(), c);
  }
  Container again = incoming(a_id(), b_id(), "IC_ACK", {{"message", "other"}}, "ack-0");
  queue_ic_outbox(a(), again);
  EXPECT_NE(query_text(a().db(), "SELECT payload FROM ic_outbox WHERE id='ack-0';")
                .find("message=m0"),
            std::string::npos);
  pump_ic_outbox(a());
  EXPECT_EQ(query_text(a().db(), "SELECT id FROM ic_outbox;"), "ack-8|\n");
  EXPECT_EQ(query_text(a().db(),
                       "SELECT group_concat(container_id) FROM (SELECT container_id FROM "
                       "containers WHERE direction='outbound' ORDER BY rowid);"),
            "ack-0,ack-1,ack-2,ack-3,ack-4,ack-5,ack-6,ack-7|\n");
}

TEST_F(InfocenterOutbox, AFailingRowBacksOffAndIsJournalledOncePerReason) {
  exec_sql(a().db(), "INSERT INTO ic_outbox(id,payload) VALUES('bad','not a container');");
  const std::string retries =
      "SELECT count(*) FROM vedevez_events WHERE event_type='INFOCENTER_RETRY' AND related_id='bad';";
  std::vector<std::int64_t> waits;
  for (int attempt = 0; attempt < 4; ++attempt) {
    pump_ic_outbox(a());
    const std::int64_t next = query_number(a().db(), "SELECT next_attempt FROM ic_outbox;");
    waits.push_back(next - now_);
    pump_ic_outbox(a());  // not due yet: nothing happens
    now_ = next;
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{10, 20, 40, 80}));
  EXPECT_EQ(query_number(a().db(), retries), 1);
  EXPECT_EQ(query_text(a().db(), "SELECT details FROM vedevez_events WHERE related_id='bad';"),
            "Invalid Infocenter outbox|\n");
  for (int attempt = 0; attempt < 12; ++attempt) {
    pump_ic_outbox(a());
    now_ = query_number(a().db(), "SELECT next_attempt FROM ic_outbox;");
  }
  pump_ic_outbox(a());
  EXPECT_EQ(query_number(a().db(), "SELECT next_attempt FROM ic_outbox;") - now_, 3600);
  EXPECT_EQ(query_number(a().db(), retries), 1);
}

using InfocenterMessages = TwoInfocenters;

TEST_F(InfocenterMessages, ChatGoesFromSentToReceivedToDeliveredAndARepeatChangesNothing) {
  const std::string id = send_infocenter_message(a(), b_id(), "chat", "", "hello");
  EXPECT_EQ(query_text(a().db(), "SELECT state,unread FROM ic_messages;"), "submitted|0|\n");
  settle();
  EXPECT_EQ(query_text(b().db(), "SELECT id,peer,sender,body,state,unread FROM ic_messages;"),
            id + "|" + a_id() + "|" + a_id() + "|hello|received|1|\n");
  EXPECT_EQ(query_text(a().db(), "SELECT state FROM ic_messages;"), "delivered|\n");

  const std::string trail =
      "SELECT (SELECT count(*) FROM ic_messages)||'/'||(SELECT count(*) FROM ic_received)||'/'||"
      "(SELECT count(*) FROM operations WHERE kind='infocenter.receive')||'/'||(SELECT count(*) "
      "FROM containers WHERE direction='outbound');";
  const std::string before = query_text(b().db(), trail);
  handle_infocenter_container(b(), received(b(), "IC_MESSAGE"), a_id());
  pump_ic_outbox(b());
  EXPECT_EQ(query_text(b().db(), trail), before);
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM ic_outbox;"), 0);

  // The acknowledgement sent again leaves "delivered" in place.
  Container ack = received(a(), "IC_ACK");
  ack.container_id = "human-ack-again";
  handle_infocenter_container(a(), ack, b_id());
  EXPECT_EQ(query_text(a().db(), "SELECT state FROM ic_messages;"), "delivered|\n");
}

TEST_F(InfocenterMessages, BodyAndSubjectLimits) {
  EXPECT_NO_THROW(send_infocenter_message(a(), b_id(), "mail", std::string(512, 's'),
                                          std::string(65536, 'b')));
  const std::vector<std::vector<std::string>> refused = {
      {b_id(), "chat", "", std::string(65537, 'b')},
      {b_id(), "chat", "", ""},
      {b_id(), "chat", "", std::string("a\0b", 3)},
      {b_id(), "mail", std::string(513, 's'), "b"},
      {b_id(), "Chat", "", "b"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of([&] { send_infocenter_message(a(), c[0], c[1], c[2], c[3]); }),
              kInvalidMessage)
        << c[1] << " " << c[3].size();
  }
  // A word that names no other node is refused for what it is.
  EXPECT_EQ(error_of([&] { send_infocenter_message(a(), b_id().substr(1), "chat", "", "b"); }),
            "Choose a partner / Выберите партнёра");
  EXPECT_EQ(error_of([&] { send_infocenter_message(a(), a_id(), "chat", "", "b"); }),
            "The partner is this node itself; choose another node / Партнёр — эта же нода; выберите "
            "другую");
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM ic_messages;"), 1);
}

TEST_F(InfocenterMessages, ReceivedMessagesAreChecked) {
  const std::vector<std::pair<Container, std::string>> cases = {
      {incoming(b_id(), a_id(), "IC_MESSAGE", {{"kind", "chat"}, {"subject", ""}, {"body", "x"}}),
       "Invalid Infocenter sender"},
      {incoming(a_id(), b_id(), "IC_MESSAGE", {{"kind", "Chat"}, {"subject", ""}, {"body", "x"}}),
       "Invalid human message"},
      {incoming(a_id(), b_id(), "IC_MESSAGE", {{"kind", "chat"}, {"subject", ""}, {"body", ""}}),
       "Invalid human message"},
      {incoming(a_id(), b_id(), "IC_MESSAGE",
                {{"kind", "mail"}, {"subject", std::string(513, 's')}, {"body", "x"}}),
       "Invalid Infocenter field"},
      {incoming(a_id(), b_id(), "IC_NOTHING"), "Unknown Infocenter protocol message"},
      {incoming(a_id(), b_id(), "IC_WORK_NOTHING"), "Unknown work message"},
  };
  for (const auto& [container, message] : cases) {
    EXPECT_EQ(error_of([&] { handle_infocenter_container(b(), container, a_id()); }), message);
  }
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM ic_messages;"), 0);
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM ic_received;"), 0);
}

using InfocenterProfiles = TwoInfocenters;

TEST_F(InfocenterProfiles, SavingCountsRevisionsOnlyForChanges) {
  save_infocenter_profile(a(), {{"email", "a@example.org"}});
  save_infocenter_profile(a(), {{"email", "a@example.org"}});
  EXPECT_EQ(query_number(a().db(), "SELECT revision FROM ic_profiles;"), 1);
  save_infocenter_profile(a(), {{"nickname", "n"}});
  save_infocenter_profile(a(), {{"web", "w"}});
  save_infocenter_profile(a(), {{"email", "new@example.org"}});
  EXPECT_EQ(query_number(a().db(), "SELECT revision FROM ic_profiles;"), 4);
  EXPECT_EQ(query_text(a().db(),
                       "SELECT payload FROM operations WHERE kind='infocenter.profile' ORDER BY "
                       "rowid DESC LIMIT 1;"),
            "email: a@example.org -> new@example.org\n|\n");
  EXPECT_EQ(error_of([&] {
              save_infocenter_profile(a(), {{"email", "x"}, {"age", "1"}});
            }),
            "Invalid profile field / Неверное поле анкеты");
  EXPECT_EQ(error_of([&] { save_infocenter_profile(a(), {{"about_me", std::string(8193, 'x')}}); }),
            "Invalid profile field / Неверное поле анкеты");
  EXPECT_EQ(load_profile_fields(a(), a_id())["email"], "new@example.org");
  EXPECT_EQ(load_profile_fields(a(), b_id()).size(), 8u);
}

TEST_F(InfocenterProfiles, AnsweredRequestStoresThePeerProfileAndRevisionsOnlyGrow) {
  save_infocenter_profile(b(), {{"nickname", "bee"}});
  EXPECT_EQ(error_of([&] { request_infocenter_profile(a(), a_id()); }),
            "Choose a partner / Выберите партнёра");
  request_infocenter_profile(a(), b_id());
  settle();
  EXPECT_EQ(load_profile_fields(a(), b_id())["nickname"], "bee");
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM ic_profile_requests;"), 0);

  // Replies: revisions written with leading zeros, equal, lower, or malformed.
  auto reply = [&](const std::string& id, const std::string& revision, const std::string& nick) {
    exec_sql(a().db(), "INSERT INTO ic_profile_requests VALUES('" + id + "','" + b_id() + "',0);");
    std::map<std::string, std::string> fields;
    for (const std::string& name : profile_field_names()) fields[name] = "";
    fields["nickname"] = nick;
    fields["request"] = id;
    fields["revision"] = revision;
    return incoming(b_id(), a_id(), "IC_PROFILE", fields, "reply-" + id);
  };
  handle_infocenter_container(a(), reply("r1", "0007", "seven"), b_id());
  EXPECT_EQ(query_number(a().db(), "SELECT revision FROM ic_profiles WHERE peer<>'x';"), 7);
  handle_infocenter_container(a(), reply("r2", "7", "again"), b_id());
  EXPECT_EQ(load_profile_fields(a(), b_id())["nickname"], "again");
  handle_infocenter_container(a(), reply("r3", "6", "older"), b_id());
  EXPECT_EQ(load_profile_fields(a(), b_id())["nickname"], "again");
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM ic_profile_requests;"), 0);
  EXPECT_EQ(error_of([&] { handle_infocenter_container(a(), reply("r4", "-1", "x"), b_id()); }),
            "Invalid profile revision");
  EXPECT_EQ(error_of([&] { handle_infocenter_container(a(), reply("r5", "", "x"), b_id()); }),
            "Invalid profile revision");
  Container missing = reply("r6", "9", "x");
  missing.fields.erase("web");
  EXPECT_EQ(error_of([&] { handle_infocenter_container(a(), missing, b_id()); }),
            "Invalid Infocenter field");
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM ic_profile_requests;"), 3);
  Container unsolicited = reply("r7", "9", "x");
  exec_sql(a().db(), "DELETE FROM ic_profile_requests WHERE id='r7';");
  EXPECT_EQ(error_of([&] { handle_infocenter_container(a(), unsolicited, b_id()); }),
            "Unsolicited profile reply");
}

using InfocenterCommands = TwoInfocenters;

std::string run(VedevezEngine& engine, std::vector<std::string> words) {
  return execute_infocenter_command(engine, words);
}

TEST_F(InfocenterCommands, UsageTextForHelpAndEveryMiscount) {
  const std::string usage = run(a(), {"ic"});
  EXPECT_EQ(usage.size(), 572u);
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 19);
  EXPECT_TRUE(usage.starts_with("ic contacts\nic profile [NODE_ID]\n"));
  EXPECT_TRUE(usage.ends_with("ic work-results [SEARCH_ID]\nic work-talk OWNER REQUEST_ID PEER TEXT\n"));
  EXPECT_EQ(run(a(), {"ic", "help", "me", "now"}), usage);
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"ic", "read", "p", "chat"}, {"ic", "chat", b_id()}, {"ic", "Contacts"},
           {"ic", "unread", "x"}, {"ic", "profile-save", "a"}}) {
    EXPECT_EQ(error_of([&] { run(a(), words); }), usage) << words[1];
  }
  EXPECT_EQ(error_of([&] { run(a(), {"ic", "read", "p", "letter", "m"}); }), "Invalid kind");
  EXPECT_EQ(error_of([&] { run(a(), {"ic", "read", "p", "chat", ""}); }), "Message id required");
  EXPECT_EQ(error_of([&] { run(a(), {"ic", "history", "p", "note"}); }), "Use chat or mail");
  EXPECT_EQ(error_of([&] { run(a(), {"ic", "work-publish", "r", "2"}); }), "Use 0 or 1");
  EXPECT_EQ(error_of([&] { run(a(), {"ic", "letter", "none"}); }),
            "Letter not found / Письмо не найдено");
  EXPECT_EQ(run(a(), {"ic", "work-results"}), "");
}

TEST_F(InfocenterCommands, ChatHistoryLetterAndReadMarks) {
  const std::string chat = run(a(), {"ic", "chat", b_id(), "hello", "world"});
  ++now_;
  const std::string mail = run(a(), {"ic", "mail", b_id(), "Subject", "dear", "b"});
  settle();
  EXPECT_EQ(run(b(), {"ic", "unread"}),
            chat + " | " + a_id() + " | chat | \n" + mail + " | " + a_id() + " | mail | Subject\n");
  EXPECT_EQ(run(b(), {"ic", "history", a_id(), "chat"}),
            chat + " | " + a_id() + " | 1700000000 | received\n\nhello world\n\n");
  EXPECT_EQ(run(b(), {"ic", "unread"}), mail + " | " + a_id() + " | mail | Subject\n");
  EXPECT_EQ(run(b(), {"ic", "letter", mail}), "Subject\ndear b");
  EXPECT_EQ(run(b(), {"ic", "unread"}), "");
  EXPECT_EQ(run(a(), {"ic", "history", b_id(), "mail"}),
            mail + " | " + a_id() + " | 1700000001 | delivered\nSubject\ndear b\n\n");
}

TEST_F(InfocenterCommands, ProfileSetClearsWithADashAndJoinsWords) {
  EXPECT_EQ(run(a(), {"ic", "profile-set", "about_me", "-", "x"}), "Saved / Сохранено");
  EXPECT_EQ(load_profile_fields(a(), a_id())["about_me"], "- x");
  run(a(), {"ic", "profile-set", "about_me", "-"});
  EXPECT_EQ(load_profile_fields(a(), a_id())["about_me"], "");
  EXPECT_EQ(run(a(), {"ic", "profile-save", "n", "N", "F", "m", "e", "w", "s", "a"}), "Saved");
  EXPECT_EQ(run(a(), {"ic", "profile"}), a_id() +
                                             "\nabout_me=a\nemail=e\nfamily_name=F\nmobile=m\n"
                                             "name=N\nnickname=n\nsocial_net=s\nweb=w\n");
}

TEST_F(InfocenterCommands, ContactsComeFromRouteFilesAndPartnersOwnIdFirst) {
  const std::string route_peer = "ffffffffffffffffffffffffffffffff";
  const std::string secret = "0123456789abcdef0123456789abcdef";
  const std::string other_route = "00000000000000000000000000000000";
  write_whole_file((a_.path() / "peers.dat").string(),
                   "peer " + route_peer + " 127.0.0.1:1 " + std::string(33, 'a') + "\n");
  write_whole_file((a_.path() / "softpeers.dat").string(), "x" + other_route + "x\n");
  write_whole_file((a_.path() / "crypto_state.dat").string(), "nonce=" + secret + "\n");
  EXPECT_EQ(run(a(), {"ic", "contacts"}), a_id() + "\n" + other_route + "\n" + route_peer + "\n");
  send_infocenter_message(a(), b_id(), "chat", "", "hi");
  const std::string contacts = run(a(), {"ic", "contacts"});
  EXPECT_TRUE(contacts.starts_with(a_id() + "\n"));
  EXPECT_NE(contacts.find(b_id()), std::string::npos);
  EXPECT_EQ(contacts.find(secret), std::string::npos);
}

}  // namespace
}  // namespace vedevez::infocenter_test
