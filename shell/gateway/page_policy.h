// The page's own content-security policy, read from the page that is served:
// the one meta element with http-equiv "Content-Security-Policy" outside
// comments. The response header is built from it, so the two cannot differ.
//
//   Result<std::string> p = pagePolicy(indexHtml);   // p: "default-src 'self'; ..."
//   std::string header = headerPolicy(*p);
//
// Pure functions: safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/foundation/errors.h"

namespace kestrune {

// The content of the page's one policy meta element. An error, saying why,
// for a page with none, with more than one, or with one whose content is
// missing, empty or holds a character reference (not decoded here).
[[nodiscard]] Result<std::string> pagePolicy(std::string_view html);

// The same policy as a response header, where framing can be refused too (a
// meta element cannot say frame-ancestors).
std::string headerPolicy(std::string_view pagePolicy);

}  // namespace kestrune
