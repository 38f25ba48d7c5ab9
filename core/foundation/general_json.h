// The lenient JSON codec for the few documents that are not ours to hold to the
// strict rules: the telemetry queue and post bodies, the report reply and the
// DNS-over-HTTPS answer.
//
// Reading: unknown members are ignored, member names match in any letter case
// (an exact match first), a later duplicate member wins, every number is a
// double, invalid UTF-8 inside strings becomes U+FFFD. Missing members leave
// their field as it was; null leaves a plain field as it was and empties an
// optional, a list or a tree value.
// Writing: compact, record fields in declaration order, dictionary keys in byte
// order, strings as the web platform's JSON.stringify writes them but with "<",
// ">", "&", U+2028 and U+2029 escaped and invalid UTF-8 (kept lone surrogates
// included) written as U+FFFD, numbers in the script engine's form.
//
//   struct Reply {
//     std::string Code;
//     static constexpr auto JSONFields() { return std::tuple{jsonField("code", &Reply::Code)}; }
//   };
//   Reply reply;
//   if (DecodeGeneral(body, &reply)) ...                      // {"CODE":"AB12CD","x":1} reads
//   GeneralObject row;
//   row.Set("name", "a").Set("ok", false).Set("ms", 12);       // kept in the order set
//   Result<std::string> text = EncodeGeneral(row);             // {"ms":12,"name":"a","ok":false}
//
// Records use the same field tables as the strict codec (jsonField); only the
// names and kOmitEmpty matter here. Values are plain data: copy them freely; a
// value shared between threads is read only.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"

namespace kestrune {

class GeneralValue;
using GeneralList = std::vector<GeneralValue>;

// A dictionary that keeps its members in the order they were first set.
class GeneralObject {
 public:
  // Sets the key, replacing its value in place when it is there.
  GeneralObject& Set(std::string_view key, GeneralValue value);
  // The key's value (exact name), or nullptr.
  const GeneralValue* Find(std::string_view key) const;
  // Defined below GeneralValue: clang needs the member type complete.
  size_t Size() const;
  bool Empty() const;
  auto begin() const;
  auto end() const;
  // The member names in the order set.
  std::vector<std::string> Keys() const;

  // Dictionaries: the same members with equal values, whatever their order.
  bool operator==(const GeneralObject& other) const;

 private:
  friend class GeneralReader;
  std::vector<std::pair<std::string, GeneralValue>> members_;
};

// One untyped value: null, boolean, number, text, list or dictionary.
class GeneralValue {
 public:
  using Value = std::variant<std::nullptr_t, bool, double, std::string, GeneralList, GeneralObject>;

  GeneralValue() : value_(nullptr) {}
  GeneralValue(std::nullptr_t) : value_(nullptr) {}
  GeneralValue(bool b) : value_(b) {}
  template <typename N>
    requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>)
  GeneralValue(N n) : value_(double(n)) {}
  GeneralValue(std::string text) : value_(std::move(text)) {}
  GeneralValue(std::string_view text) : value_(std::string(text)) {}
  GeneralValue(const char* text) : value_(std::string(text)) {}
  GeneralValue(GeneralList list) : value_(std::move(list)) {}
  GeneralValue(GeneralObject object) : value_(std::move(object)) {}

  const Value& Get() const { return value_; }
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
  // The value when it holds a T, else nullptr.
  template <typename T>
  const T* If() const {
    return std::get_if<T>(&value_);
  }

  bool operator==(const GeneralValue&) const = default;

 private:
  Value value_;
};

inline size_t GeneralObject::Size() const { return members_.size(); }
inline bool GeneralObject::Empty() const { return members_.empty(); }
inline auto GeneralObject::begin() const { return members_.begin(); }
inline auto GeneralObject::end() const { return members_.end(); }

// Deeper documents are refused on reading and writing: the tree is walked by
// recursion.
inline constexpr int kGeneralJSONMaxDepth = 512;

// Reads one document; INVALID_INPUT for anything that is not JSON (a leading
// byte-order mark, an escaped lone surrogate, a number past the double range
// and nesting past kGeneralJSONMaxDepth included).
Result<GeneralValue> GeneralJSON(std::string_view bytes);

// Appends a text as a JSON string in this codec's form.
void appendGeneralString(std::string& out, std::string_view text);
// JSON string text for the writers that never refuse: invalid bytes become
// U+FFFD (as raw text, or as the escape when invalidAsEscape), U+2028 and
// U+2029 are escaped, and with htmlSafe so are "<", ">" and "&".
void appendJSONStringLenient(std::string& out, std::string_view text, bool htmlSafe, bool invalidAsEscape);

namespace detail {

Status generalInvalid();
Status writeGeneralValue(std::string& out, const GeneralValue& v, int depth);
Status writeGeneralNumber(std::string& out, double v);
// Whether a member name matches a field name regardless of letter case.
bool generalNameFolds(std::string_view member, std::string_view field);

template <typename T>
struct GeneralIsOptional : std::false_type {};
template <typename T>
struct GeneralIsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct GeneralIsVector : std::false_type {};
template <typename T, typename A>
struct GeneralIsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct GeneralIsMap : std::false_type {};
template <typename V, typename C, typename A>
struct GeneralIsMap<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
Status generalDecode(const GeneralValue& v, T& out);

template <typename T>
Status generalDecodeRecord(const GeneralObject& obj, T& out) {
  constexpr auto fields = T::JSONFields();
  constexpr size_t n = std::tuple_size_v<decltype(fields)>;
  for (const auto& [key, value] : obj) {
    // An exact name wins over one that differs in letter case.
    bool found = false;
    Status st = Ok();
    for (int pass = 0; pass < 2 && !found; ++pass) {
      [&]<size_t... I>(std::index_sequence<I...>) {
        auto one = [&](const auto& f) {
          if (found || f.name == "-") return;
          if (pass == 0 ? f.name == key : generalNameFolds(key, f.name)) {
            found = true;
            st = generalDecode(value, out.*(f.member));
          }
        };
        (one(std::get<I>(fields)), ...);
      }(std::make_index_sequence<n>{});
    }
    if (!st) return st;
  }
  return Ok();
}

template <typename T>
Status generalDecode(const GeneralValue& v, T& out) {
  if constexpr (std::is_same_v<T, GeneralValue>) {
    out = v;
    return Ok();
  } else if constexpr (GeneralIsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return Ok();
    }
    typename T::value_type fresh{};
    if (out) fresh = *out;
    if (Status st = generalDecode(v, fresh); !st) return st;
    out = std::move(fresh);
    return Ok();
  } else {
    if (v.IsNull()) {
      // null empties a list or dictionary and leaves anything else as it was.
      if constexpr (GeneralIsVector<T>::value || GeneralIsMap<T>::value ||
                    std::is_same_v<T, GeneralObject>) {
        out = T{};
      }
      return Ok();
    }
    if constexpr (std::is_same_v<T, bool>) {
      const bool* b = v.If<bool>();
      if (b == nullptr) return generalInvalid();
      out = *b;
      return Ok();
    } else if constexpr (std::is_integral_v<T>) {
      const double* d = v.If<double>();
      if (d == nullptr || *d != std::trunc(*d)) return generalInvalid();
      constexpr double limit = 2.0 * double(T(1) << (std::numeric_limits<T>::digits - 1));
      constexpr double low = std::is_signed_v<T> ? -limit : 0.0;
      if (*d < low || *d >= limit) return generalInvalid();
      out = static_cast<T>(*d);
      return Ok();
    } else if constexpr (std::is_floating_point_v<T>) {
      const double* d = v.If<double>();
      if (d == nullptr) return generalInvalid();
      out = static_cast<T>(*d);
      return Ok();
    } else if constexpr (std::is_same_v<T, std::string>) {
      const std::string* s = v.If<std::string>();
      if (s == nullptr) return generalInvalid();
      out = *s;
      return Ok();
    } else if constexpr (std::is_same_v<T, GeneralObject>) {
      const GeneralObject* o = v.If<GeneralObject>();
      if (o == nullptr) return generalInvalid();
      out = *o;
      return Ok();
    } else if constexpr (GeneralIsVector<T>::value) {
      const GeneralList* l = v.If<GeneralList>();
      if (l == nullptr) return generalInvalid();
      T list;
      list.reserve(l->size());
      for (const GeneralValue& e : *l) {
        typename T::value_type fresh{};
        if (Status st = generalDecode(e, fresh); !st) return st;
        list.push_back(std::move(fresh));
      }
      out = std::move(list);
      return Ok();
    } else if constexpr (GeneralIsMap<T>::value) {
      const GeneralObject* o = v.If<GeneralObject>();
      if (o == nullptr) return generalInvalid();
      T dict;
      for (const auto& [k, e] : *o) {
        typename T::mapped_type fresh{};
        if (Status st = generalDecode(e, fresh); !st) return st;
        dict.insert_or_assign(k, std::move(fresh));
      }
      out = std::move(dict);
      return Ok();
    } else if constexpr (JSONRecord<T>) {
      const GeneralObject* o = v.If<GeneralObject>();
      if (o == nullptr) return generalInvalid();
      return generalDecodeRecord(*o, out);
    } else {
      static_assert(sizeof(T) == 0, "no general JSON form for this type");
    }
  }
}

template <typename T>
bool generalEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (GeneralIsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, GeneralValue>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, GeneralObject>) {
    return v.Empty();
  } else if constexpr (std::is_same_v<T, std::string> || GeneralIsVector<T>::value ||
                       GeneralIsMap<T>::value) {
    return v.empty();
  } else {
    return false;
  }
}

template <typename T>
Status generalEncode(std::string& out, const T& v, int depth) {
  if (depth > kGeneralJSONMaxDepth) return generalInvalid();
  if constexpr (std::is_same_v<T, GeneralValue>) {
    return writeGeneralValue(out, v, depth);
  } else if constexpr (std::is_same_v<T, GeneralObject>) {
    return writeGeneralValue(out, GeneralValue(v), depth);
  } else if constexpr (GeneralIsOptional<T>::value) {
    if (!v) {
      out += "null";
      return Ok();
    }
    return generalEncode(out, *v, depth);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
    return Ok();
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
    return Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    return writeGeneralNumber(out, double(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    appendGeneralString(out, v);
    return Ok();
  } else if constexpr (GeneralIsVector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      if (Status st = generalEncode(out, v[i], depth + 1); !st) return st;
    }
    out.push_back(']');
    return Ok();
  } else if constexpr (GeneralIsMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {  // std::string order is byte order
      if (!first) out.push_back(',');
      first = false;
      appendGeneralString(out, k);
      out.push_back(':');
      if (Status st = generalEncode(out, e, depth + 1); !st) return st;
    }
    out.push_back('}');
    return Ok();
  } else if constexpr (JSONRecord<T>) {
    return encodeRecordFields(
        out, v, [](const auto& m) { return generalEmpty(m); },
        [](std::string& o, std::string_view name) { appendGeneralString(o, name); },
        [&](const auto& m) { return generalEncode(out, m, depth + 1); });
  } else {
    static_assert(sizeof(T) == 0, "no general JSON form for this type");
  }
}

}  // namespace detail

// Reads a document into a fresh copy of *target, which is replaced only when the
// whole document fits (fields the document does not name keep the values the
// target had). INVALID_INPUT otherwise.
template <typename T>
Status DecodeGeneral(std::string_view bytes, T* target) {
  if (target == nullptr) return Fail(kInvalidInput);
  Result<GeneralValue> tree = GeneralJSON(bytes);
  if (!tree) return std::unexpected(tree.error());
  T fresh = *target;
  if (Status st = detail::generalDecode(*tree, fresh); !st) return st;
  *target = std::move(fresh);
  return Ok();
}

// Writes a value in this codec's form; fails for a non-finite number and for
// nesting past kGeneralJSONMaxDepth.
template <typename T>
Result<std::string> EncodeGeneral(const T& value) {
  std::string out;
  if (Status st = detail::generalEncode(out, value, 0); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace kestrune
