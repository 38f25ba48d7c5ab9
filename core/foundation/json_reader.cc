/*
 * Parses one whole JSON text strictly into a shared JSONDoc. The bytes are copied, strings are
 * decoded in place inside the copy, and every value becomes a JSONNode in one flat vector.
 * Children collect on the reader's elems_ and members_ stacks and move to doc->nodes only when
 * their container closes, so a container node holds the index of its first child and a count, and
 * the root goes in last. Object members are sorted by key and stored as key and value pairs, which
 * lets JSONValue::Find binary-search them.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/foundation/json_tree.h"
#include "core/foundation/ascii.h"
#include "core/foundation/jstext.h"

namespace kestrune {

using detail::JSONDoc;
using detail::JSONNode;

namespace {

// node() returns this when a JSONValue has no document.
const JSONNode kNullNode{};


// Whether any of eight bytes is a quote, a backslash or below 0x20.
inline bool hasSpecial(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  // zero(x) is nonzero exactly when some byte of x is zero; XOR with a byte repeated eight times
  // turns each matching byte into zero.
  auto zero = [](uint64_t x) { return (x - ones) & ~x & highs; };
  // Subtracting 0x20 from each byte borrows into its high bit only for bytes below 0x20; & ~w
  // drops bytes whose high bit was already set, so UTF-8 bytes of 0x80 and above are not flagged.
  const uint64_t below20 = (w - ones * 0x20) & ~w & highs;
  return (below20 | zero(w ^ (ones * '"')) | zero(w ^ (ones * '\\'))) != 0;
}

}  // namespace

bool IsForbiddenKey(std::string_view key) {
  return key == "__proto__" || key == "prototype" || key == "constructor";
}

class JSONReader {
 public:
  Result<JSONValue> Read(std::string_view bytes, size_t maxBytes, int baseDepth) {
    if (bytes.size() > maxBytes) return Fail(kInvalidInput);
    // Keeps every offset and length that nodes later store as uint32_t within what JSONNode can
    // hold.
    if (bytes.size() > JSONNode::kMaxLen) return Fail(kInvalidInput);
    if (!validUTF8(bytes)) return Fail(kInvalidInput);
    auto doc = std::make_shared<JSONDoc>();
    // Strings are decoded by writing into this copy, so the caller's bytes are never changed.
    doc->text.assign(bytes.data(), bytes.size());
    doc_ = doc.get();
    base_ = doc->text.data();
    p_ = base_;
    end_ = base_ + doc->text.size();
    JSONNode root;
    // baseDepth lets StrictJSONAtDepth count the text as already nested inside an outer value, so
    // the depth limit covers both.
    if (!value(baseDepth, root)) return Fail(kInvalidInput);
    whitespace();
    if (p_ != end_) return Fail(kInvalidInput);
    // The root is pushed after all its descendants; idx is its position.
    doc->nodes.push_back(root);
    const uint32_t idx = doc->nodes.size() - 1;
    return JSONValue(std::move(doc), idx);
  }

 private:
  struct Member {
    JSONNode key, value;
  };

  void whitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  std::string_view textOf(const JSONNode& n) const { return {base_ + n.off, n.len()}; }

  bool value(int depth, JSONNode& out) {
    // Checked before reading anything; containers pass depth + 1 to each child.
    if (depth > kMaxJSONDepth) return false;
    whitespace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        return string(out);
      case '[':
        return array(depth, out);
      case '{':
        return object(depth, out);
      case 't':
        return literal("true", JSONKind::Bool, true, out);
      case 'f':
        return literal("false", JSONKind::Bool, false, out);
      case 'n':
        return literal("null", JSONKind::Null, false, out);
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word, JSONKind kind, bool b, JSONNode& out) {
    if (size_t(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    out = JSONNode::Make(kind, 0, 0, b);
    return true;
  }

  // scanJSONNumber gives the token length, or 0 when no number starts here.
  bool number(JSONNode& out) {
    const size_t len = scanJSONNumber(std::string_view(p_, size_t(end_ - p_)));
    if (len == 0) return false;
    std::string_view tok(p_, len);
    // Plain integers of up to 15 digits are always in range: no conversion needed.
    const size_t digits = len - (tok[0] == '-');
    bool plain = digits <= 15;
    if (plain) {
      for (char c : tok) {
        if (c == '.' || c == 'e' || c == 'E') {
          plain = false;
          break;
        }
      }
    }
    // Fractions, exponents and longer integers are converted only to check magnitude: 1.5 passes,
    // while a value whose magnitude exceeds kMaxSafeInteger is refused. The node keeps the
    // original text, not the double.
    if (!plain) {
      std::optional<double> v = jsonNumberToDouble(tok);
      if (!v || std::fabs(*v) > kMaxSafeInteger) return false;
    }
    out = JSONNode::Make(JSONKind::Number, uint32_t(p_ - base_), uint32_t(len));
    p_ += len;
    return true;
  }

  bool string(JSONNode& out) {
    ++p_;  // the opening quote
    // Decoded bytes are written from start through w, which never passes p_; the node records
    // start and the decoded length.
    char* const start = p_;
    char* w = p_;
    for (;;) {
      // run marks where this stretch of plain bytes begins.
      char* run = p_;
      while (end_ - p_ >= 8) {
        uint64_t word;
        std::memcpy(&word, p_, 8);
        // A hit only ends the eight-byte loop; the byte loop below finds which byte it was.
        if (hasSpecial(word)) break;
        p_ += 8;
      }
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p_;
      }
      // The stretch moves left by the bytes escapes have saved so far; until an escape shortens
      // the text, w equals run and nothing moves.
      if (w != run) std::memmove(w, run, size_t(p_ - run));
      w += p_ - run;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        out = JSONNode::Make(JSONKind::String, uint32_t(start - base_), uint32_t(w - start));
        return true;
      }
      // Raw control characters inside a string are refused.
      if (c < 0x20) return false;
      // A backslash.
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': *w++ = '"'; break;
        case '\\': *w++ = '\\'; break;
        case '/': *w++ = '/'; break;
        case 'b': *w++ = '\b'; break;
        case 'f': *w++ = '\f'; break;
        case 'n': *w++ = '\n'; break;
        case 'r': *w++ = '\r'; break;
        case 't': *w++ = '\t'; break;
        case 'u': {
          int unit = hexUnit();
          if (unit < 0) return false;
          char32_t cp = char32_t(unit);
          if (unit >= 0xD800 && unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' &&
              p_[1] == 'u') {
            char* save = p_;
            p_ += 2;
            int low = hexUnit();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
            } else {
              // Rewinding makes the next loop read that escape on its own. A bad hex escape then
              // fails there, and an unpaired surrogate is stored by put as a three-byte form.
              p_ = save;  // the high surrogate stands alone
            }
          }
          w = put(w, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // Returns -1 without moving p_ when fewer than four bytes remain or any of them is not hex.
  int hexUnit() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexValue(static_cast<unsigned char>(p_[i]));
      if (h < 0) return -1;
      v = v << 4 | h;
    }
    p_ += 4;
    return v;
  }

  // Writes a character in UTF-8 (lone surrogates in their kept form) behind the
  // read position; an escape is always longer than what it stands for.
  static char* put(char* w, char32_t cp) {
    auto b = [&](unsigned v) { *w++ = char(v); };
    if (cp < 0x80) {
      b(cp);
    } else if (cp < 0x800) {
      b(0xC0 | (cp >> 6));
      b(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      b(0xE0 | (cp >> 12));
      b(0x80 | ((cp >> 6) & 0x3F));
      b(0x80 | (cp & 0x3F));
    } else {
      b(0xF0 | (cp >> 18));
      b(0x80 | ((cp >> 12) & 0x3F));
      b(0x80 | ((cp >> 6) & 0x3F));
      b(0x80 | (cp & 0x3F));
    }
    return w;
  }

  bool array(int depth, JSONNode& out) {
    ++p_;
    // Nested arrays move their own children off the stack before returning, so only this array's
    // children are left above mark.
    const size_t mark = elems_.size();
    whitespace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        JSONNode child;
        if (!value(depth + 1, child)) return false;
        elems_.push_back(child);
        whitespace();
        if (p_ == end_) return false;
        if (*p_ == ']') {
          ++p_;
          break;
        }
        if (*p_ != ',') return false;
        ++p_;
      }
    }
    const size_t count = elems_.size() - mark;
    // The first child will land at the current end of doc->nodes. In [1,[2]] the inner array
    // stores 2 at index 0, then the outer array stores 1 and the inner array node at 1 and 2 with
    // off 1 and count 2, and the root goes to 3.
    out = JSONNode::Make(JSONKind::Array, doc_->nodes.size(), uint32_t(count));
    for (size_t i = mark; i < elems_.size(); ++i) doc_->nodes.push_back(elems_[i]);
    elems_.resize(mark);
    return true;
  }

  bool object(int depth, JSONNode& out) {
    ++p_;
    const size_t mark = members_.size();
    whitespace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_ || *p_ != '"') return false;
        Member m;
        if (!string(m.key)) return false;
        // Keys are compared after decoding, so an escaped spelling of a forbidden key is refused
        // too.
        if (IsForbiddenKey(textOf(m.key))) return false;
        whitespace();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        if (!value(depth + 1, m.value)) return false;
        members_.push_back(m);
        whitespace();
        if (p_ == end_) return false;
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != ',') return false;
        ++p_;
        // Whitespace before the first key is skipped above the loop; this skips it before each
        // later key.
        whitespace();
      }
    }
    auto first = members_.begin() + long(mark);
    // Sorting by decoded key bytes puts any duplicate keys next to each other, so the loop below
    // refuses them. The sort order is also what Find relies on.
    std::sort(first, members_.end(), [this](const Member& a, const Member& b) {
      return textOf(a.key) < textOf(b.key);
    });
    for (auto it = first; it != members_.end(); ++it) {
      if (it != first && textOf(it->key) == textOf((it - 1)->key)) return false;
    }
    const size_t count = members_.size() - mark;
    // Each member takes two nodes, key then value, so count is the number of members and KeyAt and
    // ValueAt index off + 2i and off + 2i + 1.
    out = JSONNode::Make(JSONKind::Object, doc_->nodes.size(), uint32_t(count));
    for (auto it = first; it != members_.end(); ++it) {
      doc_->nodes.push_back(it->key);
      doc_->nodes.push_back(it->value);
    }
    members_.resize(mark);
    return true;
  }

  JSONDoc* doc_ = nullptr;
  char* base_ = nullptr;
  char* p_ = nullptr;
  char* end_ = nullptr;
  std::vector<JSONNode> elems_;
  std::vector<Member> members_;
};

Result<JSONValue> StrictJSON(std::string_view bytes, size_t maxBytes) {
  return JSONReader().Read(bytes, maxBytes, 0);
}

Result<JSONValue> StrictJSONAtDepth(std::string_view bytes, size_t maxBytes, int depth) {
  return JSONReader().Read(bytes, maxBytes, depth);
}

const JSONNode& JSONValue::node() const { return doc_ ? doc_->nodes[idx_] : kNullNode; }

std::string_view JSONValue::Text() const {
  const JSONNode& n = node();
  // Only strings and numbers have text: decoded bytes for a string, the number as written; any
  // other kind gives an empty view.
  if (n.kind() != JSONKind::String && n.kind() != JSONKind::Number) return {};
  return {doc_->text.data() + n.off, n.len()};
}

size_t JSONValue::Size() const {
  const JSONNode& n = node();
  return n.kind() == JSONKind::Array || n.kind() == JSONKind::Object ? n.len() : 0;
}

// Array elements sit one after another from the node's off.
JSONValue JSONValue::At(size_t i) const { return JSONValue(doc_, node().off + uint32_t(i)); }

std::string_view JSONValue::KeyAt(size_t i) const {
  const JSONNode& k = doc_->nodes[node().off + 2 * uint32_t(i)];
  return {doc_->text.data() + k.off, k.len()};
}

JSONValue JSONValue::ValueAt(size_t i) const {
  return JSONValue(doc_, node().off + 2 * uint32_t(i) + 1);
}

std::optional<JSONValue> JSONValue::Find(std::string_view key) const {
  if (!IsObject()) return std::nullopt;
  // Binary search over keys that the reader sorted when the object closed.
  size_t lo = 0, hi = Size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const std::string_view k = KeyAt(mid);
    if (k == key) return ValueAt(mid);
    if (k < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

}  // namespace kestrune
