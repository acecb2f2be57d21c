#include "node/routes/overlay_routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "node/core/packet_sender.h"
#include "node/routes/routing_senders.h"

namespace node {
namespace {

const std::string kOwn(32, 'a');
const std::string kB(32, 'b');
const std::string kC(32, 'c');
const std::string kD(32, 'd');
constexpr std::int64_t kNow = 1'700'000'000;

struct Sent {
  std::string via;  // peer id, or "host:port" for a direct connection
  Packet packet;
};

class OverlayTest : public ::testing::Test {
 protected:
  OverlayTest() {
    directory_.set_own_node_id(kOwn);
    control_.local_id = kOwn;
    control_.listen_port = [] { return 40127; };
    control_.unix_now = [this] { return now_; };
    control_.send_packet_to_peer = [this](std::string_view peer, const Packet& p, bool weak) {
      EXPECT_TRUE(weak);
      if (reachable_.count(std::string(peer)) == 0) return false;
      sent_.push_back(Sent{std::string(peer), p});
      return true;
    };
    control_.send_packet_to_endpoint = [this](std::string_view host, int port, std::string_view,
                                              const Packet& p, bool) {
      if (!endpoints_work_) return false;
      sent_.push_back(Sent{std::string(host) + ":" + std::to_string(port), p});
      return true;
    };
    OverlayContext c;
    c.own_id = kOwn;
    c.control = &control_;
    c.load_bootstrap_entries = [this] { return bootstrap_; };
    c.load_known_peers = [this] { return known_; };
    c.load_soft_peers = [this] { return soft_; };
    c.load_network_rules = [this] { return rules_; };
    c.directory = &directory_;
    c.handle_peers = [this](std::string_view list, std::string_view reporter) {
      peer_lists_.push_back(std::string(list) + " by " + std::string(reporter));
    };
    c.add_peer_candidate = [this](const Peer& p) { candidates_.push_back(p.host); };
    c.send_bootstrap_request = [this](const Peer& p, std::string_view note) {
      bootstrap_requests_.push_back(p.host + ":" + std::to_string(p.port) + " " + std::string(note));
    };
    c.resolved_routes = &routes_;
    c.dispatcher_tables = &dispatcher_tables_;
    c.is_running = [this] { return running_; };
    c.is_bootstrap_mode = [] { return false; };
    c.sleep = [this](std::chrono::milliseconds) {
      ++sleeps_;
      if (sleeps_ == attempt_ends_at_sleep_) in_flight_.clear();
      if (stop_after_sleeps_ > 0 && sleeps_ >= stop_after_sleeps_) running_ = false;
      return running_;
    };
    c.run_detached = [this](std::function<void()> body) { threads_.push_back(std::move(body)); };
    c.log_event = [this](std::string_view kind, std::string_view text) {
      events_.push_back(std::string(kind) + " " + std::string(text));
    };
    c.unix_now = [this] { return now_; };
    c.random = [this] { return draw_; };
    c.release_contact = [this](std::string_view peer) {
      released_.push_back(std::string(peer));
      return true;
    };
    c.polls = &polls_;
    c.expedite_transactions = [this](std::string_view, int limit) {
      ++expedites_;
      return std::min(waiting_transactions_, limit);
    };
    c.has_attempt_in_flight = [this](std::string_view peer) {
      return in_flight_.count(std::string(peer)) != 0;
    };
    overlay_ = std::make_unique<OverlayRouting>(std::move(c));
  }

  Packet packet_from(const std::string& from, std::string payload) {
    Packet p;
    p.from = from;
    p.payload = std::move(payload);
    return p;
  }
  LookupRequest request(const std::string& query, std::int64_t created, int forwarded = 0,
                        int limit = 5) {
    return LookupRequest{query, kC, kD, "mail", forwarded, limit,
                         static_cast<std::uint64_t>(created)};
  }
  std::vector<std::string> events_of(std::string_view kind) const {
    std::vector<std::string> out;
    for (const std::string& e : events_) {
      if (e.rfind(std::string(kind) + " ", 0) == 0) out.push_back(e.substr(kind.size() + 1));
    }
    return out;
  }
  std::vector<Sent> sent_of(std::string_view type) const {
    std::vector<Sent> out;
    for (const Sent& s : sent_) {
      if (s.packet.type == type) out.push_back(s);
    }
    return out;
  }

  ControlTables tables_;
  PendingPacketTable pending_;
  ControlContext control_{.tables = tables_, .pending = pending_};
  PeerDirectory directory_;
  DispatcherTables dispatcher_tables_;
  ResolvedRouteTable routes_;
  ServicePollTable polls_;
  std::vector<BootstrapEntry> bootstrap_;
  std::vector<PeerFileRecord> known_;
  std::vector<SoftPeerRecord> soft_;
  NetworkRules rules_;
  std::int64_t now_ = kNow;
  std::uint32_t draw_ = 1;
  bool running_ = true;
  int sleeps_ = 0;
  int stop_after_sleeps_ = 0;
  int waiting_transactions_ = 0;
  int expedites_ = 0;
  std::set<std::string> in_flight_;  // peers with an attempt under way
  int attempt_ends_at_sleep_ = -1;
  bool endpoints_work_ = false;
  std::set<std::string> reachable_{kB, kC};
  std::vector<Sent> sent_;
  std::vector<std::string> events_;
  std::vector<std::string> peer_lists_;
  std::vector<std::string> candidates_;
  std::vector<std::string> bootstrap_requests_;
  std::vector<std::string> released_;
  std::vector<std::function<void()>> threads_;
  std::unique_ptr<OverlayRouting> overlay_;
};

TEST_F(OverlayTest, LookupRequestTimeWindowBoundaries) {
  const std::vector<std::pair<std::int64_t, bool>> cases = {
      {kNow - 300, true}, {kNow - 301, false}, {kNow + 60, true}, {kNow + 61, false}};
  int n = 0;
  for (const auto& [created, accepted] : cases) {
    const std::string query = "query-window-" + std::to_string(1000 + n++);
    sent_.clear();
    events_.clear();
    overlay_->handle_lookup(packet_from(kC, format_lookup_request(request(query, created))),
                            Peer{kC, "10.0.0.3", 40127});
    EXPECT_EQ(sent_of("LOOKUP_RESPONSE").size(), accepted ? 1u : 0u) << created - kNow;
    EXPECT_EQ(events_of("LOOKUP_REJECT").size(), accepted ? 0u : 1u) << created - kNow;
  }
}

TEST_F(OverlayTest, ForwardLimitBoundaries) {
  bootstrap_ = {{kB, "10.0.0.2", 40127}, {kC, "10.0.0.3", 40127}};
  const Peer sender{kC, "10.0.0.3", 40127};
  // Over the limit: refused.
  overlay_->handle_lookup(packet_from(kC, format_lookup_request(request("query-limit-0001", kNow, 3, 2))),
                          sender);
  EXPECT_EQ(events_of("LOOKUP_REJECT"), std::vector<std::string>{"from=" + kC});
  EXPECT_TRUE(sent_.empty());
  // At the limit: answered, not passed on.
  overlay_->handle_lookup(packet_from(kC, format_lookup_request(request("query-limit-0002", kNow, 2, 2))),
                          sender);
  EXPECT_EQ(sent_of("LOOKUP_RESPONSE").size(), 1u);
  EXPECT_TRUE(sent_of("LOOKUP_REQUEST").empty());
  EXPECT_TRUE(events_of("LOOKUP_FORWARD").empty());
  // Below: passed on to B only (C is the sender and the origin), one deeper.
  overlay_->handle_lookup(packet_from(kC, format_lookup_request(request("query-limit-0003", kNow, 1, 2))),
                          sender);
  const std::vector<Sent> forwarded = sent_of("LOOKUP_REQUEST");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].via, kB);
  LookupRequest passed;
  ASSERT_TRUE(parse_lookup_request(forwarded[0].packet.payload, passed));
  EXPECT_EQ(passed.forwarded, 2);
  EXPECT_EQ(forwarded[0].packet.ttl, 2);
  EXPECT_EQ(events_of("LOOKUP_FORWARD"), std::vector<std::string>{"query=query-limit-0003 depth=2/2"});
}

TEST_F(OverlayTest, LocalForwardLimitStopsAfterTheFirstHop) {
  rules_.lookup_forward_limit = 1;
  bootstrap_ = {{kB, "10.0.0.2", 40127}};
  const Peer sender{kC, "10.0.0.3", 40127};
  overlay_->handle_lookup(packet_from(kC, format_lookup_request(request("query-local-0001", kNow, 0, 5))),
                          sender);
  EXPECT_EQ(sent_of("LOOKUP_REQUEST").size(), 1u);
  overlay_->handle_lookup(packet_from(kC, format_lookup_request(request("query-local-0002", kNow, 1, 5))),
                          sender);
  EXPECT_EQ(sent_of("LOOKUP_REQUEST").size(), 1u);
}

TEST_F(OverlayTest, RepeatedQueryIsAnsweredOnce) {
  const std::string body = format_lookup_request(request("query-dup-000001", kNow));
  overlay_->handle_lookup(packet_from(kC, body), Peer{kC, "10.0.0.3", 40127});
  overlay_->handle_lookup(packet_from(kB, body), Peer{kB, "10.0.0.2", 40127});
  EXPECT_EQ(sent_of("LOOKUP_RESPONSE").size(), 1u);
  EXPECT_EQ(events_of("LOOKUP_DUP"), std::vector<std::string>{"query=query-dup-000001 from=" + kB});
}

TEST_F(OverlayTest, NodeKnowingNothingAnswersNotFound) {
  overlay_->handle_lookup(packet_from(kC, format_lookup_request(request("query-none-00001", kNow))),
                          Peer{kC, "10.0.0.3", 40127});
  const std::vector<Sent> answers = sent_of("LOOKUP_RESPONSE");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].via, kC);
  EXPECT_EQ(answers[0].packet.payload,
            "query_id=query-none-00001\norigin=" + kC + "\ntarget=" + kD + "\nobserver=" + kOwn +
                "\nfound=0\nip=-\nport=0\nlast_seen=0\nlive=0\nsource=none");
}

TEST_F(OverlayTest, LocalAnswersInOrderWithoutRepeats) {
  directory_.note_runtime_peer(kD, "10.0.0.4", 40130, 7, kNow);
  bootstrap_ = {{kD, "10.0.0.4", 40127}, {kD, "", 40127}};
  known_ = {PeerFileRecord{{kD, "10.0.0.5", 40127}, 1, 11}, PeerFileRecord{{kD, "10.0.0.5", 40127}, 1, 12}};
  soft_ = {SoftPeerRecord{{kD, "10.0.0.6", 40127}, 1, 13}, SoftPeerRecord{{kD, "10.0.0.7", 0}, 1, 14}};
  const std::vector<LookupAnswer> answers =
      overlay_->answer_lookup_locally(request("query-local-answers", kNow));
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].source, "runtime");
  EXPECT_TRUE(answers[0].live);
  EXPECT_EQ(answers[0].port, 40130);
  EXPECT_EQ(answers[1].source, "bootstrap");
  EXPECT_EQ(answers[2].source, "peer");
  EXPECT_EQ(answers[2].last_seen, 11u);
  EXPECT_EQ(answers[3].source, "soft");
  EXPECT_EQ(answers[3].last_seen, 13u);
}

TEST_F(OverlayTest, RunLookupReportsAndRefusesBadArguments) {
  EXPECT_EQ(overlay_->run_lookup(kD, std::string(65, 'p')), "");
  EXPECT_EQ(overlay_->run_lookup(kD, ""), "");
  EXPECT_EQ(overlay_->run_lookup(std::string(31, 'd'), "mail"), "");
  EXPECT_EQ(overlay_->run_lookup(kD + "d", "mail"), "");
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(events_.empty());
  bootstrap_ = {{kOwn, "10.0.0.1", 40127}, {kB, "10.0.0.2", 40127}, {kD, "10.0.0.9", 40127}};
  const std::string report = overlay_->run_lookup(kD, "mail");
  const std::vector<Sent> requests = sent_of("LOOKUP_REQUEST");
  ASSERT_EQ(requests.size(), 1u);  // D is not reachable, no direct way here
  LookupRequest r;
  ASSERT_TRUE(parse_lookup_request(requests[0].packet.payload, r));
  EXPECT_EQ(report, "query=" + r.query_id + " target=" + kD + " purpose=mail sent=1 limit=5");
  EXPECT_EQ(events_of("LOOKUP_START"), std::vector<std::string>{report});
  // The bootstrap entry of the target itself is a local answer.
  EXPECT_EQ(overlay_->lookup_answers(r.query_id).size(), 1u);
  EXPECT_EQ(events_of("LOOKUP_RESULT").size(), 1u);
}

TEST_F(OverlayTest, ResolveReportsWithoutAUsableLookup) {
  EXPECT_EQ(overlay_->run_resolve("x"), "");
  EXPECT_EQ(overlay_->run_resolve(kD), "no fresh lookup; run lookup first");
  directory_.note_runtime_peer(kD, "10.0.0.4", 40127, 5, kNow);
  EXPECT_EQ(overlay_->run_resolve(kD), "resolved direct runtime route");
  EXPECT_EQ(events_of("RESOLVE_DONE"),
            std::vector<std::string>{"target=" + kD + " level=runtime next_hop=" + kD});
  EXPECT_EQ(routes_.size(), 0u);
}

class ResolveTest : public OverlayTest {
 protected:
  // Starts a lookup for D and feeds it `answers` as arriving from B.
  std::string lookup_with(const std::vector<LookupResponse>& answers) {
    directory_.set_bootstrap_peers({{kB, "10.0.0.2", 40127}});
    bootstrap_ = {{kB, "10.0.0.2", 40127}};
    (void)overlay_->run_lookup(kD, "mail");
    LookupRequest r;
    EXPECT_TRUE(parse_lookup_request(sent_of("LOOKUP_REQUEST").back().packet.payload, r));
    for (LookupResponse a : answers) {
      a.query_id = r.query_id;
      a.origin = kOwn;
      a.target = kD;
      overlay_->handle_lookup_response(packet_from(kB, format_lookup_response(a)),
                                       Peer{kB, "10.0.0.2", 40127});
    }
    sent_.clear();
    return r.query_id;
  }
  static LookupResponse answer(std::string ip, std::string source, std::uint64_t last_seen,
                               bool live = false, bool found = true) {
    LookupResponse a;
    a.observer = kC;
    a.found = found;
    a.ip = std::move(ip);
    a.port = 40127;
    a.last_seen = last_seen;
    a.live = live;
    a.source = std::move(source);
    return a;
  }
  ResolveRequest walked() {
    ResolveRequest r;
    EXPECT_TRUE(parse_resolve_request(sent_of("RESOLVE_REQUEST").back().packet.payload, r));
    return r;
  }
};

TEST_F(ResolveTest, NewerAnswerOfEqualRankIsWalkedAndLiveBeatsBoth) {
  lookup_with({answer("10.0.0.5", "bootstrap", 10), answer("10.0.0.6", "bootstrap", 20)});
  const std::string report = overlay_->run_resolve(kD);
  const ResolveRequest r = walked();
  EXPECT_EQ(report, "resolve started: " + r.resolve_id);
  EXPECT_EQ(r.ip, "10.0.0.6");
  EXPECT_EQ(sent_of("RESOLVE_REQUEST")[0].via, kB);
  EXPECT_EQ(events_of("RESOLVE_START"),
            std::vector<std::string>{"id=" + r.resolve_id + " query=" + r.query_id + " target=" +
                                     kD + " level=bootstrap next_hop=" + kB + " observer=" + kC});

  now_ += 1;  // the newer lookup is the one resolve takes
  lookup_with({answer("10.0.0.5", "bootstrap", 10), answer("10.0.0.7", "runtime", 1, true)});
  (void)overlay_->run_resolve(kD);
  EXPECT_EQ(walked().ip, "10.0.0.7");
}

TEST_F(ResolveTest, AnOwnSightingWithoutALinkIsNoLocalRoute) {
  // D was heard over a punched route that expired: a runtime entry, no link.
  directory_.note_runtime_peer(kD, "10.0.0.9", 40127, kNoLink, kNow);
  lookup_with({answer("10.0.0.6", "bootstrap", 1)});
  const std::string report = overlay_->run_resolve(kD);
  ASSERT_EQ(sent_of("RESOLVE_REQUEST").size(), 1u) << report;
  const ResolveRequest r = walked();
  EXPECT_EQ(report, "resolve started: " + r.resolve_id);
  EXPECT_EQ(r.ip, "10.0.0.6");
  EXPECT_EQ(sent_of("RESOLVE_REQUEST")[0].via, kB);
  // With a link it is the direct route it always was.
  directory_.note_runtime_peer(kD, "10.0.0.9", 40127, 5, kNow);
  EXPECT_EQ(overlay_->run_resolve(kD), "resolved direct runtime route");
}

TEST_F(ResolveTest, SoftOnlyAnswerStartsACheck) {
  lookup_with({answer("10.0.0.8", "soft", 5)});
  EXPECT_EQ(overlay_->run_resolve(kD), "soft candidate check started; repeat lookup and resolve");
  EXPECT_EQ(bootstrap_requests_, std::vector<std::string>{"10.0.0.8:40127 soft"});
  EXPECT_EQ(events_of("RESOLVE_SOFT_CHECK"),
            std::vector<std::string>{"target=" + kD + " endpoint=10.0.0.8:40127"});
}

TEST_F(ResolveTest, NotFoundAnswersOnlyNeedALookup) {
  lookup_with({answer("-", "none", 0, false, false)});
  EXPECT_EQ(overlay_->run_resolve(kD), "no fresh lookup; run lookup first");
}

TEST_F(ResolveTest, FailedSendAndVanishedHop) {
  lookup_with({answer("10.0.0.5", "peer", 10)});
  reachable_.erase(kB);
  EXPECT_EQ(overlay_->run_resolve(kD), "resolve request send failed");
  directory_.set_bootstrap_peers({});
  EXPECT_EQ(overlay_->run_resolve(kD), "lookup has no usable route");
}

TEST_F(ResolveTest, ResponseFromAnotherNodeIsRejectedAndTheRightOneIsDone) {
  lookup_with({answer("10.0.0.5", "peer", 10)});
  (void)overlay_->run_resolve(kD);
  const ResolveRequest r = walked();
  const ResolveResponse ok{r.resolve_id, kOwn, kD, true, "ok"};
  overlay_->handle_resolve_response(packet_from(kC, format_resolve_response(ok)),
                                    Peer{kC, "10.0.0.3", 40127});
  EXPECT_EQ(events_of("RESOLVE_RESPONSE_REJECT"),
            std::vector<std::string>{"unexpected id=" + r.resolve_id + " from=" + kC});
  overlay_->handle_resolve_response(packet_from(kB, format_resolve_response(ok)),
                                    Peer{kB, "10.0.0.2", 40127});
  EXPECT_EQ(events_of("RESOLVE_DONE"),
            std::vector<std::string>{"id=" + r.resolve_id + " target=" + kD +
                                     " success=1 next_hop=" + kB + " reason=ok"});
  ASSERT_TRUE(routes_.find(kD));
  EXPECT_EQ(routes_.find(kD)->endpoint.node_id, kB);
  // The punch that follows is not built here: said so, nothing faked.
  EXPECT_EQ(events_of("ROUTE_STEP_NOT_BUILT"),
            std::vector<std::string>{"step=punch,relay target=" + kD});
  // Answered already.
  overlay_->handle_resolve_response(packet_from(kB, format_resolve_response(ok)),
                                    Peer{kB, "10.0.0.2", 40127});
  EXPECT_EQ(events_of("RESOLVE_RESPONSE_REJECT").size(), 2u);
}

TEST_F(OverlayTest, ResolveRequestTimeWindowBoundaries) {
  const std::vector<std::pair<std::int64_t, bool>> cases = {
      {kNow - 300, true}, {kNow - 301, false}, {kNow + 60, true}, {kNow + 61, false}};
  int n = 0;
  for (const auto& [created, accepted] : cases) {
    sent_.clear();
    events_.clear();
    const ResolveRequest r{"resolve-window-" + std::to_string(n++), "query-window-0001", kC, kD,
                           kB, "10.0.0.4", 40127, "peer", created};
    overlay_->handle_resolve(packet_from(kC, format_resolve_request(r)), Peer{kC, "10.0.0.3", 40127});
    EXPECT_EQ(events_of("RESOLVE_REJECT").size(), accepted ? 0u : 1u) << created - kNow;
    // An accepted request has no lookup path here: answered lookup_path_expired.
    ASSERT_EQ(sent_of("RESOLVE_RESPONSE").size(), accepted ? 1u : 0u);
    if (accepted) {
      ResolveResponse answer;
      ASSERT_TRUE(parse_resolve_response(sent_of("RESOLVE_RESPONSE")[0].packet.payload, answer));
      EXPECT_EQ(answer.reason, "lookup_path_expired");
      EXPECT_FALSE(answer.success);
    }
  }
}

TEST_F(OverlayTest, ObserverConfirmsOnlyWhatItStillKnows) {
  bootstrap_ = {{kD, "10.0.0.4", 40127}};
  // The lookup reached this node (it is the observer) from C.
  overlay_->handle_lookup(packet_from(kC, format_lookup_request(request("query-observer-01", kNow))),
                          Peer{kC, "10.0.0.3", 40127});
  sent_.clear();
  ResolveRequest r{"resolve-observer-1", "query-observer-01", kC, kD, kOwn, "10.0.0.4", 40127,
                   "bootstrap", kNow};
  overlay_->handle_resolve(packet_from(kC, format_resolve_request(r)), Peer{kC, "10.0.0.3", 40127});
  ResolveResponse answer;
  ASSERT_TRUE(parse_resolve_response(sent_of("RESOLVE_RESPONSE").back().packet.payload, answer));
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.reason, "ok");
  EXPECT_EQ(routes_.find(kD)->endpoint.host, "10.0.0.4");
  r.resolve_id = "resolve-observer-2";
  r.port = 40128;
  overlay_->handle_resolve(packet_from(kC, format_resolve_request(r)), Peer{kC, "10.0.0.3", 40127});
  ASSERT_TRUE(parse_resolve_response(sent_of("RESOLVE_RESPONSE").back().packet.payload, answer));
  EXPECT_EQ(answer.reason, "candidate_no_longer_known");
}

TEST_F(OverlayTest, NoteResolvedRouteLevels) {
  const Peer first{kB, "10.0.0.2", 1};
  const Peer second{kC, "10.0.0.3", 2};
  overlay_->note_resolved_route(kOwn, first, 1);
  overlay_->note_resolved_route(kD, Peer{kB, "10.0.0.2", 0}, 1);
  EXPECT_EQ(routes_.size(), 0u);
  overlay_->note_resolved_route(kD, first, 2);
  overlay_->note_resolved_route(kD, second, 3);  // worse: kept
  EXPECT_EQ(routes_.find(kD)->endpoint.node_id, kB);
  draw_ = 11;  // equal level, not one in ten: kept
  overlay_->note_resolved_route(kD, second, 2);
  EXPECT_EQ(routes_.find(kD)->endpoint.node_id, kB);
  draw_ = 20;  // equal level, one in ten: replaced
  overlay_->note_resolved_route(kD, second, 2);
  EXPECT_EQ(routes_.find(kD)->endpoint.node_id, kC);
  overlay_->note_resolved_route(kD, first, 1);  // better: replaced
  EXPECT_EQ(routes_.find(kD)->endpoint.node_id, kB);
  EXPECT_EQ(routes_.find(kD)->level, 1);
}

// Strangers' routes are bounded; a route that a genuine packet noted again
// is not one of them, and their flood from its own host leaves it.
TEST_F(OverlayTest, AGenuinePacketTakesItsRouteOutOfTheStrangersBound) {
  const Peer via{kB, "10.202.0.1", 1};
  overlay_->note_resolved_route(kD, via, 1, /*stranger=*/true);
  overlay_->note_resolved_route(kD, via, 1);
  for (int i = 0; i <= static_cast<int>(kMaxStrangerResolvedRoutes); ++i) {
    std::string id = std::to_string(i);
    id = std::string(32 - id.size(), 'e') + id;
    overlay_->note_resolved_route(id, Peer{id, via.host, 2}, 1, /*stranger=*/true);
  }
  EXPECT_TRUE(routes_.find(kD).has_value());
  EXPECT_EQ(routes_.size(), kMaxStrangerResolvedRoutes + 1);
}

TEST_F(OverlayTest, RecoveryWaitBounds) {
  NetworkRules rules;
  EXPECT_EQ(OverlayRouting::recovery_wait_seconds(rules), 16);
  rules.probe_timeout_seconds = 0;
  rules.lookup_forward_limit = 0;
  EXPECT_EQ(OverlayRouting::recovery_wait_seconds(rules), 2);
  rules.probe_timeout_seconds = 20;
  rules.lookup_forward_limit = 10;
  EXPECT_EQ(OverlayRouting::recovery_wait_seconds(rules), 30);
}

TEST_F(OverlayTest, TwoFailedSendsStartOneRecoveryAndAStopEndsIt) {
  bootstrap_ = {{kD, "10.0.0.4", 40127}};  // a local answer the resolve would take
  overlay_->start_route_recovery(kD);
  overlay_->start_route_recovery(kD);
  overlay_->start_route_recovery(kOwn);
  overlay_->start_route_recovery("not-a-node");
  EXPECT_EQ(events_of("AUTO_ROUTE_RECOVERY"), std::vector<std::string>{"target=" + kD});
  ASSERT_EQ(threads_.size(), 1u);
  EXPECT_TRUE(overlay_->is_recovering(kD));
  stop_after_sleeps_ = 3;
  threads_[0]();
  EXPECT_EQ(sleeps_, 3);
  EXPECT_EQ(events_of("LOOKUP_START").size(), 1u);
  EXPECT_TRUE(events_of("RESOLVE_DONE").empty());
  EXPECT_FALSE(overlay_->is_recovering(kD));
  // A later failure may start a new recovery.
  overlay_->start_route_recovery(kD);
  EXPECT_EQ(threads_.size(), 2u);
}

// Recoveries beyond the runners wait in a queue that any runner drains; no
// thread is started per recovery.
TEST_F(OverlayTest, RecoveriesRunOnABoundedNumberOfRunners) {
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < kRecoveryRunners + 4; ++i) {
    std::string id = std::to_string(i + 1);
    targets.push_back(std::string(32 - id.size(), 'e') + id);
    overlay_->start_route_recovery(targets.back());
  }
  EXPECT_EQ(threads_.size(), kRecoveryRunners);
  EXPECT_EQ(events_of("AUTO_ROUTE_RECOVERY").size(), targets.size());
  running_ = false;  // each recovery ends at its first wait
  threads_[0]();
  for (const std::string& t : targets) EXPECT_FALSE(overlay_->is_recovering(t)) << t;
  threads_[1]();  // finds the queue empty
  running_ = true;
  overlay_->start_route_recovery(kD);
  EXPECT_EQ(threads_.size(), kRecoveryRunners + 1);
}

// Peers that never answered hold a few recoveries at once; a peer that
// did always gets one, and a stranger's slot is free again once it ends.
TEST_F(OverlayTest, StrangersHoldOnlyAFewRecoveries) {
  std::vector<std::string> strangers;
  for (std::size_t i = 0; i < 3 * kMaxStrangerRecoveries; ++i) {
    std::string id = std::to_string(i + 1);
    strangers.push_back(std::string(32 - id.size(), 'f') + id);
    overlay_->start_route_recovery(strangers.back(), /*stranger=*/true);
  }
  std::size_t recovering = 0;
  for (const std::string& t : strangers) recovering += overlay_->is_recovering(t) ? 1 : 0;
  EXPECT_EQ(recovering, kMaxStrangerRecoveries);
  overlay_->start_route_recovery(kD);
  EXPECT_TRUE(overlay_->is_recovering(kD));
  running_ = false;
  threads_[0]();
  running_ = true;
  overlay_->start_route_recovery(strangers.back(), /*stranger=*/true);
  EXPECT_TRUE(overlay_->is_recovering(strangers.back()));
}

TEST_F(OverlayTest, RecoveryResolvesAfterTheWait) {
  bootstrap_ = {{kD, "10.0.0.4", 40127}};
  overlay_->start_route_recovery(kD);
  threads_[0]();
  EXPECT_EQ(sleeps_, 16);
  EXPECT_EQ(events_of("RESOLVE_DONE"),
            std::vector<std::string>{"target=" + kD + " level=bootstrap next_hop=" + kD});
}

TEST_F(OverlayTest, WakeMakesPollsDueAndExpeditesUpToEight) {
  {
    platform::MutexLock lock(polls_.mutex);
    ServicePollEntry& e = polls_.entries[service_poll_key(kD, "x")];
    e.peer_id = kD;
    e.unanswered = 3;
    e.outstanding_packet_id = "p";
  }
  overlay_->wake_deliveries_for_peer(kD);
  EXPECT_EQ(released_, std::vector<std::string>{kD});
  EXPECT_TRUE(events_of("AUTO_ROUTE_WAKE").empty());
  {
    platform::MutexLock lock(polls_.mutex);
    EXPECT_EQ(polls_.entries.begin()->second.unanswered, 0);
    EXPECT_TRUE(polls_.entries.begin()->second.outstanding_packet_id.empty());
  }
  waiting_transactions_ = 9;
  overlay_->wake_deliveries_for_peer(kD);
  EXPECT_EQ(events_of("AUTO_ROUTE_WAKE"), std::vector<std::string>{"peer=" + kD + " count=8"});
}

// A new way that opens while an attempt to the peer is under way (the
// attempt began without it and would wait for its retry delay) wakes the
// stored transactions once more when that attempt has ended; one watch per
// peer, and an attempt that outlasts the watch is left to its schedule.
TEST_F(OverlayTest, ANewWayWakesAnAttemptUnderWayAgainOnceItEnds) {
  waiting_transactions_ = 3;
  overlay_->wake_for_new_way(kB);
  EXPECT_EQ(expedites_, 1);
  EXPECT_TRUE(threads_.empty());  // nothing under way

  in_flight_.insert(kB);
  overlay_->wake_for_new_way(kB);
  overlay_->wake_for_new_way(kB);
  EXPECT_EQ(expedites_, 3);
  ASSERT_EQ(threads_.size(), 1u);
  attempt_ends_at_sleep_ = sleeps_ + 3;
  threads_[0]();
  EXPECT_EQ(expedites_, 4);
  EXPECT_EQ(sleeps_, attempt_ends_at_sleep_);

  in_flight_.insert(kB);
  overlay_->wake_for_new_way(kB);
  ASSERT_EQ(threads_.size(), 2u);  // the first watch has ended
  const int before = sleeps_;
  threads_[1]();
  EXPECT_EQ(expedites_, 5);  // only the wake of the event itself
  EXPECT_EQ(sleeps_ - before, kRewakeWatch / kRewakeStep);
}

TEST_F(OverlayTest, ServiceLookupAsksEachNodeOnce) {
  EXPECT_EQ(overlay_->run_service_lookup(std::string(65, 'c')), "");
  EXPECT_EQ(overlay_->run_service_lookup("a b"), "");
  bootstrap_ = {{kOwn, "10.0.0.1", 40127}};
  std::string report = overlay_->run_service_lookup("chess-arbiter/v1");
  EXPECT_NE(report.find(" capability=chess-arbiter/v1 sent=0"), std::string::npos);
  bootstrap_ = {{kB, "10.0.0.2", 40127}};
  {
    platform::MutexLock lock(dispatcher_tables_.bootstrap_mutex);
    dispatcher_tables_.bootstrap_peers[kB] = BootstrapPeerEntry{{kB, "10.0.0.2", 40127}, kNow};
    dispatcher_tables_.bootstrap_peers[kC] = BootstrapPeerEntry{{kC, "10.0.0.3", 40127}, kNow - 1};
    dispatcher_tables_.bootstrap_peers[kD] = BootstrapPeerEntry{{kD, "10.0.0.4", 40127}, kNow - 601};
  }
  report = overlay_->run_service_lookup("chess-arbiter/v1");
  EXPECT_EQ(report.substr(report.size() - 7), " sent=2");
  const std::vector<Sent> asked = sent_of("SERVICE_LOOKUP_REQUEST");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].via, kB);
  EXPECT_EQ(asked[1].via, kC);
  EXPECT_EQ(asked[0].packet.ttl, 1);
  EXPECT_EQ(asked[0].packet.category, "CONTROL");
  EXPECT_EQ(events_of("SERVICE_LOOKUP_START").back(), report);
  platform::MutexLock lock(dispatcher_tables_.bootstrap_mutex);
  EXPECT_EQ(dispatcher_tables_.bootstrap_peers.count(kD), 0u);  // too old: gone
}

TEST_F(OverlayTest, ServiceResultsAndTheirExpiry) {
  const std::string report = overlay_->run_service_lookup("chess-arbiter/v1");
  const std::string query = report.substr(6, report.find(' ') - 6);
  ServiceLookupResponse a{query, kOwn, kB, "chess-arbiter/v1", true, kC, "10.0.0.3", 40127, 5};
  EXPECT_TRUE(overlay_->add_service_answer(a));
  EXPECT_FALSE(overlay_->add_service_answer(a));
  a.capability = "other/v1";
  EXPECT_FALSE(overlay_->add_service_answer(a));
  const std::vector<ServiceResult> results = overlay_->service_results(query);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].provider, kC);
  EXPECT_EQ(results[0].port, 40127);
  now_ += 301;
  (void)overlay_->run_service_lookup("chess-arbiter/v1");
  EXPECT_TRUE(overlay_->service_results(query).empty());
}

TEST_F(OverlayTest, RequestSendersRefuseTheOwnIdAndFallBackToTheEndpoint) {
  const LookupRequest r = request("query-sender-0001", kNow);
  EXPECT_FALSE(send_lookup_request(control_, Peer{kOwn, "10.0.0.1", 40127}, r));
  EXPECT_FALSE(send_service_lookup_request(control_, Peer{kOwn, "10.0.0.1", 40127},
                                           ServiceLookupRequest{"query-sender-0001", kOwn, "x", 1}));
  EXPECT_TRUE(sent_.empty());
  endpoints_work_ = true;
  EXPECT_TRUE(send_lookup_request(control_, Peer{kD, "10.0.0.4", 40127}, r));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].via, "10.0.0.4:40127");
  EXPECT_EQ(sent_[0].packet.to, kD);
  EXPECT_EQ(sent_[0].packet.from, kOwn);
  EXPECT_EQ(sent_[0].packet.listen_port, 40127);
  EXPECT_EQ(sent_[0].packet.hops, 0);
  // Responses have no fall-back.
  EXPECT_FALSE(send_lookup_response(control_, kD, LookupResponse{}));
  EXPECT_FALSE(send_resolve_response(control_, kD, ResolveResponse{}));
  EXPECT_EQ(sent_.size(), 1u);
  // The punch sender checks its next hop.
  EXPECT_FALSE(send_punch_message(control_, Peer{kB, "", 40127}, kD, "PUNCH_REQUEST", "x"));
  EXPECT_TRUE(send_punch_message(control_, Peer{kB, "10.0.0.2", 40127}, kD, "PUNCH_REQUEST", "x"));
  EXPECT_EQ(sent_.back().packet.to, kD);
  EXPECT_EQ(sent_.back().via, kB);
}

TEST_F(OverlayTest, AnAnswerWaitsOutABusyWriterButNotAMissingLink) {
  ControlContext& control = control_;
  std::vector<std::chrono::milliseconds> pauses;
  control.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  int busy = 2;
  int calls = 0;
  control.send_packet_to_peer = [&](std::string_view, const Packet&, bool) {
    ++calls;
    if (busy-- > 0) {
      set_send_skipped(true);  // the writer was held by another frame
      return false;
    }
    return true;
  };
  EXPECT_TRUE(send_service_lookup_response(control, kD, ServiceLookupResponse{}));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(20)}));
  // Always busy: a bounded number of tries.
  busy = 100;
  calls = 0;
  EXPECT_FALSE(send_lookup_response(control, kD, LookupResponse{}));
  EXPECT_EQ(calls, 4);
  // No link at all: one try.
  calls = 0;
  control.send_packet_to_peer = [&](std::string_view, const Packet&, bool) {
    ++calls;
    return false;
  };
  EXPECT_FALSE(send_resolve_response(control, kD, ResolveResponse{}));
  EXPECT_EQ(calls, 1);
}

// A request goes out once too (a recovery waits 16 s for its answers): a
// busy writer on the peer's link, and on its endpoint's, only delays it.
TEST_F(OverlayTest, ARequestWaitsOutABusyWriter) {
  ControlContext& control = control_;
  control.sleep = [](std::chrono::milliseconds) {};
  int busy = 3;  // the link's writer, then the endpoint's (the same link), then the link again
  int calls = 0;
  const auto write = [&] {
    ++calls;
    if (busy-- > 0) {
      set_send_skipped(true);
      return false;
    }
    return true;
  };
  control.send_packet_to_peer = [&](std::string_view, const Packet&, bool) { return write(); };
  control.send_packet_to_endpoint = [&](std::string_view, int, std::string_view, const Packet&,
                                        bool) { return write(); };
  const Peer bootstrap{kC, "10.0.0.3", 40127};
  EXPECT_TRUE(send_lookup_request(control, bootstrap, request("q-0000000000000001", kNow)));
  EXPECT_EQ(calls, 4);
}

TEST_F(OverlayTest, SeenQueriesAreBoundedOldestFirst) {
  const Peer sender{kC, "10.0.0.3", 40127};
  const auto send = [&](const std::string& query) {
    overlay_->handle_lookup(packet_from(kC, format_lookup_request(request(query, kNow))), sender);
  };
  now_ = kNow - 100;
  send("query-bounded-first");
  now_ = kNow;
  for (std::size_t i = 0; i < kMaxLookupQueries; ++i) send("query-bounded-" + std::to_string(i));
  events_.clear();
  send("query-bounded-first");  // pushed out by the newer ones: news again
  send("query-bounded-" + std::to_string(kMaxLookupQueries - 1));
  EXPECT_EQ(events_of("LOOKUP_DUP").size(), 1u);
}

}  // namespace
}  // namespace node
