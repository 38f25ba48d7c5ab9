/*
 * Checks the user-facing texts. trayMenu must keep its four entries in order, with the display
 * name placed verbatim. Each dialog question must have two buttons, with cancelIndex pointing at
 * the expected label.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/app/dialogs.h"
#include "shell/app/tray.h"

namespace kestrune {
namespace {

TEST(TrayMenuTest, LabelsCarryTheDisplayNameAsText) {
  // The names include markup-like characters, an underscore and the empty string; each must appear
  // unchanged after the fixed prefix, because labels are built by plain concatenation.
  for (std::string name : {"Kestrune Network", "A_B <b>&amp;", ""}) {
    auto items = trayMenu(name);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].label, "打开 " + name);
    EXPECT_EQ(items[0].action, TrayAction::Open);
    EXPECT_EQ(items[1].label, "断开连接");
    EXPECT_EQ(items[1].action, TrayAction::Disconnect);
    EXPECT_EQ(items[2].action, TrayAction::Separator);
    EXPECT_EQ(items[3].label, "退出");
    EXPECT_EQ(items[3].action, TrayAction::Quit);
  }
}

// The cancel button is the one that keeps things as they are.
TEST(QuestionTest, CancelIsTheSafeChoice) {
  struct Case {
    Question q;
    std::string cancelLabel;
  } cases[] = {
      {quitConfirmQuestion(), "继续使用"},
      {renewalAccountQuestion("a***@example.com"), "取消"},
      {diagnosticsExportQuestion(), "取消"},
      {installUpdateQuestion("1.2.3"), "取消"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q.title);
    ASSERT_EQ(c.q.buttons.size(), 2u);
    ASSERT_GE(c.q.cancelIndex, 0);
    EXPECT_EQ(c.q.buttons[c.q.cancelIndex], c.cancelLabel);
  }
  // Both messages embed their argument unchanged in fixed wording, and these two checks pin the
  // exact text.
  EXPECT_EQ(renewalAccountQuestion("x@y.z").message, "请确认网页中登录的是 x@y.z。系统浏览器可能已登录其他账号。");
  EXPECT_EQ(installUpdateQuestion("2.0.1").message, "将断开连接并安装版本 2.0.1。");
}

}  // namespace
}  // namespace kestrune
