/*
 * Checks the NETCONF reply readers against literal XML snippets and against sample replies kept as
 * files in a testdata directory. The search primitives and escapes come first, then the Junos
 * readers built on the same matching rules, then the rpc-error readers. The tests of primitives
 * and rpc-errors mostly loop over a local table, so a new edge case is usually one more row. Tests
 * share no state and can run in any order. The expected values spell out the exact matching rules,
 * so a change that relaxes prefix matching, trimming or letter case shows up here.
 */
#include "agent/internal/netconf/readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/files.h"

namespace tarnwick::netconf {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Gives the whole text of a sample reply. A read failure is recorded with EXPECT because ASSERT
// needs a function returning void; the caller then carries on with an empty text, so further
// mismatches in the same test may merely follow from the first failure.
std::string testdata(const std::string& name) {
  std::filesystem::path dir;
  // The variable names the source root and takes precedence. The fallback relies on __FILE__,
  // which may be a relative path and then resolves only from the directory the compiler ran in.
  if (const char* src = std::getenv("TARNWICK_SOURCE_DIR")) {
    dir = std::filesystem::path(src) / "agent/internal/netconf/testdata";
  } else {
    dir = std::filesystem::path(__FILE__).parent_path() / "testdata";
  }
  base::Result<std::string> text = base::ReadFile((dir / name).string());
  // The streamed operand is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(text) << text.error().Message();
  return text.value_or("");
}

using Strings = std::vector<std::string>;

}  // namespace

// Lets GoogleTest print an RPCError readably in failure messages. It is found by
// argument-dependent lookup, so it has to stand in the namespace of RPCError itself; inside the
// unnamed namespace it would not be found, which is why that one is closed and reopened around it.
void PrintTo(const RPCError& e, std::ostream* os) {
  *os << "{" << e.severity << "|" << e.message << "|" << e.path << "}";
}

namespace {

TEST(XMLTextTest, SplitXMLBlocks) {
  struct Case {
    std::string_view name, s, tag;
    Strings want;
  };
  // In the prefix row, "<pl" matches at "<pl-item>", but "</pl-item>" is not "</pl>", so the block
  // runs on and takes in both elements. In the nesting row the first "</g>" ends the block, and
  // the search resumes at "y</g>", where no opening tag is left.
  const Case cases[] = {
      {"blocks in order", "<a><p>1</p><p x=\"y\">2</p></a>", "p", {"<p>1</p>", "<p x=\"y\">2</p>"}},
      {"prefix match takes longer names", "<pl-item>i</pl-item><pl>n</pl>", "pl", {"<pl-item>i</pl-item><pl>n</pl>"}},
      {"no nesting: inner close ends the block", "<g><g>x</g>y</g>", "g", {"<g><g>x</g>"}},
      {"unclosed block is dropped", "<p>1</p><p>2", "p", {"<p>1</p>"}},
      {"nothing", "", "p", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitXMLBlocks(c.s, c.tag), c.want);
    // The same rows go through the callback form, which has to yield the same blocks in the same
    // order as the copying form.
    Strings viewed;
    ForEachXMLBlock(c.s, c.tag, [&](std::string_view b) {
      // Compares addresses rather than text: a block held in a temporary copy would have equal
      // characters but lie outside the input, and views kept by a caller would then dangle.
      EXPECT_TRUE(b.data() >= c.s.data() && b.data() + b.size() <= c.s.data() + c.s.size()) << "a view into s";
      viewed.emplace_back(b);
    });
    EXPECT_EQ(viewed, c.want);
  }
}

TEST(XMLTextTest, ValueReaders) {
  struct Case {
    std::string_view name, s, tag, want;
  };
  // A missing close and a missing element both come back as an empty text, so callers cannot tell
  // them from an element that is present but empty.
  constexpr Case kValues[] = {
      {"untrimmed raw text", "<name>\n ge-0/0/0 \n</name>", "name", "\n ge-0/0/0 \n"},
      {"first exact opening tag only", "<t a=\"1\">x</t><t>y</t>", "t", "y"},
      {"entities are not decoded", "<d>a &amp; b</d>", "d", "a &amp; b"},
      {"missing close", "<d>a", "d", ""},
      {"missing element", "<e>a</e>", "d", ""},
  };
  for (const Case& c : kValues) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractXMLValue(c.s, c.tag), c.want);
    EXPECT_EQ(XMLValueView(c.s, c.tag), c.want);
  }

  struct IntCase {
    std::string_view name, s;
    int64_t want;
  };
  // 9223372036854775808 is 2^63, one above the largest int64_t, so it reads as 0 instead of
  // wrapping or saturating. "4x" gives 0 because the number must take up the whole trimmed text. A
  // leading plus is removed before the conversion, which is why "+-3" needs its own refusal: what
  // remains would otherwise read as -3.
  constexpr IntCase kInts[] = {
      {"trimmed", "<n>\n 42 \n</n>", 42}, {"negative", "<n>-7</n>", -7}, {"not a number", "<n>4x</n>", 0},
      {"absent", "<m>1</m>", 0},          {"empty", "<n></n>", 0},       {"attributes hide it", "<n a=\"1\">5</n>", 0},
      {"plus sign", "<n>+3</n>", 3},      {"two signs", "<n>+-3</n>", 0}, {"beyond 64 bits", "<n>9223372036854775808</n>", 0},
  };
  for (const IntCase& c : kInts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractXMLInt(c.s, "n"), c.want);
  }
}

TEST(XMLTextTest, ExtractAllTagValues) {
  struct Case {
    std::string_view name, s;
    Strings want;
  };
  // The character right after the name decides: "-" means a longer name and the search moves on,
  // while ">", a blank, a tab, a line feed or "/" ends the name. When the text stops at the name
  // there is no such character to read, and the result is empty.
  const Case cases[] = {
      {"attributes allowed",
       "<ifa-local junos:emit=\"emit\">\n10.0.0.1/24\n</ifa-local><ifa-local>b</ifa-local>",
       {"\n10.0.0.1/24\n", "b"}},
      {"self-closing gives nothing", "<ifa-local/><ifa-local />", {}},
      {"longer names are not taken", "<ifa-local-x>no</ifa-local-x><ifa-local>yes</ifa-local>", {"yes"}},
      {"white space after the name", "<ifa-local\n>a</ifa-local>", {"a"}},
      {"name at the very end", "<ifa-local", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractAllTagValues(c.s, "ifa-local"), c.want);
  }
}

TEST(XMLTextTest, ExtractAttrValue) {
  struct Case {
    std::string_view name, s, want;
  };
  // The attribute is looked for in the text from "<" up to the first ">". For the unterminated
  // value that leaves a tail of "7" without a closing quote, hence an empty result; a quoted text
  // in the element's content lies beyond the cut.
  constexpr Case kCases[] = {
      {"attribute of the first element", "<elapsed-time junos:seconds=\"60\">1:00</elapsed-time>", "60"},
      {"only the first element is looked at", "<elapsed-time>x</elapsed-time><elapsed-time junos:seconds=\"5\">", ""},
      {"not past the opening tag", "<elapsed-time>junos:seconds=\"9\"</elapsed-time>", ""},
      {"prefix match on the name", "<elapsed-timer junos:seconds=\"3\"/>", "3"},
      {"unterminated value", "<elapsed-time junos:seconds=\"7>", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractAttrValue(c.s, "elapsed-time", "junos:seconds"), c.want);
  }
}

TEST(XMLTextTest, SmallHelpers) {
  EXPECT_EQ(normalizeJunosPeerAddress(" 192.0.2.1+179 "), "192.0.2.1");
  EXPECT_EQ(normalizeJunosPeerAddress("2001:db8::1+54321"), "2001:db8::1");
  EXPECT_EQ(normalizeJunosPeerAddress("\n10.0.0.1\n"), "10.0.0.1");
  // Each run turns into one blank first, giving " a b c ", and the outer blanks are trimmed
  // afterwards.
  EXPECT_EQ(collapse("  a\n\t b  c\r\n"), "a b c");

  struct Kind {
    std::string_view name, want;
  };
  // The dot is tested before the name prefixes, so ae0.100 and lo0.0 are subinterfaces rather than
  // a lag and a loopback. Names that match no prefix, such as et-0/0/1, fall through to physical.
  constexpr Kind kKinds[] = {
      {"ge-0/0/0", "physical"}, {"ae0.100", "subinterface"}, {"ae3", "lag"},          {"lo0", "loopback"},
      {"fxp0", "mgmt"},         {"lo0.0", "subinterface"},   {"et-0/0/1", "physical"}};
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(junosInterfaceKind(k.name), k.want);
  }

  EXPECT_TRUE(IsStatementNotFound("error: Statement Not Found: policy-statement tarn-x"));
  EXPECT_FALSE(IsStatementNotFound("syntax error"));
}

TEST(XMLTextTest, Escapes) {
  struct Case {
    std::string_view name, raw, escaped;
  };
  // Each row is checked in both directions, so the escaped form must decode back to the raw text
  // exactly. Escaping ">" is what breaks up "]]>]]>", the end-of-message marker of NETCONF 1.0.
  constexpr Case kCases[] = {
      {"markup", "a<b>&c", "a&lt;b&gt;&amp;c"},
      {"end marker cannot be formed", "]]>]]>", "]]&gt;]]&gt;"},
      {"closing tag cannot be formed", "</configuration-set><rpc>", "&lt;/configuration-set&gt;&lt;rpc&gt;"},
      {"quotes and text stay", "set description \"x y\"", "set description \"x y\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XMLEscape(c.raw), c.escaped);
    EXPECT_EQ(XMLUnescape(c.escaped), c.raw);
  }

  struct Decode {
    std::string_view name, in, want;
  };
  // Decoding must not rescan its own output: "&amp;lt;" becomes "&lt;" and stops there, or a name
  // holding a literal "&lt;" would change. Reference 233 comes out as the two UTF-8 bytes C3 A9.
  constexpr Decode kDecodes[] = {
      {"predefined entities", "&quot;&apos;&lt;&gt;&amp;", "\"'<>&"},
      {"numeric references", "&#65;&#x42;&#X43;&#233;", "ABC\xC3\xA9"},
      {"decoded once only", "&amp;lt;", "&lt;"},
      {"unknown and broken references stay", "&nbsp; & &#; &#xZZ; &#0; a&b", "&nbsp; & &#; &#xZZ; &#0; a&b"},
  };
  for (const Decode& d : kDecodes) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(XMLUnescape(d.in), d.want);
  }
}

TEST(JunosReadersTest, BGPSummary) {
  const std::string reply = testdata("bgp_summary.xml");
  // The result is a std::map, so the expected order is that of the address texts ("192..." before
  // "198..." before "2001..."), whatever the order in the reply.
  EXPECT_THAT(ParseBGPNeighbors(reply), ElementsAre(Pair("192.0.2.1", "Established"), Pair("198.51.100.9", "Connect"),
                                                    Pair("2001:db8::2", "Active")));
  // A zero count is left out; the attribute's value is trimmed.
  EXPECT_THAT(ParseBGPSummaryUptimes(reply), ElementsAre(Pair("192.0.2.1", 271815), Pair("198.51.100.9", 59)));
}

TEST(JunosReadersTest, BGPNeighborsFull) {
  const std::string reply = testdata("bgp_neighbors.xml");
  // Prefix counts are summed over the peer's routing tables: the detail test below reads the same
  // first peer with 11 and 3 accepted, 5 and 1 advertised, which gives 14 and 6 here. Rows keep
  // reply order. The initialisers are positional, so reordering the struct's fields changes what
  // they mean.
  EXPECT_THAT(ParseBGPNeighborsFull(reply),
              ElementsAre(BGPNeighborFull{"192.0.2.1", "Established", "65001", 14, 6, "3d 3:30:15", ""},
                          // elapsed-time with attributes is not read as a value.
                          BGPNeighborFull{"10.1.0.1", "Idle", "65100", 0, 0, "", "CUST-A"}));
  // Later blocks replace earlier ones; "+port" is dropped.
  EXPECT_THAT(ParseBGPNeighbors(reply), ElementsAre(Pair("10.1.0.1", "Idle"), Pair("192.0.2.1", "Established")));
}

TEST(JunosReadersTest, BGPNeighborDetail) {
  BGPNeighborInfo want;
  want.peer_address = "192.0.2.1";
  want.peer_as = "65001";
  want.peer_router_id = "198.51.100.1";
  want.description = "transit A";
  want.peer_group = "tarn-transit";
  want.local_address = "192.0.2.0";
  want.local_as = "65000";
  want.local_router_id = "198.51.100.254";
  want.state = "Established";
  want.elapsed_time = "3d 3:30:15";
  want.last_error = "Hold Timer Expired Error";
  want.flap_count = 2;
  // The two hold times come from different elements: the configured one is "holdtime" inside the
  // option block, the negotiated one is "active-holdtime" of the peer.
  want.configured_hold_time = 90;
  want.negotiated_hold_time = 60;
  want.keepalive_interval = 20;
  // After the family the numbers are accepted, advertised, received and active, in the struct's
  // field order. Tables stay separate here instead of being summed.
  want.address_families = {{"inet.0", 11, 5, 12, 10}, {"inet6.0", 3, 1, 3, 2}};
  // The defaulted comparison covers every field, so a field newly added to the struct must be set
  // above as soon as the sample fills it.
  EXPECT_EQ(ParseBGPNeighborDetail(testdata("bgp_neighbors.xml")), want);
}

TEST(JunosReadersTest, RouteDestinations) {
  EXPECT_THAT(ParseReceivedPrefixes(testdata("route_information.xml")),
              ElementsAre("203.0.113.0/24", "198.18.0.0/15", "2001:db8:100::/48"));
}

TEST(JunosReadersTest, TerseInterfaces) {
  const std::vector<InterfaceInfo> got = ParseInterfaces(testdata("interfaces_terse.xml"));
  // A physical row precedes its logical rows, and those carry its name as parent. Addresses go to
  // the IPv6 list when they contain a colon, otherwise to the IPv4 list, and keep their prefix
  // length as written; lo0.0 shows one without a length.
  const std::vector<InterfaceInfo> want = {
      {"ge-0/0/0", "physical", true, true, "", {}, {}},
      {"ge-0/0/0.0",
       "subinterface",
       true,
       true,
       "ge-0/0/0",
       {"192.0.2.0/31"},
       {"2001:db8::1/64", "fe80::5668:a3ff:fe12:3456/64"}},
      {"ge-0/0/1", "physical", true, false, "", {}, {}},
      {"ae0", "lag", true, true, "", {}, {}},
      {"ae0.100", "subinterface", false, false, "ae0", {}, {}},
      {"lo0", "loopback", true, true, "", {}, {}},
      {"lo0.0", "subinterface", true, true, "lo0", {"198.51.100.254"}, {}},
      {"fxp0", "mgmt", true, true, "", {}, {}},
  };
  EXPECT_EQ(got, want);
}

TEST(JunosReadersTest, PolicyOptionNames) {
  // The same reply feeds both readers. Prefix lists are gathered in one pass and route filter
  // lists in a second, with one set of seen names across both, so names from the first pass
  // precede those added by the second.
  const std::string reply = testdata("policy_options.xml");
  // A blank name is left out.
  EXPECT_THAT(ParsePolicyNames(reply), ElementsAre("tarn-import-transit", "OPERATOR-EXPORT"));
  // The reference inside the policy statement reads like a definition; names shared by both kinds
  // come once.
  EXPECT_THAT(ParsePrefixListNames(reply), ElementsAre("tarn-PL-CUSTOMERS", "OPERATOR-MGMT", "tarn-RFL-BOGONS"));
}

TEST(JunosReadersTest, VersionAndModel) {
  // The model stands before the version here; each reader searches from the start of the reply, so
  // their order does not matter.
  constexpr std::string_view kReply =
      "<rpc-reply><software-information><host-name>r1</host-name><product-model>mx204</product-model>"
      "<junos-version>21.4R3-S5.4</junos-version></software-information></rpc-reply>";
  EXPECT_EQ(ExtractJunosVersion(kReply), "21.4R3-S5.4");
  EXPECT_EQ(ExtractJunosModel(kReply), "mx204");
}

TEST(JunosReadersTest, EmptyReplyGivesEmptyResults) {
  EXPECT_THAT(ParseBGPNeighbors(""), IsEmpty());
  EXPECT_THAT(ParseBGPNeighborsFull(""), IsEmpty());
  EXPECT_THAT(ParseBGPSummaryUptimes(""), IsEmpty());
  // With no peer block the reader returns its default record: empty texts, zero counters and no
  // address families.
  EXPECT_EQ(ParseBGPNeighborDetail(""), BGPNeighborInfo{});
  EXPECT_THAT(ParseReceivedPrefixes(""), IsEmpty());
  EXPECT_THAT(ParseInterfaces(""), IsEmpty());
  EXPECT_THAT(ParsePolicyNames(""), IsEmpty());
  EXPECT_THAT(ParsePrefixListNames(""), IsEmpty());
  EXPECT_THAT(ParseRPCWarnings(""), IsEmpty());
}

TEST(RPCWarningsTest, WarningsOnly) {
  struct Case {
    std::string_view name, reply;
    Strings want;
  };
  // The doubled brackets in the first row are intended: the path text already carries its own
  // pair, and the reader puts another around it. Duplicates are judged on the finished text, path
  // included, so one message under two different paths would be listed twice.
  const Case cases[] = {
      {"message and path",
       "<rpc-reply><rpc-error>\n<error-type>protocol</error-type>\n<error-severity>warning</error-severity>\n"
       "<error-path>[edit policy-options\n    policy-statement tarn-x]</error-path>\n<error-message>\nstatement "
       "not\n  found\n</error-message>\n</rpc-error><ok/></rpc-reply>",
       {"statement not found [[edit policy-options policy-statement tarn-x]]"}},
      {"without a path",
       "<rpc-error><error-severity> warning </error-severity><error-message>m</error-message></rpc-error>",
       {"m"}},
      {"duplicates once, first-seen order",
       "<rpc-error><error-severity>warning</error-severity><error-message>b</error-message></rpc-error>"
       "<rpc-error><error-severity>warning</error-severity><error-message>a</error-message></rpc-error>"
       "<rpc-error><error-severity>warning</error-severity><error-message>b</error-message></rpc-error>",
       {"b", "a"}},
      {"errors and other letter cases are skipped",
       "<rpc-error><error-severity>error</error-severity><error-message>e</error-message></rpc-error>"
       "<rpc-error><error-severity>Warning</error-severity><error-message>W</error-message></rpc-error>",
       {}},
      {"empty message skipped",
       "<rpc-error><error-severity>warning</error-severity><error-message> </error-message></rpc-error>",
       {}},
      {"prefixed rpc-error and children",
       "<nc:rpc-error><nc:error-severity>warning</nc:error-severity><nc:error-message>x</nc:error-message>"
       "</nc:rpc-error>",
       {"x"}},
      {"Junos xnm:warning", "<xnm:warning xmlns:xnm=\"http://xml.juniper.net/xnm/1.1/xnm\"><message>\nw\n</message>"
       "</xnm:warning>", {"w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseRPCWarnings(c.reply), c.want);
  }
}

TEST(RPCErrorsTest, FoundByLocalNameInEveryShape) {
  struct Case {
    // Owning strings, unlike the views in the other tables: some replies are temporaries returned
    // by testdata, and a view would dangle once the table is built.
    std::string name, reply;
    bool failed;
    std::vector<RPCError> want;
  };
  // Reading errors is more lenient than splitting blocks: an element cut off before its closing
  // tag still counts, so a truncated reply is not taken for success. Severities keep their letter
  // case in the list, yet "WARNING" is no failure. In the last row the severity stands outside any
  // error element and the closing tag has no opening one, so nothing is reported.
  const Case cases[] = {
      {"netconfd: error-message with xml:lang", testdata("netconfd_lock_denied.xml"), true,
       {{"error", "lock denied", ""}}},
      {"Junos commit check: two xnm:errors", testdata("commit_check_failed.xml"), true,
       {{"error", "Missing mandatory statement: 'peer-as'", ""}, {"error", "configuration check-out failed", ""}}},
      {"namespace on the element",
       "<rpc-reply><rpc-error xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><error-severity>error"
       "</error-severity><error-message>commit failed</error-message></rpc-error></rpc-reply>",
       true, {{"error", "commit failed", ""}}},
      {"prefixed",
       "<nc:rpc-reply xmlns:nc=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><nc:rpc-error><nc:error-type>application"
       "</nc:error-type><nc:error-severity>error</nc:error-severity><nc:error-path>/a</nc:error-path>"
       "</nc:rpc-error></nc:rpc-reply>",
       true, {{"error", "", "/a"}}},
      {"white space between and inside the elements",
       "<rpc-reply>\n  <rpc-error\n  >\n    <error-severity>\n      error\n    </error-severity >\n"
       "    <error-message>\n      uncommitted\n   changes\n    </error-message>\n  </rpc-error>\n</rpc-reply>",
       true, {{"error", "uncommitted changes", ""}}},
      {"warnings only",
       "<rpc-reply><rpc-error><error-severity>warning</error-severity><error-message>a</error-message></rpc-error>"
       "<rpc-error><error-severity>WARNING</error-severity></rpc-error><xnm:warning><message>b</message>"
       "</xnm:warning><ok/></rpc-reply>",
       false, {{"warning", "a", ""}, {"WARNING", "", ""}, {"warning", "b", ""}}},
      {"an rpc-error without a severity is a failure", "<rpc-reply><rpc-error/></rpc-reply>", true, {{"", "", ""}}},
      {"cut off after the severity", "<rpc-reply><rpc-error><error-severity>error</error-severity>", true,
       {{"error", "", ""}}},
      {"names and texts that merely hold the word",
       "<rpc-reply><bgp-error><name>Cease</name></bgp-error><last-error>Hold Timer Expired Error</last-error>"
       "<rpc-errors/><error-severity>error</error-severity><description>rpc-error</description>"
       "</rpc-error></rpc-reply>",
       false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The verdict and the list are checked separately because a reply can hold error elements and
    // still count as successful, as the row with warnings shows.
    EXPECT_EQ(HasRPCError(c.reply), c.failed);
    EXPECT_EQ(ReadRPCErrors(c.reply), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::netconf
