// The probe's reading of the health response: the status line, the headers
// that frame the body, and the body itself, each under its cap.
#include "core/network/probe.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

namespace {

// Every parse or cap failure in this reader goes through this helper as an Internal error carrying
// its text.
Error failure(std::string text) { return Error::Other(ErrorKind::Internal, std::move(text)); }

// ASCII-only lowering that ignores locale; it is used on header names and on the transfer-coding
// value, so "Chunked" compares equal to "chunked".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Strips only spaces and tabs from both ends; other whitespace stays and then fails later checks
// such as the chunk-size digits.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Header names may hold only digits, ASCII letters and this punctuation, so a space before the
// colon, as in "Name : v", fails.
bool tokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// Applied to chunk-size and trailer lines only after line() has read them whole, so their
// buffering is bounded by the response cap in fill(), not by this.
constexpr size_t kChunkLineMax = 4096;
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Appends one read from source_ to buf_ and adds it to consumed_, the running total, so the whole
// response, head included, stays under kProbeResponseMaxBytes; a read of zero bytes marks the end.
Status probeResponseReader::fill() {
  if (consumed_ >= kProbeResponseMaxBytes) return std::unexpected(failure("response over its cap"));
  // Once more than one read buffer's worth has been consumed, the used prefix is dropped so
  // consumed bytes do not pile up in buf_.
  if (pos_ > kProbeReadBuffer) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // Near the cap the request shrinks: with 100 bytes of allowance left it asks for at most 100.
  const size_t want = std::min(kProbeReadBuffer, kProbeResponseMaxBytes - consumed_);
  const size_t old = buf_.size();
  buf_.resize(old + want);
  Result<size_t> n = source_(buf_.data() + old, want);
  if (!n) {
    // On a failed read the placeholder bytes are removed, so pos_ and the unread data stay as they
    // were.
    buf_.resize(old);
    return std::unexpected(n.error());
  }
  buf_.resize(old + *n);
  consumed_ += *n;
  if (*n == 0) eof_ = true;
  return Ok();
}

// Loops until buf_ holds a newline, then returns the text before it without the newline and one
// trailing CR, so bare LF line ends read the same as CRLF.
Result<std::string> probeResponseReader::line() {
  for (;;) {
    const size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string out = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return out;
    }
    if (eof_) return std::unexpected(failure("response ends inside a line"));
    if (Status st = fill(); !st) return std::unexpected(st.error());
  }
}

// Returns exactly n bytes, filling as needed; an end before n bytes fails rather than returning
// fewer.
Result<std::string> probeResponseReader::take(size_t n) {
  while (buf_.size() - pos_ < n) {
    if (eof_) return std::unexpected(failure("response ends early"));
    if (Status st = fill(); !st) return std::unexpected(st.error());
  }
  std::string out = buf_.substr(pos_, n);
  pos_ += n;
  return out;
}

// Reads status lines and headers, skips any interim 1xx answer, and records in framing_ and
// length_ how ReadBody must find the end of the final answer's body.
Result<int> probeResponseReader::ReadHead() {
  for (;;) {
    Result<std::string> statusLine = line();
    if (!statusLine) return std::unexpected(statusLine.error());
    const std::string_view s = *statusLine;
    // "HTTP/1.x SSS[ reason]"
    if (s.size() < 12 || !s.starts_with("HTTP/1.") || s[7] < '0' || s[7] > '9' || s[8] != ' ' ||
        (s.size() > 12 && s[12] != ' ')) {
      return std::unexpected(failure("malformed status line"));
    }
    // The three bytes after "HTTP/1.x " must all be digits; "HTTP/1.1 20 OK" fails because its
    // third byte is a space.
    int status = 0;
    for (char c : s.substr(9, 3)) {
      if (c < '0' || c > '9') return std::unexpected(failure("malformed status code"));
      status = status * 10 + (c - '0');
    }
    if (status < 100) return std::unexpected(failure("malformed status code"));

    std::optional<std::string> transferEncoding, contentLength;
    for (;;) {
      Result<std::string> header = line();
      if (!header) return std::unexpected(header.error());
      if (header->empty()) break;
      const size_t colon = header->find(':');
      if (colon == 0 || colon == std::string::npos) return std::unexpected(failure("malformed header"));
      const std::string_view name = std::string_view(*header).substr(0, colon);
      for (unsigned char c : name) {
        if (!tokenChar(c)) return std::unexpected(failure("malformed header name"));
      }
      const std::string value(trim(std::string_view(*header).substr(colon + 1)));
      const std::string key = lower(name);
      if (key == "transfer-encoding") {
        // A second Transfer-Encoding fails even with the same value, while a repeated
        // Content-Length passes only when its text is identical.
        if (transferEncoding) return std::unexpected(failure("repeated transfer coding"));
        transferEncoding = lower(value);
      } else if (key == "content-length") {
        if (contentLength && *contentLength != value) return std::unexpected(failure("conflicting lengths"));
        contentLength = value;
      }
    }
    // An interim answer's headers were consumed above, so continuing starts at the next status
    // line.
    if (status == 101) return std::unexpected(failure("protocol switch"));
    if (status < 200) continue;  // an interim answer; the real one follows

    // These statuses have no body whatever their headers say; for other statuses Transfer-Encoding
    // wins over Content-Length.
    if (status == 204 || status == 304) {
      framing_ = Framing::None;
    } else if (transferEncoding) {
      if (*transferEncoding != "chunked") return std::unexpected(failure("unsupported transfer coding"));
      framing_ = Framing::Chunked;
    } else if (contentLength) {
      // At most 18 decimal digits keeps n below 10^18, so the accumulation cannot overflow 64
      // bits; a sign, as in "-1", fails the digit check.
      if (contentLength->empty() || contentLength->size() > 18) return std::unexpected(failure("bad length"));
      uint64_t n = 0;
      for (char c : *contentLength) {
        if (c < '0' || c > '9') return std::unexpected(failure("bad length"));
        n = n * 10 + uint64_t(c - '0');
      }
      framing_ = Framing::Length;
      length_ = n;
    } else {
      framing_ = Framing::Close;
    }
    return status;
  }
}

// Uses the framing chosen by the last ReadHead; each branch checks the body cap before holding
// more than that many bytes.
Result<std::string> probeResponseReader::ReadBody() {
  auto tooLarge = [] { return std::unexpected(failure("body over 65536 bytes")); };
  switch (framing_) {
    case Framing::None:
      return std::string();
    case Framing::Length:
      // Rejected before reading, so an oversized declared length is never buffered.
      if (length_ > kProbeBodyMaxBytes) return tooLarge();
      return take(size_t(length_));
    case Framing::Close: {
      for (;;) {
        // A failed read here, such as a cut instead of a clean end, fails the body rather than
        // returning what arrived.
        if (buf_.size() - pos_ > kProbeBodyMaxBytes) return tooLarge();
        if (eof_) break;
        if (Status st = fill(); !st) return std::unexpected(st.error());
      }
      std::string out = buf_.substr(pos_);
      pos_ = buf_.size();
      return out;
    }
    case Framing::Chunked:
      break;
  }
  std::string body;
  for (;;) {
    Result<std::string> sizeLine = line();
    if (!sizeLine) return std::unexpected(sizeLine.error());
    if (sizeLine->size() > kChunkLineMax) return std::unexpected(failure("chunk line too long"));
    // Any extension after ';' is ignored: "5;x=y" gives the size "5".
    std::string_view hex = trim(std::string_view(*sizeLine).substr(0, sizeLine->find(';')));
    // Sixteen hex digits fill 64 bits, so a seventeenth would overflow and is refused.
    if (hex.empty() || hex.size() > 16) return std::unexpected(failure("malformed chunk size"));
    uint64_t size = 0;
    for (char c : hex) {
      // Upper-case hex letters are lowered so "A" and "a" both give 10.
      const char l = char(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
      const size_t digit = std::string_view(kHex).find(l);
      if (digit == std::string_view::npos || l == '\0') return std::unexpected(failure("malformed chunk size"));
      size = size << 4 | digit;
    }
    if (size == 0) break;
    // Compares against the room left, which cannot underflow because body never exceeds the cap:
    // with a cap of 65536 and 60000 bytes kept, a chunk of 6000 fails.
    if (size > kProbeBodyMaxBytes - body.size()) return tooLarge();
    Result<std::string> data = take(size_t(size));
    if (!data) return std::unexpected(data.error());
    body += *data;
    Result<std::string> end = line();
    if (!end) return std::unexpected(end.error());
    // The chunk data must be followed directly by an empty line; a size of 2 before "hello" leaves
    // "llo" here and fails.
    if (!end->empty()) return std::unexpected(failure("chunk without its line end"));
  }
  // Trailer lines are read and discarded up to the empty line that ends the response.
  for (;;) {  // trailers
    Result<std::string> trailer = line();
    if (!trailer) return std::unexpected(trailer.error());
    if (trailer->size() > kChunkLineMax) return std::unexpected(failure("trailer too long"));
    if (trailer->empty()) break;
  }
  return body;
}

}  // namespace kestrune
