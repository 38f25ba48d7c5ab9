/*
 * Opens one HTTPS GET for the download manager and exposes its body as a pull-style reader. Open
 * canonicalises the URL, then CurlBody::Begin builds headers, adding Range and If-Range when
 * resuming. It sets up an easy handle on its own multi handle and drives the exchange until the
 * response head ends. Status and headers go into a DownloadResponse that owns the body. Each Read
 * drains the single buffer captured by onData and, once that is empty, unpauses libcurl and pumps
 * again; pump enforces cancellation and the head, idle and connect-phase limits.
 */
#include "core/service/download_transport.h"

#include <algorithm>
#include <utility>

#include "core/service/curl_exchange.h"
#include "core/service/trust.h"

namespace kestrune {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::unexpected<Error> downloadFailed() { return Fail(kUpdateDownloadFailed); }

// One exchange, from the request to the end of its body. The body is handed
// over one libcurl buffer at a time: while the reader has not taken the last
// one, libcurl is paused, so memory stays at one buffer whatever the size.
class CurlBody final : public DownloadBody {
 public:
  CurlBody(const Context& ctx, DownloadLimits limits) : ctx_(ctx), limits_(limits) {}
  // The destructor always releases the handles, so a body dropped mid-transfer does not stay
  // attached.
  ~CurlBody() override { Close(); }
  CurlBody(const CurlBody&) = delete;
  CurlBody& operator=(const CurlBody&) = delete;

  Status Begin(const CanonicalURL& url, int64_t offset, const std::optional<std::string>& etag,
               const std::optional<std::string>& roots) {
    if (!detail::curlReady()) return downloadFailed();
    url_.reset(curl_url());
    if (!url_ || curl_url_set(url_.get(), CURLUPART_URL, url.Text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
      return downloadFailed();
    }
    std::vector<std::string> lines = {"User-Agent: " + std::string(kUpdaterUserAgent), "Accept-Encoding: identity",
                                      "Accept:"};
    // A zero offset is a full request: no Range and no If-Range, even when a tag is given.
    if (offset > 0) {
      lines.push_back("Range: bytes=" + std::to_string(offset) + "-");
      if (etag) {
        // An empty or malformed tag fails the attempt instead of sending a Range without a usable
        // If-Range.
        if (etag->empty() || !detail::validHeaderValue(*etag)) return downloadFailed();
        lines.push_back("If-Range: " + *etag);
      }
    }
    for (const std::string& line : lines) {
      // curl_slist_append returns the list head, which stays the same pointer once the list is
      // non-empty; releasing and then resetting avoids a double free, and on failure the old list
      // remains owned.
      curl_slist* next = curl_slist_append(headers_.get(), line.c_str());
      if (next == nullptr) return downloadFailed();
      (void)headers_.release();
      headers_.reset(next);
    }
    multi_.reset(curl_multi_init());
    easy_.reset(curl_easy_init());
    if (!multi_ || !easy_) return downloadFailed();
    CURL* h = easy_.get();
    bool built = detail::setSecureOptions(h, x_, url_.get(), roots.value_or(std::string()));
    auto set = [&](CURLoption option, auto value) { built = built && curl_easy_setopt(h, option, value) == CURLE_OK; };
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTPHEADER, headers_.get());
    set(CURLOPT_BUFFERSIZE, 262144L);
    set(CURLOPT_WRITEFUNCTION, &onData);
    set(CURLOPT_WRITEDATA, this);
    if (!built || curl_multi_add_handle(multi_.get(), h) != CURLM_OK) return downloadFailed();
    added_ = true;
    // Ending the context wakes curl_multi_poll, so pump sees the cancellation at once instead of
    // after its wait.
    wake_ = ctx_.OnDone([m = multi_.get()] { curl_multi_wakeup(m); });

    start_ = SteadyClock::now();
    // Pumps only until the head ends; body bytes that arrive in the same pass stay in pending_ for
    // the first Read.
    if (Status st = pump([&] { return x_.headEnded || x_.broken; }); !st) return st;
    // A finished exchange without a complete head, or one where body arrived before the head, is a
    // failure; a done context is reported as kCancelled instead.
    if (!x_.headEnded || x_.broken) return ctx_.Done() ? Fail(kCancelled) : downloadFailed();
    return Ok();
  }

  DownloadResponse Response() {
    DownloadResponse r;
    r.Status = x_.status;
    // try_emplace keeps the first value when names collide after canonicalising.
    for (const auto& [name, value] : x_.headers) r.Headers.try_emplace(canonicalHeaderName(name), value);
    return r;
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (!easy_) return downloadFailed();
    if (at_ == pending_.size()) {
      pending_.clear();
      at_ = 0;
      // The idle clock restarts on each request for more data, so time the reader spends elsewhere
      // does not count as server silence.
      lastData_ = SteadyClock::now();
      // Resuming hands over what libcurl kept back, possibly at once.
      if (paused_) {
        paused_ = false;
        if (curl_easy_pause(easy_.get(), CURLPAUSE_CONT) != CURLE_OK) return downloadFailed();
      }
      if (Status st = pump([&] { return at_ < pending_.size(); }); !st) return Fail(st.error());
      // Still nothing after pumping means the exchange ended or was cancelled; only a clean,
      // properly terminated end returns 0.
      if (at_ == pending_.size()) {
        if (ctx_.Done()) return Fail(kCancelled);
        if (result_ != CURLE_OK) return downloadFailed();
        // Without close_notify, a body that runs to the connection's end may
        // have been cut short on the way.
        if (detail::closeDelimited(x_) && !x_.closeNotify) return downloadFailed();
        return size_t{0};
      }
    }
    const size_t take = std::min(n, pending_.size() - at_);
    std::copy_n(pending_.data() + at_, take, buf);
    at_ += take;
    return take;
  }

  void Close() override {
    wake_.Reset();  // before the multi handle goes
    // added_ stops a repeated Close, as when Open's failure path is followed by the destructor,
    // from removing the handle twice.
    if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
    added_ = false;
    easy_.reset();
    multi_.reset();
  }

 private:
  static size_t onData(char* data, size_t size, size_t count, void* user) {
    auto& b = *static_cast<CurlBody*>(user);
    const size_t len = size * count;
    // Body data before the head ended marks the exchange broken; returning 0 makes libcurl abort
    // the transfer.
    if (!b.x_.headEnded) {
      b.x_.broken = true;
      return 0;
    }
    // The reader still holds unread data, so libcurl is paused and delivers this block again after
    // CURLPAUSE_CONT.
    if (b.at_ < b.pending_.size()) {
      b.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    b.pending_.assign(data, len);
    b.at_ = 0;
    b.lastData_ = SteadyClock::now();
    return len;
  }

  // Drives libcurl until done() holds or the exchange ends; fails on the
  // scope's end and on any of the time limits.
  template <typename Done>
  Status pump(Done done) {
    for (;;) {
      if (done() || finished_) return Ok();
      if (ctx_.Done()) return Fail(kCancelled);
      int running = 0;
      if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) return downloadFailed();
      // No transfer running: record libcurl's final result; the next pass then returns through
      // finished_.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
          if (msg->msg == CURLMSG_DONE) result_ = msg->data.result;
        }
        finished_ = true;
        continue;
      }
      // While paused nothing arrives until Read unpauses, so waiting here would only run into the
      // idle limit.
      if (done() || paused_) return Ok();
      // Before the head ends the deadline counts from the start; afterwards it counts from the
      // last data.
      SteadyClock::time_point limit = x_.headEnded ? lastData_ + limits_.idle : start_ + limits_.head;
      if (auto phase = detail::connectPhaseLimit(easy_.get(), x_, start_, limits_.connect, limits_.handshake)) {
        limit = std::min(limit, *phase);
      }
      const SteadyClock::time_point now = SteadyClock::now();
      if (now >= limit) return downloadFailed();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
      // Waits between 1 ms and one second; e.g. with 2,400 ms left it polls for 1,000 ms and then
      // checks again.
      const int waitMs = static_cast<int>(std::clamp<int64_t>(left, 1, 1000));
      if (curl_multi_poll(multi_.get(), nullptr, 0, waitMs, nullptr) != CURLM_OK) return downloadFailed();
    }
  }

  const Context ctx_;
  const DownloadLimits limits_;
  // Before the handles: closing the connection can still reach it through
  // the TLS callbacks.
  detail::Exchange x_;
  std::string pending_;
  size_t at_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  // Treated as a failure until libcurl reports CURLMSG_DONE with its own code.
  CURLcode result_ = CURLE_RECV_ERROR;
  SteadyClock::time_point start_{};
  SteadyClock::time_point lastData_{};
  std::unique_ptr<CURLU, detail::URLFree> url_;
  std::unique_ptr<curl_slist, detail::SlistFree> headers_;
  std::unique_ptr<CURLM, detail::MultiFree> multi_;
  std::unique_ptr<CURL, detail::EasyFree> easy_;
  bool added_ = false;
  DoneCallback wake_;
};

}  // namespace

HTTPSDownloadTransport::HTTPSDownloadTransport(std::optional<std::string> roots, DownloadLimits limits)
    : roots_(std::move(roots)), limits_(limits) {}

Result<DownloadResponse> HTTPSDownloadTransport::Open(const Context& ctx, std::string_view url, int64_t offset,
                                                      const std::optional<std::string>& etag) {
  Result<CanonicalURL> canonical = HTTPSURL(url);
  if (!canonical) return Fail(canonical.error());
  if (ctx.Done()) return Fail(kCancelled);
  auto body = std::make_unique<CurlBody>(ctx, limits_);
  // On Begin's failure the body is closed at once, and a done context takes precedence over the
  // transport's own error.
  if (Status st = body->Begin(*canonical, offset, etag, roots_); !st) {
    body->Close();
    if (ctx.Done()) return Fail(kCancelled);
    return Fail(st.error());
  }
  DownloadResponse r = body->Response();
  // The response takes ownership of the body, keeping the transfer open for later Reads.
  r.Body = std::move(body);
  return r;
}

}  // namespace kestrune
