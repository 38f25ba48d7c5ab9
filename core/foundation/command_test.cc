/*
 * Tests ParseCommand, and DecodeStrict on a Command, by whether a Command comes back and, on
 * refusal, whether CodeOf reports INVALID_INPUT. The case table sets the argument rules for each
 * type: which members are required, lengths counted in characters rather than bytes, and closed
 * value sets. Separate tests pin the limit of 64 identifiers, the 16384-byte cap counted over
 * whitespace too, the values carried into the fields, and that a refused DecodeStrict leaves its
 * target as it was.
 */
#include "core/foundation/command.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// A complete preferences object with every member present. Cases below that drop theme, or that
// use an empty nodeId together with another theme, are refused.
const char* kPrefs =
    R"({"mode":"rule","nodeId":null,"autoConnect":false,"launchAtLogin":true,"closeBehavior":"tray","theme":"system"})";

// Reduces a result to accepted or refused, for cases that don't look at the error.
bool parses(std::string_view text) { return ParseCommand(text).has_value(); }

// Builds n copies of unit. With a three-byte UTF-8 character the text's byte length is three times
// its character count, so 1024 units give 3072 bytes.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Thirteen types take no arguments: each parses with only type, and the same type with one extra
// member x is refused. The other five of the 18 types (login, report, open-link, preferences,
// probe-nodes) take arguments and are covered in the table below.
TEST(ParseCommand, AcceptsEveryTypeWithItsExactMembers) {
  for (std::string_view t : {"sync", "state", "logout", "repair", "connect", "disconnect", "diagnostics",
                             "check-update", "pause-update", "cancel-update", "install-update",
                             "renewal-return", "download-update"}) {
    std::string doc = R"({"type":")" + std::string(t) + "\"}";
    Result<Command> c = ParseCommand(doc);
    ASSERT_TRUE(c) << t;
    EXPECT_EQ(c->Type, t);
    EXPECT_FALSE(parses(R"({"type":")" + std::string(t) + R"(","x":""})")) << t;
  }
}

// Each case pairs a document with whether it should be accepted. Together they show that type is
// matched exactly in letter case and spacing, that a repeated type member and any non-object root
// are refused, and which members and length limits each argument type has. Limits count
// characters: 1024 three-byte characters pass where 1025 ASCII bytes fail.
TEST(ParseCommand, RefusesMalformedMessages) {
  struct Case {
    std::string doc;
    bool ok;
  } cases[] = {
      {R"({"type":"state"})", true},
      {R"( {"type" : "state"} )", true},
      {R"({"type":"state","extra":""})", false},
      {R"({"type":"STATE"})", false},
      {R"({"type":" state"})", false},
      {R"({"Type":"state"})", false},
      {R"({"type":"state","type":"sync"})", false},
      {R"(["state"])", false},
      {R"("state")", false},
      {"null", false},
      {R"({"type":1})", false},
      {R"({"type":null})", false},
      {R"({})", false},
      {R"({"type":"unknown"})", false},
      // login
      {R"({"type":"login","email":"a@b.co","password":"p"})", true},
      {R"({"type":"login","email":"a@b.co","password":""})", false},
      {R"({"type":"login","email":"a@b.co"})", false},
      {R"({"type":"login","email":"a@b.c","password":"p"})", false},
      {R"({"type":"login","email":"a@b.co","password":"p","note":""})", false},
      {R"({"type":"login","email":"a@b.co","password":null})", false},
      {R"({"type":"login","email":"a@b.co","password":1})", false},
      {R"({"type":"login","email":"a@b.co","password":" \u0000 "})", true},
      {R"({"type":"login","email":"a@b.co","password":")" + std::string(1024, 'x') + "\"}", true},
      {R"({"type":"login","email":"a@b.co","password":")" + std::string(1025, 'x') + "\"}", false},
      {R"({"type":"login","email":"a@b.co","password":")" + repeat("\xe4\xb8\xad", 1024) + "\"}", true},
      {R"({"type":"login","email":"a@b.co","password":")" + repeat("\xe4\xb8\xad", 1025) + "\"}", false},
      // report
      {R"({"type":"report","note":""})", true},
      {R"({"type":"report","note":")" + repeat("\xe4\xb8\xad", 500) + "\"}", true},
      {R"({"type":"report","note":")" + std::string(501, 'n') + "\"}", false},
      {R"({"type":"report","note":null})", false},
      {R"({"type":"report"})", false},
      // open-link
      {R"({"type":"open-link","link":"website"})", true},
      {R"({"type":"open-link","link":"renew"})", true},
      {R"({"type":"open-link","link":"help"})", true},
      {R"({"type":"open-link","link":"Help"})", false},
      {R"({"type":"open-link","link":"https://example.com"})", false},
      // preferences
      {R"({"type":"preferences","preferences":)" + std::string(kPrefs) + "}", true},
      {R"({"type":"preferences","preferences":{"mode":"rule","nodeId":null,"autoConnect":false,"launchAtLogin":true,"closeBehavior":"tray"}})", false},
      {R"({"type":"preferences","preferences":{"mode":"rule","nodeId":"","autoConnect":false,"launchAtLogin":true,"closeBehavior":"tray","theme":"dark"}})", false},
      {R"({"type":"preferences","preferences":null})", false},
      // probe-nodes
      {R"({"type":"probe-nodes","nodeIds":["a"]})", true},
      {R"({"type":"probe-nodes","nodeIds":[]})", false},
      {R"({"type":"probe-nodes","nodeIds":["a",""]})", false},
      {R"({"type":"probe-nodes","nodeIds":["a",1]})", false},
      {R"({"type":"probe-nodes","nodeIds":["a",null]})", false},
      {R"({"type":"probe-nodes","nodeIds":[")" + std::string(256, 'i') + "\"]}", true},
      {R"({"type":"probe-nodes","nodeIds":[")" + std::string(257, 'i') + "\"]}", false},
  };
  // Only acceptance is compared, and every refusal must carry INVALID_INPUT whatever its cause.
  // The failure message shows just the first 120 bytes because some documents run past 3000 bytes.
  for (const auto& c : cases) {
    Result<Command> r = ParseCommand(c.doc);
    EXPECT_EQ(r.has_value(), c.ok) << c.doc.substr(0, 120);
    if (!r) {
      EXPECT_EQ(CodeOf(r.error()), "INVALID_INPUT");
    }
  }
}

// Builds a probe-nodes command with n identifiers n0 to n(n-1). With 64 the command is accepted
// and order is kept; with 65 it is refused.
TEST(ParseCommand, CountsNodeIdentifiers) {
  auto ids = [](int n) {
    std::string doc = R"({"type":"probe-nodes","nodeIds":[)";
    // Only the first element has no leading comma, so ids(2) gives ["n0","n1"].
    for (int i = 0; i < n; ++i) doc += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
    return doc + "]}";
  };
  Result<Command> c = ParseCommand(ids(64));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->NodeIDs.size(), 64u);
  EXPECT_EQ(c->NodeIDs[63], "n63");
  EXPECT_FALSE(parses(ids(65)));
}

// The cap covers the whole byte count, trailing whitespace included. A valid report padded to
// exactly 16384 bytes still parses, and one more space is refused.
TEST(ParseCommand, RefusesAMessageOverTheCapBeforeReadingIt) {
  std::string doc = R"({"type":"report","note":"")" "}";
  std::string padded = doc + std::string(16384 - doc.size(), ' ');
  EXPECT_TRUE(parses(padded));
  EXPECT_FALSE(parses(padded + " "));
}

// Argument values reach the fields unchanged: the password keeps its spaces, and the preferences
// carry theme and launchAtLogin, while a null nodeId leaves NodeID without a value.
TEST(ParseCommand, CarriesTheArguments) {
  Result<Command> login = ParseCommand(R"({"type":"login","email":"me@example.com","password":" pw "})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Email, "me@example.com");
  EXPECT_EQ(login->Password, " pw ");  // never trimmed
  Result<Command> prefs = ParseCommand(R"({"type":"preferences","preferences":)" + std::string(kPrefs) + "}");
  ASSERT_TRUE(prefs);
  ASSERT_TRUE(prefs->Preferences);
  EXPECT_EQ(prefs->Preferences->Theme, "system");
  EXPECT_TRUE(prefs->Preferences->LaunchAtLogin);
  EXPECT_FALSE(prefs->Preferences->NodeID);
}

// DecodeStrict with a Command target applies the command rules. A note on a state command is
// refused and the earlier Type stays. The 16-byte document {"type":"state"} fails under a cap of 5
// and passes under 1000.
TEST(ParseCommand, DecodeStrictUsesTheCommandRules) {
  Command c;
  c.Type = "before";
  EXPECT_FALSE(DecodeStrict(R"({"type":"state","note":""})", &c, 1000));
  EXPECT_EQ(c.Type, "before");
  EXPECT_FALSE(DecodeStrict(R"({"type":"state"})", &c, 5));  // the caller's cap
  ASSERT_TRUE(DecodeStrict(R"({"type":"state"})", &c, 1000));
  EXPECT_EQ(c.Type, "state");
}

}  // namespace
}  // namespace kestrune
