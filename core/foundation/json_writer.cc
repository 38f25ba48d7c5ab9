/*
 * Writes JSON in canonical form and refuses any value the strict reader would refuse. writeTree
 * and writeNode copy a parsed document straight from its node array. writeNumberToken and writeRaw
 * re-read their input with StrictJSONAtDepth at the depth they will occupy, so range, depth and
 * key rules come from the reader itself. The numeric writers apply the same bound of 2^53-1, and
 * checkDictionaryKeys refuses key sets that would clash once invalid bytes are replaced.
 */
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "core/foundation/json.h"

namespace kestrune::detail {

using detail::JSONDoc;
using detail::JSONNode;

namespace {

// Walks the document's nodes directly: no handle (and no reference count) per node.
Status writeNode(std::string& out, const JSONDoc& doc, uint32_t idx, int depth) {
  // Depth is checked on entry, so a tree parsed alone but written inside other containers is still
  // refused past kMaxJSONDepth.
  if (depth > kMaxJSONDepth) return invalid();
  const JSONNode& n = doc.nodes[idx];
  switch (n.kind()) {
    case JSONKind::Null:
      out += "null";
      return Ok();
    case JSONKind::Bool:
      out += n.boolean() ? "true" : "false";
      return Ok();
    case JSONKind::Number:
      // Numbers are copied as their stored token; strings go through appendJSString so their
      // escapes are canonical.
      out.append(doc.text, n.off, n.len());
      return Ok();
    case JSONKind::String:
      appendJSString(out, std::string_view(doc.text).substr(n.off, n.len()));
      return Ok();
    case JSONKind::Array:
      out.push_back('[');
      for (uint32_t i = 0; i < n.len(); ++i) {
        if (i) out.push_back(',');
        if (Status st = writeNode(out, doc, n.off + i, depth + 1); !st) return st;
      }
      out.push_back(']');
      return Ok();
    case JSONKind::Object:
      // The reader keeps members sorted by key bytes, unique and allowed.
      out.push_back('{');
      for (uint32_t i = 0; i < n.len(); ++i) {
        if (i) out.push_back(',');
        // An object's children alternate key and value nodes starting at n.off, so member i has
        // its key at off + 2i and its value right after it.
        const JSONNode& key = doc.nodes[n.off + 2 * i];
        appendJSString(out, std::string_view(doc.text).substr(key.off, key.len()));
        out.push_back(':');
        if (Status st = writeNode(out, doc, n.off + 2 * i + 1, depth + 1); !st) return st;
      }
      out.push_back('}');
      return Ok();
  }
  return invalid();
}

}  // namespace

Status writeTree(std::string& out, const JSONValue& v, int depth) {
  // A default handle has no document and writes as null, still subject to the depth limit.
  if (v.Doc() == nullptr) {
    if (depth > kMaxJSONDepth) return invalid();
    out += "null";
    return Ok();
  }
  return writeNode(out, *v.Doc(), v.Index(), depth);
}

Status writeNumberToken(std::string& out, std::string_view token, int depth) {
  // The reader would take " 1 " as a number, but a token never carries whitespace.
  if (token.empty() || scanJSONNumber(token) != token.size()) return invalid();
  // The reader at this depth applies the range and depth rules, and IsNumber then rules out any
  // other kind.
  Result<JSONValue> v = StrictJSONAtDepth(token, token.size(), depth);
  if (!v) return std::unexpected(v.error());
  if (!v->IsNumber()) return invalid();
  out += token;
  return Ok();
}

Status writeRaw(std::string& out, std::string_view bytes, int depth) {
  Result<JSONValue> v = StrictJSONAtDepth(bytes, bytes.size(), depth);
  if (!v) return std::unexpected(v.error());
  out += bytes;
  return Ok();
}

Status writeDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // Non-finite values are reported with ErrorKind::Internal, a different kind from the invalid()
    // refusals used everywhere else here.
    return std::unexpected(Error::Other(ErrorKind::Internal, "json: unsupported value: non-finite number"));
  }
  // The reader refuses magnitudes past 2^53-1, so the writer does too.
  if (std::fabs(v) > kMaxSafeInteger) return invalid();
  appendShortestDouble(out, v, true);
  return Ok();
}

Status writeInteger(std::string& out, int64_t v) {
  constexpr int64_t kMax = 9007199254740991;
  // The bound is symmetric, so -2^53 is refused as well as 2^53.
  if (v > kMax || v < -kMax) return invalid();
  // 24 bytes hold any 64-bit integer in decimal with its sign, at most 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
  return Ok();
}

Status writeUnsigned(std::string& out, uint64_t v) {
  if (v > 9007199254740991ULL) return invalid();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
  return Ok();
}

// Forbidden keys fail at once. The set of written forms is built only when some key contains
// invalid UTF-8, the case where replacement can make two keys print alike.
Status checkDictionaryKeys(const std::vector<std::string_view>& keys) {
  bool replaced = false;
  for (std::string_view k : keys) {
    if (IsForbiddenKey(k)) return invalid();
    replaced = replaced || hasInvalidUTF8(k);
  }
  if (!replaced) return Ok();
  // Invalid bytes become U+FFFD, so two distinct keys may be written alike.
  std::unordered_set<std::string> written;
  for (std::string_view k : keys) {
    // JSString gives the exact written form, so a failed insert means two keys would appear
    // identical in the output.
    if (!written.insert(JSString(k)).second) return invalid();
  }
  return Ok();
}

}  // namespace kestrune::detail
