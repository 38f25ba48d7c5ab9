#include "core/service/curl_exchange.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>

#include "core/service/http.h"

namespace kestrune::detail {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

namespace {
bool tokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool validHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return tokenChar(c); });
}

// Field values may hold any byte but controls (horizontal tab excepted); a CR
// or LF here would split the head.
bool validHeaderValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

int statusOf(std::string_view line) {
  // "HTTP/1.1 200 OK": libcurl has checked the version, not that the code is
  // three digits standing alone ("200OK" would pass it).
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return -1;
  if (line.size() > sp + 4 && line[sp + 4] != ' ') return -1;
  int code = 0;
  const auto [ptr, ec] = std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
  if (ec != std::errc() || ptr != line.data() + sp + 4) return -1;
  return code;
}

// The body's length as the head gives it: every Content-Length value (each
// header, each list member) must be the same decimal a 64-bit count holds.
// libcurl reads a length it cannot hold, or a second one, as the body running
// to the close, so such a head must not reach it.
bool lengthFramingValid(const Exchange& x) {
  std::optional<int64_t> length;
  for (const auto& [name, value] : x.headers) {
    if (name != "content-length") continue;
    std::string_view rest = value;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view member = trimOWS(rest.substr(0, comma));
      int64_t n = 0;
      const auto [ptr, ec] = std::from_chars(member.data(), member.data() + member.size(), n);
      const bool digits = !member.empty() && member.front() >= '0' && member.front() <= '9';
      if (!digits || ec != std::errc() || ptr != member.data() + member.size()) return false;
      if (length && *length != n) return false;
      length = n;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

}  // namespace

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t len = size * count;
  // Lines after the final head are a chunked body's trailers, not headers.
  if (x.headEnded) return len;
  x.headBytes += len;
  if (x.headBytes > kMaxHeaderBytes) {
    x.broken = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }

  if (x.expectStatus) {
    x.expectStatus = false;
    x.headers.clear();
    x.status = statusOf(line);
    if (x.status < 0) {
      x.broken = true;
      return 0;
    }
    return len;
  }
  if (line.empty()) {
    // An interim answer; the real one follows.
    if (x.status >= 100 && x.status <= 199 && x.status != 101) {
      x.expectStatus = true;
      return len;
    }
    x.headEnded = true;
    if (!lengthFramingValid(x)) {
      x.broken = true;
      return 0;
    }
    // Returning short ends the transfer before any body byte is read.
    if (x.status >= 300 && x.status <= 399) {
      x.redirect = true;
      return 0;
    }
    if (x.cap < 0) {
      x.negativeCap = true;
      return 0;
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous value.
    const std::string_view more = trimOWS(line);
    if (x.headers.empty() || !validHeaderValue(more)) {
      x.broken = true;
      return 0;
    }
    std::string& value = x.headers.back().second;
    if (!more.empty()) {
      if (!value.empty()) value.push_back(' ');
      value.append(more);
    }
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    x.broken = true;
    return 0;
  }
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimOWS(line.substr(colon + 1));
  if (!validHeaderName(name) || !validHeaderValue(value)) {
    x.broken = true;
    return 0;
  }
  x.headers.emplace_back(lowerASCII(name), std::string(value));
  return len;
}

namespace {

// Where a connection's SSL_CTX (libcurl makes one per connection) keeps its
// Exchange for the alert callback.
int exchangeSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// libcurl reports a TLS stream that ends without close_notify as a plain end
// of data, and clears the session's shutdown state when it closes, so the
// alert is caught as it is read.
void onTLSInfo(const SSL* ssl, int where, int value) {
  // SSL_CB_READ_ALERT shares its alert bit with the alerts this side writes.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xFF) != SSL_AD_CLOSE_NOTIFY) return;
  auto* x = static_cast<Exchange*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exchangeSlot()));
  if (x != nullptr) x->closeNotify = true;
}

// libcurl prepares TLS only once the TCP connection stands: the handshake's
// own time limit starts here. (Its reported connect time stays 0 until the
// handshake is over, so it cannot tell the two phases apart.)
CURLcode onTLSStart(CURL* /*h*/, void* sslctx, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  if (!x.handshakeStart) x.handshakeStart = std::chrono::steady_clock::now();
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (exchangeSlot() < 0 || SSL_CTX_set_ex_data(ctx, exchangeSlot(), &x) != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_info_callback(ctx, &onTLSInfo);
  return CURLE_OK;
}

}  // namespace

// Whether the final answer's body runs to the end of the connection: one
// that may have a body, with neither Content-Length nor chunked framing.
bool closeDelimited(const Exchange& x) {
  if (x.status == 204 || x.status == 304 || (x.status >= 100 && x.status <= 199)) return false;
  for (const auto& [name, value] : x.headers) {
    if (name == "content-length") return false;
    if (name != "transfer-encoding") continue;
    std::string_view codings = value;
    while (!codings.empty()) {
      const size_t comma = codings.find(',');
      if (sameName(trimOWS(codings.substr(0, comma)), "chunked")) return false;
      codings = comma == std::string_view::npos ? std::string_view{} : codings.substr(comma + 1);
    }
  }
  return true;
}

bool curlReady() {
  // Function-local statics are initialised once, whichever thread comes first.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool setSecureOptions(CURL* h, Exchange& x, CURLU* url, const std::string& trustBundle) {
  bool built = true;
  auto set = [&](CURLoption option, auto value) { built = built && curl_easy_setopt(h, option, value) == CURLE_OK; };
  set(CURLOPT_CURLU, url);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_PATH_AS_IS, 1L);  // the canonical text goes out as it is
  set(CURLOPT_NOSIGNAL, 1L);
  // Without it, ending a call during a name lookup waits for the lookup to
  // return, past the time limit and the caller's cancel; with it, the lookup
  // thread is left to finish on its own.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trustBundle.empty()) {
    set(CURLOPT_CAINFO, trustBundle.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &x);
  set(CURLOPT_SSL_CTX_FUNCTION, &onTLSStart);
  set(CURLOPT_SSL_CTX_DATA, &x);
  return built;
}

std::optional<std::chrono::steady_clock::time_point> connectPhaseLimit(
    CURL* h, const Exchange& x, std::chrono::steady_clock::time_point start, std::chrono::milliseconds connect,
    std::chrono::milliseconds handshake) {
  // (libcurl's reported connect time stays 0 until the handshake is over, so
  // it cannot tell the two phases apart.)
  curl_off_t handshakenUs = 0;
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshakenUs);
  if (handshakenUs != 0) return std::nullopt;
  return x.handshakeStart ? *x.handshakeStart + handshake : start + connect;
}

}  // namespace kestrune::detail
