/*
 * Exercises the strict JSON reader, the record decoder and the canonical writer as one contract.
 * Whatever StrictJSON refuses, EncodeJSON must refuse to produce, and whatever EncodeJSON writes
 * must read back and write again unchanged. The reader tests feed raw documents through StrictJSON
 * and inspect the resulting JSONValue handles. The decoder tests bind documents onto records whose
 * JSONFields tuples name each member and its flags. The writer tests encode records, maps, scalars
 * and parsed trees, reusing the record types declared for the decoder tests.
 */
#include "core/foundation/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrune {
namespace {

using namespace std::literals;

// The 1 MiB cap is far above every document in the tables, so only syntax, number range, depth and
// key rules decide each case.
bool accepts(std::string_view doc) { return StrictJSON(doc, 1 << 20).has_value(); }

// Each row pairs a document with whether it must be accepted. The numeric bound is 2^53-1, so
// 9007199254740991 passes and 9007199254740992 fails, while 1e-400 passes because it becomes zero
// rather than overflowing. Keys are compared after escapes are decoded, so an escaped spelling of
// a key is still a duplicate or a forbidden key, but the forbidden-key check is case sensitive.
TEST(StrictJSON, AcceptsAndRefusesDocuments) {
  struct Case {
    std::string_view doc;
    bool ok;
  } cases[] = {
      // Whitespace is exactly space, tab, line feed and carriage return.
      {"", false},
      {" \t\r\n", false},
      {" \t\r\n{} \t\r\n", true},
      {"\xef\xbb\xbf{}", false},  // byte order mark
      {"{}\x0c", false},          // form feed
      {"\xc2\xa0" "1", false},    // no-break space
      {"1 2", false},
      {"{}x", false},
      {"truex", false},
      {"[true,false,null]", true},
      {"nul", false},
      {"True", false},
      // Numbers.
      {"-0", true},
      {"0.5e-10", true},
      {"1E+2", true},
      {"01", false},
      {".5", false},
      {"+1", false},
      {"1.", false},
      {"1.e5", false},
      {"0x10", false},
      {"-", false},
      {"NaN", false},
      {"Infinity", false},
      {"9007199254740991", true},
      {"-9007199254740991", true},
      {"9007199254740992", false},
      {"9007199254740991.9", false},  // rounds up past the bound
      {"90071992547409910", false},
      {"1e300", false},
      {"1e400", false},
      {"1e-400", true},  // underflows to zero
      {"1.5", true},
      {"123456789012345", true},
      {"1234567890123456", true},
      // Strings.
      {"\"a\tb\"", false},
      {"\"a\nb\"", false},
      {"\"a\\tb\\n\"", true},
      {"\"\x7f\"", true},
      {"\"\\x41\"", false},
      {"\"\\u004\"", false},
      {"\"\\U0041\"", false},
      {"\"\\u00G1\"", false},
      {"\"unterminated", false},
      {"\"\xff\"", false},
      {"\"\xed\xa0\x80\"", false},  // an encoded surrogate is not UTF-8
      {"\"\\ud800\\u00\"", false},  // the escape after a lone high surrogate is malformed
      // Containers.
      {"[1,]", false},
      {"[,1]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"{\"a\":1 \"b\":2}", false},
      {"[1 2]", false},
      {"{\"a\":1,\"a\":2}", false},
      {"{\"a\":1,\"\\u0061\":2}", false},
      {"{\"__proto__\":1}", false},
      {"{\"\\u005f_proto__\":1}", false},
      {"{\"prototype\":1}", false},
      {"{\"constructor\":{}}", false},
      {"{\"Prototype\":1,\"CONSTRUCTOR\":2}", true},
      {"[{\"x\":[{\"y\":{}}]}]", true},
  };
  // PrintToString shows control and non-ASCII bytes escaped in the failure message, so the failing
  // row stays readable.
  for (const auto& c : cases) EXPECT_EQ(accepts(c.doc), c.ok) << testing::PrintToString(c.doc);
}

// A truncated array is refused, and the refusal carries the INVALID_INPUT code rather than some
// other error kind.
TEST(StrictJSON, RefusalIsInvalidInput) {
  Result<JSONValue> r = StrictJSON("[1,", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "INVALID_INPUT");
}

// The document is 2 + 100 + 2 = 104 bytes; a cap of 104 accepts it and a cap of 103 refuses it, so
// the cap is inclusive.
TEST(StrictJSON, ChecksTheCapBeforeAnythingElse) {
  const std::string doc = "[\"" + std::string(100, 'x') + "\"]";
  EXPECT_TRUE(StrictJSON(doc, doc.size()));
  EXPECT_FALSE(StrictJSON(doc, doc.size() - 1));
  EXPECT_FALSE(StrictJSON("", 0));
}

// Depth counts open containers: 32 nested arrays around a number pass and 33 fail. The same holds
// for 32 objects, where one extra array inside the innermost object makes 33.
TEST(StrictJSON, LimitsNestingToDepth32) {
  auto nested = [](int arrays) {
    return std::string(size_t(arrays), '[') + "1" + std::string(size_t(arrays), ']');
  };
  EXPECT_TRUE(accepts(nested(32)));
  EXPECT_FALSE(accepts(nested(33)));
  std::string objects;
  for (int i = 0; i < 32; ++i) objects += "{\"k\":";
  EXPECT_TRUE(accepts(objects + "1" + std::string(32, '}')));
  EXPECT_FALSE(accepts(objects + "[1]" + std::string(32, '}')));
  // Thousands of brackets are refused quickly, not by exhausting the stack.
  EXPECT_FALSE(accepts(std::string(100000, '[')));
}

TEST(StrictJSON, DecodesEscapesAndKeepsLoneSurrogates) {
  struct Case {
    std::string_view doc, text;
  } cases[] = {
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"sv},
      {"\"\\ud83d\"", "\xed\xa0\xbd"sv},
      {"\"\\ud83dA\"", "\xed\xa0\xbd""A"sv},
      {"\"\\ud83d\\u0041\"", "\xed\xa0\xbd""A"sv},
      {"\"\\ude00\\ud83d\"", "\xed\xb8\x80\xed\xa0\xbd"sv},
      {"\"\\ud83d\\ud83d\\ude00\"", "\xed\xa0\xbd\xf0\x9f\x98\x80"sv},
      {"\"\\u0000\"", "\x00"sv},
      {"\"\\/\\\\\\\"\\b\\f\\n\\r\\t\"", "/\\\"\b\f\n\r\t"sv},
      {"\"\\u00e9\\u00E9\"", "\xc3\xa9\xc3\xa9"sv},
      {"\"\xe4\xb8\xad\"", "\xe4\xb8\xad"sv},
  };
  for (const auto& c : cases) {
    // The 1024-byte cap is larger than every case here.
    Result<JSONValue> v = StrictJSON(c.doc, 1024);
    ASSERT_TRUE(v) << c.doc;
    ASSERT_TRUE(v->IsString());
    EXPECT_EQ(v->Text(), c.text) << c.doc;
  }
}

// Number tokens are stored exactly as written, so 1.50 keeps its trailing zero, -0 its sign, 1E+2
// its uppercase exponent, and 1e-400 stays text even though it would convert to zero.
TEST(StrictJSON, KeepsNumberTokensAsWritten) {
  Result<JSONValue> v = StrictJSON("[1.50, -0, 1E+2, 0.5e-10, 1e-400]", 100);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Size(), 5u);
  std::string_view want[] = {"1.50", "-0", "1E+2", "0.5e-10", "1e-400"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(v->At(i).Text(), want[i]);
}

TEST(StrictJSON, ObjectsFindMembersByDecodedKey) {
  Result<JSONValue> v = StrictJSON(R"({"b":1,"a":{"x":[true,null]},"\u00e9":"e"})", 100);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Size(), 3u);
  // With keys "b", "a" and the two-byte key, byte order gives "a", "b", then the non-ASCII key,
  // whose lead byte sorts above every ASCII byte; hence it sits at index 2.
  EXPECT_EQ(v->KeyAt(0), "a");  // members are kept in byte order of their keys
  EXPECT_EQ(v->KeyAt(2), "\xc3\xa9");
  ASSERT_TRUE(v->Find("b"));
  EXPECT_EQ(v->Find("b")->Text(), "1");
  EXPECT_FALSE(v->Find("c"));
  JSONValue x = *v->Find("a")->Find("x");
  EXPECT_TRUE(x.At(0).Bool());
  EXPECT_TRUE(x.At(1).IsNull());
  EXPECT_EQ(v->Find("\xc3\xa9")->Text(), "e");
}

// A JSONValue shares ownership of the whole parsed document, so a handle to a nested element keeps
// the document alive after the Result that owned the root is destroyed.
TEST(StrictJSON, SubtreesOutliveTheirDocumentHandle) {
  JSONValue inner;
  {
    Result<JSONValue> v = StrictJSON(R"({"k":["kept"]})", 100);
    ASSERT_TRUE(v);
    inner = v->Find("k")->At(0);
  }
  EXPECT_EQ(inner.Text(), "kept");
}

// Records used by the decoder and writer tests.
struct Inner {
  int32_t N = 0;
  static constexpr auto JSONFields() { return std::tuple{jsonField("n", &Inner::N)}; }
  // Validate runs on each decoded Inner, so a negative n fails the decode of the whole enclosing
  // document, as the nested-rule case below shows.
  Status Validate() const { return N >= 0 ? Ok() : Fail(kInvalidInput); }
  bool operator==(const Inner&) const = default;
};

// Covers each kind of member the decoder is tested on: plain and optional text, vectors of
// records, an optional vector, a string-keyed map, a boolean, a narrow unsigned integer, a double,
// a number token, an arbitrary JSON value and an optional record.
struct Sample {
  std::string Name;
  std::optional<std::string> Label;
  std::vector<Inner> Items;
  std::optional<std::vector<std::string>> Tags;
  std::map<std::string, int64_t> Counts;
  bool Flag = false;
  uint8_t Small = 0;
  double Ratio = 0;
  JSONNumber Amount;
  JSONValue Extra;
  std::optional<Inner> Ref;

  // Judging by the tests below, a member without kOmitEmpty must be present even when kNullable
  // lets it be null, and "items" may be absent only because "[]" is supplied as its default.
  // kNullable decides whether null is accepted: an optional without it, like "ref", refuses null.
  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("name", &Sample::Name),
        jsonField("label", &Sample::Label, kNullable),
        jsonField("items", &Sample::Items, kRequired, "[]"),
        jsonField("tags", &Sample::Tags, kNullable | kOmitEmpty),
        jsonField("counts", &Sample::Counts, kOmitEmpty),
        jsonField("flag", &Sample::Flag, kOmitEmpty),
        jsonField("small", &Sample::Small, kOmitEmpty),
        jsonField("ratio", &Sample::Ratio, kOmitEmpty),
        jsonField("amount", &Sample::Amount, kOmitEmpty),
        jsonField("extra", &Sample::Extra, kOmitEmpty | kNullable),
        jsonField("ref", &Sample::Ref, kOmitEmpty),
    };
  }
  // Runs after the fields are filled, so an empty name fails the decode even though the document
  // was well formed.
  Status Validate() const { return Name.empty() ? Fail(kInvalidInput) : Ok(); }
};

// The document spans three lines inside the raw string; the newlines are JSON whitespace between
// members. The counts map comes back sorted by std::map, and the number token keeps "1.50"
// unrounded.
TEST(DecodeStrict, DecodesRecordsFieldByField) {
  Sample s;
  ASSERT_TRUE(DecodeStrict(R"({"name":"n","label":null,"items":[{"n":1},{"n":2}],
      "tags":["a"],"counts":{"b":2,"a":1},"flag":true,"small":255,"ratio":0.25,
      "amount":1.50,"extra":{"any":[1]},"ref":{"n":7}})",
                           &s, 4096));
  EXPECT_EQ(s.Name, "n");
  EXPECT_FALSE(s.Label);
  EXPECT_EQ(s.Items, (std::vector<Inner>{{1}, {2}}));
  EXPECT_EQ(s.Tags, std::vector<std::string>{"a"});
  EXPECT_EQ(s.Counts, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Small, 255);
  EXPECT_EQ(s.Ratio, 0.25);
  EXPECT_EQ(s.Amount.Token, "1.50");
  EXPECT_EQ(s.Extra.Find("any")->At(0).Text(), "1");
  EXPECT_EQ(s.Ref, Inner{7});
}

// Integer fields take any number token whose value is whole and in range, so 1.0, 1e2 and -0 pass.
// 1.5, 2147483648 for int32_t, and 300 or -1 for uint8_t fail. Text, booleans and number tokens
// refuse values of another JSON kind, and a top-level array where a record is expected fails.
TEST(DecodeStrict, RefusesWhatBreaksTheFieldRules) {
  struct Case {
    std::string_view doc;
    bool ok;
  } cases[] = {
      {R"({"name":"n","label":"l"})", true},
      {R"({"name":"n"})", false},                          // nullable but required
      {R"({"name":"n","label":null,"Name":"x"})", false},  // case-different name
      {R"({"name":"n","label":null,"other":1})", false},   // unknown member
      {R"({"name":null,"label":null})", false},            // null into a non-nullable text
      {R"({"name":"","label":null})", false},              // the record's own rule
      {R"({"name":"n","label":null,"items":null})", false},
      {R"({"name":"n","label":null,"items":[null]})", false},  // null element
      {R"({"name":"n","label":null,"items":[{"n":-1}]})", false},  // nested rule
      {R"({"name":"n","label":null,"items":[{"n":1.0}]})", true},
      {R"({"name":"n","label":null,"items":[{"n":1e2}]})", true},
      {R"({"name":"n","label":null,"items":[{"n":1.5}]})", false},
      {R"({"name":"n","label":null,"items":[{"n":2147483648}]})", false},
      {R"({"name":"n","label":null,"items":[{"n":"1"}]})", false},
      {R"({"name":"n","label":null,"small":300})", false},
      {R"({"name":"n","label":null,"small":-1})", false},
      {R"({"name":"n","label":null,"small":-0})", true},
      {R"({"name":"n","label":null,"tags":null})", true},
      {R"({"name":"n","label":null,"tags":[1]})", false},
      {R"({"name":"n","label":null,"counts":{"a":"1"}})", false},
      {R"({"name":"n","label":null,"flag":1})", false},
      {R"({"name":"n","label":null,"amount":"1"})", false},
      {R"({"name":"n","label":null,"extra":null})", true},
      {R"({"name":"n","label":null,"ref":null})", false},  // a reference that is not nullable
      {R"({"name":"n","label":null,"ref":{"n":-3}})", false},
      {R"(["name"])", false},
  };
  // A fresh Sample per case keeps one case's partly decoded values from affecting the next.
  for (const auto& c : cases) {
    Sample s;
    EXPECT_EQ(DecodeStrict(c.doc, &s, 4096).has_value(), c.ok) << c.doc;
  }
}

// Items starts non-empty so the test can tell that the "[]" default replaced it rather than the
// old value surviving.
TEST(DecodeStrict, AppliesDefaultsForAbsentMembers) {
  Sample s;
  s.Items = {{9}};
  ASSERT_TRUE(DecodeStrict(R"({"name":"n","label":null})", &s, 4096));
  EXPECT_TRUE(s.Items.empty());  // "[]" stood in, then Validate ran
  EXPECT_FALSE(s.Tags);
}

// Three failures leave the record exactly as it was: a failure in the second array element, a
// failure from the size cap, and a null target. Callers therefore never see a half-decoded record.
TEST(DecodeStrict, LeavesTheTargetUntouchedOnAnyFailure) {
  Sample s;
  s.Name = "before";
  s.Items = {{5}};
  EXPECT_FALSE(DecodeStrict(R"({"name":"after","label":null,"items":[{"n":1},{"n":-1}]})", &s, 4096));
  EXPECT_EQ(s.Name, "before");
  EXPECT_EQ(s.Items, std::vector<Inner>{{5}});
  // The document is well over 10 bytes, so this fails on the cap alone.
  EXPECT_FALSE(DecodeStrict(R"({"name":"after","label":null})", &s, 10));  // over the cap
  EXPECT_EQ(s.Name, "before");
  EXPECT_FALSE(DecodeStrict<Sample>(R"({"name":"n","label":null})", nullptr, 4096));
}

// Top-level targets need not be records. A vector checks each element's range, 2e0 counts as the
// integer 2, and a std::array needs exactly as many elements as its size. A map with non-string
// keys cannot be decoded from an object at all.
TEST(DecodeStrict, DecodesScalarsAndContainersAtTheTop) {
  std::vector<uint16_t> list;
  EXPECT_TRUE(DecodeStrict("[1, 65535, 2e0]", &list, 100));
  EXPECT_EQ(list, (std::vector<uint16_t>{1, 65535, 2}));
  EXPECT_FALSE(DecodeStrict("[65536]", &list, 100));
  std::array<bool, 2> pair{};
  EXPECT_TRUE(DecodeStrict("[true,false]", &pair, 100));
  EXPECT_FALSE(DecodeStrict("[true]", &pair, 100));
  std::optional<int> top;
  EXPECT_FALSE(DecodeStrict("null", &top, 100));  // the top-level value is never nullable
  float f = 0;
  EXPECT_TRUE(DecodeStrict("3.5", &f, 100));
  EXPECT_EQ(f, 3.5f);
  std::map<int, int> byInt;
  EXPECT_FALSE(DecodeStrict(R"({"1":1})", &byInt, 100));
}

// --- canonical writer

struct Ordered {
  // Members are declared B then A, and JSONFields lists "b" before "a"; the writer follows the
  // tuple order, not the alphabet.
  std::string B = "b";
  std::string A = "a";
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("b", &Ordered::B), jsonField("a", &Ordered::A)};
  }
};

// Every field is kOmitEmpty, covering false, zero integers, empty text, an absent optional, an
// optional holding an empty list, an empty map and a zero double. Rec keeps its non-empty
// defaults, so it is written in every case below.
struct Omit {
  bool F = false;
  int64_t I = 0;
  std::string S;
  std::optional<int> R;
  std::optional<std::vector<int>> L;
  std::map<std::string, int> D;
  double Z = 0;
  Ordered Rec;
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("f", &Omit::F, kOmitEmpty), jsonField("i", &Omit::I, kOmitEmpty),
                      jsonField("s", &Omit::S, kOmitEmpty), jsonField("r", &Omit::R, kOmitEmpty),
                      jsonField("l", &Omit::L, kOmitEmpty), jsonField("d", &Omit::D, kOmitEmpty),
                      jsonField("z", &Omit::Z, kOmitEmpty), jsonField("rec", &Omit::Rec, kOmitEmpty)};
  }
};

// Neither member is kOmitEmpty, so both are written: the absent optional as null and the empty
// vector as [].
struct Lists {
  std::optional<std::vector<int>> Absent;
  std::vector<int> Empty;
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("absent", &Lists::Absent), jsonField("empty", &Lists::Empty)};
  }
};

// Records any encode error as a test failure showing its text, and returns a marker string so the
// caller's equality check also fails instead of reading an empty Result.
template <typename T>
std::string encode(const T& v) {
  Result<std::string> r = EncodeJSON(v);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : "<failed>";
}

// A field named "-" is left out of the JSON mapping in both directions; the C++ member keeps
// whatever value it had.
struct WithInternal {
  std::string Kept;
  std::string Internal = "secret";
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("kept", &WithInternal::Kept), jsonField("-", &WithInternal::Internal)};
  }
};

// A member literally called "-", or named after the C++ field, is unknown to the decoder and
// refused like any other unknown member.
TEST(DecodeStrict, FieldsNamedDashAreNeitherReadNorWritten) {
  WithInternal w;
  ASSERT_TRUE(DecodeStrict(R"({"kept":"k"})", &w, 100));
  EXPECT_EQ(w.Internal, "secret");
  EXPECT_FALSE(DecodeStrict(R"({"kept":"k","-":"x"})", &w, 100));
  EXPECT_FALSE(DecodeStrict(R"({"kept":"k","Internal":"x"})", &w, 100));
  EXPECT_EQ(*EncodeJSON(w), R"({"kept":"k"})");
}

// Records follow declaration order; maps follow the byte order of their UTF-8 keys, which puts a
// two-byte key after all ASCII keys.
TEST(EncodeJSON, WritesRecordsInDeclarationOrderAndKeysInByteOrder) {
  EXPECT_EQ(encode(Ordered{}), R"({"b":"b","a":"a"})");
  std::map<std::string, int> d{{"b", 2}, {"a", 1}, {"\xc3\xa9", 3}};
  EXPECT_EQ(encode(d), "{\"a\":1,\"b\":2,\"\xc3\xa9\":3}");
  // U+FFFF sorts before U+10000 by bytes (in UTF-16 order it would sort after).
  std::map<std::string, int> planes{{"\xf0\x90\x80\x80", 2}, {"\xef\xbf\xbf", 1}};
  EXPECT_EQ(encode(planes), "{\"\xef\xbf\xbf\":1,\"\xf0\x90\x80\x80\":2}");
}

// Omit{} leaves only "rec". In the second encode "l" holds an empty list and "d" an empty map, so
// both are still left out, while "r" holding 0 is written because the optional is engaged.
TEST(EncodeJSON, LeavesOutEmptyOmitEmptyFields) {
  EXPECT_EQ(encode(Omit{}), R"({"rec":{"b":"b","a":"a"}})");
  Omit o;
  o.F = true;
  o.I = -1;
  o.S = "s";
  o.R = 0;
  o.L = std::vector<int>{};  // an existing empty list is empty too
  o.Z = -0.0;                // negative zero is not empty
  EXPECT_EQ(encode(o), R"({"f":true,"i":-1,"s":"s","r":0,"z":-0,"rec":{"b":"b","a":"a"}})");
  EXPECT_EQ(encode(Lists{}), R"({"absent":null,"empty":[]})");
}

// Doubles use the shortest digits that read back to the same value, switching to exponent form
// below 1e-6, so 0.000001 stays plain while 1e-7 is written as 1e-7.
TEST(EncodeJSON, WritesNumbersInShortestForm) {
  struct Case {
    double v;
    std::string_view text;
  } cases[] = {
      {0.0, "0"},      {-0.0, "-0"},          {1.5, "1.5"},         {100, "100"},
      {1e-7, "1e-7"},  {0.000001, "0.000001"}, {-2.5e-9, "-2.5e-9"}, {0.1, "0.1"},
      {123456789.125, "123456789.125"},        {9007199254740991.0, "9007199254740991"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.v), c.text) << c.v;
  EXPECT_EQ(encode(float(0.1f)), "0.10000000149011612");  // widened to double first
  EXPECT_EQ(encode(int64_t(-42)), "-42");
  EXPECT_EQ(encode(uint32_t(4000000000u)), "4000000000");
  EXPECT_EQ(encode(JSONNumber{"1.50"}), "1.50");
}

// The lambda maps success to "ok" and a failure to its error code string.
TEST(EncodeJSON, FailsOnWhatItCannotWriteCanonically) {
  auto code = [](const auto& v) {
    Result<std::string> r = EncodeJSON(v);
    return r ? std::string("ok") : CodeOf(r.error());
  };
  EXPECT_EQ(code(std::nan("")), "CONTROL_UNAVAILABLE");  // not an AppError
  // HUGE_VAL is infinity, which takes the same non-finite path as NaN.
  EXPECT_EQ(code(HUGE_VAL), "CONTROL_UNAVAILABLE");
  // Integer keys are not text, so no JSON object can hold them.
  EXPECT_EQ(code(std::map<int, int>{{1, 1}}), "INVALID_INPUT");
  // "01" and a quoted string are not number tokens, and "1e400" is a token the reader refuses as
  // out of range.
  EXPECT_EQ(code(JSONNumber{"01"}), "INVALID_INPUT");
  EXPECT_EQ(code(JSONNumber{"1e400"}), "INVALID_INPUT");
  EXPECT_EQ(code(JSONNumber{"\"1\""}), "INVALID_INPUT");
  // Raw JSON is checked with the reader, so duplicate keys are refused, while whitespace inside an
  // otherwise valid raw value is accepted and written as given.
  EXPECT_EQ(code(RawJSON{"{\"a\":1,\"a\":2}"}), "INVALID_INPUT");
  EXPECT_EQ(code(RawJSON{R"({"a":[1, 2]})"}), "ok");
  // Whatever the reader would refuse, the writer refuses instead of writing it.
  EXPECT_EQ(code(int64_t(9007199254740992)), "INVALID_INPUT");
  EXPECT_EQ(code(uint64_t(1) << 60), "INVALID_INPUT");
  EXPECT_EQ(code(1e300), "INVALID_INPUT");
  // "__proto__" is a key the reader refuses, so a map holding it cannot be written.
  EXPECT_EQ(code(std::map<std::string, int>{{"__proto__", 1}}), "INVALID_INPUT");
  // Invalid bytes are written as U+FFFD, so "a\xff" and "a\xfe" would both come out as "a"
  // followed by U+FFFD, a duplicate key. The same clash arises with a key that already contains
  // U+FFFD's encoding, while "a\xff" and "b\xff" stay distinct.
  EXPECT_EQ(code(std::map<std::string, int>{{"a\xff", 1}, {"a\xfe", 2}}), "INVALID_INPUT");
  EXPECT_EQ(code(std::map<std::string, int>{{"a\xff", 1}, {"a\xef\xbf\xbd", 2}}), "INVALID_INPUT");
  EXPECT_EQ(code(std::map<std::string, int>{{"a\xff", 1}, {"b\xff", 2}}), "ok");
}

// A number token is text and raw JSON a byte string, so both are empty at
// length 0. A record read without them must write back.
struct Tokens {
  std::string Name;
  JSONNumber Amount;
  RawJSON Raw;
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("name", &Tokens::Name), jsonField("amount", &Tokens::Amount, kOmitEmpty),
                      jsonField("raw", &Tokens::Raw, kOmitEmpty)};
  }
};

// jsonEmpty treats a zero-length token or raw value as empty, while "0" and "null" count as
// present. Decoding a minimal Sample leaves every kOmitEmpty member empty, so re-encoding writes
// only name, the null label and the defaulted items.
TEST(EncodeJSON, EmptyNumberTokensAndRawJSONAreLeftOutWhenOmitEmpty) {
  EXPECT_TRUE(jsonEmpty(JSONNumber{}));
  EXPECT_FALSE(jsonEmpty(JSONNumber{"0"}));
  EXPECT_TRUE(jsonEmpty(RawJSON{}));
  EXPECT_FALSE(jsonEmpty(RawJSON{"null"}));
  Sample read;
  ASSERT_TRUE(DecodeStrict(R"({"name":"n","label":null})", &read, 4096));
  EXPECT_EQ(encode(read), R"({"name":"n","label":null,"items":[]})");  // JSON.stringify of the same object
  Tokens t;
  t.Name = "n";
  EXPECT_EQ(encode(t), R"({"name":"n"})");
  t.Amount = JSONNumber{"-0"};
  t.Raw = RawJSON{"[]"};
  EXPECT_EQ(encode(t), R"({"name":"n","amount":-0,"raw":[]})");
}

// A token stands for one number as the reader keeps it: nothing around it.
TEST(EncodeJSON, NumberTokensCarryNoWhitespace) {
  // The writer requires the number scan to consume the whole token, so leading or trailing
  // whitespace and the empty token are all refused with INVALID_INPUT.
  for (std::string_view token : {" 1", "1 ", "\t1", "1\n", " -0 ", ""}) {
    Result<std::string> r = EncodeJSON(JSONNumber{std::string(token)});
    ASSERT_FALSE(r) << testing::PrintToString(token);
    EXPECT_EQ(CodeOf(r.error()), "INVALID_INPUT");
  }
}

// deep31 holds 31 nested arrays. Inside holder the raw value starts at depth 1, so its innermost
// number sits at depth 32 and passes, while one more enclosing vector pushes it to 33.
TEST(EncodeJSON, RefusesNestingTheReaderWouldRefuse) {
  std::string deep31 = std::string(31, '[') + "1" + std::string(31, ']');
  std::vector<RawJSON> holder{RawJSON{deep31}};  // the raw value starts at depth 1
  EXPECT_TRUE(EncodeJSON(holder));
  std::vector<std::vector<RawJSON>> deeper{holder};
  EXPECT_FALSE(EncodeJSON(deeper));
}

// The tab becomes \t, the valid four-byte character is written raw, and the stray \xff byte
// becomes the UTF-8 encoding of U+FFFD.
TEST(EncodeJSON, EscapesTextAsTheWebPlatformDoes) {
  EXPECT_EQ(encode(std::string("\t\xf0\x9f\x98\x80\xff")), "\"\\t\xf0\x9f\x98\x80\xef\xbf\xbd\"");
}

TEST(EncodeJSON, ReadingAndWritingACanonicalDocumentGivesItBack) {
  const std::string_view docs[] = {
      R"({"a":[1,2.50,-0,1E+2,{"b":null,"c":true}],"d":"\u0000\ud800\"\\","e":{}})",
      R"([])",
      R"("\u001f\t\ufeff")",
      "{\"\xc3\xa9\":\"\xf0\x9f\x98\x80\",\"z\":[[[]]]}",
  };
  for (std::string_view doc : docs) {
    Result<JSONValue> v = StrictJSON(doc, doc.size());
    ASSERT_TRUE(v) << doc;
    Result<std::string> out = EncodeJSON(*v);
    ASSERT_TRUE(out);
    // Escapes of characters the web platform writes raw come back raw.
    Result<JSONValue> again = StrictJSON(*out, out->size());
    ASSERT_TRUE(again);
    EXPECT_EQ(encode(*again), *out);
  }
  const std::string canonical = R"({"a":[1,2.50,-0,1E+2,{"b":null,"c":true}],"d":"\u0000\ud800\"\\","e":{}})";
  EXPECT_EQ(encode(*StrictJSON(canonical, canonical.size())), canonical);
}

// Tags holds an empty list, which counts as empty and is left out, so it is not compared after
// decoding. The count 9007199254740991 is the largest integer the writer allows.
TEST(EncodeJSON, RoundTripsRecordsThroughTheDecoder) {
  Sample s;
  s.Name = "x\xed\xa0\x80y";  // a kept lone surrogate survives the round trip
  s.Items = {{1}, {2}};
  s.Tags = std::vector<std::string>{};
  s.Counts = {{"k", 9007199254740991}};
  s.Amount = {"1e-5"};
  s.Ref = Inner{3};
  std::string text = encode(s);
  Sample back;
  ASSERT_TRUE(DecodeStrict(text, &back, 4096)) << text;
  EXPECT_EQ(back.Name, s.Name);
  EXPECT_EQ(back.Items, s.Items);
  EXPECT_EQ(back.Counts, s.Counts);
  EXPECT_EQ(back.Amount, s.Amount);
  EXPECT_EQ(back.Ref, s.Ref);
  // Re-encoding the decoded record reproduces the same text, so nothing is lost or reordered
  // across the round trip.
  EXPECT_EQ(encode(back), text);
}

}  // namespace
}  // namespace kestrune
