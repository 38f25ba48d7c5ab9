// The application's start-up: configuration, data directory, every component
// once, the window, the status-bar item, the signal watcher and the loop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"

namespace kestrune {

inline constexpr std::string_view kStartFailedLine = "客户端启动失败，请检查安装完整性。";
// Without a display the installation is fine: the user is told where to start it.
inline constexpr std::string_view kNoDisplayLine = "未找到图形显示，请在桌面会话中启动客户端。";
// The error run returns when no display can be opened.
inline constexpr std::string_view kNoDisplay = "no display";

// The line written to standard error for a start-up failure.
std::string_view startFailureLine(const Error& e);

// The installed root (the executable's directory joined with "..") and the
// resource directory beneath it ("share/<name>").
struct ResourcePaths {
  std::string root;
  std::string resources;
};
ResourcePaths resourcePaths(std::string_view executable);

// The whole start-up and the event loop; the loop's result.
[[nodiscard]] Status run(const std::vector<std::string>& argv);

}  // namespace kestrune
