#include "core/service/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/foundation/jstext.h"
#include "core/service/curl_exchange.h"
#include "core/service/trust.h"

namespace kestrune {
namespace {

using detail::EasyFree;
using detail::Exchange;
using detail::MultiFree;
using detail::SlistFree;
using detail::URLFree;
using detail::curlReady;
using detail::lowerASCII;
using detail::sameName;
using detail::trimOWS;
using detail::validHeaderName;
using detail::validHeaderValue;

// ---------------------------------------------------------------- text rules

// Each maximal run of bytes that do not decode as UTF-8 (encoded surrogates
// and overlong forms included) becomes a single U+FFFD.
std::string toValidUTF8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  bool inRun = false;
  size_t i = 0;
  while (i < in.size()) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      out.push_back(in[i++]);
      inRun = false;
      continue;
    }
    char32_t cp = 0;
    const size_t n = decodeUTF8(in.substr(i), cp);
    if (n == 0) {
      if (!inRun) out.append(kReplacement);
      inRun = true;
      ++i;
      continue;
    }
    out.append(in.substr(i, n));
    i += n;
    inRun = false;
  }
  return out;
}

// Unicode White_Space.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trimWhiteSpace(std::string_view s) {
  for (;;) {
    char32_t c = 0;
    const size_t n = s.empty() ? 0 : decodeUTF8(s, c);
    if (n == 0 || !isWhiteSpace(c)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    // A character is at most 4 bytes: try the shortest suffix that decodes.
    size_t n = 0;
    char32_t c = 0;
    for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
      if (decodeUTF8(s.substr(s.size() - len), c) == len) {
        n = len;
        break;
      }
    }
    if (n == 0 || !isWhiteSpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

// ---------------------------------------------------------------- one exchange

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t len = size * count;
  if (!x.headEnded) {
    x.broken = true;
    return 0;
  }
  // Stop at the first byte past the cap; nothing beyond cap + 1 is kept.
  const auto room = static_cast<uint64_t>(x.cap) - x.body.size();
  if (len > room) {
    x.overflow = true;
    return 0;
  }
  x.body.append(data, len);
  return len;
}

// Host and framing are the transport's: a caller's value would contradict
// what libcurl writes.
bool reservedHeader(std::string_view name) {
  return sameName(name, "host") || sameName(name, "content-length") || sameName(name, "transfer-encoding") ||
         sameName(name, "trailer");
}

// The request's header lines: the defaults, then the caller's, each replacing
// an earlier one of the same name; libcurl's own Accept, Expect and
// Content-Type are removed unless the caller set them.
std::optional<std::unique_ptr<curl_slist, SlistFree>> headerLines(const std::map<std::string, std::string>& given) {
  std::vector<std::pair<std::string, std::string>> headers = {{"cache-control", "no-store"},
                                                              {"user-agent", std::string(kUserAgent)}};
  for (const auto& [name, value] : given) {
    if (!validHeaderName(name) || !validHeaderValue(value)) return std::nullopt;
    if (reservedHeader(name)) continue;
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); });
    if (it != headers.end()) {
      *it = {name, value};
    } else {
      headers.emplace_back(name, value);
    }
  }
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    const std::string_view v = trimOWS(value);
    // "Name;" is libcurl's spelling of a header with an empty value.
    lines.push_back(v.empty() ? name + ";" : name + ": " + std::string(v));
  }
  for (std::string_view own : {"Accept", "Expect", "Content-Type"}) {
    const bool set =
        std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, own); });
    if (!set) lines.push_back(std::string(own) + ":");
  }
  std::unique_ptr<curl_slist, SlistFree> list;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return std::nullopt;
    (void)list.release();
    list.reset(next);
  }
  return list;
}

}  // namespace

// ---------------------------------------------------------------- transport

DirectHTTPSTransport::DirectHTTPSTransport(std::chrono::milliseconds timeout, std::string trustBundle)
    : timeout_(timeout), trustBundle_(std::move(trustBundle)) {}

std::shared_ptr<DirectHTTPSTransport> NewDirectHTTPSTransportTimeout(std::chrono::milliseconds timeout,
                                                                     std::string trustBundle) {
  return std::make_shared<DirectHTTPSTransport>(timeout, std::move(trustBundle));
}

std::shared_ptr<DirectHTTPSTransport> NewDirectHTTPSTransport(std::string trustBundle) {
  return NewDirectHTTPSTransportTimeout(kDefaultHTTPTimeout, std::move(trustBundle));
}

Result<HTTPResponse> DirectHTTPSTransport::Request(const Context& ctx, const HTTPRequest& req) {
  if (ctx.Done()) return Fail(kCancelled);
  auto url = HTTPSURL(req.URL);
  if (!url) return Fail(url.error());
  const std::string method = req.Method.empty() ? "GET" : req.Method;
  if (method != "GET" && method != "POST") return Fail(kInvalidInput);

  // The call's own scope: the caller's, with this transport's time limit,
  // which also bounds the wait for the head. Dropping it on return disarms
  // its timer.
  const Context scope = WithTimeout(ctx, SystemClock(), timeout_);

  if (!curlReady()) return Fail(kInvalidInput);
  // Parsed here, not when sending: a canonical URL that libcurl cannot take
  // (a DEL byte in the query) is a request that cannot be built.
  std::unique_ptr<CURLU, URLFree> target(curl_url());
  if (!target || curl_url_set(target.get(), CURLUPART_URL, url->Text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return Fail(kInvalidInput);
  }
  // Declared before the handles: closing the connection can still reach it
  // through the TLS callbacks.
  Exchange x;
  x.cap = req.MaxBytes == 0 ? kDefaultMaxBytes : req.MaxBytes;
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!multi || !easy) return Fail(kInvalidInput);
  auto headers = headerLines(req.Headers);
  if (!headers) return Fail(kInvalidInput);


  CURL* h = easy.get();
  bool built = detail::setSecureOptions(h, x, target.get(), trustBundle_);
  auto set = [&](CURLoption option, auto value) { built = built && curl_easy_setopt(h, option, value) == CURLE_OK; };
  set(CURLOPT_HTTPHEADER, headers->get());
  if (!req.Body.empty()) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    set(CURLOPT_POSTFIELDS, req.Body.data());
    if (method == "GET") set(CURLOPT_CUSTOMREQUEST, "GET");
  } else if (method == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, &x);
  if (!built) return Fail(kInvalidInput);
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return Fail(kInvalidInput);

  // Ending the scope (the caller's cancel or the time limit) wakes the poll.
  DoneCallback wake = scope.OnDone([m = multi.get()] { curl_multi_wakeup(m); });

  // libcurl bounds connecting and the TLS handshake only together, so each
  // phase's limit is kept here: connecting (name lookup included) from the
  // start, the handshake from its own start, until libcurl reports it done.
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point start = SteadyClock::now();
  bool finished = false;  // libcurl ended the transfer itself
  CURLcode result = CURLE_RECV_ERROR;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      break;
    }
    if (scope.Done()) break;

    const std::optional<SteadyClock::time_point> phaseLimit =
        detail::connectPhaseLimit(h, x, start, kTCPConnectTimeout, kTLSHandshakeTimeout);
    int waitMs = 1000;
    if (phaseLimit) {
      const SteadyClock::time_point now = SteadyClock::now();
      if (now >= *phaseLimit) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*phaseLimit - now).count();
      waitMs = static_cast<int>(std::clamp<int64_t>(left, 1, waitMs));
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr) != CURLM_OK) break;
  }
  wake.Reset();  // before the multi handle goes
  curl_multi_remove_handle(multi.get(), h);

  // Refusals on a complete head come first: the body was never read.
  if (x.redirect) return Fail(kControlUnavailable);
  if (x.negativeCap) return Fail(kInvalidInput);
  // No complete head (libcurl also takes a head cut off after its status line
  // for a finished answer): the exchange failed.
  if (!x.headEnded || x.broken) return Fail(ctx.Done() ? kCancelled : kControlUnavailable);
  if (ctx.Done()) return Fail(kCancelled);
  if (!finished || result != CURLE_OK || x.overflow) return Fail(kControlUnavailable);
  // Without close_notify, such a body may have been cut short on the way.
  if (detail::closeDelimited(x) && !x.closeNotify) return Fail(kControlUnavailable);

  HTTPResponse resp;
  resp.Status = x.status;
  for (auto& [name, value] : x.headers) {
    auto [it, fresh] = resp.Headers.try_emplace(name, value);
    if (!fresh) it->second.append(",").append(value);
  }
  resp.Body = toValidUTF8(x.body);
  return resp;
}

// ---------------------------------------------------------------- status rules

Status RequireSuccess(const HTTPResponse& resp, std::string_view operation, const Clock& clock) {
  const int status = resp.Status;
  if (status == 429) {
    const auto it = resp.Headers.find("retry-after");
    const std::string_view value = it == resp.Headers.end() ? std::string_view{} : std::string_view(it->second);
    return Fail(kRateLimited, RetryAfter(value, clock.WallMs()));
  }
  if (status == 401 || status == 403) {
    if (operation == "login") return Fail(kLoginFailed);
    if (operation == "account") return Fail(kAuthInvalid);
    if (operation == "subscription") return Fail(kSubscriptionCredentialInvalid);
    return Fail(kControlUnavailable);
  }
  if (status >= 200 && status <= 299) return Ok();
  if (status < 500 && operation == "login") return Fail(kLoginFailed);
  return Fail(kControlUnavailable);
}

// ---------------------------------------------------------------- Retry-After

namespace {

constexpr int64_t kRetryUnreadableMs = 30000;
constexpr int64_t kRetryShortestMs = 1000;

enum class Seconds : uint8_t { kFinite, kInfinite, kNone };

// A decimal number of seconds: optional sign, digits with an optional point,
// optional exponent. A magnitude past the largest double reads as infinite,
// one below the smallest as zero.
Seconds parseSeconds(std::string_view t, double& out) {
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  const size_t numberStart = i;
  const auto isDigit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  const size_t intStart = i;
  while (isDigit(i)) ++i;
  const size_t intEnd = i;
  size_t fracStart = i;
  size_t fracEnd = i;
  if (i < t.size() && t[i] == '.') {
    fracStart = ++i;
    while (isDigit(i)) ++i;
    fracEnd = i;
  }
  if (intEnd == intStart && fracEnd == fracStart) return Seconds::kNone;
  int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negativeExp = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negativeExp = t[i++] == '-';
    if (!isDigit(i)) return Seconds::kNone;
    while (isDigit(i)) {
      exponent = std::min<int64_t>(exponent * 10 + (t[i] - '0'), 1'000'000'000);
      ++i;
    }
    if (negativeExp) exponent = -exponent;
  }
  if (i != t.size()) return Seconds::kNone;

  double v = 0;
  const auto [ptr, ec] = std::from_chars(t.data() + numberStart, t.data() + t.size(), v);
  if (ptr != t.data() + t.size()) return Seconds::kNone;
  if (ec == std::errc::result_out_of_range) {
    // The decimal exponent of the first significant digit tells overflow from underflow.
    int64_t magnitude = 0;
    bool found = false;
    for (size_t k = intStart; k < intEnd && !found; ++k) {
      if (t[k] != '0') {
        magnitude = static_cast<int64_t>(intEnd - k) - 1;
        found = true;
      }
    }
    for (size_t k = fracStart; k < fracEnd && !found; ++k) {
      if (t[k] != '0') {
        magnitude = -static_cast<int64_t>(k - fracStart) - 1;
        found = true;
      }
    }
    if (found && magnitude + exponent > 0) return Seconds::kInfinite;
    v = 0;
  } else if (ec != std::errc()) {
    return Seconds::kNone;
  }
  out = negative ? -v : v;
  return Seconds::kFinite;
}

constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                           "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the fixed layouts of HTTP dates: exact, case-sensitive literals.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool Lit(std::string_view text) {
    if (!s_.substr(i_).starts_with(text)) return false;
    i_ += text.size();
    return true;
  }
  bool Digits(size_t n, int& out) {
    if (s_.size() - i_ < n) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    out = v;
    return true;
  }
  template <size_t N>
  bool Word(const std::array<std::string_view, N>& words, int* index = nullptr) {
    for (size_t k = 0; k < N; ++k) {
      // No name is a prefix of another within one list.
      if (Lit(words[k])) {
        if (index != nullptr) *index = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  bool End() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

struct DateParts {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

bool readTime(DateReader& r, DateParts& d) {
  return r.Digits(2, d.hour) && r.Lit(":") && r.Digits(2, d.minute) && r.Lit(":") && r.Digits(2, d.second);
}

bool readMonth(DateReader& r, DateParts& d) {
  int m = 0;
  if (!r.Word(kMonthNames, &m)) return false;
  d.month = m + 1;
  return true;
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
bool readIMFFixdate(std::string_view s, DateParts& d) {
  DateReader r(s);
  return r.Word(kDayNames) && r.Lit(", ") && r.Digits(2, d.day) && r.Lit(" ") && readMonth(r, d) && r.Lit(" ") &&
         r.Digits(4, d.year) && r.Lit(" ") && readTime(r, d) && r.Lit(" GMT") && r.End();
}

// The obsolete RFC 850 form: "Sunday, 06-Nov-94 08:49:37 GMT".
bool readRFC850(std::string_view s, DateParts& d) {
  DateReader r(s);
  return r.Word(kLongDayNames) && r.Lit(", ") && r.Digits(2, d.day) && r.Lit("-") && readMonth(r, d) &&
         r.Lit("-") && r.Digits(2, d.year) && r.Lit(" ") && readTime(r, d) && r.Lit(" GMT") && r.End();
}

// asctime: "Sun Nov  6 08:49:37 1994" (the day two digits or space and digit).
bool readAsctime(std::string_view s, DateParts& d) {
  DateReader r(s);
  if (!(r.Word(kDayNames) && r.Lit(" ") && readMonth(r, d) && r.Lit(" "))) return false;
  if (!r.Digits(2, d.day) && !(r.Lit(" ") && r.Digits(1, d.day))) return false;
  return r.Lit(" ") && readTime(r, d) && r.Lit(" ") && r.Digits(4, d.year) && r.End();
}

// The civil UTC time of a wall time, read within the years 1 to 9999 (a
// clock beyond them is taken at their edge).
DateParts civilOf(int64_t ms, int& millis) {
  using namespace std::chrono;
  constexpr int64_t kFirstMs = -62135596800000;   // 0001-01-01T00:00:00Z
  constexpr int64_t kLastMs = 253402300799999;    // 9999-12-31T23:59:59.999Z
  const sys_time<milliseconds> t{milliseconds(std::clamp(ms, kFirstMs, kLastMs))};
  const sys_days days = floor<std::chrono::days>(t);
  const year_month_day date(days);
  const hh_mm_ss<milliseconds> time(t - days);
  millis = static_cast<int>(time.subseconds().count());
  return DateParts{.year = static_cast<int>(date.year()),
                   .month = static_cast<int>(static_cast<unsigned>(date.month())),
                   .day = static_cast<int>(static_cast<unsigned>(date.day())),
                   .hour = static_cast<int>(time.hours().count()),
                   .minute = static_cast<int>(time.minutes().count()),
                   .second = static_cast<int>(time.seconds().count())};
}

// Milliseconds since the epoch of the date; nullopt for a day or time that
// does not exist. The weekday name is only checked for its form.
std::optional<int64_t> dateMs(const DateParts& d) {
  using namespace std::chrono;
  const year_month_day date{year{d.year}, month{static_cast<unsigned>(d.month)},
                            day{static_cast<unsigned>(d.day)}};
  if (!date.ok() || d.hour > 23 || d.minute > 59) return std::nullopt;
  // 23:59:60 is a leap second; the count of seconds goes on into the next day.
  if (d.second > 60 || (d.second == 60 && (d.hour != 23 || d.minute != 59))) return std::nullopt;
  const int64_t days = sys_days(date).time_since_epoch().count();
  return (days * 86400 + int64_t{d.hour} * 3600 + int64_t{d.minute} * 60 + d.second) * 1000;
}

std::optional<int64_t> parseHTTPDate(std::string_view s, int64_t nowMs) {
  DateParts d;
  if (readIMFFixdate(s, d)) return dateMs(d);
  d = {};
  if (readRFC850(s, d)) {
    // A two-digit year puts the date at most 50 years ahead of now; a date
    // that would lie more than 50 years ahead is the one a century earlier.
    int nowMillis = 0;
    const DateParts now = civilOf(nowMs, nowMillis);
    const int last = now.year + 50;
    d.year = last - ((last - d.year) % 100 + 100) % 100;  // the latest such year up to now + 50
    const auto within = [](const DateParts& p, int ms) {
      return std::tuple(p.month, p.day, p.hour, p.minute, p.second, ms);
    };
    if (d.year == last && within(d, 0) > within(now, nowMillis)) d.year -= 100;
    return dateMs(d);
  }
  d = {};
  if (readAsctime(s, d)) return dateMs(d);
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> ParseHTTPDate(std::string_view value, int64_t nowMs) { return parseHTTPDate(value, nowMs); }

int64_t RetryAfter(std::string_view value, int64_t nowMs) {
  if (value.empty()) return kRetryUnreadableMs;
  const std::string_view trimmed = trimWhiteSpace(value);
  if (trimmed.empty()) return kRetryShortestMs;

  double seconds = 0;
  switch (parseSeconds(trimmed, seconds)) {
    case Seconds::kInfinite:
      return kRetryUnreadableMs;
    case Seconds::kFinite:
      if (seconds < 1) return kRetryShortestMs;
      if (seconds >= static_cast<double>(kMaxRetryAfterMs / 1000)) return kMaxRetryAfterMs;
      return std::max(kRetryShortestMs, static_cast<int64_t>(seconds * 1000));
    case Seconds::kNone:
      break;
  }

  // Dates are read from the untrimmed text: surrounding space makes it unreadable.
  if (const std::optional<int64_t> at = parseHTTPDate(value, nowMs)) {
    // Compared before subtracting, so no wall time can overflow the difference.
    if (nowMs >= *at - kRetryShortestMs) return kRetryShortestMs;
    if (nowMs <= *at - kMaxRetryAfterMs) return kMaxRetryAfterMs;
    return *at - nowMs;
  }
  return kRetryUnreadableMs;
}

}  // namespace kestrune
