// The pure pieces of the deploy path: managed names, the clean-up's delete operations and their
// splice, the community-list command lines, refusal lines and cisco-ia results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/base/secret_mask.h"
#include "agent/internal/base/text.h"
#include "agent/internal/drivers/iosxe/driver.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::iosxe {
namespace {

using ::testing::ElementsAre;

// The match is case-sensitive and anchored at the start of the name, and a wildcard character
// anywhere rules the name out. The clean-up deletes by this test, so loosening it would put
// objects the agent does not own at risk.
TEST(Deploy, ManagedNames) {
  struct Case {
    const char* name;
    bool managed;
  };
  // PL-* has an owned prefix and still fails because of the star; XPL-A contains PL- but not at
  // its start.
  for (Case c : {Case{"CL-A", true}, Case{"PL-A", true}, Case{"RM-A", true}, Case{"TARN-x", true}, Case{"PEER-1", true},
                 Case{"pl-a", false}, Case{"PL-*", false}, Case{"RM-[1]", false}, Case{"CL-?", false}, Case{"", false},
                 Case{"XPL-A", false}}) {
    EXPECT_EQ(isManagedLegacyIOSXEName(c.name), c.managed) << c.name;
  }
}

TEST(Deploy, DeleteOperations) {
  // The name keep has no managed prefix, so it must yield no operation, and the spaces around CL-B
  // must be gone from the delete.
  const char* comm = R"(<data><native><ip><community-list><standard><name>CL-A</name></standard>
      <standard><name>keep</name></standard><expanded><name> CL-B </name></expanded></community-list></ip></native></data>)";
  const char* pl = R"(<data><native><ip><prefix-list><prefixes><name>PL-&amp;1</name></prefixes>
      <prefixes><name>PL-&amp;1</name></prefixes></prefix-list></ip></native></data>)";
  // RM-1 occurs three times here, once on the outer element and once in each of two sequence
  // entries, yet one delete is expected.
  const char* rm = R"(<data><native><route-map><name>RM-1</name><route-map-without-order-seq><name>RM-1</name></route-map-without-order-seq>
      <route-map-without-order-seq><name>RM-1</name></route-map-without-order-seq></route-map></native></data>)";
  std::string ops = legacyDeleteOps(comm, pl, rm);
  // Comparing the whole string pins the order too: community lists, then prefix lists, then route
  // maps, with a separate ip wrapper around each list.
  EXPECT_EQ(ops,
            R"(<ip><community-list xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-bgp"><standard operation="delete"><name>CL-A</name></standard></community-list></ip>)"
            R"(<ip><community-list xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-bgp"><expanded operation="delete"><name>CL-B</name></expanded></community-list></ip>)"
            R"(<ip><prefix-list><prefixes operation="delete"><name>PL-&amp;amp;1</name></prefixes></prefix-list></ip>)"
            R"(<ip><prefix-list><prefixes operation="delete"><name>PL-&amp;amp;1</name></prefixes></prefix-list></ip>)"
            R"(<route-map xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-route-map"><route-map-without-order-seq operation="delete"><name>RM-1</name></route-map-without-order-seq></route-map>)");
  EXPECT_EQ(legacyDeleteOps("", "", ""), "");
  const std::string tag = R"(<native xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-native">)";
  // The operations land directly behind the opening tag, so the deletes stand ahead of the
  // payload's own elements.
  EXPECT_EQ(spliceDeleteOps(tag + "<x/></native>", "<d/>"), tag + "<d/><x/></native>");
  // The opening tag is matched as literal text. Single quotes or one more attribute are enough to
  // miss it, and the payload then comes back without the deletes.
  for (const char* other : {R"(<native xmlns='http://cisco.com/ns/yang/Cisco-IOS-XE-native'><x/></native>)",
                            R"(<native xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-native" a="1"><x/></native>)"}) {
    EXPECT_EQ(spliceDeleteOps(other, "<d/>"), other);
  }
}

TEST(Deploy, CommunityListsAsCommandLines) {
  const std::string payload =
      R"(<native xmlns="n"><ip><community-list xmlns="b"><standard><name>CL-S</name><permit><permit-list>65000:1</permit-list>)"
      R"(<permit-list>65000:2</permit-list></permit></standard><expanded operation="delete"><name>CL-E</name></expanded>)"
      R"(</community-list></ip><hostname>h</hostname></native>)";
  CommunityListCLI got = extractCommunityListCLI(payload);
  // CL-E follows CL-S in the payload, but its "no" line comes first because deletes are gathered
  // apart from adds. CL-S has two permit-list values and so becomes two lines.
  EXPECT_THAT(got.lines, ElementsAre("no ip community-list expanded CL-E", "ip community-list standard CL-S permit 65000:1",
                                     "ip community-list standard CL-S permit 65000:2"));
  // Taking out the community-list leaves its ip parent empty, so the parent goes as well, while
  // the unrelated hostname stays.
  EXPECT_EQ(got.payload, R"(<native xmlns="n"><hostname>h</hostname></native>)");
  // Lists without names stay; no community-list element leaves the payload as it is.
  const std::string nameless = R"(<native><ip><community-list><standard><permit><permit-list>1</permit-list></permit></standard></community-list></ip></native>)";
  EXPECT_EQ(extractCommunityListCLI(nameless).payload, nameless);
  EXPECT_TRUE(extractCommunityListCLI(nameless).lines.empty());
  EXPECT_EQ(extractCommunityListCLI("<native/>").payload, "<native/>");
  EXPECT_EQ(wrapCLIBlock({}), "");
  // Lines are joined by a newline with none at the end and inserted as given, so the caller must
  // pass text that is already XML-escaped.
  EXPECT_EQ(wrapCLIBlock({"a &amp; b", "c"}),
            R"(<cli-config-data-block xmlns="http://cisco.com/yang/cisco-ia">a &amp; b)" "\n" R"(c</cli-config-data-block>)");
  // The operation counts only on the element's own opening tag; one on a nested name does not make
  // the list a delete.
  EXPECT_TRUE(isDeleteOp(R"(<standard operation="delete"><name>x</name>)"));
  EXPECT_FALSE(isDeleteOp(R"(<standard><name operation="delete">x</name>)"));
  EXPECT_FALSE(isDeleteOp("no tag"));
  // Value 2 is skipped because its tag carries an attribute, and 4 because its element is never
  // closed.
  EXPECT_THAT(allXMLValues("<v>1</v><v a='x'>2</v><v>3</v><v>4", "v"), ElementsAre("1", "3"));
}

TEST(Deploy, RefusalsAndResults) {
  // A leading percent sign is not enough: the LINK message has one and is dropped as a log line.
  // The indented %Error line shows that trimming comes first and that no space is needed after the
  // sign.
  EXPECT_THAT(refusalLines("pe1(config)#ip route x\r\n   ^\r\n% Invalid input detected at '^' marker.\r\n"
                           "%LINK-3-UPDOWN: Interface Gi1, changed state to up\n  %Error opening x\n% Incomplete command.\n"),
              ElementsAre("% Invalid input detected at '^' marker.", "%Error opening x", "% Incomplete command."));
  for (const char* bad : {"Save FAILED", "error: busy", "ERROR"}) EXPECT_TRUE(ciscoIAResultIsFailure(bad)) << bad;
  // An empty result counts as success.
  for (const char* ok : {"", "Save running-config successful"}) EXPECT_FALSE(ciscoIAResultIsFailure(ok)) << ok;
  // Indentation is removed before the test for "!", so the indented !x is dropped too.
  EXPECT_THAT(configLines(" a \n\n! c\n  !x\nb\r\n"), ElementsAre("a", "b"));
}

// The driver's error texts quote configuration lines the way %q does and XML-escape them with
// the quote character; the job worker's mask hides a secret in both forms.
TEST(Deploy, SecretFormsInDriverTextsAreMasked) {
  // The quote, backslash and angle brackets make the quoted and XML-escaped forms differ from the
  // raw secret, so a mask that knew only the raw text would miss them.
  const std::string secret = "pa\"ss\\wörd<&>";
  base::SecretMask mask;
  mask.Add(secret);
  for (const std::string& text : {"configure failed: cmd " + base::Quote("username a secret " + secret) + ": timeout",
                                  "<cli-config-data-block>username a secret " + netconf::XMLEscape(secret, true) + "</cli-config-data-block>"}) {
    // Both encodings leave the letters ss intact and the surrounding text has no such pair, so
    // finding it means part of the secret got through.
    EXPECT_EQ(mask.Apply(text).find("ss"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tarnwick::drivers::iosxe
