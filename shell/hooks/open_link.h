// Opening pages in the user's browser through xdg-open.
//
//   deps.OpenExternal = linkOpener(asker, xdgOpen());
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/foundation/errors.h"
#include "shell/hooks/controller_hooks.h"

namespace kestrune {

inline constexpr std::chrono::seconds kOpenerLimit{5};

// Runs argv (searched in PATH) in a session of its own with no terminal I/O
// and waits at most `limit` for it: Ok for exit status 0, an IO error for a
// program that cannot start, fails or dies. A program still running at the
// limit counts as having opened the page (some openers stay with the browser);
// it is reaped later.
[[nodiscard]] Status runOpener(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// `program <url>` with runOpener.
BrowserOpener xdgOpen(std::string program = "xdg-open", std::chrono::milliseconds limit = kOpenerLimit);

}  // namespace kestrune
