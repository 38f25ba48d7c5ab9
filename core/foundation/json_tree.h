// The strict reader's document tree. A parsed document is one immutable block
// (its decoded text plus a flat array of nodes) shared by every handle into it,
// so handing a subtree around costs a reference count, not a copy.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/errors.h"

namespace kestrune {

enum class JSONKind : uint8_t { Null, Bool, Number, String, Array, Object };

namespace detail {

// 8 bytes a node: offsets and lengths are 32-bit, and documents are capped at
// 2^28 bytes so the length shares its word with the kind.
struct JSONNode {
  uint32_t off = 0;  // text: byte offset; array/object: index of the first child
  uint32_t bits = 0;  // length << 4 | boolean << 3 | kind
  static constexpr uint32_t kMaxLen = (1u << 28) - 1;

  static JSONNode Make(JSONKind kind, uint32_t off, uint32_t len, bool b = false) {
    return {off, len << 4 | uint32_t(b) << 3 | uint32_t(kind)};
  }
  JSONKind kind() const { return JSONKind(bits & 7); }
  uint32_t len() const { return bits >> 4; }  // text bytes, elements or members
  bool boolean() const { return (bits >> 3) & 1; }
};

// Nodes live in chunks that grow geometrically up to a fixed size, so the
// store never copies what it holds and wastes at most one chunk.
class NodeStore {
 public:
  const JSONNode& operator[](uint32_t i) const {
    auto [c, o] = locate(i);
    return chunks_[c][o];
  }
  void push_back(const JSONNode& n) {
    auto [c, o] = locate(size_);
    if (c == chunks_.size()) chunks_.emplace_back(new JSONNode[capacity(c)]);
    chunks_[c][o] = n;
    ++size_;
  }
  uint32_t size() const { return size_; }

 private:
  static constexpr unsigned kFirstBits = 6;  // 64 nodes in the first chunk
  static constexpr unsigned kMaxBits = 16;   // 65536 nodes in the largest

  static std::pair<size_t, uint32_t> locate(uint32_t i) {
    if (i < (1u << kFirstBits)) return {0, i};
    if (i < (1u << kMaxBits)) {
      const unsigned w = unsigned(std::bit_width(i));
      return {w - kFirstBits, i - (1u << (w - 1))};
    }
    const uint32_t k = i - (1u << kMaxBits);
    return {kMaxBits - kFirstBits + 1 + (k >> kMaxBits), k & ((1u << kMaxBits) - 1)};
  }
  static size_t capacity(size_t chunk) {
    if (chunk == 0) return 1u << kFirstBits;
    if (chunk <= kMaxBits - kFirstBits) return size_t(1) << (chunk + kFirstBits - 1);
    return size_t(1) << kMaxBits;
  }

  std::vector<std::unique_ptr<JSONNode[]>> chunks_;
  uint32_t size_ = 0;
};

struct JSONDoc {
  std::string text;  // strings are decoded in place, numbers kept as written
  NodeStore nodes;   // an object's members are (key, value) pairs, sorted by key
};

}  // namespace detail

// A handle to one node of a parsed document. The default value is the empty
// untyped value, which reads and writes as null.
class JSONValue {
 public:
  JSONValue() = default;

  JSONKind Kind() const { return node().kind(); }
  bool IsNull() const { return Kind() == JSONKind::Null; }
  bool IsBool() const { return Kind() == JSONKind::Bool; }
  bool IsNumber() const { return Kind() == JSONKind::Number; }
  bool IsString() const { return Kind() == JSONKind::String; }
  bool IsArray() const { return Kind() == JSONKind::Array; }
  bool IsObject() const { return Kind() == JSONKind::Object; }

  bool Bool() const { return node().boolean(); }
  // The decoded text of a string, or the token of a number, as it stood.
  std::string_view Text() const;
  // Elements of an array or members of an object.
  size_t Size() const;
  JSONValue At(size_t i) const;            // array element
  std::string_view KeyAt(size_t i) const;  // object member key, in byte order
  JSONValue ValueAt(size_t i) const;       // object member value
  std::optional<JSONValue> Find(std::string_view key) const;

  // Lets a whole document tree be read back without a copy.
  const detail::JSONDoc* Doc() const { return doc_.get(); }
  uint32_t Index() const { return idx_; }

 private:
  friend class JSONReader;
  JSONValue(std::shared_ptr<const detail::JSONDoc> doc, uint32_t idx)
      : doc_(std::move(doc)), idx_(idx) {}
  const detail::JSONNode& node() const;

  std::shared_ptr<const detail::JSONDoc> doc_;
  uint32_t idx_ = 0;
};

inline constexpr int kMaxJSONDepth = 32;
inline constexpr double kMaxSafeInteger = 9007199254740991.0;

// Reads a whole document strictly: UTF-8 only, depth at most 32, no duplicate or
// forbidden keys, numbers within +-(2^53-1). Every refusal is INVALID_INPUT.
Result<JSONValue> StrictJSON(std::string_view bytes, size_t maxBytes);

// As StrictJSON, for a value that will stand at the given depth of an enclosing
// document (the canonical writer checks embedded JSON with it).
Result<JSONValue> StrictJSONAtDepth(std::string_view bytes, size_t maxBytes, int depth);

// Whether the text is one of the keys the reader refuses.
bool IsForbiddenKey(std::string_view key);

}  // namespace kestrune
