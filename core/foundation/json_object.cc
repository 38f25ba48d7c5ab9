/*
 * Keeps a JSONObject's members in a vector sorted by key bytes, so Set and Find binary-search it
 * through lowerBound and EncodeTo writes members in stored order without sorting. EncodeTo first
 * hands every key to detail::checkDictionaryKeys and returns its refusal before writing anything,
 * then writes each value through detail::encodeValue at depth + 1. JSONElement::EncodeTo writes
 * null and lists itself, sends objects back to JSONObject::EncodeTo at the same depth, and leaves
 * every other kind to encodeValue.
 */
#include "core/foundation/json_object.h"

#include <algorithm>

namespace kestrune {

namespace {

auto lowerBound(auto& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const auto& member, std::string_view k) { return member.first < k; });
}

}  // namespace

JSONObject& JSONObject::Set(std::string_view key, JSONElement value) {
  // The lower bound is both where a present key sits and where a new one keeps the order: with
  // keys "a" and "z", Set("b") inserts between them, while setting "a" again replaces its value
  // and Size stays the same.
  auto it = lowerBound(members_, key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members_.emplace(it, std::string(key), std::move(value));
  }
  return *this;
}

const JSONElement* JSONObject::Find(std::string_view key) const {
  auto it = lowerBound(members_, key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Status JSONObject::EncodeTo(std::string& out, int depth) const {
  std::vector<std::string_view> keys;
  keys.reserve(members_.size());
  for (const auto& [k, _] : members_) keys.push_back(k);
  if (Status st = detail::checkDictionaryKeys(keys); !st) return st;
  out.push_back('{');
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJSString(out, members_[i].first);
    out.push_back(':');
    // A refusal from a nested value returns at once, so out may already hold part of the text.
    if (Status st = detail::encodeValue(out, members_[i].second, depth + 1); !st) return st;
  }
  out.push_back('}');
  return Ok();
}

Status JSONElement::EncodeTo(std::string& out, int depth) const {
  return std::visit(
      [&](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
          return Ok();
        } else if constexpr (std::is_same_v<T, JSONList>) {
          out.push_back('[');
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out.push_back(',');
            if (Status st = detail::encodeValue(out, v[i], depth + 1); !st) return st;
          }
          out.push_back(']');
          return Ok();
        } else if constexpr (std::is_same_v<T, JSONObject>) {
          // The same depth is passed on because JSONObject::EncodeTo adds one for its own members.
          return v.EncodeTo(out, depth);
        } else {
          return detail::encodeValue(out, v, depth);
        }
      },
      value_);
}

}  // namespace kestrune
