/*
 * Answers runtime calls once the security filter has passed them. System queries are answered from
 * the stored SystemInfo. Cancellations wake waiting calls by their call id. Bound method calls go
 * to the bridge under a context derived from the runtime's scope. Each waiting call sits in calls_
 * under its id while the bridge works, and cancel and Pending read that map.
 */
#include "shell/gateway/page_runtime.h"

#include "core/foundation/json.h"

namespace kestrune {

namespace {

GatewayResponse jsonResponse(std::string body) {
  GatewayResponse r;
  r.Set("Content-Type", "application/json");
  r.Set("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

}  // namespace

PageRuntime::PageRuntime(std::shared_ptr<Bridge> bridge, Context scope, SystemInfo info)
    : bridge_(std::move(bridge)), scope_(std::move(scope)), info_(std::move(info)) {}

size_t PageRuntime::Pending() {
  std::lock_guard lk(mu_);
  return calls_.size();
}

// The entry is added before the bridge is called, so a cancel arriving meanwhile can find it. The
// stored iterator erases this call alone, even when another call shares its id.
GatewayResponse PageRuntime::call(const std::string& callID, std::string_view raw) {
  Context ctx = NewContext(scope_);
  std::multimap<std::string, Context>::iterator self;
  {
    std::lock_guard lk(mu_);
    self = calls_.emplace(callID, ctx);
  }
  CommandResult result = bridge_->Command(ctx, raw);
  {
    std::lock_guard lk(mu_);
    calls_.erase(self);
  }
  // Ends the derived context once the answer is in, whatever the bridge did with it.
  ctx.Cancel();
  Result<std::string> body = EncodeJSON(result);
  if (!body) {
    GatewayResponse r = jsonResponse("");
    r.status = 500;
    return r;
  }
  return jsonResponse(std::move(*body));
}

void PageRuntime::cancel(const std::string& callID) {
  std::vector<Context> found;
  {
    std::lock_guard lk(mu_);
    auto [from, to] = calls_.equal_range(callID);
    for (auto it = from; it != to; ++it) found.push_back(it->second);
  }
  // Cancelling wakes the waiting call, which then takes mu_ itself.
  for (Context& c : found) c.Cancel();
}

GatewayResponse PageRuntime::Handle(const GatewayRequest& r) {
  if (r.path != kRuntimeCallPath) return notFoundResponse();
  std::string body;
  if (r.body) {
    // Reading one byte past the limit tells a body of exactly kMaxRuntimeBody bytes from a longer
    // one, which is refused.
    Result<std::string> got = r.body(kMaxRuntimeBody + 1);
    if (!got || got->size() > kMaxRuntimeBody) return invalidRequestResponse();
    body = std::move(*got);
  }
  Result<RuntimeCall> c = decodeRuntimeCall(body, r.query);
  if (!c || !allowedRuntimeCall(c->object, c->method, c->args)) return forbiddenResponse();
  if (c->object == kRuntimeObjectSystem) {
    switch (c->method) {
      case 0:
        return jsonResponse(R"({"os":")" + info_.os + R"(","arch":")" + info_.arch + R"("})");
      case 1:
        return jsonResponse(info_.dark ? R"({"dark":true})" : R"({"dark":false})");
      default:
        return jsonResponse("{}");
    }
  }
  // Both objects left reach here with args an object holding a string call-id, as
  // allowedRuntimeCall required.
  std::string callID(c->args->Find("call-id")->Text());
  if (c->object == kRuntimeObjectCancel) {
    cancel(callID);
    return jsonResponse("{}");
  }
  Result<std::string> raw = EncodeJSON(c->args->Find("args")->At(0));
  if (!raw) return invalidRequestResponse();
  return call(callID, *raw);
}

GatewayHandler gatewayHandler(PageRuntime& runtime, GatewayHandler files) {
  // runtime is captured by reference, so it must outlive the returned handler.
  return runtimeSecurity([&runtime, files = std::move(files)](const GatewayRequest& r) {
    return r.path == kRuntimeCallPath ? runtime.Handle(r) : files(r);
  });
}

}  // namespace kestrune
