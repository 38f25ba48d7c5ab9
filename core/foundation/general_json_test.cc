/*
 * Tests the lenient codec in four directions: what the writer emits and refuses, what the reader
 * accepts and refuses, how typed records pick up members, and whether a read value survives a
 * write and a second read. Expected texts are compared byte for byte, so any change to key order,
 * escaping or number form shows up here first. Records below use the same jsonField tables as the
 * strict codec, but only names and kOmitEmpty affect these results.
 */
#include "core/foundation/general_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {
namespace {

// A refused encode becomes a marker that is not JSON, so a refusal fails the comparison instead of
// throwing.
std::string written(const auto& v) { return EncodeGeneral(v).value_or("<refused>"); }

// Note is an optional with kOmitEmpty: it is left out when it holds nothing, but an optional
// holding "" is not empty and is still written.
struct Event {
  std::string Type;
  double At = 0;
  std::optional<std::string> Note{};
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("type", &Event::Type), jsonField("at", &Event::At),
                      jsonField("note", &Event::Note, kOmitEmpty)};
  }
  bool operator==(const Event&) const = default;
};

// Events holds untyped dictionaries, so each event is written with its keys in byte order whatever
// order they were set in.
struct Queue {
  std::string Install;
  std::vector<GeneralObject> Events;
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("install", &Queue::Install), jsonField("events", &Queue::Events)};
  }
};

// Type is an int: a member decodes only when it is a whole number below 2^31 in magnitude.
struct AnswerEntry {
  int Type = 0;
  std::string Data;
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("type", &AnswerEntry::Type), jsonField("data", &AnswerEntry::Data)};
  }
};

// The field is named "Answer" while the replies below say "answer", which reaches it only through
// letter-case folding.
struct DoHReply {
  std::vector<AnswerEntry> Answer;
  static constexpr auto JSONFields() { return std::tuple{jsonField("Answer", &DoHReply::Answer)}; }
};

struct KeyRecord {
  std::string Key;
  static constexpr auto JSONFields() { return std::tuple{jsonField("key", &KeyRecord::Key)}; }
};

// Expected texts in this file come from Node.js: JSON.stringify with keys
// sorted by their UTF-8 bytes (Buffer.compare), then "<", ">", "&", U+2028 and
// U+2029 replaced by their \u escapes.
TEST(GeneralJSON, WritesDictionariesSortedAndTheScriptEnginesForms) {
  // Setting "ok" twice keeps its third position in Keys, yet writing sorts by bytes: "B" (0x42)
  // comes before lowercase names and "é" (first byte 0xC3) comes last.
  GeneralObject row;
  row.Set("name", "a<b>&c")
      .Set("kind", "api")
      .Set("ok", true)
      .Set("ms", 1.7e12)
      .Set("dns", "x\u2028y\u2029z")
      .Set("é", 1)
      .Set("B", GeneralList{nullptr, true, -0.0, 0.1, 1e21, 1e-7, 123456789012345680000.0, 5e-324, -1.5e-6})
      .Set("ctl", "\x01\b\f\n\r\t\"\\/\x7f\x1f")
      .Set("ok", false);  // replaces in place
  EXPECT_EQ(row.Keys(), (std::vector<std::string>{"name", "kind", "ok", "ms", "dns", "é", "B", "ctl"}));
  EXPECT_EQ(written(row),
            R"({"B":[null,true,0,0.1,1e+21,1e-7,123456789012345680000,5e-324,-0.0000015],)"
            R"("ctl":"\u0001\b\f\n\r\t\"\\/)"
            "\x7f"
            R"(\u001f","dns":"x\u2028y\u2029z","kind":"api","ms":1700000000000,)"
            R"("name":"a\u003cb\u003e\u0026c","ok":false,"é":1})");
}

// Node.js: Buffer.from([0x61,0xff,0x62,0xed,0xa0,0x80,0x63,0xc3]).toString(),
// whose replacement agrees with ours (one U+FFFD per invalid byte) for these bytes.
TEST(GeneralJSON, WritesInvalidUTF8AndKeptSurrogatesAsReplacementCharacters) {
  // Expected output has one U+FFFD for the lone 0xff, three for the three-byte surrogate form and
  // one for the cut-off 0xc3.
  EXPECT_EQ(written(GeneralValue(std::string("a\xff" "b\xed\xa0\x80" "c\xc3"))),
            "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "c\xEF\xBF\xBD\"");
}

TEST(GeneralJSON, WritesRecordsInDeclarationOrder) {
  // Install comes before events because record fields keep declaration order. The event's keys
  // come out as at, note, type. The int64 is stored as a double and still written exactly.
  Queue q{.Install = "id&1",
          .Events = {GeneralObject().Set("type", "start").Set("at", int64_t(1700000000123)).Set("note", "</script>"),
                     GeneralObject()}};
  // Node.js: {install:"id&1",events:[{type:"start",at:1700000000123,note:"</script>"},{}]}
  // with the record's own order kept (install before events).
  EXPECT_EQ(written(q),
            R"({"install":"id\u00261","events":[{"at":1700000000123,"note":"\u003c/script\u003e","type":"start"},{}]})");
  // Note is absent, so it is omitted.
  EXPECT_EQ(written(Event{.Type = "t", .At = 5}), R"({"type":"t","at":5})");
  EXPECT_EQ(written(Event{.Type = "t", .At = 0.5, .Note = ""}), R"({"type":"t","at":0.5,"note":""})");
  // Byte order puts "B" (0x42) before "b" (0x62).
  EXPECT_EQ(written(std::map<std::string, int>{{"b", 1}, {"B", 2}}), R"({"B":2,"b":1})");
}

TEST(GeneralJSON, WriterRefusesWhatItCannotWrite) {
  // A non-finite number is refused wherever it sits, and the whole write fails with it.
  const struct {
    const char* name;
    GeneralValue value;
  } cases[] = {
      {"NaN", GeneralValue(std::numeric_limits<double>::quiet_NaN())},
      {"infinity", GeneralValue(GeneralList{-std::numeric_limits<double>::infinity()})},
      {"inside a dictionary", GeneralValue(GeneralObject().Set("x", std::numeric_limits<double>::infinity()))},
  };
  for (const auto& c : cases) EXPECT_FALSE(EncodeGeneral(c.value)) << c.name;

  // With kGeneralJSONMaxDepth lists around the number the write succeeds; one more list is
  // refused.
  GeneralValue deep = 1;
  for (int i = 0; i < kGeneralJSONMaxDepth; ++i) deep = GeneralList{deep};
  EXPECT_TRUE(EncodeGeneral(deep));
  EXPECT_FALSE(EncodeGeneral(GeneralValue(GeneralList{deep})));
}

TEST(GeneralJSON, ReadsWhatTheStrictReaderRefuses) {
  // The value "-0" is compared with 0.0, and the two are equal under double comparison whatever
  // the sign of zero, so this case does not show whether the sign is kept.
  const struct {
    const char* input;
    GeneralValue want;
  } cases[] = {
      {R"({"a":1,"a":2})", GeneralObject().Set("a", 2)},
      {R"({"__proto__":{},"constructor":1})", GeneralObject().Set("__proto__", GeneralObject()).Set("constructor", 1)},
      {"12345678901234567890", 12345678901234567890.0},
      {"-1.5e300", -1.5e300},
      {"1e-400", 0.0},
      {"-0", 0.0},
      {R"(["\ud83d\ude00", "\u003c"])", GeneralList{"😀", "<"}},
      {"\"a\xff\"", "a\xEF\xBF\xBD"},
      {" [true , null ] \n", GeneralList{true, nullptr}},
  };
  // ASSERT stops at the first case that fails to parse, so the cases after it are not run.
  for (const auto& c : cases) {
    Result<GeneralValue> got = GeneralJSON(c.input);
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

TEST(GeneralJSON, RefusesWhatIsNotJSON) {
  // One bracket past the limit on each side; the same text at exactly the limit is accepted
  // further down.
  std::string deep(kGeneralJSONMaxDepth + 1, '[');
  deep += std::string(kGeneralJSONMaxDepth + 1, ']');
  // An invalid byte outside a string is refused, while inside a string it is replaced (see the
  // reader cases above).
  const std::string cases[] = {
      "",        "{",     R"({"a":1,})", "[1] x",         "1e400", "-1e309", "\"\\ud800\"", "\xEF\xBB\xBF{}",
      "\xff{}",  "NaN",   "'a'",         "{\"a\" 1}",     "01",    "[1,]",   "\"\x01\"",    "/*c*/1",
      deep,
  };
  for (const std::string& c : cases) {
    Result<GeneralValue> got = GeneralJSON(c);
    EXPECT_FALSE(got) << c;
    // The error is only read when there is one.
    if (!got) {
      EXPECT_EQ(CodeOf(got.error()), "INVALID_INPUT") << c;
    }
  }
  deep = std::string(kGeneralJSONMaxDepth, '[') + std::string(kGeneralJSONMaxDepth, ']');
  EXPECT_TRUE(GeneralJSON(deep));
}

TEST(GeneralJSON, MatchesMemberNamesInAnyLetterCaseAndIgnoresTheRest) {
  const struct {
    const char* input;
    const char* want;
  } cases[] = {
      {R"({"key":"a"})", "a"},
      {R"({"KEY":"a","other":[1,{"x":null}]})", "a"},
      {R"({"kEy":"a","key":"b"})", "b"},
      {R"({"key":"a","KEY":"b"})", "b"},                 // the later member wins
      {R"({"KEY":"a","key":"b","KEY":"c"})", "c"},       // the last occurrence counts
      {"{\"\xE2\x84\xAA" "ey\":\"a\"}", "a"},             // Kelvin sign folds to k
      {R"({"kee":"a"})", "x"},                            // no such member: untouched
      {R"({"key":null})", "x"},                           // null leaves a plain field
  };
  for (const auto& c : cases) {
    // Each case starts from "x", so a member that was ignored or null shows as "x".
    KeyRecord k{.Key = "x"};
    ASSERT_TRUE(DecodeGeneral(c.input, &k)) << c.input;
    EXPECT_EQ(k.Key, c.want) << c.input;
  }
}

TEST(GeneralJSON, DecodesTypedRecordsAllOrNothing) {
  DoHReply reply;
  // Unknown members (Status, name, TTL) are skipped, 1.0 counts as a whole number, and TYPE and
  // Data reach their fields by folding.
  ASSERT_TRUE(DecodeGeneral(
      R"({"Status":0,"answer":[{"name":"a.test.","type":5,"TTL":60,"data":"b.test."},{"type":1.0,"data":"192.0.2.1"},{"TYPE":1,"Data":"192.0.2.2"}]})",
      &reply));
  ASSERT_EQ(reply.Answer.size(), 3u);
  EXPECT_EQ(reply.Answer[0].Type, 5);
  EXPECT_EQ(reply.Answer[1].Data, "192.0.2.1");
  EXPECT_EQ(reply.Answer[2].Type, 1);
  EXPECT_EQ(reply.Answer[2].Data, "192.0.2.2");

  // 1e10 fails the int bound: the limit is 2 * 2^30 = 2147483648 and 1e10 is at or above it. "[]"
  // fails because a record needs an object.
  const char* refused[] = {
      R"({"Answer":[{"type":1.5,"data":"x"}]})",  // not a whole number
      R"({"Answer":[{"type":"1","data":"x"}]})",
      R"({"Answer":[{"type":1e10,"data":"x"}]})",  // past int
      R"({"Answer":{"type":1}})",
      R"({"Answer":[{"type":1,"data":5}]})",
      R"([])",
  };
  for (const char* in : refused) {
    // The target is pre-filled so each refusal can be checked to leave it as it was, which holds
    // because decoding works on a copy.
    DoHReply keep{.Answer = {AnswerEntry{.Type = 9, .Data = "kept"}}};
    EXPECT_FALSE(DecodeGeneral(in, &keep)) << in;
    ASSERT_EQ(keep.Answer.size(), 1u) << in;
    EXPECT_EQ(keep.Answer[0].Data, "kept") << in;
  }

  // INSTALL reaches Install by folding, and null replaces the list with an empty one.
  Queue q{.Install = "x", .Events = {GeneralObject().Set("a", 1)}};
  ASSERT_TRUE(DecodeGeneral(R"({"INSTALL":"id","events":null})", &q));
  EXPECT_EQ(q.Install, "id");
  EXPECT_TRUE(q.Events.empty());

  Event e;
  // A null note resets the optional, the unknown "x" is ignored, and 1700000000123 is exact as a
  // double.
  ASSERT_TRUE(DecodeGeneral(R"({"type":"t","at":1700000000123,"note":null,"x":[]})", &e));
  EXPECT_EQ(e, (Event{.Type = "t", .At = 1700000000123.0}));
}

TEST(GeneralJSON, WhatItReadsItWritesAndReadsBackAlike) {
  const char* cases[] = {
      R"({"b":[1,2.5,-3e-7,{"z":"<&>"}],"a":{"A":null,"a":true},"é":"\u2028"})",
      R"([1e21,123456789012345678901234567890,"\u0000",{}])",
      "\"\xed\xa0\x80\"",
  };
  // The reader has already replaced invalid bytes, so the writer's U+FFFD leaves the value
  // unchanged and the second read equals the first.
  for (const char* c : cases) {
    Result<GeneralValue> first = GeneralJSON(c);
    ASSERT_TRUE(first) << c;
    Result<std::string> text = EncodeGeneral(*first);
    ASSERT_TRUE(text) << c;
    Result<GeneralValue> again = GeneralJSON(*text);
    ASSERT_TRUE(again) << *text;
    EXPECT_EQ(*again, *first) << *text;
    EXPECT_EQ(written(*again), *text);
  }
}

}  // namespace
}  // namespace kestrune
