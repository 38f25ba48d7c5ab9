// The small text rules every share link is read by, and the node identity.
// Subscription bodies come from outside panel software and from hand editing,
// so each rule is fixed to the letter: strict base64 of both alphabets, the web
// platform's whitespace, truthiness, String() and Number(), host, port and UUID
// checks, form decoding of queries, dot segments of paths and the canonical
// IPv6 text. The connection record is hashed into the node's id, which users'
// choices, policies and saved probe results refer to: its bytes never change.
//
// All pure; every failure is SUBSCRIPTION_INVALID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/jstext.h"
#include "core/foundation/errors.h"
#include "core/foundation/json_tree.h"
#include "core/foundation/persisted.h"

namespace kestrune {

// What a text rule reads: nothing (an absent member), a value of a strictly read
// JSON document, or a plain text cut from a URL, which reads as a JSON string.
class LinkValue {
 public:
  LinkValue() = default;
  LinkValue(std::string_view text) : kind_(Kind::Text), text_(text) {}
  LinkValue(const char* text) : LinkValue(std::string_view(text)) {}
  LinkValue(const std::string& text) : LinkValue(std::string_view(text)) {}
  LinkValue(JSONValue value) : kind_(Kind::JSON), json_(std::move(value)) {}
  LinkValue(std::optional<JSONValue> value) {
    if (value) {
      kind_ = Kind::JSON;
      json_ = std::move(*value);
    }
  }

  bool Absent() const { return kind_ == Kind::Absent; }
  // Absent or null.
  bool IsNull() const { return Absent() || (kind_ == Kind::JSON && json_.IsNull()); }
  bool IsString() const { return kind_ == Kind::Text || (kind_ == Kind::JSON && json_.IsString()); }
  bool IsNumber() const { return kind_ == Kind::JSON && json_.IsNumber(); }
  bool IsBool() const { return kind_ == Kind::JSON && json_.IsBool(); }
  bool IsArray() const { return kind_ == Kind::JSON && json_.IsArray(); }
  bool IsObject() const { return kind_ == Kind::JSON && json_.IsObject(); }
  // A string's text or a number's token.
  std::string_view Text() const { return kind_ == Kind::Text ? text_ : json_.Text(); }
  bool Bool() const { return IsBool() && json_.Bool(); }
  const JSONValue& JSON() const { return json_; }

 private:
  enum class Kind : uint8_t { Absent, JSON, Text };
  Kind kind_ = Kind::Absent;
  std::string_view text_;
  JSONValue json_;
};

// Strict canonical base64: the standard and the URL-safe alphabet (also mixed),
// at most two "=" at the end whose count is not checked, no bits set past the
// last byte.
Result<std::string> DecodeBase64(std::string_view text);
// As DecodeBase64 of the text with every "\r" and "\n" removed, without the copy.
Result<std::string> decodeBase64SkippingLineBreaks(std::string_view text);

// Valid UTF-8 (no encoded surrogates) without one leading byte order mark.
Result<std::string_view> subscriptionUTF8(std::string_view bytes);


// A non-empty string of at most maxUnits UTF-16 units without characters below
// U+0020, unchanged.
Result<std::string> subscriptionField(const LinkValue& value, size_t maxUnits);
// Number() of the value: a whole number from 1 to 65535.
Result<int64_t> subscriptionPort(const LinkValue& value);
// A host name or IP address, in lower case; brackets around it are dropped.
Result<std::string> subscriptionHostname(const LinkValue& value);
// A UUID in lower case.
Result<std::string> subscriptionCredential(const LinkValue& value);
bool jsTruthy(const LinkValue& value);
// String() of the value, with numbers never in exponent form.
std::string subscriptionJSString(const LinkValue& value);

// Form decoding of one query name or value.
std::string queryDecode(std::string_view text);
// UTF-8 with every maximal ill-formed subpart replaced by U+FFFD.
std::string replacementUTF8(std::string_view bytes);
// The escaped path with its dot segments (also escaped ones) resolved.
std::string subscriptionURLPath(std::string_view escapedPath);

using QueryParams = std::map<std::string, std::string, std::less<>>;
// The decoded parameters of a raw query; a name given twice is an error.
Result<QueryParams> subscriptionQuery(std::string_view rawQuery);

// The one text of a host (without brackets and port): IPv6 in RFC 5952 form,
// everything else unchanged.
std::string canonicalURLHost(std::string_view host);

// The node's connection record, the text its id is the digest of. An optional
// member is written when the node holds it, also as the empty text.
std::string connectionJSON(const ProxyNode& node, bool explicitFingerprint);
// SHA-256 of the text as 64 lower-case hexadecimal digits.
std::string subscriptionHash(std::string_view text);

}  // namespace kestrune
