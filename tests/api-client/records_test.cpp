/*
 * Pins down the JSON layer of the client: the exact text the writer produces, how records encode,
 * and what the decoder accepts, repairs or refuses. The tests move from the writer and Base64 up
 * to whole records, then to malformed, badly encoded and deeply nested input. Many of them encode
 * with Enc, decode the text again and compare the records, so both directions must agree. Error
 * messages are compared too, which makes their wording part of what is tested.
 */
#include "api-client/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api-client/json_doc.h"
#include "tethra/conn.h"

namespace ks::apiclient {
namespace {

// For values that must encode: an error marks the test as failed but does not stop it, and the
// text is returned regardless.
template <class T>
std::string Enc(const T& v) {
  auto [text, err] = EncodeJSON(v);
  EXPECT_FALSE(err) << err.message();
  return text;
}

TEST(JsonWriter, EscapesAsTheServiceEncoderDoes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const auto& c : cases) {
    // A fresh writer for each case, because str() holds everything written so far.
    JsonWriter w;
    w.String(c.in);
    EXPECT_EQ(w.str(), c.want) << c.in;
  }
}

TEST(JsonWriter, NumbersKeepTheirTypes) {
  JsonWriter w;
  // The integer limits would lose digits if they went through a double. Floats are written out in
  // full up to 1e20 and down to 1e-6; 1e21 and 1.5e-7 show the exponent form that takes over
  // outside that range.
  w.BeginArray()
      .Uint(std::numeric_limits<uint64_t>::max())
      .Int(std::numeric_limits<int64_t>::min())
      .QuotedUint(0)
      .Float(0)
      .Float(0.1)
      .Float(1e20)
      .Float(1e21)
      .Float(1e-6)
      .Float(1.5e-7)
      .Float(-2.5)
      .EndArray();
  EXPECT_EQ(w.str(), R"([18446744073709551615,-9223372036854775808,"0",0,0.1,100000000000000000000,1e+21,0.000001,1.5e-7,-2.5])");
  EXPECT_FALSE(w.err());
}

TEST(JsonWriter, NonFiniteFloatFailsTheEncoding) {
  Event e;
  e.Duration = std::nan("");
  auto [text, err] = EncodeJSON(e);
  EXPECT_EQ(err.message(), "json: unsupported value: NaN");
  // Put back to a finite value so that Score is the only member that can fail the second encoding.
  e.Duration = 0;
  e.Score = -INFINITY;
  EXPECT_EQ(EncodeJSON(e).err.message(), "json: unsupported value: -Inf");
}

TEST(Base64, RoundTripsAndRejectsBadInput) {
  // Lengths from 0 to 4 cover every padding case. The last string is given its length because it
  // starts with a zero byte, which would otherwise end it.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
    auto [back, err] = Base64Decode(Base64Encode(s));
    EXPECT_FALSE(err);
    EXPECT_EQ(back, s);
  }
  // Two bytes are 16 bits, which need three characters and one padding sign.
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // In order: padding missing, padding in the middle, a character outside the alphabet, and
  // padding in front.
  for (std::string bad : {"Zm8", "Zm=8", "Z!8=", "=Zm8"}) EXPECT_TRUE(Base64Decode(bad).err) << bad;
}

TEST(Records, GoldenEncodings) {
  Event e;
  e.Start = 1700000000;
  e.UUID = "0123456789abcdef0123456789abcdef";
  e.Host = 7;
  e.Type = "Agent Startup";
  e.Group = "system";
  e.Level = "info";
  e.Message = "ks-steward starting version 1.7.919";
  // The whole text is compared, so key order counts. Empty strings and zeros are still written
  // here, the digest is a quoted number, and alert is absent while it is zero.
  EXPECT_EQ(Enc(e),
            R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":7,"type":"Agent Startup",)"
            R"("group":"system","metric":"","duration":0,"level":"info","score":0,"digest":"0",)"
            R"("message":"ks-steward starting version 1.7.919","meta":""})");
  e.Digest = std::numeric_limits<uint64_t>::max();
  e.Alert = 3;
  // Quoting keeps all 20 digits for readers that hold numbers as doubles, which are exact only up
  // to 2^53.
  EXPECT_NE(Enc(e).find(R"("digest":"18446744073709551615")"), std::string::npos);
  EXPECT_NE(Enc(e).find(R"("meta":"","alert":3})"), std::string::npos);

  ConfigData cd;
  cd.Elems.emplace();
  (*cd.Elems)["log-level"] = {"info", "", false};
  (*cd.Elems)["api-token"] = {"", "cmdline", true};
  // Elements come out sorted by name, not in order of insertion. Source and sensitive are left out
  // when empty or false, but value is written even when empty.
  EXPECT_EQ(Enc(cd), R"({"Elems":{"api-token":{"value":"","source":"cmdline","sensitive":true},"log-level":{"value":"info"}}})");
  EXPECT_EQ(Enc(ConfigData{}), R"({"Elems":null})");

  // An empty task list is written as [], while an absent one, below, is written as null; the two
  // must stay distinct.
  AgentStatus st{4242, "1.0", 10, "abc", 11, std::vector<AgentTaskStatus>{}};
  EXPECT_EQ(Enc(st), R"({"pid":4242,"version":"1.0","started":10,"sha":"abc","ts":11,"tasks":[]})");
  st.Tasks.reset();
  EXPECT_NE(Enc(st).find(R"("tasks":null)"), std::string::npos);

  Host h;
  h.UUID = "u";
  h.Name = "box";
  h.Type = "os";
  h.Os = "windows";
  h.Arch = "amd64";
  // With nothing set, bindings and tags appear as null, but options is left out entirely.
  EXPECT_EQ(Enc(h),
            R"({"id":0,"uuid":"u","created":0,"updated":0,"deleted":0,"lastSeen":0,"parent":0,"cluster":0,)"
            R"("name":"box","bindings":null,"type":"os","description":"","status":0,"tags":null,"os":"windows",)"
            R"("arch":"amd64","discovered":0})");
  h.Options = {{"install-id", "5"}};
  // A RawJSON holds finished JSON text and is copied in without quoting, so "1" becomes the number
  // 1 and not a string.
  h.Tags = std::vector<RawJSON>{{"1"}, {R"({"a":true})"}};
  EXPECT_NE(Enc(h).find(R"("tags":[1,{"a":true}],"os":"windows","arch":"amd64","options":{"install-id":"5"},"discovered")"),
            std::string::npos);

  Agent a;
  a.Agent = "ks-steward";
  a.Config = {{"b", "2"}, {"a", "1"}};
  EXPECT_NE(Enc(a).find(R"("lastSeen":0,"config":{"a":"1","b":"2"}})"), std::string::npos);

  // Bytes travel as a Base64 string, not as an array of numbers.
  EXPECT_EQ(Enc(Bytes{"hi\n"}), R"("aGkK")");
  EXPECT_EQ(Enc(HostAgentsRequest{}), R"({"data":null})");
  EXPECT_EQ(Enc(Result{200, ""}), R"({"statusCode":200})");
}

TEST(Records, DecodesWhatItEncodes) {
  HostAgentsResponse r;
  HostAgents ha;
  // The largest ID shows that decoding does not pass through a double, which would round it.
  ha.Host.ID = std::numeric_limits<uint64_t>::max();
  ha.Host.Credentials = {{"user", "u<&>"}};
  ha.Host.Tags = std::vector<RawJSON>{{"[1,2]"}};
  ha.Agents = std::vector<Agent>{Agent{.Agent = "x", .CommandsPending = -3, .Config = {{"k", "v"}}}};
  r.Data = std::vector<HostAgents>{ha};
  r.Results = std::vector<Result>{{409, "conflict"}};
  HostAgentsResponse back;
  ASSERT_FALSE(DecodeJSON(Enc(r), back));
  // Both lists are optional, so they must be present before at(0) is used on them.
  ASSERT_TRUE(back.Data && back.Results);
  EXPECT_EQ(back.Data->at(0), ha);
  EXPECT_EQ(back.Results->at(0), (Result{409, "conflict"}));

  // Tags are any JSON values, null among them.
  Host h;
  ASSERT_FALSE(DecodeJSON(R"({"tags":[{"k":2},"s",null]})", h));
  EXPECT_NE(Enc(h).find(R"("tags":[{"k":2},"s",null])"), std::string::npos) << Enc(h);
  Host hb;
  ASSERT_FALSE(DecodeJSON(Enc(h), hb));
  EXPECT_EQ(hb, h);

  Event e;
  e.Digest = 18446744073709551615u;
  // 0.1 has no exact binary form; the written text must still read back as the identical double
  // for the records to compare equal.
  e.Score = 0.1;
  Event eb;
  ASSERT_FALSE(DecodeJSON(Enc(e), eb));
  EXPECT_EQ(eb, e);
}

TEST(Records, DecodeRules) {
  // Missing keys keep the record's values; unknown keys are ignored; white space may follow the
  // value, anything else is a syntax error.
  agentList l;
  // Set beforehand to a value the input does not mention, so that the later check can tell a kept
  // value from a reset one.
  l.Expires = 9;
  ASSERT_FALSE(DecodeJSON(R"({"data":[{"agent":"a","surprise":{"x":[1]}}]} )"
                          "\n",
                          l));
  agentList twice;
  // The first object takes up columns 1 to 11, so the error points at column 12, where the second
  // one starts.
  EXPECT_EQ(DecodeJSON(R"({"data":[]}{"data":[]})", twice).message(),
            "invalid JSON: parse error at line 1, column 12: syntax error while parsing value - unexpected '{'; "
            "expected end of input");
  EXPECT_EQ(l.Expires, 9);
  ASSERT_TRUE(l.Data);
  EXPECT_EQ(l.Data->at(0).Agent, "a");

  agentList fresh;
  ASSERT_FALSE(DecodeJSON(R"({"data":[]})", fresh));
  EXPECT_EQ(fresh.Expires, 0);

  // A wrong member fails the decoding but the others are still filled.
  HostID id;
  core::Error err = DecodeJSON(R"({"id":3,"hash":"h","env":-1})", id);
  EXPECT_EQ(err.message(), "json: cannot unmarshal number -1 into field HostID.env of type uint32");
  EXPECT_EQ(id.ID, 3);
  EXPECT_EQ(id.Hash, "h");

  // Blank input and input that breaks off inside a value give different errors, so a caller can
  // tell an empty answer from a truncated one.
  EXPECT_TRUE(DecodeJSON("  \n", id).Is(tethra::ErrEOF));
  EXPECT_TRUE(DecodeJSON(R"({"id":3)", id).Is(tethra::ErrUnexpectedEOF));
}

TEST(Records, InvalidUtf8InsideStringsDecodesAsReplacementCharacters) {
  // U+FFFD in UTF-8.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"db\xff-1", "db" + fffd + "-1"},
      {"\xc0\xaf", fffd + fffd},                  // overlong
      {"\xed\xa0\x80", fffd + fffd + fffd},      // surrogate in UTF-8
      {"cut\xe2\x82", "cut" + fffd + fffd},       // sequence cut short
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},  // valid, unchanged
      {"\\ud800x", fffd + "x"},                   // unpaired surrogate escapes
      {"\\udc00\\ud83d\\ude00", fffd + "\xf0\x9f\x98\x80"},
      {"\\ud83d\\u0041", fffd + "A"},
  };
  for (const auto& c : cases) {
    // One bad name does not fail the list: the other hosts and members are read as sent.
    hostList l;
    core::Error err = DecodeJSON(R"({"data":[{"id":1,"name":")" + c.name + R"("},{"id":2,"name":"ok"}]})", l);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    ASSERT_TRUE(l.Data);
    ASSERT_EQ(l.Data->size(), 2u);
    EXPECT_EQ(l.Data->at(0).Name, c.want) << c.name;
    EXPECT_EQ(l.Data->at(1).Name, "ok");
  }
  // The other way: what the writer makes of bad bytes reads back as what decoding them gives.
  StringMap sent{{"k", "db\xff\xc0\xaf-1"}}, back, direct;
  ASSERT_FALSE(DecodeJSON(Enc(sent), back));
  ASSERT_FALSE(DecodeJSON("{\"k\":\"db\xff\xc0\xaf-1\"}", direct));
  EXPECT_EQ(back.at("k"), "db" + fffd + fffd + fffd + "-1");
  EXPECT_EQ(back, direct);
  // Outside a string a stray byte is still a syntax error.
  HostID id;
  EXPECT_NE(DecodeJSON("{\"id\":1\xff}", id).message().find("invalid JSON"), std::string::npos);
}

TEST(Records, BadInputsFailTheDecoding) {
  // The numeric cases sit just past the limits: 4294967296 is one more than a uint32 holds, and
  // 9223372036854775808 one more than an int64 holds. A fraction or a quoted number is refused as
  // well, not converted.
  struct Case {
    const char* json;
    const char* want;  // part of the error
  } cases[] = {
      {R"({"env":4294967296})", "number 4294967296 into field HostID.env of type uint32"},
      {R"({"env":1.5})", "into field HostID.env of type uint32"},
      {R"({"env":"1"})", "cannot unmarshal string into field HostID.env of type uint32"},
      {R"({"id":9223372036854775808})", "into field HostID.id of type int64"},
      {R"({"id":true})", "cannot unmarshal bool into field HostID.id of type int64"},
      {R"({"hash":5})", "cannot unmarshal number 5 into field HostID.hash of type string"},
      {R"([1])", "cannot unmarshal array into value of type apiclient.HostID"},
      {R"({"hash":"x",})", "invalid JSON"},
      {R"(nonsense)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    HostID id;
    core::Error err = DecodeJSON(c.json, id);
    EXPECT_NE(err.message().find(c.want), std::string::npos) << c.json << " -> " << err.message();
  }
  // The parser names the token it read last: as it is when plain, else quoted and cut.
  HostID id;
  // The literal starts at column 7 and breaks at column 10, where a brace stands in place of the
  // final e.
  EXPECT_EQ(DecodeJSON(R"({"id":tru})", id).message(),
            "invalid JSON: parse error at line 1, column 10: syntax error while parsing value - invalid literal; "
            "last read: '\"id\":tru}'");
  // A megabyte string ended by a raw control character, which JSON forbids inside strings. The
  // message must not grow with the input.
  const std::string long_token = DecodeJSON("{\"hash\":\"" + std::string(1 << 20, 'A') + "\x01\"}", id).message();
  EXPECT_EQ(long_token.substr(0, long_token.find("; last read: ")).find('A'), std::string::npos) << long_token.substr(0, 300);
  // The token is cut to 200 characters: its opening quote, shown escaped, and 199 letters.
  EXPECT_EQ(long_token.substr(long_token.find("; last read: ")), "; last read: \"\\\"" + std::string(199, 'A') + "\"");
  // Quoted, nested, list and map members.
  Event e;
  // A digest must be a quoted unsigned number, so both a bare 18 and a quoted -1 are refused.
  EXPECT_NE(DecodeJSON(R"({"digest":18})", e).message().find("Event.digest"), std::string::npos);
  EXPECT_NE(DecodeJSON(R"({"digest":"-1"})", e).message().find("Event.digest"), std::string::npos);
  Host h;
  // For a wrong map value the error names the type of the value, while for a wrong list, below, it
  // names the whole list type.
  EXPECT_NE(DecodeJSON(R"({"options":{"a":1}})", h).message().find("Host.options of type string"),
            std::string::npos);
  EXPECT_NE(DecodeJSON(R"({"bindings":"x"})", h).message().find("Host.bindings of type []string"), std::string::npos);
  StringMap m;
  EXPECT_TRUE(DecodeJSON(R"({"KSPL":true})", m));
  Bytes b;
  // This is a valid JSON string, so the failure comes from the Base64 step.
  EXPECT_TRUE(DecodeJSON(R"("!!")", b));
  AgentStatus st;
  // The error names the inner record, not the AgentStatus around it.
  EXPECT_NE(DecodeJSON(R"({"tasks":[{"ts":-5}]})", st).message().find("AgentTaskStatus.ts"), std::string::npos);
}

// n arrays around a value.
std::string Nested(size_t n, const std::string& inner = "1") {
  return std::string(n, '[') + inner + std::string(n, ']');
}

TEST(Records, TagsAreKeptAsSent) {
  hostList l;
  ASSERT_FALSE(DecodeJSON(R"({"data":[{"id":1,"tags":[ {"z" : 1, "a":[ 2 ,"x y"]} , null, 12345678901234567890123, "\u0041<"]}]})", l));
  ASSERT_TRUE(l.Data && l.Data->at(0).Tags);
  EXPECT_EQ(*l.Data->at(0).Tags, (std::vector<RawJSON>{{R"({"z":1,"a":[2,"x y"]})"}, {"null"}, {"12345678901234567890123"},
                                                      {R"("\u0041<")"}}));
  // Written back unchanged, so the record reads back the same.
  Host back;
  ASSERT_FALSE(DecodeJSON(Enc(l.Data->at(0)), back));
  EXPECT_EQ(back, l.Data->at(0));
}

TEST(Records, NestingIsBounded) {
  // Every answer is held to kMaxJSONDepth whatever the record; a deeper one fails without
  // touching the stack (100000 deep was a crash when it was written out again from its parts).
  struct Case {
    // The object, its data array, the host and its tags array already use four levels, so
    // kMaxJSONDepth - 4 more reach the limit exactly and one more exceeds it. Depth counts inside
    // ignored members too, and arrays that are never closed fail for depth, not for ending early.
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"data":[{"tags":[)" + Nested(kMaxJSONDepth - 4) + "]}]}", true},
      {R"({"data":[{"tags":[)" + Nested(kMaxJSONDepth - 3) + "]}]}", false},
      {R"({"data":[{"tags":[)" + Nested(100000) + "]}]}", false},
      {R"({"data":[{"unknown":)" + Nested(100000) + "}]}", false},
      {std::string(60000, '[') + std::string(60000, ']'), false},
      {std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    hostList l;
    core::Error err = DecodeJSON(c.json, l);
    if (c.ok) {
      ASSERT_FALSE(err) << err.message();
      ASSERT_TRUE(l.Data && l.Data->at(0).Tags);
      // At the limit the tag's text must still be complete.
      EXPECT_EQ(l.Data->at(0).Tags->at(0).text, Nested(kMaxJSONDepth - 4));
    } else {
      EXPECT_EQ(err.message(), "invalid JSON: exceeded max depth") << c.json.size();
    }
  }
  HostAgentsResponse r;
  std::string deep = R"({"data":[{"host":{"tags":[)" + Nested(60000) + "]}}]}";
  EXPECT_EQ(DecodeJSON(deep, r).message(), "invalid JSON: exceeded max depth");
  std::string objects;
  // Objects count towards the depth just as arrays do. Nested objects do not fit a StringMap
  // either, but the depth error is the one reported.
  for (int i = 0; i < 60000; i++) objects += R"({"a":)";
  StringMap m;
  EXPECT_EQ(DecodeJSON(objects + "1" + std::string(60000, '}'), m).message(), "invalid JSON: exceeded max depth");
}

}  // namespace
}  // namespace ks::apiclient
