// A small JSON tree to build in code and write canonically: the proxy core's
// configurations are made this way. Objects keep their keys in byte order, so
// EncodeJSON writes them sorted whatever order they were set in.
//
//   JSONObject user;
//   user.Set("id", node.Credential).Set("alterId", 0);
//   Result<std::string> text = EncodeJSON(user);
//
// Plain values: copy them freely; a value shared between threads is read only.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"

namespace kestrune {

class JSONElement;
using JSONList = std::vector<JSONElement>;

// An object: unique keys, kept in byte order.
class JSONObject {
 public:
  // Sets the key, replacing the value it had.
  JSONObject& Set(std::string_view key, JSONElement value);
  // The key's value, or nullptr.
  const JSONElement* Find(std::string_view key) const;
  // Defined below JSONElement: clang needs the member type complete.
  size_t Size() const;
  auto begin() const;
  auto end() const;

  // Refuses a key the strict reader would refuse.
  Status EncodeTo(std::string& out, int depth) const;
  bool operator==(const JSONObject&) const;

 private:
  std::vector<std::pair<std::string, JSONElement>> members_;
};

// One value: null, boolean, integer, text, a finished JSON text (written as it
// stands once the strict reader accepts it), list or object.
class JSONElement {
 public:
  using Value = std::variant<std::nullptr_t, bool, int64_t, std::string, RawJSON, JSONList, JSONObject>;

  JSONElement() : value_(nullptr) {}
  JSONElement(std::nullptr_t) : value_(nullptr) {}
  JSONElement(bool b) : value_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JSONElement(I i) : value_(int64_t(i)) {}
  JSONElement(std::string text) : value_(std::move(text)) {}
  JSONElement(std::string_view text) : value_(std::string(text)) {}
  JSONElement(const char* text) : value_(std::string(text)) {}
  JSONElement(RawJSON raw) : value_(std::move(raw)) {}
  JSONElement(JSONList list) : value_(std::move(list)) {}
  JSONElement(JSONObject object) : value_(std::move(object)) {}

  const Value& Get() const { return value_; }
  // The value when it holds a T, else nullptr.
  template <typename T>
  const T* If() const {
    return std::get_if<T>(&value_);
  }

  Status EncodeTo(std::string& out, int depth) const;
  bool operator==(const JSONElement&) const = default;

 private:
  Value value_;
};

inline bool JSONObject::operator==(const JSONObject&) const = default;

inline size_t JSONObject::Size() const { return members_.size(); }
inline auto JSONObject::begin() const { return members_.begin(); }
inline auto JSONObject::end() const { return members_.end(); }

}  // namespace kestrune
