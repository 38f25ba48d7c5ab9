/*
 * Checks JSONObject against expected canonical text and against the strict reader. The cases cover
 * byte-order keys, replacement on a repeated Set, raw text copied as written, refusals and the
 * depth limit.
 */
#include "core/foundation/json_object.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

// A refused encoding becomes a marker text, so a failing comparison prints something readable
// instead of failing on an empty Result.
std::string written(const JSONObject& o) { return EncodeJSON(o).value_or("<refused>"); }

// Node.js wrote the expected text: JSON.stringify of each value, keys sorted by
// their UTF-8 bytes (Buffer.compare).
TEST(JSONObject, WritesKeysInByteOrderWhateverTheOrderSet) {
  JSONObject o;
  o.Set("é", "")
      .Set("z", JSONObject().Set("y", JSONList{}))
      .Set("b", 2)
      .Set("a", JSONList{nullptr, true, false, int64_t(-9007199254740991), "x\u2028\x01<\"/é😀"})
      .Set("B", JSONObject())
      .Set("b", 1);  // replaces
  // Six Set calls, but "b" is set twice, so five keys remain.
  EXPECT_EQ(o.Size(), 5u);
  // "B" (0x42) sorts before "a" (0x61), and "é", whose first UTF-8 byte is above 0x7F, sorts after
  // "z".
  EXPECT_EQ(written(o),
            R"({"B":{},"a":[null,true,false,-9007199254740991,"x)"
            "\u2028"
            R"(\u0001<\"/é😀"],"b":1,"z":{"y":[]},"é":""})");
  ASSERT_NE(o.Find("b"), nullptr);
  EXPECT_EQ(*o.Find("b"), JSONElement(1));
  EXPECT_EQ(o.Find("c"), nullptr);
  // Equality is member-wise, so a copy compares equal.
  EXPECT_EQ(o, JSONObject(o));
}

TEST(JSONObject, CopiesRawTextAsItStands) {
  JSONObject o;
  o.Set("raw", RawJSON{R"({"b":1,"a":"\ud800"})"}).Set("text", std::string("a\xed\xa0\x80"));
  // The raw text keeps its own order; a kept lone surrogate is written escaped.
  EXPECT_EQ(written(o), R"({"raw":{"b":1,"a":"\ud800"},"text":"a\ud800"})");
}

TEST(JSONObject, RefusesWhatTheReaderWouldRefuse) {
  struct Case {
    std::string what;
    JSONObject object;
  } cases[] = {
      {"a forbidden key", JSONObject().Set("__proto__", 1)},
      {"a forbidden key below", JSONObject().Set("a", JSONList{JSONObject().Set("constructor", 1)})},
      {"two keys that read alike", JSONObject().Set("a\xff", 1).Set("a\xfe", 2)},
      {"an integer past 2^53-1", JSONObject().Set("n", int64_t(9007199254740992))},
      {"raw text that is not JSON", JSONObject().Set("raw", RawJSON{"{"})},
      {"empty raw text", JSONObject().Set("raw", RawJSON{})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(EncodeJSON(c.object)) << c.what;
  }
}

TEST(JSONObject, HoldsToTheDepthLimit) {
  // The top level is depth 0; a value at depth 33 is refused.
  auto nested = [](int objects, JSONObject innermost) {
    // objects counts every object: nested(33, …) wraps the innermost 32 times, so the outermost is
    // at depth 0 and the innermost at depth 32.
    for (int i = 1; i < objects; ++i) innermost = JSONObject().Set("k", std::move(innermost));
    return innermost;
  };
  Result<std::string> deepest = EncodeJSON(nested(33, JSONObject()));
  ASSERT_TRUE(deepest);
  // maxBytes is the text's own size, so only depth and syntax can make the reader refuse.
  EXPECT_TRUE(StrictJSON(*deepest, deepest->size()));  // the reader takes what the writer gives
  EXPECT_FALSE(EncodeJSON(nested(34, JSONObject())));
  // A member of the innermost object of 33 sits at depth 33.
  EXPECT_FALSE(EncodeJSON(nested(33, JSONObject().Set("v", 1))));
  EXPECT_FALSE(EncodeJSON(nested(33, JSONObject().Set("v", JSONList{}))));
  EXPECT_FALSE(EncodeJSON(nested(33, JSONObject().Set("v", RawJSON{"1"}))));
  // With 31 objects the list is at depth 31 and its element at 32, which passes; with 32 objects
  // that element reaches 33.
  EXPECT_TRUE(EncodeJSON(nested(31, JSONObject().Set("v", JSONList{1}))));
  EXPECT_FALSE(EncodeJSON(nested(32, JSONObject().Set("v", JSONList{1}))));
  EXPECT_FALSE(EncodeJSON(nested(32, JSONObject().Set("v", JSONList{JSONList{}}))));
}

}  // namespace
}  // namespace kestrune
