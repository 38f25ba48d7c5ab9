/*
 * Checks that trayMenu returns Open, Disconnect, a separator and Quit in that order, with the
 * display name appended unchanged to the first label, even with markup characters or an empty
 * name.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/app/tray.h"

namespace kestrune {
namespace {

TEST(TrayMenuTest, LabelsCarryTheDisplayNameAsText) {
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

}  // namespace
}  // namespace kestrune
