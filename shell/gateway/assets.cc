/*
 * Serves the front end that is compiled into the binary. A request is checked by method, its path
 * is normalised by cleanAssetPath, it is looked up in a table keyed by file path, and it is given
 * a type by contentTypeFor. The handler is built once: it indexes the files, reads the page policy
 * from /index.html, and captures both. As a result, every response, errors included, carries the
 * same policy header.
 */
#include "shell/gateway/assets.h"

#include <map>
#include <memory>
#include <vector>

#include "core/foundation/ascii.h"
#include "shell/gateway/page_policy.h"

namespace kestrune {

namespace {

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// Matched against the lowercased text from the last dot on, so "a.js.map" is JSON and
// "archive.tar.gz" falls back to octet-stream.
constexpr TypeEntry kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".wasm", "application/wasm"},
};

}  // namespace

std::string_view contentTypeFor(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A name with no dot, or whose last dot is its first character as in "/.hidden", has no
  // extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext;
  // ASCII-only lowercasing, so ".PNG" matches ".png"; the dot stays in ext to match the table
  // keys.
  for (char c : name.substr(dot)) ext.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  for (const TypeEntry& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

std::optional<std::string> cleanAssetPath(std::string_view rawPath) {
  std::string decoded;
  for (size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] != '%') {
      decoded.push_back(rawPath[i]);
      continue;
    }
    // A '%' needs two more characters: for "/%4", i is 1 and i+2 equals the size 3, so the path is
    // refused.
    if (i + 2 >= rawPath.size()) return std::nullopt;
    int hi = hexValue(rawPath[i + 1]), lo = hexValue(rawPath[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example "%61" gives 6*16+1 = 97, the letter 'a'; decoding happens before splitting, so
    // "%2e%2e" acts as "..".
    char c = static_cast<char>(hi * 16 + lo);
    // A decoded NUL or slash would let one segment pose as another.
    if (c == '\0' || c == '/') return std::nullopt;
    decoded.push_back(c);
    i += 2;
  }
  std::vector<std::string_view> segments;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty segments from repeated or trailing slashes vanish, and so does "."; ".." drops the
    // previous segment but never climbs above the root, so "/../../etc/passwd" becomes
    // "/etc/passwd".
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  // Nothing left, as for "" or "/", means the index page.
  if (segments.empty()) return std::string("/index.html");
  std::string out;
  for (std::string_view seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  return out;
}

Result<GatewayHandler> frontendHandler(std::span<const EmbeddedFile> files) {
  // Shared so every copy of the returned handler uses one table; the transparent comparator lets
  // the string_view lookup below work without building a string.
  auto table = std::make_shared<std::map<std::string, EmbeddedFile, std::less<>>>();
  for (const EmbeddedFile& f : files) table->emplace(std::string(f.path), f);
  auto index = table->find(std::string_view("/index.html"));
  if (index == table->end()) {
    return Fail(Error::Other(ErrorKind::IO, "embedded front end has no index.html"));
  }
  // The header repeats the policy of the page that is served, never another copy.
  Result<std::string> policy = pagePolicy(index->second.bytes);
  if (!policy) return Fail(Error::Wrap("embedded index.html", policy.error()));
  return GatewayHandler([table, header = headerPolicy(*policy)](const GatewayRequest& r) -> GatewayResponse {
    GatewayResponse resp;
    if (r.method != "GET" && r.method != "HEAD") {
      resp.status = 405;
      resp.Set("Content-Type", "text/plain; charset=utf-8");
      resp.Set("Allow", "GET, HEAD");
      resp.body = "Method Not Allowed\n";
    } else if (std::optional<std::string> path = cleanAssetPath(r.path); !path) {
      resp = invalidRequestResponse();
    } else if (auto it = table->find(*path); it == table->end()) {
      resp = notFoundResponse();
    } else {
      resp.Set("Content-Type", std::string(contentTypeFor(*path)));
      resp.Set("Cache-Control", "no-cache");
      if (r.method == "GET") resp.body = std::string(it->second.bytes);
    }
    // Set after every branch, so 405, 400 and 404 responses carry these headers and the page
    // policy too.
    resp.Set("X-Content-Type-Options", "nosniff");
    resp.Set("Referrer-Policy", "no-referrer");
    resp.Set("Content-Security-Policy", header);
    return resp;
  });
}

}  // namespace kestrune
