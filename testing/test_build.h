// The build configuration and policy the controller and policy tests start
// from: a test deployment with two API endpoints and the baseline hard limits.
// Each test sets what it is about on top.
#pragma once

#include <cstdint>

#include "core/foundation/schema.h"

namespace kestrune::testing {

inline BuildConfig TestBuild() {
  BuildConfig c;
  c.SchemaVersion = 2;
  c.ProductID = "kestrune-network";
  c.AppID = "net.kestrune.desktop";
  c.Name = "Kestrune Network";
  c.Environment = "test";
  c.Channel = "test";
  c.TenantID = "kestrune-test";
  c.AdapterID = "v2board-explicit-v1";
  c.SubscriptionFormatID = "v2ray-uri-base64-v1";
  c.APIEndpoints = {{"primary", "https://api1.kestrune.net/v1", 10}, {"backup", "https://api2.kestrune.net", 20}};
  c.TrustedWebOrigins = {"https://www.kestrune.net/"};
  c.TrustedResourceOrigins = {"https://rules.kestrune.net/"};
  c.HardLimits = {20, 15, 604800, 10485760, 5000};
  return c;
}

// A policy for the given build, valid from an hour before nowMs for two days,
// listing the build's endpoints and links on its first trusted web origin.
Policy TestPolicy(const BuildConfig& build, int64_t nowMs, int64_t version = 1);

}  // namespace kestrune::testing
