/*
 * Reads any JSON text into a GeneralValue tree and writes such trees back out. GeneralJSON refuses
 * a byte order mark and replaces invalid UTF-8 bytes with U+FFFD. It then runs nlohmann's SAX
 * parser with GeneralReader, which builds the tree on a stack of frames, caps nesting at
 * kGeneralJSONMaxDepth and keeps the last of any duplicate names. writeGeneralValue emits object
 * members sorted by name and refuses non-finite numbers. GeneralObject keeps members in insertion
 * order, but its equality ignores that order.
 */
#include "core/foundation/general_json.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/jstext.h"

namespace kestrune {

// Replaces the value of an existing key in place, keeping its position; otherwise the pair is
// appended, so names stay unique when built through Set. Cost is linear in the member count.
GeneralObject& GeneralObject::Set(std::string_view key, GeneralValue value) {
  for (auto& [k, v] : members_) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  members_.emplace_back(std::string(key), std::move(value));
  return *this;
}

// A linear, exact byte comparison of names; null when the name is absent.
const GeneralValue* GeneralObject::Find(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::vector<std::string> GeneralObject::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(members_.size());
  for (const auto& [k, _] : members_) keys.push_back(k);
  return keys;
}

namespace {

using Member = std::pair<std::string, GeneralValue>;

// Pointers into o, ordered by name. std::sort is not stable, but distinct names still fix the
// order.
std::vector<const Member*> sortedMembers(const GeneralObject& o) {
  std::vector<const Member*> sorted;
  sorted.reserve(o.Size());
  for (const Member& m : o) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
  return sorted;
}

}  // namespace

// Both objects are sorted by name and compared pair by pair, so {a,b} equals {b,a}. The size check
// first keeps the pairwise walk within range.
bool GeneralObject::operator==(const GeneralObject& other) const {
  if (Size() != other.Size()) return false;
  const std::vector<const Member*> a = sortedMembers(*this);
  const std::vector<const Member*> b = sortedMembers(other);
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i]->first != b[i]->first || !(a[i]->second == b[i]->second)) return false;
  }
  return true;
}

// Builds the tree from nlohmann's SAX events, so that numbers keep their own
// conversion, duplicates resolve as we want and nothing throws past us.
class GeneralReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(GeneralValue()); }
  bool boolean(bool v) override { return put(GeneralValue(v)); }
  // Integers become doubles, so values past 2^53 lose precision here.
  bool number_integer(number_integer_t v) override { return put(GeneralValue(double(v))); }
  bool number_unsigned(number_unsigned_t v) override { return put(GeneralValue(double(v))); }
  // The float is read again from its original token with jsonNumberToDouble instead of taking
  // nlohmann's value.
  bool number_float(number_float_t, const string_t& token) override {
    std::optional<double> d = jsonNumberToDouble(token);
    if (!d) return false;  // past the double range
    return put(GeneralValue(*d));
  }
  bool string(string_t& v) override { return put(GeneralValue(std::move(v))); }
  // Returning false from any event makes sax_parse fail; JSON text never produces a binary value.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(GeneralObject()); }
  // The name waits in key_ until the next value or container takes it.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  // The finished object's duplicates are removed before it goes into its parent under the key
  // saved when it opened.
  bool end_object() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    auto& members = std::get<GeneralObject>(f.value).members_;
    dedupe(members);
    key_ = std::move(f.key);
    return put(GeneralValue(std::move(std::get<GeneralObject>(f.value))));
  }
  bool start_array(std::size_t) override { return open(GeneralList()); }
  bool end_array() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(f.key);
    return put(GeneralValue(std::move(std::get<GeneralList>(f.value))));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<GeneralValue> root;

 private:
  struct Frame {
    std::variant<GeneralList, GeneralObject> value;
    std::string key;  // the member this container will fill in its parent
  };

  // A later duplicate wins, and takes the place of its last occurrence: names
  // that differ only in letter case are resolved later in document order.
  static void dedupe(std::vector<Member>& members) {
    // Scanning from the back, the first sighting of each name is its last occurrence, and only
    // that one is kept. For members a=1, b=2, a=3 the result is b=2, a=3 in that order.
    if (members.size() < 2) return;
    // The views point at names still inside members, which are not moved until keep is complete.
    std::unordered_map<std::string_view, bool> seen;
    std::vector<bool> keep(members.size());
    bool dropped = false;
    for (size_t i = members.size(); i-- > 0;) {
      keep[i] = seen.emplace(members[i].first, true).second;
      dropped |= !keep[i];
    }
    if (!dropped) return;
    std::vector<Member> out;
    out.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      if (keep[i]) out.push_back(std::move(members[i]));
    }
    members = std::move(out);
  }

  bool open(std::variant<GeneralList, GeneralObject> v) {
    // Counts the open containers, so with a cap of N the (N+1)th nested opening stops the parse.
    if (int(stack_.size()) >= kGeneralJSONMaxDepth) return false;
    // The pending key moves into the frame, so values inside the new container cannot overwrite
    // it.
    stack_.push_back(Frame{std::move(v), std::move(key_)});
    return true;
  }

  bool put(GeneralValue v) {
    // With no container open, the value is the whole document.
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (auto* list = std::get_if<GeneralList>(&top.value)) {
      list->push_back(std::move(v));
    } else {
      // Inside an object the value takes the pending key; inside a list key_ is not used.
      std::get<GeneralObject>(top.value).members_.emplace_back(std::move(key_), std::move(v));
    }
    return true;
  }

  // A container's own key travels with its frame; key_ is the pending one.
  std::vector<Frame> stack_;
  std::string key_;
};

namespace {

// Invalid UTF-8 becomes U+FFFD, one per byte; outside strings it stays a
// syntax error as before.
std::string replaceInvalidUTF8(std::string_view bytes) {
  // ASCII bytes are copied as they are. At any other byte decodeUTF8 gives the sequence length, or
  // 0 when the bytes are invalid. A 0 writes the three bytes of U+FFFD and moves on one byte, so
  // two stray bytes give two replacement characters.
  std::string out;
  out.reserve(bytes.size() + 16);
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = decodeUTF8(bytes.substr(i), cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

Result<GeneralValue> GeneralJSON(std::string_view bytes) {
  // A leading UTF-8 byte order mark is refused, not skipped.
  if (bytes.starts_with("\xEF\xBB\xBF")) return Fail(kInvalidInput);
  // text stays empty when the bytes are already valid UTF-8, and input then views the bytes
  // directly without a copy.
  const std::string text = validUTF8(bytes) ? std::string() : replaceInvalidUTF8(bytes);
  const std::string_view input = text.empty() ? bytes : std::string_view(text);
  GeneralReader reader;
  bool ok = false;
  // An exception from the parser is turned into a refusal like any other parse failure.
  try {
    ok = nlohmann::json::sax_parse(input.begin(), input.end(), &reader);
  } catch (const std::exception&) {
    ok = false;
  }
  // A failed parse and a missing root are both refused as INVALID_INPUT.
  if (!ok || !reader.root) return Fail(kInvalidInput);
  return std::move(*reader.root);
}

void appendJSONStringLenient(std::string& out, std::string_view text, bool htmlSafe, bool invalidAsEscape) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp;
      const size_t n = decodeUTF8(text.substr(i), cp);
      if (n == 0) {  // invalid, or a kept lone surrogate
        out += invalidAsEscape ? "\\ufffd" : "\xEF\xBF\xBD";
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || (htmlSafe && (c == '<' || c == '>' || c == '&'))) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(char(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Strings and names in general trees are written with HTML escaping on and invalid bytes as raw
// U+FFFD.
void appendGeneralString(std::string& out, std::string_view text) { appendJSONStringLenient(out, text, true, false); }

namespace detail {

Status generalInvalid() { return Fail(kInvalidInput); }

// NaN and infinities have no JSON form, so they fail as Internal errors rather than INVALID_INPUT.
Status writeGeneralNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    return std::unexpected(Error::Other(ErrorKind::Internal, "json: unsupported value: non-finite number"));
  }
  appendShortestDouble(out, v, false);
  return Ok();
}

Status writeGeneralValue(std::string& out, const GeneralValue& v, int depth) {
  // Depth counts from the caller's starting value; nesting past kGeneralJSONMaxDepth fails with
  // INVALID_INPUT.
  if (depth > kGeneralJSONMaxDepth) return generalInvalid();
  const GeneralValue::Value& value = v.Get();
  if (std::holds_alternative<std::nullptr_t>(value)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else if (const double* d = std::get_if<double>(&value)) {
    return writeGeneralNumber(out, *d);
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    appendGeneralString(out, *s);
  } else if (const GeneralList* l = std::get_if<GeneralList>(&value)) {
    out.push_back('[');
    for (size_t i = 0; i < l->size(); ++i) {
      if (i > 0) out.push_back(',');
      // The first failing child stops the write and its status is returned, leaving partial text
      // in out.
      if (Status st = writeGeneralValue(out, (*l)[i], depth + 1); !st) return st;
    }
    out.push_back(']');
  } else {
    const GeneralObject& o = std::get<GeneralObject>(value);
    out.push_back('{');
    bool first = true;
    // Members are written sorted by name, not in insertion order.
    for (const Member* m : sortedMembers(o)) {
      if (!first) out.push_back(',');
      first = false;
      appendGeneralString(out, m->first);
      out.push_back(':');
      if (Status st = writeGeneralValue(out, m->second, depth + 1); !st) return st;
    }
    out.push_back('}');
  }
  return Ok();
}

namespace {

// Letter case as Unicode's simple folding sees it for names made of ASCII:
// besides a-z, the Kelvin sign folds to k and the long s to s.
char32_t foldForName(char32_t cp) {
  // Folds to upper case. a-z map to A-Z, and the two non-ASCII letters map to K and S, so the
  // Kelvin sign matches k or K.
  if (cp >= 'a' && cp <= 'z') return cp - 'a' + 'A';
  if (cp == 0x212A) return 'K';
  if (cp == 0x017F) return 'S';
  return cp;
}

// Reads one code point at i and advances i past it. An invalid byte reads as U+FFFD and advances
// one byte. The caller must keep i below s.size().
char32_t nextRune(std::string_view s, size_t& i) {
  char32_t cp = static_cast<unsigned char>(s[i]);
  if (cp < 0x80) {
    ++i;
    return cp;
  }
  const size_t n = decodeUTF8(s.substr(i), cp);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

}  // namespace

// Compares the two names one code point at a time after folding, and both must run out together.
// So "nodeid" matches "nodeId", and a member spelling "token" with the Kelvin sign in place of k
// matches the field "token".
bool generalNameFolds(std::string_view member, std::string_view field) {
  size_t i = 0, j = 0;
  while (i < member.size() && j < field.size()) {
    if (foldForName(nextRune(member, i)) != foldForName(nextRune(field, j))) return false;
  }
  return i == member.size() && j == field.size();
}

}  // namespace detail

}  // namespace kestrune
