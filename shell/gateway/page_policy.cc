/*
 * Finds the page's content-security policy by scanning the HTML much as a browser's tokenizer
 * would. Comments, declarations and bogus comments are skipped. Tags are read by readTag into a
 * lower-cased name and attributes. The text of raw-text elements such as script and title is
 * passed over, so markup inside it never counts. pagePolicy collects the content of every meta
 * element whose http-equiv is Content-Security-Policy and accepts only when there is exactly one,
 * with content present, not blank and free of '&'; headerPolicy appends a framing directive to a
 * policy.
 */
#include "shell/gateway/page_policy.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII only: bytes outside A to Z, including every byte of multi-byte UTF-8, pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Case-insensitive equality over ASCII; strings of different lengths never match.
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Where `needle` (lower case) next starts in html from `from`, ignoring case.
size_t findFold(std::string_view html, std::string_view needle, size_t from) {
  // The bound keeps substr in range; a needle longer than the rest of html yields npos at once.
  for (size_t i = from; i + needle.size() <= html.size(); ++i) {
    if (equalsFold(html.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// One parsed tag; end tells the caller where scanning resumes.
struct Tag {
  std::string name;  // lower case
  std::vector<std::pair<std::string, std::string>> attributes;  // names lower case, first of each kept
  size_t end = 0;    // just past the '>'
};

// Reads the start or end tag whose name begins at `at` (just past "<" or "</").
Tag readTag(std::string_view html, size_t at) {
  Tag t;
  size_t i = at;
  while (i < html.size() && !isSpace(html[i]) && html[i] != '/' && html[i] != '>') t.name += lower(html[i++]);
  for (;;) {
    while (i < html.size() && (isSpace(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') {
      ++i;
      break;
    }
    std::string name;
    // The do-while takes at least one byte, so even a stray '=' becomes a name and the loop always
    // moves forward.
    do {
      name += lower(html[i++]);
    } while (i < html.size() && !isSpace(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=');
    while (i < html.size() && isSpace(html[i])) ++i;
    std::string value;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && isSpace(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const char quote = html[i++];
        size_t close = html.find(quote, i);
        // An unclosed quote takes the value to the end of html; i then lands one past the end and
        // is clamped below.
        if (close == std::string_view::npos) close = html.size();
        value = std::string(html.substr(i, close - i));
        i = close + 1;
      } else {
        while (i < html.size() && !isSpace(html[i]) && html[i] != '>') value += html[i++];
      }
    }
    bool seen = false;
    // Only the first occurrence of a name is stored: content="a" content="b" yields "a".
    for (const auto& a : t.attributes) seen = seen || a.first == name;
    if (!seen) t.attributes.emplace_back(std::move(name), std::move(value));
  }
  // A tag left open at the end gives end == html.size(), which ends the caller's scan.
  t.end = std::min(i, html.size());
  return t;
}

std::optional<std::string> attribute(const Tag& t, std::string_view name) {
  for (const auto& a : t.attributes) {
    if (a.first == name) return a.second;
  }
  return std::nullopt;
}

Error pageError(std::string text) { return Error::Other(ErrorKind::Internal, std::move(text)); }

}  // namespace

// Each entry of found is one policy meta element; nullopt records one without a content attribute,
// so it still counts toward the one-element rule.
Result<std::string> pagePolicy(std::string_view html) {
  std::vector<std::optional<std::string>> found;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    std::string_view rest = html.substr(i);
    if (rest.starts_with("<!--")) {
      // "<!-->" and "<!--->" are whole comments; one left open runs to the end.
      size_t body = i + 4;
      if (html.substr(body).starts_with(">")) {
        i = body + 1;
      } else if (html.substr(body).starts_with("->")) {
        i = body + 2;
      } else {
        // Browsers end a comment at "--!>" as well as at "-->".
        const size_t dash = html.find("-->", body);
        const size_t bang = html.find("--!>", body);
        if (dash == std::string_view::npos && bang == std::string_view::npos) {
          i = html.size();
        } else {
          // npos is the largest size_t, so a missing ending always loses the comparison. With
          // "<!-- a --!> x -->" the bang form comes first and i moves just past "--!>".
          i = dash < bang ? dash + 3 : bang + 4;
        }
      }
      continue;
    }
    // Doctypes, processing instructions and "</" followed by a non-letter are bogus comments that
    // end at the next '>', whatever quoting they contain.
    if (rest.starts_with("<!") || rest.starts_with("<?") || (rest.starts_with("</") && rest.size() > 2 && !isAlpha(rest[2]))) {
      size_t close = html.find('>', i + 1);  // a declaration or a bogus comment
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    const bool endTag = rest.starts_with("</");
    const size_t nameAt = i + (endTag ? 2 : 1);
    // A '<' not followed by a letter is plain text; stepping one byte keeps the scan going.
    if (nameAt >= html.size() || !isAlpha(html[nameAt])) {
      ++i;
      continue;
    }
    Tag t = readTag(html, nameAt);
    i = t.end;
    if (endTag) continue;
    if (t.name == "meta") {
      std::optional<std::string> equiv = attribute(t, "http-equiv");
      // Only http-equiv is matched, in any case. A meta whose name attribute says
      // Content-Security-Policy is ignored, and meta elements anywhere in the page count, body
      // included.
      if (equiv && equalsFold(*equiv, "content-security-policy")) found.push_back(attribute(t, "content"));
      continue;
    }
    // Text inside these is not markup: a "<meta" in a script is no element.
    for (std::string_view raw : {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes",
                                 "noscript", "plaintext"}) {
      if (t.name != raw) continue;
      // The scan resumes at the close tag, found without regard to case, so "</script" is then
      // read as an ordinary end tag; with no close, the rest of the page is text.
      size_t close = findFold(html, "</" + std::string(raw), i);
      i = close == std::string_view::npos ? html.size() : close;
      break;
    }
  }
  if (found.empty()) return Fail(pageError("the page carries no Content-Security-Policy meta element"));
  if (found.size() > 1) {
    return Fail(pageError("the page carries " + std::to_string(found.size()) +
                          " Content-Security-Policy meta elements; it must carry one"));
  }
  const std::optional<std::string>& policy = found.front();
  // Content made only of whitespace counts as no policy.
  if (!policy || policy->find_first_not_of(" \t\n\r\f") == std::string::npos) {
    return Fail(pageError("the page's Content-Security-Policy meta element has no policy"));
  }
  // Character references are refused rather than decoded, so the text returned is the content as
  // written, with nothing left to decode.
  if (policy->find('&') != std::string::npos) {
    return Fail(pageError("the page's Content-Security-Policy holds a character reference; write it out"));
  }
  return *policy;
}

// Plain concatenation: "default-src 'self'" becomes "default-src 'self'; frame-ancestors 'none'".
std::string headerPolicy(std::string_view pagePolicy) {
  return std::string(pagePolicy) + "; frame-ancestors 'none'";
}

}  // namespace kestrune
