#include "core/schema.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(Preferences, DecodesAndChecksEveryMember) {
  struct Case {
    const char* doc;
    bool ok;
  } cases[] = {
      {R"({"mode":"rule","nodeId":null,"autoConnect":true,"launchAtLogin":false,"closeBehavior":"ask","theme":"light"})", true},
      {R"({"mode":"global","nodeId":"n1","autoConnect":false,"launchAtLogin":false,"closeBehavior":"tray","theme":"dark"})", true},
      {R"({"mode":"rule","nodeId":"","autoConnect":true,"launchAtLogin":false,"closeBehavior":"ask","theme":"light"})", false},
      {R"({"mode":"rule","autoConnect":true,"launchAtLogin":false,"closeBehavior":"ask","theme":"light"})", false},
      {R"({"mode":"Rule","nodeId":null,"autoConnect":true,"launchAtLogin":false,"closeBehavior":"ask","theme":"light"})", false},
      {R"({"mode":"rule","nodeId":null,"autoConnect":true,"launchAtLogin":false,"closeBehavior":"quit","theme":"light"})", false},
      {R"({"mode":"rule","nodeId":null,"autoConnect":true,"launchAtLogin":false,"closeBehavior":"ask","theme":"auto"})", false},
      {R"({"mode":"rule","nodeId":null,"autoConnect":"yes","launchAtLogin":false,"closeBehavior":"ask","theme":"light"})", false},
      {R"({"mode":"rule","nodeId":null,"autoConnect":true,"launchAtLogin":null,"closeBehavior":"ask","theme":"light"})", false},
      {R"({"mode":"rule","nodeId":null,"autoConnect":true,"launchAtLogin":false,"closeBehavior":"ask","theme":"light","extra":1})", false},
  };
  for (const auto& c : cases) {
    Preferences p;
    EXPECT_EQ(DecodeStrict(c.doc, &p, 4096).has_value(), c.ok) << c.doc;
  }
  Preferences p;
  p.Mode = "rule";
  p.CloseBehavior = "tray";
  p.Theme = "system";
  p.NodeID = std::string(256, 'n');
  EXPECT_TRUE(p.Validate());
  p.NodeID = std::string(257, 'n');
  EXPECT_FALSE(p.Validate());
}

TEST(Preferences, WritesCanonicallyAndReadsBack) {
  Preferences p{"global", std::string("node"), true, false, "ask", "dark"};
  Result<std::string> text = EncodeJSON(p);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"mode":"global","nodeId":"node","autoConnect":true,"launchAtLogin":false,"closeBehavior":"ask","theme":"dark"})");
  Preferences back;
  ASSERT_TRUE(DecodeStrict(*text, &back, 4096));
  EXPECT_EQ(back, p);
  p.NodeID.reset();
  EXPECT_EQ(EncodeJSON(p)->find(R"("nodeId":null)") != std::string::npos, true);
}

}  // namespace
}  // namespace kestrune
