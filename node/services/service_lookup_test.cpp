#include "node/services/service_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace node {
namespace {

const std::string kSelf = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kAsker = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kProvider = "cccccccccccccccccccccccccccccccc";
const std::string kQuery = "query-0123456789abcdef";
constexpr std::int64_t kNow = 1'700'000'000;

class ServiceLookupTest : public ::testing::Test {
 protected:
  ServiceLookupContext context() {
    ServiceLookupContext c;
    c.own_id = kSelf;
    c.listen_port = [] { return 40127; };
    c.is_bootstrap_mode = [this] { return bootstrap_; };
    c.own_capabilities = [this] { return own_; };
    c.registry = &tables_;
    c.unix_now = [] { return kNow; };
    c.log_event = [this](std::string_view kind, std::string_view text) {
      events_.push_back(std::string(kind) + " " + std::string(text));
    };
    c.send_response = [this](std::string_view to, const ServiceLookupResponse& a) {
      sent_.push_back(a);
      EXPECT_EQ(to, kAsker);
      return true;
    };
    c.add_service_answer = [this](const ServiceLookupResponse& a) {
      if (a.query_id != kQuery || a.capability != "chess-arbiter/v1") return false;
      for (const auto& r : results_) {
        if (r.provider == a.provider) return false;
      }
      results_.push_back(a);
      return true;
    };
    c.load_bootstrap_entries = [this] { return bootstrap_dat_; };
    c.handle_peers = [this](std::string_view list, std::string_view reporter) {
      peers_.push_back(std::string(list) + " from " + std::string(reporter));
    };
    c.is_program_bus_open = [] { return true; };
    c.record_program_service = [this](std::string_view, std::string_view, std::string_view, int,
                                      std::int64_t, std::string* error) {
      if (bus_fails_) *error = "disk full";
      return !bus_fails_;
    };
    return c;
  }
  void add_provider(const std::string& capability, const std::string& id, std::int64_t heard) {
    platform::MutexLock lock(tables_.service_mutex);
    tables_.services[capability][id] = ServiceProviderEntry{Peer{id, "10.0.0.7", 40131}, heard};
  }
  Packet request_packet(std::int64_t created_at, const std::string& origin = kAsker) {
    Packet p;
    p.from = kAsker;
    p.payload = format_service_lookup_request(
        ServiceLookupRequest{kQuery, origin, "chess-arbiter/v1",
                             static_cast<std::uint64_t>(created_at)});
    return p;
  }
  Packet response_packet(const ServiceLookupResponse& answer, const std::string& from) {
    Packet p;
    p.from = from;
    p.payload = format_service_lookup_response(answer);
    return p;
  }
  ServiceLookupResponse found_answer(const std::string& provider) {
    return ServiceLookupResponse{kQuery,       kSelf,    kAsker, "chess-arbiter/v1", true,
                                 provider, "127.0.0.1", 40140, 5};
  }

  bool bootstrap_ = true;
  bool bus_fails_ = false;
  std::vector<std::string> own_ = {"node-transport/v1", "chess-arbiter/v1"};
  std::vector<BootstrapEntry> bootstrap_dat_;
  DispatcherTables tables_;
  std::vector<std::string> events_;
  std::vector<ServiceLookupResponse> sent_;
  std::vector<ServiceLookupResponse> results_;
  std::vector<std::string> peers_;
};

TEST_F(ServiceLookupTest, OwnCapabilityFirstThenFreshRegistryProviders) {
  add_provider("chess-arbiter/v1", kProvider, kNow - 300);
  add_provider("chess-arbiter/v1", kAsker, kNow - 301);
  const ServiceLookupRequest request{kQuery, kAsker, "chess-arbiter/v1", kNow};
  const std::vector<ServiceLookupResponse> answers = collect_service_providers(context(), request);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].provider, kSelf);
  EXPECT_EQ(answers[0].ip, "127.0.0.1");
  EXPECT_EQ(answers[0].port, 40127);
  EXPECT_EQ(answers[1].provider, kProvider);
  EXPECT_EQ(answers[1].ip, "10.0.0.7");
  EXPECT_TRUE(answers[1].found);
  EXPECT_EQ(answers[1].observer, kSelf);
  platform::MutexLock lock(tables_.service_mutex);
  EXPECT_EQ(tables_.services["chess-arbiter/v1"].count(kAsker), 0u);  // the stale one is gone
}

TEST_F(ServiceLookupTest, RequestsAreServedWithinTheirWindowOnBootstrapNodesOnly) {
  const struct {
    std::int64_t created_at;
    bool bootstrap;
    std::string origin;
    bool served;
  } cases[] = {{kNow - 300, true, kAsker, true},  {kNow - 301, true, kAsker, false},
               {kNow + 60, true, kAsker, true},   {kNow + 61, true, kAsker, false},
               {kNow, false, kAsker, false},      {kNow, true, kProvider, false}};
  for (const auto& c : cases) {
    bootstrap_ = c.bootstrap;
    sent_.clear();
    events_.clear();
    handle_service_lookup_request(context(), request_packet(c.created_at, c.origin),
                                  Peer{kAsker, "10.0.0.2", 40127});
    EXPECT_EQ(sent_.size(), c.served ? 1u : 0u) << c.created_at;
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], c.served ? "SERVICE_LOOKUP_RESPONSE query=" + kQuery +
                                         " capability=chess-arbiter/v1 providers=1"
                                   : "SERVICE_LOOKUP_REJECT from=" + kAsker);
  }
  own_.clear();
  sent_.clear();
  events_.clear();
  handle_service_lookup_request(context(), request_packet(kNow), Peer{kAsker, "10.0.0.2", 40127});
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_FALSE(sent_[0].found);
  EXPECT_EQ(events_.back(),
            "SERVICE_LOOKUP_RESPONSE query=" + kQuery + " capability=chess-arbiter/v1 providers=0");
}

TEST_F(ServiceLookupTest, AnswersAreKeptOncePerProviderWithTheAddressTheyCameFrom) {
  const Peer sender{kAsker, "10.0.0.2", 40127};
  // The observer names itself: the address the packet came from is used.
  handle_service_lookup_response(context(), response_packet(found_answer(kAsker), kAsker), sender);
  handle_service_lookup_response(context(), response_packet(found_answer(kAsker), kAsker), sender);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].ip, "10.0.0.2");
  EXPECT_EQ(peers_, std::vector<std::string>{kAsker + " 10.0.0.2 40140 from " + kAsker});
  EXPECT_EQ(events_.back(), "SERVICE_LOOKUP_RESULT query=" + kQuery +
                                " capability=chess-arbiter/v1 provider=" + kAsker +
                                " endpoint=10.0.0.2:40140 observer=" + kAsker);
  // A chess arbiter that bootstrap.dat lists is reached where the file says.
  bootstrap_dat_ = {BootstrapEntry{kProvider, "192.168.1.9", 40200}};
  bus_fails_ = true;
  handle_service_lookup_response(context(), response_packet(found_answer(kProvider), kAsker),
                                 sender);
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[1].ip, "192.168.1.9");
  EXPECT_EQ(results_[1].port, 40200);
  EXPECT_NE(std::find(events_.begin(), events_.end(), "PROGRAM_SERVICE_PUBLISH_FAIL disk full"),
            events_.end());
}

TEST_F(ServiceLookupTest, ForgedOrForeignAnswersAreRefused) {
  const Peer sender{kAsker, "10.0.0.2", 40127};
  ServiceLookupResponse other_origin = found_answer(kProvider);
  other_origin.origin = kProvider;
  handle_service_lookup_response(context(), response_packet(other_origin, kAsker), sender);
  handle_service_lookup_response(context(), response_packet(found_answer(kProvider), kProvider),
                                 sender);  // observer is not the sender
  Packet broken;
  broken.from = kAsker;
  broken.payload = "query_id=x";
  handle_service_lookup_response(context(), broken, sender);
  EXPECT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0], "SERVICE_LOOKUP_RESPONSE_REJECT from=" + kAsker);
  EXPECT_EQ(events_[1], "SERVICE_LOOKUP_RESPONSE_REJECT from=" + kProvider);
  // Not pending, or not found: dropped without a word.
  events_.clear();
  ServiceLookupResponse stranger = found_answer(kProvider);
  stranger.query_id = "query-not-pending-000";
  handle_service_lookup_response(context(), response_packet(stranger, kAsker), sender);
  ServiceLookupResponse none = found_answer(kProvider);
  none.found = false;
  handle_service_lookup_response(context(), response_packet(none, kAsker), sender);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(results_.empty());
  EXPECT_TRUE(peers_.empty());
}

}  // namespace
}  // namespace node
