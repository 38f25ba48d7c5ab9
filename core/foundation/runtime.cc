#include "core/foundation/runtime.h"

#include <algorithm>
#include <atomic>

namespace kestrune {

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
    : wallNs_(wallMs * 1'000'000), mono_(MonoTime(std::chrono::hours(1))) {}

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
  armed_.notify_all();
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
  std::lock_guard order(advancing_);
  {
    std::lock_guard g(mu_);
    step = std::max(step, std::chrono::nanoseconds(0));
    mono_ += step;
    wallNs_ += step.count();
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard g(mu_);
      if (timers_.empty() || timers_.begin()->first.first > mono_) return;
      fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
    }
    fn();
  }
}

void FakeClock::SetWall(int64_t wallMs) {
  std::lock_guard g(mu_);
  wallNs_ = wallMs * 1'000'000;
}

size_t FakeClock::Timers() const {
  std::lock_guard g(mu_);
  return timers_.size();
}

bool FakeClock::AwaitTimers(size_t n, std::chrono::nanoseconds bound) const {
  std::unique_lock lk(mu_);
  return armed_.wait_for(lk, bound, [&] { return timers_.size() >= n; });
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

// The end of a scope is a std::stop_source: request_stop runs the registered
// callbacks (links to children, waiters' wake-ups, OnDone) outside its own
// lock, and a callback's deregistration waits for it if it is running.
struct ContextState {
  using Callback = std::stop_callback<std::function<void()>>;

  std::stop_source source;
  std::atomic<EndReason> reason{EndReason::None};
  std::vector<std::shared_ptr<ContextState>> parents;
  std::vector<std::unique_ptr<Callback>> links;  // destroyed before parents
  Clock* clock = nullptr;
  TimerId timer = 0;

  ~ContextState() {
    if (clock != nullptr) clock->StopTimer(timer);
  }

  // The first reason sticks; it is stored before the flag, so whoever sees
  // Done() also sees why.
  void End(EndReason why) {
    EndReason none = EndReason::None;
    reason.compare_exchange_strong(none, why);
    source.request_stop();
  }
};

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
  if (s_ != nullptr) s_->End(EndReason::Cancelled);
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
    detail::ContextState* parent = p.s_.get();
    child->parents.push_back(p.s_);
    // Runs at once when the parent has already ended.
    child->links.push_back(std::make_unique<detail::ContextState::Callback>(
        parent->source.get_token(), [child, parent] { child->End(parent->reason.load()); }));
  }
  return c;
}

Context WithDeadline(const Context& parent, Clock& clock, MonoTime deadline) {
  Context c = NewContext(parent);
  if (c.Done()) return c;
  if (clock.Mono() >= deadline) {
    c.s_->End(EndReason::DeadlineExceeded);
    return c;
  }
  std::weak_ptr<detail::ContextState> weak = c.s_;
  c.s_->clock = &clock;
  c.s_->timer = clock.StartTimer(deadline, [weak] {
    if (auto s = weak.lock()) s->End(EndReason::DeadlineExceeded);
  });
  return c;
}

Context WithTimeout(const Context& parent, Clock& clock, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, clock, clock.Mono() + timeout);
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
  return SleepUntil(ctx, clock, clock.Mono() + d);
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
    ticks.Notify();
    std::lock_guard g(mu);
    if (stopped) return;
    const MonoTime now = clock->Mono();
    next += period;
    // Skip the ticks that a late timer has missed.
    if (next <= now) next += period * ((now - next) / period + 1);
    arm(self);
  }
};

Ticker::Ticker(Clock& clock, std::chrono::nanoseconds period) : s_(std::make_shared<State>()) {
  s_->clock = &clock;
  s_->period = std::max(period, std::chrono::nanoseconds(1));
  std::lock_guard g(s_->mu);
  s_->next = clock.Mono() + s_->period;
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
