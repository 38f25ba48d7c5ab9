// What the HTTPS clients share: the header rules, the reading of a response
// head as libcurl hands it over, the TLS close check, and the settings that
// make a libcurl handle ours (TLS 1.2+ verified, no proxy, no reuse, no
// redirects, no decoding). Internal to core/service; pure functions and
// per-exchange state, so any thread may use them on its own exchange.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::detail {

char lowerASCII(char c);
std::string lowerASCII(std::string_view s);
bool sameName(std::string_view a, std::string_view b);
bool validHeaderName(std::string_view name);
// Field values may hold any byte but controls (horizontal tab excepted).
bool validHeaderValue(std::string_view value);
std::string_view trimOWS(std::string_view s);

// What the callbacks learn while libcurl reads the answer.
struct Exchange {
  int64_t cap = 0;

  bool expectStatus = true;  // the next head line is a status line
  int status = 0;
  bool headEnded = false;  // the blank line that ends the final head arrived
  bool redirect = false;
  bool negativeCap = false;
  bool broken = false;  // a head that breaks the header rules
  size_t headBytes = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  std::string body;
  bool overflow = false;

  // When the TCP connection stood and the TLS handshake began.
  std::optional<std::chrono::steady_clock::time_point> handshakeStart;
  // The server ended TLS with close_notify: only then has a body that runs
  // to the connection's end arrived whole.
  bool closeNotify = false;
};

// libcurl's header callback over an Exchange. A redirect's head ends the
// transfer before its body.
size_t onHeader(char* data, size_t size, size_t count, void* user);

// Whether the final answer's body runs to the end of the connection.
bool closeDelimited(const Exchange& x);

bool curlReady();

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct URLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One fresh HTTP/1.1 connection for an https URL, TLS 1.2 or later verified
// against trustBundle (a PEM file) or the system store, no proxy, no reuse,
// no redirects followed, no content decoding, the head read into x. False
// when libcurl refuses a setting.
bool setSecureOptions(CURL* h, Exchange& x, CURLU* url, const std::string& trustBundle);

// libcurl bounds connecting and the TLS handshake only together, so each
// phase's limit is kept by the caller: connecting (name lookup included) from
// start, the handshake from its own start. None once the handshake is over.
std::optional<std::chrono::steady_clock::time_point> connectPhaseLimit(
    CURL* h, const Exchange& x, std::chrono::steady_clock::time_point start, std::chrono::milliseconds connect,
    std::chrono::milliseconds handshake);

}  // namespace kestrune::detail
