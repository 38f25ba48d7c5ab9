/*
 * Tests the request caps at their exact edges and the reading of the leading action. lineOf builds
 * canonical lines of an exact byte length, so each cap is tried at n and at n+1 bytes.
 * Non-canonical order, an escaped action name, non-objects and broken JSON must all fail with
 * INVALID_INPUT, and every parsed row must carry the id r7.
 */
#include "helper/request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/network/native.h"

namespace kestrune {
namespace {

// A canonical line of the action, padded to exactly n bytes.
std::string lineOf(std::string_view action, size_t n) {
  std::string head = R"({"action":")" + std::string(action) + R"(","id":"r7","pad":")";
  const std::string tail = R"("})";
  // The padding fills whatever the head and the two-byte tail leave. For status at 4096 bytes the
  // head is 36 bytes, so 4058 x's are added.
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(HelperRequest, EachActionIsParsedOnceUnderItsOwnCap) {
  struct Row {
    std::string name;
    std::string line;
    bool parsed;
  } rows[] = {
      {"status at its cap", lineOf("status", kSmallRequestMaxBytes), true},
      {"status one byte over", lineOf("status", kSmallRequestMaxBytes + 1), false},
      {"heartbeat over the small cap", lineOf("heartbeat", kSmallRequestMaxBytes + 1), false},
      {"an unknown action over the small cap", lineOf("reboot", kSmallRequestMaxBytes + 1), false},
      {"stage-update at its cap", lineOf("stage-update", kStageRequestMaxBytes), true},
      {"stage-update over it", lineOf("stage-update", kStageRequestMaxBytes + 1), false},
      {"control at its cap", lineOf("control", kControlRequestMaxBytes), true},
      {"control over it", lineOf("control", kControlRequestMaxBytes + 1), false},
      {"prepare far past the others", lineOf("prepare", kControlRequestMaxBytes * 2), true},
      {"prepare over the protocol's cap", lineOf("prepare", kNativeRequestMaxBytes + 1), false},
      // Only the canonical order earns a large cap.
      {"another order, small", R"({"id":"r7","action":"prepare"})", true},
      {"another order, large", R"({"id":"r7","action":"prepare","pad":")" + std::string(kSmallRequestMaxBytes, 'x') + R"("})",
       false},
      {"an escaped action name", R"({"action":"pre\u0070are","pad":")" + std::string(kSmallRequestMaxBytes, 'x') + R"("})",
       false},
      {"not an object", R"(["action","status"])", false},
      {"not JSON", R"({"action":"status")", false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<HelperRequest> r = ParseRequest(row.line);
    // An ASSERT here ends the whole test at the first mismatching row, so a wrongly parsed line
    // never reaches the id check.
    ASSERT_EQ(r.has_value(), row.parsed);
    if (!r) {
      EXPECT_EQ(CodeOf(r.error()), "INVALID_INPUT");
    } else {
      EXPECT_EQ(r->id, "r7");
      EXPECT_TRUE(r->tree.IsObject());
    }
  }
}

// Covers a name still cut short, a leading space, another member first and a 40-byte name; each of
// these must give no action.
TEST(HelperRequest, TheLeadingActionIsReadFromTheFirstBytes) {
  struct Row {
    std::string head;
    std::optional<std::string> action;
  } rows[] = {
      {R"({"action":"prepare","candidate":{)", "prepare"},
      {R"({"action":"stage-update")", "stage-update"},
      {R"({"action":"prep)", std::nullopt},  // not yet
      {R"({"action":)", std::nullopt},
      {R"( {"action":"prepare")", std::nullopt},
      {R"({"id":"x","action":"prepare")", std::nullopt},
      {R"({"action":")" + std::string(40, 'a') + "\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    std::optional<std::string_view> got = LeadingAction(row.head);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, row.action) << row.head;
  }
}

}  // namespace
}  // namespace kestrune
