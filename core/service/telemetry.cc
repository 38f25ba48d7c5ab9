/*
 * Keeps a bounded queue of telemetry events in memory and in one file, uploads it to the hosts of
 * the update feeds, and records API health events. Record normalizes and validates an event,
 * appends it under mu_, and may save the queue or wake the loop. Persist snapshots the queue and
 * writes it atomically, trimmed by encodeQueueFile to what load reads back. Flush posts batches
 * from the head and removes them by sequence number once they are acknowledged. Run drives saving
 * and uploading from a repeating timer and the wake flag in the shared Loop; ObservedTransport
 * wraps another transport and feeds host health changes into Record.
 */
#include "core/service/telemetry.h"


#include <cmath>
#include <utility>

#include "core/foundation/jstext.h"
#include "core/foundation/storage.h"
#include "core/foundation/validation.h"
#include "core/service/trust.h"

namespace kestrune {

namespace {

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A name has 1 to 32 characters: an ASCII letter, then letters, digits or underscores.
bool validMemberName(std::string_view name) {
  if (name.empty() || name.size() > 32 || !asciiLetter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!asciiLetter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// The bytes of the character at i: a whole UTF-8 sequence, or one invalid byte.
size_t charLength(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t n = 1;
  // Lead bytes C2-DF, E0-EF and F0-F4 announce 2, 3 and 4 bytes. Any other byte, continuation
  // bytes included, counts alone.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
  }
  // A sequence cut off by the end of the text, or one that fails validUTF8, also counts as one
  // byte, so a broken lead byte never swallows the bytes after it.
  if (n == 1 || i + n > s.size() || !validUTF8(s.substr(i, n))) return 1;
  return n;
}

// Cuts a string to at most kTelemetryMaxText bytes without splitting a valid UTF-8 character. If a
// three-byte character starts two bytes before the limit, the loop stops before it and the result
// is two bytes short of the limit. Invalid bytes are kept, so validTelemetryEvent can still refuse
// the result.
std::string shortened(const std::string& text) {
  if (text.size() <= kTelemetryMaxText) return text;
  size_t keep = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = charLength(text, i);
    if (i + n > kTelemetryMaxText) break;
    i += n;
    keep = i;
  }
  return text.substr(0, keep);
}

// A reference code support can read back over the phone: six of A-Z and 0-9.
bool referenceCode(std::string_view text) {
  if (text.size() != 6) return false;
  for (const char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The queue file's bytes: the newest events that keep it within what load
// reads back, so a large queue never costs the install id.
Result<std::string> encodeQueueFile(const std::string& install,
                                    const std::vector<std::shared_ptr<const GeneralObject>>& events) {
  // Each event's share of the file is estimated as its encoding plus one separator byte. An event
  // that cannot be encoded counts as the whole cap, so trimming drops it and every older event.
  std::vector<size_t> sizes;
  sizes.reserve(events.size());
  size_t total = 0;
  for (const auto& e : events) {
    Result<std::string> one = EncodeGeneral(*e);
    sizes.push_back(one ? one->size() + 1 : kTelemetryFileCap);
    total += sizes.back();
  }
  TelemetryQueue q{.Install = install};
  Result<std::string> head = EncodeGeneral(q);
  if (!head) return head;
  // Drops the oldest events first until the estimate fits. With a head of 100 bytes, three events
  // of 401 bytes each and a cap of 1000, 100 + 1203 is too much, and dropping the first leaves
  // 902.
  size_t from = 0;
  while (from < events.size() && head->size() + total > kTelemetryFileCap) total -= sizes[from++];
  // The estimate can be off, so the real encoding is checked and one more old event is dropped
  // until it fits. Once every event is gone the head alone is returned, and an encoding error is
  // returned as it is.
  for (;;) {
    q.Events.clear();
    q.Events.reserve(events.size() - from);
    for (size_t i = from; i < events.size(); ++i) q.Events.push_back(*events[i]);
    Result<std::string> bytes = EncodeGeneral(q);
    if (!bytes || bytes->size() <= kTelemetryFileCap || from == events.size()) return bytes;
    ++from;
  }
}

}  // namespace

// Accepts a non-empty object of at most kTelemetryMaxMembers members whose values are finite
// numbers, bounded valid UTF-8 strings, booleans or null. Any other kind of value refuses the
// whole event.
bool validTelemetryEvent(const GeneralObject& event) {
  if (event.Empty() || event.Size() > kTelemetryMaxMembers) return false;
  for (const auto& [name, value] : event) {
    if (!validMemberName(name)) return false;
    const GeneralValue::Value& v = value.Get();
    if (const double* d = std::get_if<double>(&v)) {
      // No writer can put a non-finite number into JSON: one would stop every
      // later write and upload of the queue.
      if (!std::isfinite(*d)) return false;
    } else if (const std::string* s = std::get_if<std::string>(&v)) {
      if (s->size() > kTelemetryMaxText || !validUTF8(*s)) return false;
    } else if (!value.IsNull() && !std::holds_alternative<bool>(v)) {
      return false;
    }
  }
  return true;
}

// Checked after load decodes the file, so an overlong install id, too many events or one invalid
// event discards the whole file.
Status TelemetryQueue::Validate() const {
  if (stringLength(Install) > 64 || Events.size() > kTelemetryMaxEvents) return Fail(kInvalidInput);
  for (const GeneralObject& e : Events) {
    if (!validTelemetryEvent(e)) return Fail(kInvalidInput);
  }
  return Ok();
}

// Strings longer than kTelemetryMaxText are shortened rather than refused. Every other value is
// copied as it is and judged later by validTelemetryEvent.
GeneralObject normalizeEvent(const GeneralObject& fields) {
  GeneralObject out;
  for (const auto& [name, value] : fields) {
    // Whole numbers are doubles already in GeneralValue.
    if (const std::string* s = value.If<std::string>(); s != nullptr && s->size() > kTelemetryMaxText) {
      out.Set(name, shortened(*s));
    } else {
      out.Set(name, value);
    }
  }
  return out;
}

// The wake token and the pending tick of Run, shared with the tick timer,
// which may still be running when Run has returned.
struct Telemetry::Loop {
  std::mutex mu;
  CondVar cv;
  bool wake = false;
  bool tick = false;
};

// A null file system falls back to the shared system one.
Telemetry::Telemetry(std::string path, std::shared_ptr<Transport> http, std::vector<std::string> urls,
                     InfoHook info, Clock& clock, std::shared_ptr<FileSystem> fs)
    : path_(std::move(path)),
      http_(std::move(http)),
      urls_(std::move(urls)),
      info_(std::move(info)),
      clock_(clock),
      fs_(fs ? std::move(fs) : SharedSystemFileSystem()),
      loop_(std::make_shared<Loop>()) {}

// Each update feed that parses as an HTTPS URL gives one telemetry base of scheme, host and port,
// with its path dropped. Feeds that do not parse are skipped; with none left, Flush does nothing.
// load runs before the object is returned.
std::shared_ptr<Telemetry> NewTelemetry(std::string path, std::shared_ptr<Transport> http,
                                        const BuildConfig& build, Telemetry::InfoHook info, Clock& clock,
                                        std::shared_ptr<FileSystem> fs) {
  std::vector<std::string> urls;
  for (const std::string& feed : build.UpdateFeedURLs) {
    Result<CanonicalURL> u = HTTPSURL(feed);
    if (u) urls.push_back("https://" + u->HostPort());
  }
  auto t = std::make_shared<Telemetry>(std::move(path), std::move(http), std::move(urls), std::move(info), clock,
                                       std::move(fs));
  t->load();
  return t;
}

// Any failure to read, decode or validate the file discards it whole and starts an empty queue
// under a fresh install id. The read cap is the same kTelemetryFileCap that encodeQueueFile keeps
// the file within, and loaded events get new sequence numbers.
void Telemetry::load() {
  RemoveStaleTemporaryFiles(path_, *fs_);
  TelemetryQueue q;
  Result<std::string> bytes = readBounded(path_, kTelemetryFileCap, *fs_);
  if (!bytes || !DecodeGeneral(*bytes, &q) || !q.Validate()) q = TelemetryQueue{};
  std::lock_guard lk(mu_);
  install_ = q.Install.empty() ? newUUID() : std::move(q.Install);
  for (GeneralObject& e : q.Events) {
    queue_.push_back({nextSeq_++, std::make_shared<const GeneralObject>(std::move(e))});
  }
}

std::string Telemetry::Install() const {
  std::lock_guard lk(mu_);
  return install_;
}

// The type and time are set after the caller's fields are normalized. An event that then fails
// validTelemetryEvent is dropped without notice.
void Telemetry::Record(std::string_view type, const GeneralObject& fields, bool urgent) {
  GeneralObject event = normalizeEvent(fields);
  event.Set("type", std::string(type));
  event.Set("at", double(clock_.WallMs()));
  if (!validTelemetryEvent(event)) return;
  bool saveNow = urgent;
  {
    std::lock_guard lk(mu_);
    // Past kTelemetryMaxEvents the oldest events are dropped.
    queue_.push_back({nextSeq_++, std::make_shared<const GeneralObject>(std::move(event))});
    while (queue_.size() > kTelemetryMaxEvents) queue_.pop_front();
    dirty_ = true;
    // A save is forced when the event is urgent, when nothing has been saved yet, or when the last
    // save is more than kTelemetrySaveEvery old.
    if (!saved_ || clock_.Mono() - *saved_ > kTelemetrySaveEvery) saveNow = true;
  }
  // Both run after mu_ is released, because Persist takes mu_ itself.
  if (saveNow) Persist();
  if (urgent) wake();
}

// writeMu_ is held through the whole write, so concurrent calls write in the order they took their
// snapshots. A call that finds nothing dirty returns at once.
void Telemetry::Persist() {
  std::lock_guard writing(writeMu_);
  std::string install;
  std::vector<std::shared_ptr<const GeneralObject>> events;
  {
    std::lock_guard lk(mu_);
    if (!dirty_) return;
    install = install_;
    events.reserve(queue_.size());
    // The snapshot shares the event pointers, so encoding and writing happen without holding mu_.
    for (const Queued& q : queue_) events.push_back(q.event);
    dirty_ = false;
    saved_ = clock_.Mono();
  }
  Result<std::string> bytes = encodeQueueFile(install, events);
  Status st = bytes ? AtomicWrite(path_, *bytes, {}, *fs_) : Status(std::unexpected(bytes.error()));
  // A failed write marks the queue dirty again for the next call. saved_ keeps the new time, so
  // Record does not force another save until kTelemetrySaveEvery has passed.
  if (!st) {
    std::lock_guard lk(mu_);
    dirty_ = true;
  }
}

// Returns the last n events, oldest first, or fewer when the queue is shorter.
std::vector<GeneralObject> Telemetry::Recent(size_t n) const {
  std::lock_guard lk(mu_);
  const size_t from = queue_.size() > n ? queue_.size() - n : 0;
  std::vector<GeneralObject> out;
  out.reserve(queue_.size() - from);
  for (size_t i = from; i < queue_.size(); ++i) out.push_back(*queue_[i].event);
  return out;
}

// Builds one JSON body from the install id, the InfoHook's fields (default values when there is no
// hook) and the caller's members, then tries each base URL in order. The first 2xx reply's body is
// returned. Otherwise the last failure is returned: kControlUnavailable for a non-2xx status, the
// transport's own error, or kConfigurationRequired when there are no URLs.
Result<std::string> Telemetry::post(const Context& ctx, std::string_view path, const GeneralObject& own) {
  const TelemetryInfo info = info_ ? info_() : TelemetryInfo{};
  GeneralObject body;
  body.Set("install", Install())
      .Set("email", info.Email)
      .Set("version", info.Version)
      .Set("platform", info.Platform)
      .Set("arch", info.Arch)
      .Set("os", info.OS);
  for (const auto& [name, value] : own) body.Set(name, value);
  Result<std::string> encoded = EncodeGeneral(body);
  if (!encoded) return encoded;

  Error last = Error::App(kConfigurationRequired);
  for (const std::string& base : urls_) {
    HTTPRequest req{.URL = base + std::string(path),
                    .Method = "POST",
                    .Headers = {{"content-type", "application/json"}},
                    .Body = *encoded,
                    .MaxBytes = kTelemetryReplyCap};
    Result<HTTPResponse> r = http_->Request(ctx, req);
    if (r && r->Status >= 200 && r->Status <= 299) return std::move(r->Body);
    last = r ? Error::App(kControlUnavailable) : r.error();
    // Cancellation ends the tries at once instead of moving on to the next host.
    if (ctx.Done()) return Fail(kCancelled);
  }
  return Fail(last);
}

// Only one Flush runs at a time; a second caller returns Ok at once.
Status Telemetry::Flush(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (flushing_ || urls_.empty()) return Ok();
    flushing_ = true;
  }
  // Clears flushing_ on every return path, including a failed post.
  struct Done {
    Telemetry* t;
    ~Done() {
      std::lock_guard lk(t->mu_);
      t->flushing_ = false;
    }
  } done{this};

  for (;;) {
    GeneralList batch;
    uint64_t last = 0;
    {
      std::lock_guard lk(mu_);
      // Copies up to kTelemetryBatch events from the head and remembers the sequence number of the
      // last one.
      const size_t n = std::min(queue_.size(), kTelemetryBatch);
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) batch.emplace_back(*queue_[i].event);
      if (n > 0) last = queue_[n - 1].seq;
    }
    if (batch.empty()) return Ok();
    GeneralObject own;
    own.Set("events", std::move(batch));
    // A failed post leaves the queue untouched for the next attempt.
    if (Result<std::string> r = post(ctx, "/v1/telemetry", own); !r) return Fail(r.error());
    {
      // The batch was the head; whatever of it the cap has not pushed out is
      // still the head. Later events are never removed, however alike.
      std::lock_guard lk(mu_);
      while (!queue_.empty() && queue_.front().seq <= last) queue_.pop_front();
      dirty_ = true;
    }
    // Saves after each acknowledged batch, so the file loses sent events batch by batch; the loop
    // ends only when the queue is empty or a post fails.
    Persist();
  }
}

void Telemetry::wake() {
  {
    std::lock_guard lk(loop_->mu);
    loop_->wake = true;
  }
  loop_->cv.NotifyAll();
}

void Telemetry::Run(const Context& ctx) {
  // One tick timer at a time, armed again once its tick is taken: ticks that
  // pass while the loop pauses or uploads collapse into one.
  std::shared_ptr<Loop> loop = loop_;
  // The timer holds its own pointer to Loop rather than to this, so a tick that fires after Run
  // has returned still finds live state.
  auto arm = [&](MonoTime at) {
    return clock_.StartTimer(at, [loop] {
      {
        std::lock_guard lk(loop->mu);
        loop->tick = true;
      }
      loop->cv.NotifyAll();
    });
  };
  MonoTime next = SaturatingAdd(clock_.Mono(), kTelemetryTick);
  TimerId timer = arm(next);
  int ticks = 0;
  for (;;) {
    bool tick = false;
    {
      std::unique_lock lk(loop->mu);
      // The loop ends when the wait fails or the context is done. A pending tick is taken before a
      // wake; if both are set, the wake stays for the next pass.
      if (!loop->cv.Wait(ctx, lk, [&] { return loop->wake || loop->tick || ctx.Done(); }) || ctx.Done()) break;
      if (loop->tick) {
        loop->tick = false;
        tick = true;
      } else {
        loop->wake = false;
      }
    }
    if (tick) {
      const MonoTime now = clock_.Mono();
      // The next tick moves forward by whole periods until it passes now, skipping ticks that were
      // missed. With a 10 s period, next at 10 s and now at 35 s, it becomes 40 s.
      next = SaturatingAdd(next, kTelemetryTick);
      while (next <= now) next = SaturatingAdd(next, kTelemetryTick);
      timer = arm(next);
      // Every tick saves; only every kTelemetryUploadTicks-th tick goes on to upload. A wake
      // instead pauses kTelemetryUrgentPause first, so records arriving in the pause join the same
      // upload.
      Persist();
      if (++ticks % kTelemetryUploadTicks != 0) continue;
    } else if (!Sleep(ctx, clock_, kTelemetryUrgentPause)) {
      // Cancellation during the urgent pause ends the loop.
      break;
    }
    // Each upload is bounded by kTelemetryUploadLimit. Its error is ignored, and the events stay
    // queued for a later tick or wake.
    Context limit = WithTimeout(ctx, clock_, kTelemetryUploadLimit);
    (void)Flush(limit);
  }
  clock_.StopTimer(timer);
}

// The reply must decode to an object whose code is six characters of A-Z and 0-9. Anything else is
// reported as kControlUnavailable, even though the post succeeded.
Result<std::string> Telemetry::Report(const Context& ctx, std::string_view note,
                                      const std::vector<GeneralObject>& events,
                                      const std::vector<GeneralObject>& checks) {
  GeneralObject own;
  own.Set("note", note)
      .Set("events", GeneralList(events.begin(), events.end()))
      .Set("checks", GeneralList(checks.begin(), checks.end()));
  Result<std::string> reply = post(ctx, "/v1/report", own);
  if (!reply) return reply;
  struct Reply {
    std::string Code;
    static constexpr auto JSONFields() { return std::tuple{jsonField("code", &Reply::Code)}; }
  };
  Reply r;
  if (!DecodeGeneral(*reply, &r) || !referenceCode(r.Code)) {
    return Fail(kControlUnavailable);
  }
  return r.Code;
}

ObservedTransport::ObservedTransport(std::shared_ptr<Transport> inner, std::shared_ptr<Telemetry> telemetry,
                                     Clock& clock)
    : inner_(std::move(inner)), telemetry_(std::move(telemetry)), clock_(clock) {}

// Records an api event for the first request seen to a host, for each unhealthy one and for the
// first healthy one after a failure. Repeated healthy requests record nothing.
Result<HTTPResponse> ObservedTransport::Request(const Context& ctx, const HTTPRequest& req) {
  const MonoTime start = clock_.Mono();
  Result<HTTPResponse> r = inner_->Request(ctx, req);
  Result<CanonicalURL> url = HTTPSURL(req.URL);
  // A URL that does not parse as HTTPS, a cancelled request or an ended context passes the result
  // through unrecorded.
  if (!url) return r;
  if ((!r && CodeOf(r.error()) == kCancelled) || ctx.Done()) return r;
  // Any response below 500 counts as healthy, so 4xx statuses do not mark the host down.
  const bool healthy = r && r->Status < 500;
  const std::string host = url->HostPort();
  {
    std::lock_guard lk(mu_);
    auto [it, fresh] = healthy_.try_emplace(host, healthy);
    const bool wasHealthy = !fresh && it->second;
    it->second = healthy;
    // Record is called only after mu_ is released.
    if (healthy && wasHealthy) return r;
  }
  if (telemetry_ == nullptr) return r;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Mono() - start).count();
  GeneralObject fields;
  fields.Set("host", host).Set("ok", healthy).Set("ms", ms);
  if (r) {
    fields.Set("status", r->Status);
  } else {
    fields.Set("code", std::string(CodeOf(r.error())));
  }
  telemetry_->Record("api", fields, false);
  return r;
}

}  // namespace kestrune
