/*
 * Serialises JSON values and checked pieces into an output string. writeTree walks a parsed tree,
 * and the token writers re-read their input with StrictJSONAtDepth before appending it. The three
 * numeric writers refuse magnitudes past 2^53-1. Each returns a Status and may leave a partial
 * write in out on failure.
 */
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "core/json.h"

namespace kestrune::detail {

Status writeTree(std::string& out, const JSONValue& v, int depth) {
  // depth grows by one for each array or object level, so nesting deeper than kMaxJSONDepth is
  // refused before anything is written for that value.
  if (depth > kMaxJSONDepth) return invalid();
  switch (v.Kind()) {
    case JSONKind::Null:
      out += "null";
      return Ok();
    case JSONKind::Bool:
      out += v.Bool() ? "true" : "false";
      return Ok();
    case JSONKind::Number:
      // Numbers are written as their kept text, not formatted again.
      out += v.Text();
      return Ok();
    case JSONKind::String:
      appendJSString(out, v.Text());
      return Ok();
    case JSONKind::Array:
      out.push_back('[');
      for (size_t i = 0; i < v.Size(); ++i) {
        if (i) out.push_back(',');
        if (Status st = writeTree(out, v.At(i), depth + 1); !st) return st;
      }
      out.push_back(']');
      return Ok();
    case JSONKind::Object:
      // The reader keeps members sorted by key bytes, unique and allowed.
      out.push_back('{');
      for (size_t i = 0; i < v.Size(); ++i) {
        if (i) out.push_back(',');
        appendJSString(out, v.KeyAt(i));
        out.push_back(':');
        if (Status st = writeTree(out, v.ValueAt(i), depth + 1); !st) return st;
      }
      out.push_back('}');
      return Ok();
  }
  return invalid();
}

// Accepts the token only if it reads as a strict JSON number at this depth, then copies its bytes
// unchanged.
Status writeNumberToken(std::string& out, std::string_view token, int depth) {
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
  // A non-finite value is reported as an internal error rather than as invalid input.
  if (!std::isfinite(v)) {
    return std::unexpected(Error::Other(ErrorKind::Internal, "json: unsupported value: non-finite number"));
  }
  // The reader refuses magnitudes past 2^53-1, so the writer does too.
  if (std::fabs(v) > kMaxSafeInteger) return invalid();
  appendShortestDouble(out, v, true);
  return Ok();
}

Status writeInteger(std::string& out, int64_t v) {
  constexpr int64_t kMax = 9007199254740991;
  if (v > kMax || v < -kMax) return invalid();
  // 24 bytes hold the 20 characters of INT64_MIN; after the range check at most 17 are used.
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

Status checkDictionaryKeys(const std::vector<std::string_view>& keys) {
  bool replaced = false;
  for (std::string_view k : keys) {
    if (IsForbiddenKey(k)) return invalid();
    replaced = replaced || hasInvalidUTF8(k);
  }
  // Forbidden keys are refused in the first pass for every list; the costlier set of written forms
  // is built only when a replacement can happen.
  if (!replaced) return Ok();
  // Invalid bytes become U+FFFD, so two distinct keys may be written alike.
  std::unordered_set<std::string> written;
  for (std::string_view k : keys) {
    if (!written.insert(JSString(k)).second) return invalid();
  }
  return Ok();
}

}  // namespace kestrune::detail
