// Two clients for the kit's own tests: plain OpenSSL, which shows the exact
// bytes on the wire, and libcurl, which sees the servers the way an HTTP
// client does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing::kit {

using Millis = std::chrono::milliseconds;

inline Millis Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - t);
}

struct RawResult {
  bool connected = false;
  bool handshake = false;
  long verify = -1;  // SSL_get_verify_result once the handshake was tried
  std::string received{};
  bool closeNotify = false;  // the server ended TLS cleanly
  bool timedOut = false;     // the handshake or a read ran into the timeout
  Millis firstByte{-1};      // from sending the request
  Millis done{0};            // from sending the request to the end of reading
};

// Connects to ip:port, verifies the server against caPem for name (an IP
// address text or a DNS name), sends request (may be empty) and reads until
// the server closes or timeout passes without data.
inline RawResult RawExchange(std::string_view ip, uint16_t port, std::string_view name, const std::string& caPem,
                             std::string_view request, Millis timeout = Millis(10000)) {
  {
    // A server that closed first must not end the test process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  RawResult res;
  const bool v6 = ip.find(':') != std::string_view::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return res;
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_storage ss{};
  socklen_t len = 0;
  const std::string ipText(ip);
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ipText.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ipText.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return res;
  }
  res.connected = true;

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  const std::string host(name);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  }

  ERR_clear_error();
  res.handshake = SSL_connect(ssl.get()) == 1;
  res.verify = SSL_get_verify_result(ssl.get());
  if (!res.handshake) {
    res.timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
    ERR_clear_error();
    ssl.reset();
    ::close(fd);
    return res;
  }

  const auto start = std::chrono::steady_clock::now();
  size_t written = 0;
  if (!request.empty()) SSL_write_ex(ssl.get(), request.data(), request.size(), &written);
  char buf[16 * 1024];
  for (;;) {
    size_t n = 0;
    errno = 0;
    if (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) == 1) {
      if (res.firstByte.count() < 0) res.firstByte = Since(start);
      res.received.append(buf, n);
      continue;
    }
    const int err = SSL_get_error(ssl.get(), 0);
    res.closeNotify = err == SSL_ERROR_ZERO_RETURN;
    res.timedOut =
        err == SSL_ERROR_WANT_READ || (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    break;
  }
  res.done = Since(start);
  ERR_clear_error();
  ssl.reset();
  ::close(fd);
  return res;
}

struct CurlOptions {
  std::string caPath{};
  std::string resolve{};  // "host:port:address"
  std::string method{};   // empty: GET, or POST when there is a body
  std::string body{};
  std::vector<std::string> headers{};
  long timeoutMs = 10000;
  long connectTimeoutMs = 0;
};

struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::vector<std::string> statusLines{};  // interim ones included
  std::vector<std::string> headerLines{};  // of the last response, CRLF removed
  std::string body{};
};

// One transfer on a handle of its own, or on `reuse` so that connections are
// kept between transfers.
inline CurlResult CurlFetch(const std::string& url, const CurlOptions& o, CURL* reuse = nullptr) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  CurlResult res;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> own(reuse == nullptr ? curl_easy_init() : nullptr,
                                                          curl_easy_cleanup);
  CURL* h = reuse != nullptr ? reuse : own.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, o.caPath.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o.timeoutMs);
  if (o.connectTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, o.connectTimeoutMs);
  curl_slist* resolve = nullptr;
  if (!o.resolve.empty()) resolve = curl_slist_append(resolve, o.resolve.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_slist* headers = nullptr;
  for (const std::string& line : o.headers) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (!o.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, o.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, o.method.empty() ? nullptr : o.method.c_str());
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 10000L);

  using Sink = size_t (*)(char*, size_t, size_t, void*);
  Sink onBody = [](char* p, size_t, size_t n, void* u) -> size_t {
    static_cast<CurlResult*>(u)->body.append(p, n);
    return n;
  };
  Sink onHeader = [](char* p, size_t, size_t n, void* u) -> size_t {
    auto* r = static_cast<CurlResult*>(u);
    std::string line(p, n);
    if (line.ends_with("\r\n")) line.resize(line.size() - 2);
    if (line.starts_with("HTTP/")) {
      r->statusLines.push_back(line);
      r->headerLines.clear();
    } else if (!line.empty()) {
      r->headerLines.push_back(line);
    }
    return n;
  };
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &res);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &res);

  res.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(resolve);
  curl_slist_free_all(headers);
  return res;
}

}  // namespace kestrune::testing::kit
