// Refuses at build time a build configuration that the client would refuse at
// start-up: read strictly and checked by the same rules (for a production
// configuration, the production rules too), then copied to where the build
// embeds it. A refused configuration never reaches a package.
//   check_build_config <build-config.json> <out>
#include <cstdio>
#include <string>

#include "core/foundation/json.h"
#include "core/foundation/schema.h"
#include "core/foundation/storage.h"
#include "core/service/identity.h"

namespace {

using namespace kestrune;

constexpr size_t kConfigLimit = 10'485'760;

int refuse(const std::string& path, std::string_view why, const Error& err) {
  std::fprintf(stderr, "%s: build configuration refused: %.*s (%s)\n", path.c_str(), int(why.size()), why.data(),
               err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: check_build_config <build-config.json> <out>\n", stderr);
    return 2;
  }
  const std::string in = argv[1], out = argv[2];
  Result<std::string> bytes = readBounded(in, kConfigLimit);
  if (!bytes) return refuse(in, "cannot read it", bytes.error());
  BuildConfig decoded;
  if (Status st = DecodeStrict(*bytes, &decoded, kConfigLimit); !st) {
    return refuse(in, "not a well-formed build configuration", st.error());
  }
  if (Result<BuildConfig> valid = ValidateBuild(decoded); !valid) {
    const bool production = decoded.Environment == "production";
    const AppError* app = valid.error().FindApp();
    const bool productionRule = production && app && app->Code == "CONFIGURATION_REQUIRED" &&
                                ValidProductID(decoded.ProductID) && ValidAppID(decoded.AppID) &&
                                ValidDisplayName(decoded.Name);
    return refuse(in,
                  productionRule ? "it fails the production rules (verified deployment, two health targets of "
                                   "different operators, keys, links, no test or placeholder names or hosts)"
                                 : "it fails the start-up checks of the build configuration",
                  valid.error());
  }
  if (Status st = AtomicWrite(out, *bytes); !st) return refuse(in, "cannot write " + out, st.error());
  return 0;
}
