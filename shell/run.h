// The application's start-up: configuration, data directory, every component
// once, the window, the status-bar item, the signal watcher and the loop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"

namespace kestrune {

inline constexpr std::string_view kStartFailedLine = "客户端启动失败，请检查安装完整性。";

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
