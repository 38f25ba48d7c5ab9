/*
 * Serves the two collector paths over loopback TLS, storing each posted body per path and
 * answering from per-path script queues that Script fills and answer drains; with no script left
 * the reply is 200 with a default body. Telemetry events are kept only from posts answered 2xx,
 * and each accessor copies its state under the one mutex.
 */
#include "testing/fake_collector.h"

#include <optional>
#include <utility>

namespace kestrune::testing {

FakeCollector::FakeCollector(TestCA& ca) : server_(ca.IssueServer()) {
  for (std::string_view path : {kCollectorTelemetryPath, kCollectorReportPath}) {
    // Both paths share one handler; answer tells them apart by the request path.
    server_.Route("POST", std::string(path), [this](const Request& req) { return answer(req); });
  }
}

void FakeCollector::Script(std::string_view path, CollectorStep step, int times) {
  std::lock_guard lk(mu_);
  scripts_[std::string(path)].push_back({std::move(step), times});
}

void FakeCollector::ClearScripts() {
  std::lock_guard lk(mu_);
  scripts_.clear();
}

void FakeCollector::SetReportCode(std::string code) {
  std::lock_guard lk(mu_);
  code_ = std::move(code);
}

std::string FakeCollector::Base(std::string_view host) const {
  return server_.URL("", host);
}

std::string FakeCollector::FeedURL(std::string_view host) const { return server_.URL("/feed.json", host); }

std::vector<std::string> FakeCollector::Bodies(std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = bodies_.find(path);
  return it == bodies_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<GeneralObject> FakeCollector::Decoded(std::string_view path) const {
  std::vector<GeneralObject> out;
  for (const std::string& body : Bodies(path)) {
    GeneralObject o;
    if (!DecodeGeneral(body, &o)) o = GeneralObject();
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<GeneralObject> FakeCollector::Events() const {
  std::lock_guard lk(mu_);
  return events_;
}

Response FakeCollector::answer(const Request& req) {
  const std::string path = req.Path();
  std::optional<CollectorStep> step;
  std::string code;
  {
    std::lock_guard lk(mu_);
    bodies_[path].push_back(req.body);
    code = code_;
    auto& queue = scripts_[path];
    if (!queue.empty()) {
      step = queue.front().step;
      // A step given with times 2 answers two posts and is then popped; kAlways is never
      // decremented, so it stays at the front.
      if (queue.front().times != kAlways && --queue.front().times <= 0) queue.pop_front();
    }
  }
  CollectorStep s = step.value_or(CollectorStep{});
  if (s.before) s.before();
  Response resp{.status = s.status, .headers = {{"Content-Type", "application/json"}}, .headerDelay = s.delay};
  if (s.drop) {
    resp.closeInHead = 0;
    return resp;
  }
  // A scripted body wins; a report otherwise echoes the code current when the post arrived,
  // {"code":"AB12CD"} to begin with.
  if (!s.body.empty()) {
    resp.body = s.body;
  } else if (path == kCollectorReportPath) {
    resp.body = EncodeGeneral(GeneralObject().Set("code", code)).value_or("{}");
  } else {
    resp.body = "{}";
  }
  if (path == kCollectorTelemetryPath && s.status >= 200 && s.status <= 299) {
    GeneralObject body;
    if (DecodeGeneral(req.body, &body)) {
      if (const GeneralValue* events = body.Find("events"); events != nullptr && events->If<GeneralList>()) {
        std::lock_guard lk(mu_);
        for (const GeneralValue& e : *events->If<GeneralList>()) {
          if (const GeneralObject* o = e.If<GeneralObject>()) events_.push_back(*o);
        }
      }
    }
  }
  return resp;
}

}  // namespace kestrune::testing
