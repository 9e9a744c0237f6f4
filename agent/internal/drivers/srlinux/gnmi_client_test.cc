/*
 * Checks the path parser, the JSON matching helpers, the protobuf wire form and
 * StripModulePrefixes without opening a connection. Most tests walk a table of inputs and expected
 * results, with SCOPED_TRACE naming the row that failed. The wire tests build requests through
 * ParseGNMIPath and ToProtoPath, as the client does, and compare the serialized bytes with fixed
 * text. Dial, GetJSON and SetJSON are not called here.
 */
#include "agent/internal/drivers/srlinux/gnmi_client.h"

#include <gtest/gtest.h>

#include "agent/internal/drivers/srlinux/json_read.h"
#include "gnmi.pb.h"

namespace tarnwick::drivers::srlinux {
namespace {

std::string hex(const std::string& bytes) {
  std::string out;
  // Reading the bytes as unsigned char matters: a byte of 0x80 or above could otherwise be
  // negative, and `c >> 4` would then index outside kHex.
  for (unsigned char c : bytes) {
    // The space goes before every byte but the first, so the result has no trailing blank: "{}"
    // gives "7b 7d".
    if (!out.empty()) out.push_back(' ');
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Besides ordinary paths, the rows fix the edge rules: blank and doubled slashes vanish, only the
// first "=" splits a key, an empty value is allowed, and a repeated key keeps the last value.
// Outside brackets "]", "=" and a backslash are plain name characters, and a module prefix stays
// in the name.
TEST(PathSyntax, Table) {
  struct Case {
    const char* text;
    GNMIPath want;
  };
  const Case cases[] = {
      {"", {}},
      {"/", {}},
      {"  /  ", {}},
      {"//a///b//", {{"a", {}}, {"b", {}}}},
      {"/network-instance[name=default]/protocols/bgp",
       {{"network-instance", {{"name", "default"}}}, {"protocols", {}}, {"bgp", {}}}},
      {"/interface[name=ethernet-1/1]/subinterface[index=0]",
       {{"interface", {{"name", "ethernet-1/1"}}}, {"subinterface", {{"index", "0"}}}}},
      {"a[k=v=w]", {{"a", {{"k", "v=w"}}}}},
      {"a[k=]", {{"a", {{"k", ""}}}}},
      {"a[x=1][y=2]", {{"a", {{"x", "1"}, {"y", "2"}}}}},
      {"a[k=1][k=2]", {{"a", {{"k", "2"}}}}},
      {"srl_nokia-interfaces:interface", {{"srl_nokia-interfaces:interface", {}}}},
      {"a]=b\\c", {{"a]=b\\c", {}}}},
      {"[k=v]", {{"", {{"k", "v"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseGNMIPath(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result and needs a parsed
    // path there.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The quoted path in the message is the trimmed one: " /a[k]/b " is reported without its outer
// blanks. The last row shows that a well-formed key earlier in the path does not hide a later
// unclosed bracket.
TEST(PathSyntax, Errors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"a[k=v", R"(unbalanced [ in path "a[k=v")"},
      {" /a[k]/b ", R"(bad key "k" in path "/a[k]/b")"},
      {"/a[k=v]/b[c", R"(unbalanced [ in path "/a[k=v]/b[c")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseGNMIPath(c.text);
    // error() is read next, so a path that parses by mistake must stop the test here.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Slashes inside brackets don't split, so "/a[k=x/y]" has the root as its parent. A trailing slash
// gives an empty last element, since SplitParent does not drop empty parts as the parser does.
TEST(SplitParent, Table) {
  struct Case {
    const char* text;
    const char* parent;
    const char* last;
  };
  const Case cases[] = {
      {"/a[k=x/y]/b[n=1]", "/a[k=x/y]", "b[n=1]"},
      {"/a[k=x/y]", "/", "a[k=x/y]"},
      {"/interface[name=ethernet-1/1]/subinterface[index=0]", "/interface[name=ethernet-1/1]", "subinterface[index=0]"},
      {"", "/", ""},
      {"a", "/", "a"},
      {"/a/b/", "/a/b", ""},
      {"/network-instance[name=default]/protocols/bgp/group[group-name=X]",
       "/network-instance[name=default]/protocols/bgp", "group[group-name=X]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [parent, last] = SplitParent(c.text);
    EXPECT_EQ(parent, c.parent);
    EXPECT_EQ(last, c.last);
  }
}

// The negative rows matter as much as the matches: an object in place of the list, an array at the
// root, and a prefixed key member all give false. In [1,{}] with no keys, the 1 is skipped and the
// empty object counts as an entry.
TEST(EntryPresent, Table) {
  struct Case {
    const char* doc;
    const char* name;
    std::map<std::string, std::string> keys;
    bool want;
  };
  const Case cases[] = {
      {R"({"srl_nokia-bgp:group":[{"group-name":"X"}]})", "group", {{"group-name", "X"}}, true},
      {R"({"mod:group":{"group-name":"X"}})", "group", {{"group-name", "X"}}, false},
      {R"({"group":[{"group-name":"Y"}]})", "group", {{"group-name", "X"}}, false},
      {R"({"group":["X",{"group-name":"X"}]})", "group", {{"group-name", "X"}}, true},
      {R"({"group":[1,{}]})", "group", {}, true},
      {R"({"neighbor":[{"peer-address":"X"}]})", "group", {}, false},
      {R"([{"group-name":"X"}])", "group", {{"group-name", "X"}}, false},
      {R"({"prefix":[{"ip-prefix":"10.0.0.0/8","mask-length-range":"exact"}]})", "prefix",
       {{"ip-prefix", "10.0.0.0/8"}, {"mask-length-range", "exact"}}, true},
      {R"({"subinterface":[{"index":0}]})", "subinterface", {{"index", "0"}}, true},
      // A key of a million or more written as a number still matches its decimal text.
      {R"({"statement":[{"sequence-id":1000000}]})", "statement", {{"sequence-id", "1000000"}}, true},
      {R"({"statement":[{"sequence-id":1e6}]})", "statement", {{"sequence-id", "1000000"}}, true},
      {R"({"e":[{"id":18446744073709551615}]})", "e", {{"id", "18446744073709551615"}}, true},
      {R"({"statement":[{"sequence-id":1000001}]})", "statement", {{"sequence-id", "1000000"}}, false},
      {R"({"e":[{"on":true}]})", "e", {{"on", "true"}}, true},
      {R"({"e":[{"mod:id":"a"}]})", "e", {{"id", "a"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(EntryPresent(c.doc, c.name, c.keys), c.want);
  }
}

// The row with body {} is true because no member falls outside the keys, while empty keys give
// false whatever the body holds. A prefixed member name does not count as the key.
TEST(KeyOnlyBody, Table) {
  struct Case {
    const char* body;
    std::map<std::string, std::string> keys;
    bool want;
  };
  const Case cases[] = {
      {R"({"name":"x"})", {{"name", "x"}}, true},
      {R"({"name":"x","mtu":1500})", {{"name", "x"}}, false},
      {R"({"name":"x"})", {}, false},
      {R"({})", {{"name", "x"}}, true},
      {R"("x")", {{"name", "x"}}, false},
      {R"({"mod:name":"x"})", {{"name", "x"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(KeyOnlyBody(c.body, c.keys), c.want);
  }
}

// The messages on the wire, written by hand from the published field numbers: a change of a
// field number in gnmi.proto shows here even though both test sides share the proto.
TEST(WireBytes, GetRequest) {
  gnmi::GetRequest req;
  // One key is enough and keeps the bytes stable: protobuf does not promise an order for map
  // entries, so a second key could make the comparison flicker.
  ToProtoPath(*ParseGNMIPath("a[k=v]"), req.add_path());
  req.set_type(gnmi::GetRequest::STATE);
  req.set_encoding(gnmi::JSON_IETF);
  EXPECT_EQ(hex(req.SerializeAsString()), "12 0d 1a 0b 0a 01 61 12 06 0a 01 6b 12 01 76 18 02 28 04");
}

// The update is added before the delete, yet the delete comes first in the expected bytes, because
// fields are written by field number. The order of the calls that fill the two lists therefore
// does not reach the wire.
TEST(WireBytes, SetRequestAndGetResponse) {
  gnmi::SetRequest req;
  gnmi::Update* u = req.add_update();
  ToProtoPath(*ParseGNMIPath("/a"), u->mutable_path());
  u->mutable_val()->set_json_ietf_val("{}");
  ToProtoPath(*ParseGNMIPath("/b"), req.add_delete_());
  // delete (2): Path{elem{name "b"}}; update (4): Update{path (1) {elem "a"}, val (3) {json_ietf_val (11) "{}"}}.
  EXPECT_EQ(hex(req.SerializeAsString()), "12 05 1a 03 0a 01 62 22 0d 0a 05 1a 03 0a 01 61 1a 04 5a 02 7b 7d");

  // GetResponse{notification (1) {update (4) {val (3) {json_val (10) "1"}}, update {val {json_ietf_val "2"}}}}.
  const std::string wire("\x0a\x0e\x22\x05\x1a\x03\x52\x01\x31\x22\x05\x1a\x03\x5a\x01\x32", 16);
  gnmi::GetResponse resp;
  ASSERT_TRUE(resp.ParseFromString(wire));
  // Both size checks are ASSERTs because the lines below index into the lists.
  ASSERT_EQ(resp.notification_size(), 1);
  ASSERT_EQ(resp.notification(0).update_size(), 2);
  // The two values land in different fields of the same message type. GetJSON depends on that
  // difference: given this reply it would pass over "1" and return "2".
  EXPECT_EQ(resp.notification(0).update(0).val().json_val(), "1");
  EXPECT_EQ(resp.notification(0).update(1).val().json_ietf_val(), "2");
}

// Names lose everything up to their last colon, so "a:b:c" becomes "c", while string values such
// as "srl_nokia-network-instance:ip-vrf" keep their prefix. Numbers and escapes in values come
// back as written, and whitespace between tokens is dropped.
TEST(StripModulePrefixes, NamesOnly) {
  EXPECT_EQ(StripModulePrefixes(R"({"srl_nokia-network-instance:network-instance":[{"name":"blue",)"
                                R"("type":"srl_nokia-network-instance:ip-vrf","a:b:c":"x\"\u0001"}],"n":[1,-2,1.5e300,true,null]})"),
            R"({"network-instance":[{"name":"blue","type":"srl_nokia-network-instance:ip-vrf","c":"x\"\u0001"}],)"
            R"("n":[1,-2,1.5e300,true,null]})");
  // An escaped colon in a name is still a module separator once read.
  EXPECT_EQ(StripModulePrefixes(R"({ "m\u003aname" : [ ] })"), R"({"name":[]})");
  // Well-formed JSON, 600 arrays deep, so its nesting is the one thing that can make it come back
  // unchanged as a rejected text.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // Each text breaks a JSON rule or, for `deep`, nests too far. The expected answer is the input
  // itself, byte for byte, never a half-stripped document.
  for (std::string bad : {std::string("not json {"), std::string(R"({"a":1,})"), std::string(R"({"a":1 "b":2})"),
                          std::string(R"([1,,2])"), std::string(R"({"a":"\q"})"), std::string("{\"a\":\"x\ny\"}"),
                          std::string(R"({"a":01})"), std::string(R"({"a":1} x)"), std::string(R"({"a":tru})"),
                          std::string(R"({"a":"\ud8"})"), deep}) {
    // Cut to 40 characters so that the 1200-character nested case does not flood the failure
    // output.
    SCOPED_TRACE(bad.substr(0, 40));
    EXPECT_EQ(StripModulePrefixes(bad), bad);
  }
}

}  // namespace
}  // namespace tarnwick::drivers::srlinux
