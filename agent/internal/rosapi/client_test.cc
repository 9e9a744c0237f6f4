// The client against the scripted RouterOS router (agent/testing/ros_peer.py): the tests assert
// what ended on the router, and the failures the router's behaviour causes.
#include "agent/internal/rosapi/client.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/transport/http.h"
#include "agent/testing/ros_peer_fixture.h"
#include "agent/testing/test_pki.h"

namespace tarnwick::rosapi {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Cuts three of the client's waits to 1 ms, so that tests which add or remove items spend almost
// no time sleeping. The other options keep their defaults, and a test that needs another limit
// changes the returned copy.
Options fastOptions() {
  Options o;
  o.create_check_wait = std::chrono::milliseconds(1);
  o.remove_wait = std::chrono::milliseconds(1);
  o.remove_retry_wait = std::chrono::milliseconds(1);
  return o;
}

// Gives each test a fresh scripted router and a client that is already logged in to it. A test
// that needs other options calls start() again, which replaces both.
class ClientTest : public ::testing::Test {
 protected:
  // The ASSERTs in start() return from start() alone, but gtest skips the test body when SetUp has
  // failed fatally, so a body can use peer_ and client_ without checking them.
  void SetUp() override { start({}); }

  void start(const testing::RosPeerOptions& po, Options opts = fastOptions()) {
    // The old client goes first, so that its connection is closed before the router at the other
    // end is replaced.
    client_.reset();
    auto p = testing::RosPeer::Start(po);
    ASSERT_TRUE(p) << p.error().Message();
    peer_ = std::move(*p);
    auto c = Client::Dial(base::Context::Background(), "127.0.0.1", peer_->port(), "admin", "secret", opts);
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
  }

  // The values of one attribute over a menu's rows, in order.
  std::vector<std::string> column(const std::string& menu, const std::string& attr) {
    std::vector<std::string> out;
    // "<absent>" keeps a row that lacks the attribute apart from one that holds it with an empty
    // value.
    for (const json& r : peer_->Menu(menu)) out.push_back(r.value(attr, "<absent>"));
    return out;
  }

  // Compares the whole command word of each logged sentence, so "/routing/bgp/peer" would not
  // match "/routing/bgp/peer/print". A false result is how the tests show that a command was not
  // sent.
  bool logHas(const std::string& command) {
    for (const json& s : peer_->Log()) {
      if (s[0] == command) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the client closes its connection before the router
  // goes away. Keep peer_ declared above client_.
  std::unique_ptr<testing::RosPeer> peer_;
  std::unique_ptr<Client> client_;
};

// Each case starts a router of its own and leaves the fixture's pair unused, because the login
// form is chosen when the router starts. Both login forms have to end in the same error text for a
// wrong password.
TEST_F(ClientTest, Logins) {
  struct Case {
    std::string login, password;
    std::string fault;  // a fault on the login exchange
    std::string error;  // empty: logged in
  } cases[] = {
      {"plain", "secret", "", ""},
      {"challenge", "secret", "", ""},
      {"plain", "wrong", "", "login: login failed: invalid user name or password (6)"},
      {"challenge", "wrong", "", "login: login failed: invalid user name or password (6)"},
      {"plain", "secret", "fatal", "login: login failed: session terminated on request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login + "/" + c.password + "/" + c.fault);
    auto p = testing::RosPeer::Start({.login = c.login});
    ASSERT_TRUE(p);
    // The fault has to be in place before Dial, since the login exchange takes place inside Dial.
    if (!c.fault.empty()) (*p)->Fault({{"cmd", "/login"}, {"kind", c.fault}});
    auto cl = Client::Dial(base::Context::Background(), "127.0.0.1", (*p)->port(), "admin", c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(cl) << cl.error().Message();
      // A read after the login shows that the session can be used, and not merely that Dial
      // returned a client.
      auto clock = (*cl)->GetSystemClock();
      ASSERT_TRUE(clock);
      ASSERT_EQ(clock->rows.size(), 1u);
      EXPECT_EQ(clock->rows[0].Get("date"), "2026-12-26");
    } else {
      ASSERT_FALSE(cl);
      EXPECT_EQ(cl.error().Message(), c.error);
    }
  }
}

TEST_F(ClientTest, ConnectFailureNamesTheAddress) {
  auto cl = Client::Dial(base::Context::Background(), "127.0.0.1", 1, "admin", "secret");
  ASSERT_FALSE(cl);
  // The rest of the message is the system's own error text, so just the part that the client
  // composes is compared.
  EXPECT_THAT(cl.error().Message(), HasSubstr("connect to 127.0.0.1:1: "));
}

TEST_F(ClientTest, PrintQueriesAndCounts) {
  peer_->Load({{"menus",
                {{"/routing/route",
                  {{{"dst-address", "10.0.0.0/8"}, {"bgp.session", "tarn-p1-1"}, {"contribution", "active"}},
                   {{"dst-address", "10.1.0.0/16"}, {"bgp.session", "tarn-p1-1"}, {"contribution", "candidate"}},
                   {{"dst-address", "2001:db8::/32"}, {"bgp.session", "tarn-p1-1"}, {"contribution", "active"}},
                   {{"dst-address", "10.2.0.0/16"}, {"bgp.session", "other"}, {"contribution", "active"}}}},
                 {"/routing/bgp/advertisements",
                  {{{"peer", "tarn-p1-1"}, {"dst", "192.0.2.0/24"}},
                   {{"peer", "other"}, {"dst", "198.51.100.0/24"}},
                   {{"peer", "tarn-p1-1"}, {"dst", "2001:db8:1::/48"}}}}}}});
  auto routes = client_->GetActiveRoutesFromBGPSession("tarn-p1-1");
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->rows.size(), 2u);
  EXPECT_EQ(routes->rows[1].Get("dst-address"), "2001:db8::/32");
  // The same two queries sent as a count have to agree with the number of rows printed above.
  auto n = client_->CountActiveRoutesFromBGPSession("tarn-p1-1");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  // Advertisements are counted per peer whatever the address family: tarn-p1-1 has one IPv4 and
  // one IPv6 prefix, which makes 2.
  auto ads = client_->CountAdvertisementsByPeer();
  ASSERT_TRUE(ads);
  EXPECT_EQ((*ads)["tarn-p1-1"], 2);
  EXPECT_EQ((*ads)["other"], 1);
  // A menu the router lacks is a trap: no rows, no error.
  auto missing = client_->Print("/mpls/ldp/print");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->rows.empty());
  auto junk = client_->Print("/no/such/print");
  ASSERT_TRUE(junk);
  // The trap is not lost, though Print succeeds: a caller who must tell an empty menu from a
  // refused command looks at FirstTrap() in the reply.
  ASSERT_NE(junk->reply.FirstTrap(), nullptr);
  EXPECT_EQ(junk->reply.FirstTrap()->Get("message"), "no such command prefix");
}

TEST_F(ClientTest, MenusOfTheTable) {
  // The two menus hold different numbers of rows, one and two, so the row count alone tells which
  // menu was read.
  peer_->Load({{"menus", {{"/ipv6/firewall/filter", {{{"chain", "input"}, {"action", "accept"}}}},
                          {"/ip/firewall/filter", {{{"chain", "forward"}}, {{"chain", "input"}}}}}}});
  // Exactly "ipv6" selects the IPv6 menu. An empty or unknown family reads the IPv4 one and is not
  // an error.
  for (auto [family, rows] : {std::pair{"ipv6", 1u}, {"ip", 2u}, {"", 2u}, {"bridge", 2u}}) {
    SCOPED_TRACE(family);
    auto f = client_->GetFirewallFilters(family);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rows.size(), rows);
  }
  // The IGP tables are read in order; a failure on the third returns nothing of the first two.
  peer_->Fault({{"cmd", "/routing/ospf/interface-template/print"}, {"kind", "close"}, {"after_words", 0}});
  auto igp = client_->GetIGPInventory();
  ASSERT_FALSE(igp);
  EXPECT_EQ(igp.error().Message(), "read word: EOF");
  // The fourth menu was not asked for, so the inventory stops at the first failed read.
  EXPECT_FALSE(logHas("/routing/isis/instance/print"));
}

// The trap on the connection menu leads to a second print, of the peer menu. That a broken
// exchange does not do so is checked in AFailedReadBreaksTheClient.
TEST_F(ClientTest, PeersFallBackToTheOldMenuOnlyOnATrap) {
  peer_->Load({{"menus", {{"/routing/bgp/peer", {{{"name", "old"}, {"remote-address", "192.0.2.1"}}}}}}});
  peer_->Fault({{"cmd", "/routing/bgp/connection/print"}, {"kind", "trap"}, {"message", "no such command prefix"}});
  auto peers = client_->GetBGPPeers();
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->rows.size(), 1u);
  // The old menu writes "remote-address" with a hyphen where the new one has "remote.address". The
  // row is passed on under the name the router gave it.
  EXPECT_EQ(peers->rows[0].Get("remote-address"), "192.0.2.1");
}

// Four ways for a reply to break off after its second word: silence, a closed connection, a length
// byte that no encoding uses, and a "!fatal" sentence. After each one the client must refuse
// further calls and repeat the first cause.
TEST_F(ClientTest, AFailedReadBreaksTheClient) {
  struct Case {
    std::string kind;
    std::string error;
  } cases[] = {
      {"stall", "read word: i/o timeout"},
      {"close", "read word: EOF"},
      {"reserved", "read word: unsupported length encoding: 0xf0"},
      {"fatal", "router ended the session: session terminated on request"},
  };
  Options opts = fastOptions();
  // 300 ms is well below the 5 s stall, so it is the word timeout that ends the read, and not the
  // router resuming.
  opts.limits.word_timeout = std::chrono::milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Every case leaves its client unusable, so the next one needs a new connection and with it a
    // new router.
    start({}, opts);
    peer_->Load({{"menus", {{"/routing/bgp/connection", {{{"name", "tarn-p1"}, {"remote.address", "192.0.2.1"}}}}}}});
    peer_->Fault({{"cmd", "/routing/bgp/connection/print"}, {"kind", c.kind}, {"after_words", 2}, {"seconds", 5}});
    auto peers = client_->GetBGPPeers();
    ASSERT_FALSE(peers);
    EXPECT_EQ(peers.error().Message(), c.error);
    // Nothing more is sent on a connection whose place in the stream is lost.
    auto again = client_->GetBGPSessions();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "connection unusable after an earlier failure: " + c.error);
    // A failed exchange is not a trap, so the fallback to the old peer menu must not have been
    // tried.
    EXPECT_FALSE(logHas("/routing/bgp/peer/print"));
    // The second call failed before anything was written, since its command did not reach the
    // router.
    EXPECT_FALSE(logHas("/routing/bgp/session/print"));
  }
}

TEST_F(ClientTest, CloseFromAnotherThreadEndsABlockedRead) {
  // The router sends one word and then stays silent for 20 s, which leaves the client blocked in
  // the middle of a reply.
  peer_->Fault({{"cmd", "/system/resource/print"}, {"kind", "stall"}, {"after_words", 1}, {"seconds", 20}});
  auto t0 = std::chrono::steady_clock::now();
  // The 200 ms give the main thread time to enter the read before the close. The jthread joins at
  // the end of the test body, before the fixture destroys the client it uses.
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)client_->Close();
  });
  auto res = client_->GetSystemResource();
  ASSERT_FALSE(res);
  // What follows the prefix depends on how the closed socket reports itself, so it is left open.
  EXPECT_THAT(res.error().Message(), HasSubstr("read word: "));
  // Returning in under 5 s, far short of the 20 s stall, means that the read did not wait for the
  // router to go on.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(ClientTest, ScriptLinesOnTheRouter) {
  // Both connections start enabled and carry a comment, so the checks below can tell what a set
  // changed from what it left alone.
  peer_->Load({{"menus",
                {{"/routing/bgp/connection",
                  {{{"name", "tarn-p1"}, {"remote.address", "192.0.2.1"}, {"comment", "tarnwick"}, {"disabled", "false"}},
                   {{"name", "tarn-p2"}, {"remote.address", "192.0.2.2"}, {"comment", "tarnwick"}, {"disabled", "false"}}}}}}});
  // The script mixes menu paths written with spaces and with slashes. The address-list lines cover
  // a comment that is missing, plain, starting with another word, empty, and quoted with escapes.
  // A "#" line, a ":log" command and a "print" stand among them and must not make the script fail.
  const char* script = R"(# managed by the agent
/ip firewall address-list add list=tarn-a address=192.0.2.0/24
/ip firewall address-list add list=tarn-b address=192.0.2.0/25 comment=peering
/ip firewall address-list add list=tarn-c address=192.0.2.0/26 comment=tarn-edge
/ip firewall address-list add list=tarn-d address=192.0.2.0/27 comment=""
/ip firewall address-list add list=tarn-e address=192.0.2.0/28 comment="say \"hi\" \$HOME\_now"
/routing/filter/num-list add list=tarn-n range=1-10 comment=x
/routing/bgp/template/add name=tarn-t
:log info "deploying"
/routing/bgp/connection set [find where name=tarn-p1] disabled=yes
/routing/bgp/connection set tarn-p2 remote.as=65002
/routing/bgp/connection print
)";
  ASSERT_TRUE(client_->ApplyConfigText(script).ok());
  // An added address-list entry is marked "tarnwick", with the line's own comment after ". " when
  // there is one: "peering" becomes "tarnwick. peering", and an empty comment adds nothing. In the
  // quoted value \" gives a quote, \$ a dollar sign and \_ a space.
  EXPECT_THAT(column("/ip/firewall/address-list", "comment"),
              ::testing::ElementsAre("tarnwick", "tarnwick. peering", "tarnwick. tarn-edge", "tarnwick",
                                     "tarnwick. say \"hi\" $HOME now"));
  // The num-list row ends without any comment, although its line has comment=x.
  EXPECT_THAT(column("/routing/filter/num-list", "comment"), ::testing::ElementsAre("<absent>"));
  EXPECT_THAT(column("/routing/bgp/template", "name"), ::testing::ElementsAre("tarn-t"));
  // The set with a find clause changed tarn-p1 alone, and "yes" reads back as "true".
  EXPECT_THAT(column("/routing/bgp/connection", "disabled"), ::testing::ElementsAre("true", "false"));
  // The set by plain name reached tarn-p2 alone.
  EXPECT_THAT(column("/routing/bgp/connection", "remote.as"), ::testing::ElementsAre("<absent>", "65002"));
  // A set keeps the comment: the find clause's conditions are not attributes.
  EXPECT_THAT(column("/routing/bgp/connection", "comment"), ::testing::ElementsAre("tarnwick", "tarnwick"));
}

// Pins the full error text: the line as written in brackets, then the menu, then the cause. An
// operator has to be able to find the line in a long script from the message.
TEST_F(ClientTest, FailingLines) {
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"/routing/bgp/connection set 0 disabled=yes",
       "apply line [/routing/bgp/connection set 0 disabled=yes]: /routing/bgp/connection: set by item number 0 is not "
       "supported (name the item or use [find])"},
      {"/routing/bgp/connection set tarn-zz disabled=yes",
       "apply line [/routing/bgp/connection set tarn-zz disabled=yes]: /routing/bgp/connection: no such item (tarn-zz)"},
      {"/routing/bgp/connection set [find where name=tarn-zz] disabled=yes",
       "apply line [/routing/bgp/connection set [find where name=tarn-zz] disabled=yes]: /routing/bgp/connection: set: "
       "no item matches [find where name=tarn-zz]"},
      {"/routing/filter/rule remove [find]",
       "apply line [/routing/filter/rule remove [find]]: /routing/filter/rule: remove [find] with no conditions refused"},
      {"/ip firewall address-list add list=x address=192.0.2.1 dynamic=yes",
       "apply line [/ip firewall address-list add list=x address=192.0.2.1 dynamic=yes]: /ip/firewall/address-list: "
       "unknown parameter"},
  };
  // The cases share one client, so a refused line must leave the connection usable for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(client_->ApplyConfigText(c.line).Message(), c.error);
  }
}

TEST_F(ClientTest, AFailingLineStopsTheScriptAfterTheEarlierLines) {
  // With skip 2 the first two adds get their ordinary answers and the third gets the trap.
  peer_->Fault({{"cmd", "/ip/firewall/address-list/add"}, {"kind", "trap"}, {"skip", 2},
                {"message", "failure: out of memory"}});
  // The second line repeats the first, and the router's refusal of a duplicate counts as success,
  // so applying a script twice does not fail on entries already there.
  base::Error err = client_->ApplyConfigText(
      "/ip firewall address-list add list=a address=192.0.2.1\n"
      "/ip firewall address-list add list=a address=192.0.2.1\n"  // "already have": passes
      "/ip firewall address-list add list=a address=192.0.2.3\n"
      "/ip firewall address-list add list=a address=192.0.2.4\n");
  EXPECT_EQ(err.Message(),
            "apply line [/ip firewall address-list add list=a address=192.0.2.3]: /ip/firewall/address-list: failure: "
            "out of memory");
  EXPECT_THAT(column("/ip/firewall/address-list", "address"), ::testing::ElementsAre("192.0.2.1"));
}

TEST_F(ClientTest, RemovalsAndCleanup) {
  // The rows are near misses of one another: a chain that merely begins with the wanted name, a
  // comment of someone else's, and the marker in capitals.
  peer_->Load({{"menus",
                {{"/routing/filter/rule",
                  {{{"chain", "tarn-in"}, {"rule", "accept"}},
                   {{"chain", "tarn-inbound"}, {"rule", "reject"}},
                   {{"chain", "main-in"}, {"rule", "accept"}, {"comment", "tarnwick"}},
                   {{"chain", "main-in"}, {"rule", "accept"}, {"comment", "operator"}}}},
                 {"/routing/filter/num-list", {{{"list", "tarn-n"}, {"range", "1-2"}}, {{"list", "ops"}, {"range", "3"}}}},
                 {"/ip/firewall/address-list",
                  {{{"list", "a"}, {"address", "192.0.2.1"}, {"comment", "tarnwick. x"}},
                   {{"list", "b"}, {"address", "192.0.2.2"}, {"comment", "TARNWICK"}}}}}}});
  ASSERT_TRUE(client_->ApplyConfigText("/routing/filter/rule remove [find where chain=tarn-in]").ok());
  // chain=tarn-in compares the whole value, so tarn-inbound stays.
  EXPECT_THAT(column("/routing/filter/rule", "chain"), ::testing::ElementsAre("tarn-inbound", "main-in", "main-in"));
  ASSERT_TRUE(client_->ApplyConfigText("/routing/filter/rule remove [find where comment=tarnwick]").ok());
  // The row without a comment and the operator's row both survive a removal by comment.
  EXPECT_THAT(column("/routing/filter/rule", "comment"), ::testing::ElementsAre("<absent>", "operator"));

  // Removes by two marks: names that begin with "tarn-", and comments that carry the marker. By
  // now tarn-inbound is the one chain left with the prefix and tarn-n the one such list, hence a
  // count of 1 for each.
  CleanupResult res = client_->Cleanup("tarn-", "tarnwick", CommentCleanupPaths);
  EXPECT_EQ(res.chain_prefix_removed, 1);
  EXPECT_EQ(res.list_prefix_removed, 1);
  ASSERT_EQ(res.by_path.size(), 5u);
  // The results stand in the order of the paths given, so the index identifies the menu.
  EXPECT_EQ(res.by_path[3].path, "/ip/firewall/address-list");
  EXPECT_EQ(res.by_path[3].removed, 1);
  // "tarnwick. x" was removed though it is longer than the marker, while "TARNWICK" stayed: the
  // comparison respects case.
  EXPECT_THAT(column("/ip/firewall/address-list", "comment"), ::testing::ElementsAre("TARNWICK"));
  EXPECT_THAT(column("/routing/filter/num-list", "list"), ::testing::ElementsAre("ops"));
}

// A router that refuses a removal answers with a trap, which a print would tolerate. Here it has
// to surface as an error that names the item's id, and the item must not be counted as removed.
TEST_F(ClientTest, ATrappedRemovalIsAFailure) {
  peer_->Load({{"menus", {{"/ip/firewall/address-list", {{{"list", "a"}, {"address", "192.0.2.1"}, {"comment", "tarnwick"}}}}}}});
  peer_->Fault({{"cmd", "/ip/firewall/address-list/remove"}, {"kind", "trap"}, {"message", "failure: item is locked"}});
  Client::Removed r = client_->removeByComment("/ip/firewall/address-list", "tarnwick");
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.err.Message(), "/ip/firewall/address-list id=*1: failure: item is locked");
  // The same refusal again, this time for a removal that comes from a script line, where the line
  // is put in front of the same message.
  peer_->Fault({{"cmd", "/ip/firewall/address-list/remove"}, {"kind", "trap"}, {"message", "failure: item is locked"}});
  EXPECT_EQ(client_->ApplyConfigText("/ip/firewall/address-list remove [find where list=a]").Message(),
            "apply line [/ip/firewall/address-list remove [find where list=a]]: /ip/firewall/address-list id=*1: "
            "failure: item is locked");
  // Neither attempt took the row away.
  EXPECT_EQ(peer_->Menu("/ip/firewall/address-list").size(), 1u);
}

TEST_F(ClientTest, SchedulerLifecycle) {
  // Removing a scheduler that does not exist succeeds, so a caller can remove one without looking
  // for it first.
  ASSERT_TRUE(client_->RemoveScheduler("tarn-safety-rollback").ok());  // none there: one print
  ASSERT_TRUE(client_
                  ->CreateScheduler("tarn-x", "/routing/filter/rule remove [find where comment~\"tarnwick\"]", "2m",
                                    "2026-12-26", "10:02:00")
                  .ok());
  // The rule is loaded before the clock moves, so that the scheduled script has something to
  // remove. The scheduler created above is still there after the load.
  peer_->Load({{"menus", {{"/routing/filter/rule", {{{"chain", "tarn-in"}, {"comment", "tarnwick"}}}}}}});
  json rows = peer_->Menu("/system/scheduler");
  ASSERT_EQ(rows.size(), 1u);
  // The scheduler's comment is set by the client; the call passes none.
  EXPECT_EQ(rows[0]["comment"], "tarnwick-safety");
  EXPECT_EQ(rows[0]["start-time"], "10:02:00");
  // 119 s stays just short of the two minutes and the rule is still there. Two seconds more make
  // 121 s, and the script has run.
  peer_->Advance(119);
  EXPECT_EQ(peer_->Menu("/routing/filter/rule").size(), 1u);
  peer_->Advance(2);
  EXPECT_EQ(peer_->Menu("/routing/filter/rule").size(), 0u);
  auto info = client_->FindScheduler("tarn-x");
  // Two checks in one: the lookup itself succeeded, and it found a scheduler.
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->run_count, 1);
  ASSERT_TRUE(client_->RemoveScheduler("tarn-x").ok());
  EXPECT_TRUE(peer_->Menu("/system/scheduler").empty());
}

// Four dials against certificates from the test authority: two that must verify, one without that
// authority among the trusted roots, and one with a certificate that is valid but issued for
// another name.
TEST(ClientTLSTest, VerifiedForTheDialledAddress) {
  auto pki = testing::TestPKI::Create();
  auto tls = transport::BuildTLSSettings("", "", pki->ca_file());
  ASSERT_TRUE(tls);
  auto peer = testing::RosPeer::Start({.cert_file = pki->server().cert_file, .key_file = pki->server().key_file});
  ASSERT_TRUE(peer);
  Options opts;
  opts.tls = *tls;
  auto ok = Client::DialTLS(base::Context::Background(), "127.0.0.1", (*peer)->port(), "admin", "secret", opts);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE((*ok)->GetSystemResource());
  // An IPv6 address is checked as an address too (the test certificate names ::1).
  auto peer6 = testing::RosPeer::Start(
      {.cert_file = pki->server().cert_file, .key_file = pki->server().key_file, .listen = "::1"});
  ASSERT_TRUE(peer6);
  auto ok6 = Client::DialTLS(base::Context::Background(), "::1", (*peer6)->port(), "admin", "secret", opts);
  ASSERT_TRUE(ok6) << ok6.error().Message();
  // Not trusted: the system roots alone.
  auto untrusted = Client::DialTLS(base::Context::Background(), "127.0.0.1", (*peer)->port(), "admin", "secret");
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Message(), HasSubstr("certificate verify failed"));
  // Trusted, but issued for another name.
  auto other = pki->Issue("router.example", {.server_auth = true, .client_auth = false, .dns_names = {"router.example"}});
  auto peer2 = testing::RosPeer::Start({.cert_file = other.cert_file, .key_file = other.key_file});
  ASSERT_TRUE(peer2);
  // The same options that accepted the first router are used, so the name in the certificate is
  // what makes the difference.
  auto wrong = Client::DialTLS(base::Context::Background(), "127.0.0.1", (*peer2)->port(), "admin", "secret", opts);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Message(), HasSubstr("tls connect to 127.0.0.1:"));
}

// A router whose TLS service has no certificate can offer just anonymous ciphers, which a client
// that verifies its peer cannot accept. The error has to say so, since a bare handshake failure
// would not point to the missing certificate.
TEST(ClientTLSTest, AnonymousOnlyServiceGetsAHint) {
  auto peer = testing::RosPeer::Start({.anon_tls = true});
  ASSERT_TRUE(peer);
  auto c = Client::DialTLS(base::Context::Background(), "127.0.0.1", (*peer)->port(), "admin", "secret");
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), HasSubstr("offers only anonymous ciphers"));
}

}  // namespace
}  // namespace tarnwick::rosapi
