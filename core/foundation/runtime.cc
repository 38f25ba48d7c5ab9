#include "core/foundation/runtime.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace kestrune {

// ---------------------------------------------------------------- saturating arithmetic

namespace {
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
static_assert(std::is_same_v<MonoTime::duration, std::chrono::nanoseconds>);
}  // namespace

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxInt : kMinInt;
  return r;
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? kMinInt : kMaxInt;
  return r;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMinInt : kMaxInt;
  return r;
}

MonoTime SaturatingAdd(MonoTime t, std::chrono::nanoseconds d) {
  return MonoTime(std::chrono::nanoseconds(SaturatingAdd(t.time_since_epoch().count(), d.count())));
}

// ---------------------------------------------------------------- clocks

namespace {

// The real clocks, with one timer thread started on the first timer and
// joined when the process ends.
class SystemClockImpl final : public Clock {
 public:
  ~SystemClockImpl() override {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  int64_t WallMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  MonoTime Mono() const override { return std::chrono::steady_clock::now(); }

  TimerId StartTimer(MonoTime at, std::function<void()> fn) override {
    std::lock_guard g(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this] { run(); });
    TimerId id = nextId_++;
    const bool earliest = timers_.empty() || at < timers_.begin()->first.first;
    timers_.emplace(std::pair{at, id}, std::move(fn));
    ats_.emplace(id, at);
    if (earliest) cv_.notify_all();
    return id;
  }

  void StopTimer(TimerId id) override {
    std::lock_guard g(mu_);
    auto it = ats_.find(id);
    if (it == ats_.end()) return;
    timers_.erase(std::pair{it->second, id});
    ats_.erase(it);
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = timers_.begin();
      const MonoTime at = it->first.first;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      ats_.erase(it->first.second);
      timers_.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;  // what it captured goes before the lock is taken again
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  TimerId nextId_ = 1;
  std::map<std::pair<MonoTime, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, MonoTime> ats_;
  std::jthread thread_;
};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

FakeClock::FakeClock(int64_t wallMs)
    : wallNs_(SaturatingMul(wallMs, 1'000'000)), mono_(MonoTime(std::chrono::hours(1))) {}

FakeClock::~FakeClock() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (runner_.joinable()) runner_.join();
}

int64_t FakeClock::WallMs() const {
  std::lock_guard g(mu_);
  // Floor, so a wall time before the epoch still rounds down.
  int64_t ms = wallNs_ / 1'000'000;
  if (wallNs_ % 1'000'000 < 0) --ms;
  return ms;
}

MonoTime FakeClock::Mono() const {
  std::lock_guard g(mu_);
  return mono_;
}

TimerId FakeClock::StartTimer(MonoTime at, std::function<void()> fn) {
  std::lock_guard g(mu_);
  TimerId id = nextId_++;
  timers_.emplace(std::pair{at, id}, std::move(fn));
  // Already due with nobody running timers: no Advance may ever come, and the
  // caller may hold a lock fn takes, so the clock's own thread runs it.
  if (at <= mono_ && running_ == std::thread::id() && !runner_.joinable()) {
    runner_ = std::jthread([this] { serve(); });
  }
  changed_.notify_all();
  return id;
}

void FakeClock::StopTimer(TimerId id) {
  std::lock_guard g(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      return;
    }
  }
}

void FakeClock::Advance(std::chrono::nanoseconds step) {
  std::unique_lock lk(mu_);
  step = std::max(step, std::chrono::nanoseconds(0));
  mono_ = SaturatingAdd(mono_, step);
  wallNs_ = SaturatingAdd(wallNs_, step.count());
  runDueLocked(lk);
}

bool FakeClock::dueLocked() const { return !timers_.empty() && timers_.begin()->first.first <= mono_; }

// Callbacks run one thread at a time, earliest first, with mu_ released; the
// thread already running them (a callback that advances) goes on at once.
void FakeClock::runDueLocked(std::unique_lock<std::mutex>& lk) {
  const std::thread::id self = std::this_thread::get_id();
  const bool nested = running_ == self;
  if (!nested) {
    changed_.wait(lk, [this] { return running_ == std::thread::id(); });
    running_ = self;
  }
  while (dueLocked()) {
    std::function<void()> fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    lk.unlock();
    fn();
    fn = nullptr;  // what it captured goes before the lock is taken again
    lk.lock();
  }
  if (!nested) {
    running_ = std::thread::id();
    changed_.notify_all();
  }
}

void FakeClock::serve() {
  std::unique_lock lk(mu_);
  for (;;) {
    changed_.wait(lk, [this] { return stopping_ || (running_ == std::thread::id() && dueLocked()); });
    if (stopping_) return;
    runDueLocked(lk);
  }
}

void FakeClock::SetWall(int64_t wallMs) {
  std::lock_guard g(mu_);
  wallNs_ = SaturatingMul(wallMs, 1'000'000);
}

size_t FakeClock::Timers() const {
  std::lock_guard g(mu_);
  return timers_.size();
}

bool FakeClock::AwaitTimers(size_t n, std::chrono::nanoseconds bound) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, bound, [&] { return timers_.size() >= n; });
}

// ---------------------------------------------------------------- scopes

namespace detail {

void Waiter::Wake() {
  std::lock_guard g(mu_);
  woken_ = true;
  cv_.notify_all();
}

void Waiter::Block() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return woken_; });
  woken_ = false;
}

// The flag and the OnDone callbacks are a std::stop_source: request_stop runs
// the callbacks outside its own lock, and a callback's deregistration waits for
// it if it is running on another thread. Derived scopes are ended after them.
struct ContextState : std::enable_shared_from_this<ContextState> {
  using Callback = std::stop_callback<std::function<void()>>;
  using Children = std::list<ContextState*>;

  struct Parent {
    std::shared_ptr<ContextState> state;
    Children::iterator slot;  // this scope in the parent's children
  };

  std::stop_source source;
  std::atomic<EndReason> reason{EndReason::None};
  // Every scope derived before the end has ended too.
  std::atomic<bool> settled{false};
  std::mutex mu;
  // Held weakly: each child takes itself out as it is destroyed.
  Children children;  // guarded by mu
  std::vector<Parent> parents;
  Clock* clock = nullptr;
  TimerId timer = 0;

  ~ContextState() {
    if (clock != nullptr) clock->StopTimer(timer);
    for (Parent& p : parents) {
      std::lock_guard g(p.state->mu);
      p.state->children.erase(p.slot);
    }
  }
};

// The first reason sticks; it is stored before the flag, so whoever sees
// Done() also sees why. Every caller holds `s`, so a callback that drops the
// last handle cannot free it under us.
void End(const std::shared_ptr<ContextState>& s, EndReason why) {
  EndReason none = EndReason::None;
  s->reason.compare_exchange_strong(none, why);
  s->source.request_stop();
  if (s->settled.load(std::memory_order_acquire)) return;
  // Also when another thread won the flag and is still in its callbacks: this
  // caller must not return before the whole subtree has ended.
  std::vector<std::shared_ptr<ContextState>> children;
  {
    std::lock_guard g(s->mu);
    for (ContextState* c : s->children) {
      if (auto child = c->weak_from_this().lock()) children.push_back(std::move(child));
    }
  }
  const EndReason r = s->reason.load();
  for (const auto& child : children) End(child, r);
  s->settled.store(true, std::memory_order_release);
}

}  // namespace detail

bool Context::Done() const { return s_ != nullptr && s_->source.stop_requested(); }

Status Context::Err() const {
  if (!Done()) return Ok();
  return Fail(kCancelled);
}

EndReason Context::Reason() const {
  if (!Done()) return EndReason::None;
  return s_->reason.load();
}

void Context::Cancel() {
  if (s_ == nullptr) return;
  const std::shared_ptr<detail::ContextState> keep = s_;  // this handle may go in an OnDone
  detail::End(keep, EndReason::Cancelled);
}

DoneCallback Context::OnDone(std::function<void()> fn) const {
  DoneCallback cb;
  if (s_ != nullptr) {
    cb.cb_ = std::make_unique<detail::ContextState::Callback>(s_->source.get_token(), std::move(fn));
  }
  return cb;
}

Context NewContext(std::span<const Context> parents) {
  Context c;
  c.s_ = std::make_shared<detail::ContextState>();
  detail::ContextState* child = c.s_.get();
  for (const Context& p : parents) {
    if (p.s_ == nullptr) continue;  // the background scope never ends
    std::lock_guard g(p.s_->mu);
    child->parents.push_back({p.s_, p.s_->children.insert(p.s_->children.end(), child)});
  }
  // A parent that ended before it saw this child leaves the child to end itself.
  for (const auto& p : child->parents) {
    if (p.state->source.stop_requested()) {
      detail::End(c.s_, p.state->reason.load());
      break;
    }
  }
  return c;
}

Context WithDeadline(const Context& parent, Clock& clock, MonoTime deadline) {
  Context c = NewContext(parent);
  if (c.Done()) return c;
  if (clock.Mono() >= deadline) {
    detail::End(c.s_, EndReason::DeadlineExceeded);
    return c;
  }
  std::weak_ptr<detail::ContextState> weak = c.s_;
  c.s_->clock = &clock;
  c.s_->timer = clock.StartTimer(deadline, [weak] {
    if (auto s = weak.lock()) detail::End(s, EndReason::DeadlineExceeded);
  });
  return c;
}

Context WithTimeout(const Context& parent, Clock& clock, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, clock, SaturatingAdd(clock.Mono(), timeout));
}

Status SleepUntil(const Context& ctx, Clock& clock, MonoTime at) {
  if (ctx.Done()) return ctx.Err();
  if (clock.Mono() >= at) return Ok();
  // Shared, because a timer that has begun firing is not waited for.
  auto w = std::make_shared<detail::Waiter>();
  const TimerId timer = clock.StartTimer(at, [w] { w->Wake(); });
  DoneCallback onDone = ctx.OnDone([&w] { w->Wake(); });
  for (;;) {
    if (ctx.Done()) {
      clock.StopTimer(timer);
      return ctx.Err();
    }
    if (clock.Mono() >= at) return Ok();
    w->Block();
  }
}

Status Sleep(const Context& ctx, Clock& clock, std::chrono::nanoseconds d) {
  return SleepUntil(ctx, clock, SaturatingAdd(clock.Mono(), d));
}

CondVar::Enlisted::Enlisted(CondVar& cv, detail::Waiter& w) : cv_(cv), w_(w) {
  std::lock_guard g(cv_.mu_);
  cv_.waiters_.push_back(&w_);
}

CondVar::Enlisted::~Enlisted() {
  std::lock_guard g(cv_.mu_);
  std::erase(cv_.waiters_, &w_);
}

void CondVar::NotifyAll() {
  std::lock_guard g(mu_);
  for (detail::Waiter* w : waiters_) w->Wake();
}

void Signal::Notify() {
  {
    std::lock_guard g(mu_);
    pending_ = true;
  }
  cv_.NotifyAll();
}

Status Signal::Wait(const Context& ctx) {
  std::unique_lock lk(mu_);
  Status st = cv_.Wait(ctx, lk, [this] { return pending_; });
  if (st) pending_ = false;
  return st;
}

struct Ticker::State {
  Clock* clock = nullptr;
  std::chrono::nanoseconds period{};
  Signal ticks;
  std::mutex mu;
  bool stopped = false;
  MonoTime next;
  TimerId timer = 0;

  static void arm(const std::shared_ptr<State>& s) {
    std::weak_ptr<State> weak = s;
    s->timer = s->clock->StartTimer(s->next, [weak] {
      if (auto t = weak.lock()) t->fire(t);
    });
  }

  void fire(const std::shared_ptr<State>& self) {
    // The tick goes out under mu, so a Stop that has returned saw it or stops it.
    std::lock_guard g(mu);
    if (stopped) return;
    ticks.Notify();
    const MonoTime now = clock->Mono();
    next = SaturatingAdd(next, period);
    // Skip the ticks that a late timer has missed, keeping the phase.
    if (next <= now) next = SaturatingAdd(now, period - (now - next) % period);
    if (next <= now) return;  // the clock's range has run out: no later tick
    arm(self);
  }
};

Ticker::Ticker(Clock& clock, std::chrono::nanoseconds period) : s_(std::make_shared<State>()) {
  s_->clock = &clock;
  s_->period = std::max(period, std::chrono::nanoseconds(1));
  std::lock_guard g(s_->mu);
  s_->next = SaturatingAdd(clock.Mono(), s_->period);
  State::arm(s_);
}

Ticker::~Ticker() { Stop(); }

Status Ticker::Wait(const Context& ctx) { return s_->ticks.Wait(ctx); }

void Ticker::Stop() {
  std::lock_guard g(s_->mu);
  s_->stopped = true;
  s_->clock->StopTimer(s_->timer);
}

// ---------------------------------------------------------------- workers

TaskGroup::TaskGroup(const Context& parent) : scope_(NewContext(parent)) {}

TaskGroup::~TaskGroup() { Stop(); }

void TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::list<Worker> finished;  // joined after the lock is released
  std::lock_guard g(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->finished) finished.splice(finished.end(), workers_, it);
    it = next;
  }
  Worker& w = workers_.emplace_back();
  w.thread = std::jthread([this, &w, fn = std::move(fn)] {
    fn(scope_);
    std::lock_guard done(mu_);
    w.finished = true;
    returned_.NotifyAll();
  });
}

Status TaskGroup::Wait(const Context& ctx) {
  std::unique_lock lk(mu_);
  return returned_.Wait(ctx, lk, [&] {
    return std::ranges::all_of(workers_, [](const Worker& w) { return w.finished; });
  });
}

void TaskGroup::Wait() {
  std::lock_guard one(joining_);
  for (;;) {
    std::list<Worker> batch;
    {
      std::lock_guard g(mu_);
      if (workers_.empty()) return;
      batch.splice(batch.end(), workers_);
    }
    batch.clear();  // joins
  }
}

void TaskGroup::Stop() {
  scope_.Cancel();
  Wait();
}

}  // namespace kestrune
