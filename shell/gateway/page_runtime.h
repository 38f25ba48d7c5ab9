// The native end of our page runtime: answers the runtime calls that the
// filter let through (bound method calls, system queries, cancellations).
//
//   PageRuntime runtime(bridge, rootScope, {.dark = false});
//   GatewayHandler h = gatewayHandler(runtime, *frontendHandler(files));
//
// Safe for concurrent use; a bound method call blocks its caller until the
// bridge answers, so the scheme adapter runs runtime calls on workers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/foundation/runtime.h"
#include "shell/gateway/bridge.h"
#include "shell/gateway/security.h"

namespace kestrune {

struct SystemInfo {
  std::string os = "linux";
  std::string arch = "x64";
  bool dark = false;
};

class PageRuntime {
 public:
  // Calls run in scopes derived from `scope`; ending it cancels them all.
  PageRuntime(std::shared_ptr<Bridge> bridge, Context scope, SystemInfo info = {});
  PageRuntime(const PageRuntime&) = delete;
  PageRuntime& operator=(const PageRuntime&) = delete;

  // A request the filter has passed; anything else is answered 404.
  GatewayResponse Handle(const GatewayRequest& r);
  // Calls currently waiting for an answer.
  size_t Pending();

 private:
  GatewayResponse call(const std::string& callID, std::string_view raw);
  void cancel(const std::string& callID);

  const std::shared_ptr<Bridge> bridge_;
  const Context scope_;
  const SystemInfo info_;
  std::mutex mu_;
  std::multimap<std::string, Context> calls_;
};

// The filter over the runtime (for the call path) and the files (for the rest).
GatewayHandler gatewayHandler(PageRuntime& runtime, GatewayHandler files);

}  // namespace kestrune
