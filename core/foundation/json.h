// Strict typed decoding and the canonical writer, both driven by one field table
// per record:
//
//   struct Point {
//     int64_t X = 0;
//     std::optional<std::string> Label;
//     static constexpr auto JSONFields() {
//       return std::tuple{jsonField("x", &Point::X),
//                         jsonField("label", &Point::Label, kNullable)};
//     }
//     Status Validate() const;  // optional; run after every strict decode
//   };
//
// Types: bool, integers, float, double, std::string, JSONNumber (a number kept as
// its token), RawJSON (a JSON text kept as bytes), JSONValue (an untyped tree),
// std::optional<T> (a reference: absent is null), std::vector<T> (a list that
// always exists), std::array<T, N>, std::map<std::string, T> (a dictionary) and
// records. A nullable list or dictionary is std::optional<std::vector<T>>, so
// that "absent" and "empty" stay apart.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json_tree.h"
#include "core/foundation/jstext.h"

namespace kestrune {

// A JSON number held as its token, exactly as written.
struct JSONNumber {
  std::string Token;
  bool operator==(const JSONNumber&) const = default;
};

// A JSON text held as bytes; written out unchanged once the strict reader accepts it.
struct RawJSON {
  std::string Bytes;
  bool operator==(const RawJSON&) const = default;
};

enum JSONFieldFlags : uint8_t {
  kRequired = 0,
  kOmitEmpty = 1,  // may be absent when decoding; left out when empty on writing
  kNullable = 2,   // may be null when decoding
};
// A field named "-" is neither read nor written.

template <typename Owner, typename Member>
struct JSONFieldDesc {
  using owner_type = Owner;
  using member_type = Member;
  std::string_view name;
  Member Owner::*member;
  uint8_t flags;
  std::string_view defaultLiteral;  // stands in for an absent member when set
};

template <typename Owner, typename Member>
constexpr JSONFieldDesc<Owner, Member> jsonField(std::string_view name, Member Owner::*member,
                                                 uint8_t flags = kRequired,
                                                 std::string_view defaultLiteral = {}) {
  return {name, member, flags, defaultLiteral};
}

template <typename T>
concept JSONRecord = requires { T::JSONFields(); };

template <typename T>
concept SchemaValidator = requires(const T& t) {
  { t.Validate() } -> std::same_as<Status>;
};

// A type that decodes itself from a tree instead of by its field table.
template <typename T>
concept CustomDecoded = requires(const JSONValue& v, T& t) {
  { T::DecodeTree(v, t) } -> std::same_as<Status>;
};

// A type that writes itself canonically, given the depth it stands at.
template <typename T>
concept CustomEncoded = requires(const T& t, std::string& out, int depth) {
  { t.EncodeTo(out, depth) } -> std::same_as<Status>;
};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

inline std::unexpected<Error> invalid() { return Fail(kInvalidInput); }

template <typename T>
Status decodeValue(const JSONValue& node, T& out, bool nullable);

template <typename T>
Status decodeInteger(const JSONValue& node, T& out) {
  if (!node.IsNumber()) return invalid();
  std::optional<double> v = jsonNumberToDouble(node.Text());
  if (!v || *v != std::trunc(*v)) return invalid();
  // The reader keeps every number within +-(2^53-1), so these bounds are exact.
  if (*v < double(std::numeric_limits<T>::min()) || *v > double(std::numeric_limits<T>::max())) {
    return invalid();
  }
  out = static_cast<T>(*v);
  return Ok();
}

template <typename T>
Status decodeRecord(const JSONValue& node, T& out) {
  if (!node.IsObject()) return invalid();
  constexpr auto fields = T::JSONFields();
  for (size_t i = 0; i < node.Size(); ++i) {
    const std::string_view key = node.KeyAt(i);
    const bool known = std::apply(
        [&](const auto&... f) { return ((f.name != "-" && f.name == key) || ...); }, fields);
    if (!known) return invalid();
  }
  Status st = Ok();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) -> bool {
          if (field.name == "-") return true;  // kept out of JSON
          auto& member = out.*(field.member);
          if (std::optional<JSONValue> v = node.Find(field.name)) {
            st = decodeValue(*v, member, (field.flags & kNullable) != 0);
          } else if (!field.defaultLiteral.empty()) {
            Result<JSONValue> lit = StrictJSON(field.defaultLiteral, field.defaultLiteral.size());
            st = lit ? decodeValue(*lit, member, (field.flags & kNullable) != 0)
                     : Status(std::unexpected(lit.error()));
          } else if (!(field.flags & kOmitEmpty)) {
            st = invalid();
          }
          return st.has_value();
        };
        (one(f) && ...);
      },
      fields);
  return st;
}

template <typename T>
Status decodeKind(const JSONValue& node, T& out) {
  if constexpr (CustomDecoded<T>) {
    return T::DecodeTree(node, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!node.IsBool()) return invalid();
    out = node.Bool();
    return Ok();
  } else if constexpr (kIsInteger<T>) {
    return decodeInteger(node, out);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    if (!node.IsNumber()) return invalid();
    std::optional<double> v = jsonNumberToDouble(node.Text());
    if (!v) return invalid();
    if (std::is_same_v<T, float> && std::fabs(*v) > double(std::numeric_limits<float>::max())) {
      return invalid();
    }
    out = static_cast<T>(*v);
    return Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!node.IsString()) return invalid();
    out.assign(node.Text());
    return Ok();
  } else if constexpr (std::is_same_v<T, JSONNumber>) {
    if (!node.IsNumber()) return invalid();
    out.Token.assign(node.Text());
    return Ok();
  } else if constexpr (std::is_same_v<T, JSONValue>) {
    out = node;
    return Ok();
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type fresh{};
    if (Status st = decodeValue(node, fresh, false); !st) return st;
    out = std::move(fresh);
    return Ok();
  } else if constexpr (IsVector<T>::value) {
    if (!node.IsArray()) return invalid();
    T list;
    list.reserve(node.Size());
    for (size_t i = 0; i < node.Size(); ++i) {
      typename T::value_type fresh{};
      if (Status st = decodeValue(node.At(i), fresh, false); !st) return st;
      list.push_back(std::move(fresh));
    }
    out = std::move(list);
    return Ok();
  } else if constexpr (IsArray<T>::value) {
    if (!node.IsArray() || node.Size() != std::tuple_size_v<T>) return invalid();
    for (size_t i = 0; i < node.Size(); ++i) {
      if (Status st = decodeValue(node.At(i), out[i], false); !st) return st;
    }
    return Ok();
  } else if constexpr (IsMap<T>::value) {
    if constexpr (!std::is_same_v<typename T::key_type, std::string>) {
      return invalid();
    } else {
      if (!node.IsObject()) return invalid();
      T dict;
      for (size_t i = 0; i < node.Size(); ++i) {
        typename T::mapped_type fresh{};
        if (Status st = decodeValue(node.ValueAt(i), fresh, false); !st) return st;
        dict.emplace_hint(dict.end(), std::string(node.KeyAt(i)), std::move(fresh));
      }
      out = std::move(dict);
      return Ok();
    }
  } else if constexpr (JSONRecord<T>) {
    return decodeRecord(node, out);
  } else {
    return invalid();
  }
}

template <typename T>
Status decodeValue(const JSONValue& node, T& out, bool nullable) {
  if (node.IsNull()) {
    if constexpr (IsOptional<T>::value) {
      if (nullable) {
        out.reset();
        return Ok();
      }
    } else if constexpr (std::is_same_v<T, JSONValue>) {
      if (nullable) {
        out = JSONValue();
        return Ok();
      }
    }
    return invalid();
  }
  if (Status st = decodeKind(node, out); !st) return st;
  if constexpr (SchemaValidator<T>) {
    if (Status st = out.Validate(); !st) return st;
  }
  return Ok();
}

}  // namespace detail

// Decodes a tree into a fresh value of the target's type and stores it only
// when everything, every Validate included, has passed.
template <typename T>
Status DecodeTree(const JSONValue& tree, T* target) {
  if (target == nullptr) return Fail(kInvalidInput);
  T fresh{};
  if (Status st = detail::decodeValue(tree, fresh, false); !st) return st;
  *target = std::move(fresh);
  return Ok();
}

template <typename T>
Status DecodeStrict(std::string_view bytes, T* target, size_t maxBytes) {
  if (target == nullptr) return Fail(kInvalidInput);
  Result<JSONValue> tree = StrictJSON(bytes, maxBytes);
  if (!tree) return std::unexpected(tree.error());
  return DecodeTree(*tree, target);
}

// ---------------------------------------------------------------------------
// Canonical writer.

namespace detail {

Status writeTree(std::string& out, const JSONValue& v, int depth);
Status writeNumberToken(std::string& out, std::string_view token, int depth);
Status writeRaw(std::string& out, std::string_view bytes, int depth);
Status writeDouble(std::string& out, double v);
Status writeInteger(std::string& out, int64_t v);
Status writeUnsigned(std::string& out, uint64_t v);
// Appends the keys as JSON strings; refuses keys that the reader would refuse,
// including two keys that read back alike once invalid bytes are replaced.
Status checkDictionaryKeys(const std::vector<std::string_view>& keys);

template <typename T>
Status encodeValue(std::string& out, const T& v, int depth);

template <typename T>
bool emptyForOmit(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kIsInteger<T>) {
    return v == 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    return v == 0 && !std::signbit(v);
  } else if constexpr (IsOptional<T>::value) {
    // An optional list or dictionary is a list that may be absent: absent and
    // existing-but-empty are both empty. Any other optional is a reference.
    using V = typename T::value_type;
    if constexpr (IsVector<V>::value || IsMap<V>::value) {
      return !v.has_value() || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (std::is_same_v<T, JSONValue>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, JSONNumber>) {
    return v.Token.empty();  // a number's text
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return v.Bytes.empty();  // a byte string
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsArray<T>::value) {
    return std::tuple_size_v<T> == 0;
  } else {
    return false;
  }
}

// Writes a record as {"name":value,...}: fields in declaration order, "-" and
// empty kOmitEmpty fields left out. The canonical and the general writer differ
// only in what counts as empty and how names and values are written.
template <typename T, typename IsEmpty, typename AppendName, typename EncodeMember>
Status encodeRecordFields(std::string& out, const T& v, IsEmpty isEmpty, AppendName appendName,
                          EncodeMember encodeMember) {
  out.push_back('{');
  bool first = true;
  Status st = Ok();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) -> bool {
          const auto& member = v.*(field.member);
          if (field.name == "-") return true;
          if ((field.flags & kOmitEmpty) && isEmpty(member)) return true;
          if (!first) out.push_back(',');
          first = false;
          appendName(out, field.name);
          out.push_back(':');
          st = encodeMember(member);
          return st.has_value();
        };
        (one(f) && ...);
      },
      T::JSONFields());
  if (!st) return st;
  out.push_back('}');
  return Ok();
}

template <typename T>
Status encodeRecord(std::string& out, const T& v, int depth) {
  return encodeRecordFields(
      out, v, [](const auto& m) { return emptyForOmit(m); },
      [](std::string& o, std::string_view name) { appendJSString(o, name); },
      [&](const auto& m) { return encodeValue(out, m, depth + 1); });
}

template <typename T>
Status encodeValue(std::string& out, const T& v, int depth) {
  if (depth > kMaxJSONDepth) return invalid();
  if constexpr (std::is_same_v<T, JSONValue>) {
    return writeTree(out, v, depth);
  } else if constexpr (CustomEncoded<T>) {
    return v.EncodeTo(out, depth);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "null";
      return Ok();
    }
    return encodeValue(out, *v, depth);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return writeRaw(out, v.Bytes, depth);
  } else if constexpr (std::is_same_v<T, JSONNumber>) {
    return writeNumberToken(out, v.Token, depth);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
    return Ok();
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    return writeInteger(out, int64_t(v));
  } else if constexpr (kIsInteger<T>) {
    return writeUnsigned(out, uint64_t(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return writeDouble(out, double(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    appendJSString(out, v);
    return Ok();
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      if (Status st = encodeValue(out, e, depth + 1); !st) return st;
    }
    out.push_back(']');
    return Ok();
  } else if constexpr (IsMap<T>::value) {
    if constexpr (!std::is_same_v<typename T::key_type, std::string>) {
      return invalid();
    } else {
      std::vector<std::string_view> keys;
      keys.reserve(v.size());
      for (const auto& [k, _] : v) keys.push_back(k);
      if (Status st = checkDictionaryKeys(keys); !st) return st;
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v) {  // std::string order is byte order
        if (!first) out.push_back(',');
        first = false;
        appendJSString(out, k);
        out.push_back(':');
        if (Status st = encodeValue(out, e, depth + 1); !st) return st;
      }
      out.push_back('}');
      return Ok();
    }
  } else if constexpr (JSONRecord<T>) {
    return encodeRecord(out, v, depth);
  } else {
    return invalid();
  }
}

}  // namespace detail

// Writes the value as canonical JSON: compact, record fields in declaration
// order, dictionary keys in byte order, strings escaped as the web platform
// does. Refuses (and returns nothing) whatever the strict reader would refuse.
template <typename T>
Result<std::string> EncodeJSON(const T& value) {
  std::string out;
  if constexpr (std::is_same_v<T, JSONValue>) {
    if (value.Doc() != nullptr) out.reserve(value.Doc()->text.size() + 64);
  }
  if (Status st = detail::encodeValue(out, value, 0); !st) return std::unexpected(st.error());
  return out;
}

// Appends one value to a buffer; on failure the buffer holds a partial value.
template <typename T>
Status encodeJSONValue(std::string& out, const T& value) {
  return detail::encodeValue(out, value, 0);
}

template <typename T>
bool jsonEmpty(const T& value) {
  return detail::emptyForOmit(value);
}

}  // namespace kestrune
