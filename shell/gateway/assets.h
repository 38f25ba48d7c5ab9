// The embedded front end: files compiled into the binary by the build (see
// embed.cmake) and the file server that answers the page's requests for them.
//
//   KESTRUNE_DECLARE_EMBEDDED(frontendFiles);
//   Result<GatewayHandler> files = frontendHandler(frontendFiles());
//
// Immutable once built: safe on any thread.
#pragma once

#include <span>
#include <string_view>

#include "core/foundation/errors.h"
#include "shell/gateway/security.h"

namespace kestrune {

struct EmbeddedFile {
  std::string_view path;   // URL path, "/index.html"
  std::string_view bytes;
};

// The generated source defines `std::span<const EmbeddedFile> kestrune::name()`;
// declare it in namespace kestrune, outside any anonymous namespace.
#define KESTRUNE_DECLARE_EMBEDDED(name) std::span<const EmbeddedFile> name()

// The content type sent for a file, chosen by its extension.
std::string_view contentTypeFor(std::string_view path);

// The request path as a file path: percent-decoded, "." and ".." resolved,
// repeated slashes folded, "/" standing for "/index.html". None when the path
// cannot be decoded.
std::optional<std::string> cleanAssetPath(std::string_view rawPath);

// Serves GET and HEAD for the files, each response carrying the policy of the
// page's meta element as a header; fails without an "/index.html" or when
// that page does not carry exactly one policy.
Result<GatewayHandler> frontendHandler(std::span<const EmbeddedFile> files);

}  // namespace kestrune
