// The gateway between the page and the native side: the request and response
// records every scheme request becomes, the fixed names of our page runtime,
// and the request filter that sees every request before anything answers it.
//
//   Handler h = runtimeSecurity(runtimeHandler(service, frontendHandler(assets)));
//   GatewayResponse r = h(request);   // 403/400 refusals never reach the inner handler
//
// Pure functions and an immutable handler: safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json_tree.h"

namespace kestrune {

// Our page runtime's wire names. The page reaches the native side only by a
// POST to the call path; nothing streams and no call is split over requests.
inline constexpr std::string_view kAppScheme = "kestrune";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "kestrune://app";
inline constexpr std::string_view kRuntimeCallPath = "/_kestrune/call";
inline constexpr std::string_view kRuntimeStreamPrefix = "/_kestrune/stream";
inline constexpr std::string_view kRuntimeChunkHeaderPrefix = "x-kestrune-chunk";
// The bound name of Bridge.Command: package, type and method joined by dots.
inline constexpr std::string_view kBridgeCommandName = "kestrune.Bridge.Command";

// Runtime object numbers.
inline constexpr int64_t kRuntimeObjectCall = 0;     // a bound native method by name
inline constexpr int64_t kRuntimeObjectSystem = 8;   // read-only system queries
inline constexpr int64_t kRuntimeObjectCancel = 10;  // cancels an earlier call

inline constexpr size_t kMaxRuntimeBody = 32768;

inline constexpr std::string_view kPermissionsPolicy =
    "camera=(), microphone=(), geolocation=(), clipboard-read=(), payment=(), usb=(), serial=(), "
    "bluetooth=(), accelerometer=(), gyroscope=(), magnetometer=()";

using Header = std::pair<std::string, std::string>;

// Reads the request body, at most `limit` bytes of it.
using BodyReader = std::function<Result<std::string>(size_t limit)>;
BodyReader bodyOf(std::string bytes);

struct GatewayRequest {
  std::string method;            // "GET", "POST", ...
  std::string host;              // the URL's host, with its port if any
  std::string path;              // the URL's path, beginning with "/"
  std::string query;             // the URL's raw query, without "?"
  std::vector<Header> headers{};
  BodyReader body{};             // empty: no body
};

struct GatewayResponse {
  int status = 200;
  std::vector<Header> headers{};  // "Content-Type" among them
  std::string body{};

  // The value of a header, names compared without regard to case.
  std::optional<std::string> Get(std::string_view name) const;
  // Replaces every value of the header by this one.
  void Set(std::string_view name, std::string value);
};

using GatewayHandler = std::function<GatewayResponse(const GatewayRequest&)>;

GatewayResponse forbiddenResponse();       // 403 "Forbidden\n"
GatewayResponse invalidRequestResponse();  // 400 "Invalid request\n"
GatewayResponse notFoundResponse();        // 404 "404 page not found\n"

// A runtime call as the filter decoded it.
struct RuntimeCall {
  int64_t object = 0;
  int64_t method = 0;
  std::optional<JSONValue> args{};  // absent when the call has none
};

// A JSON number written as a base-10 integer from 0 to 100.
std::optional<int64_t> runtimeNumber(const JSONValue& v);
bool allowedRuntimeCall(int64_t object, int64_t method, const std::optional<JSONValue>& args);
bool allowedRuntimeOrigin(const GatewayRequest& r);
// Members of an object; -1 for any other value.
int64_t lenMap(const JSONValue& v);

// Whether a URL lies within the app's own origin ("kestrune://app/...");
// the web view navigates to nothing else.
bool appOriginURI(std::string_view uri);
// Whether the web view may navigate to the URL: a page of the app's own
// origin, never the runtime's paths (a GET there would run a call and show
// its raw answer as a page).
bool pageNavigationURI(std::string_view uri);

// Decodes a runtime call from a body (non-empty) or the query (empty body).
// Every failure is INVALID_INPUT; the allow-list is not applied here.
Result<RuntimeCall> decodeRuntimeCall(std::string_view body, std::string_view query);

// The filter in front of every request the page makes.
GatewayHandler runtimeSecurity(GatewayHandler next);

}  // namespace kestrune
