// The app root the demo runs its window and installs its helper from.
//
// The helper installs only from a tree that nobody but root can write, and a
// newcomer's checkout belongs to them. So the demo copies what it runs out of
// the build tree (the client, the native companions checked against the
// build's manifest, the manifest and the build configuration) into a
// directory of root's alone, and removes it when it ends.
#pragma once

#include <string>

#include "core/foundation/errors.h"

namespace kestrune::demo {

// Under /run: root's, and gone after a reboot if a killed demo left it.
inline constexpr char kDemoAppRoot[] = "/run/kestrune-demo-app";

// Makes `stage` (replacing what a killed run left there) a copy of the build
// tree's app root: bin/kestrune and share/kestrune with its manifest, build
// configuration and every component the manifest lists, each component's
// copy checked against the manifest's digest. Everything is root's, 0755 or
// 0644. COMPONENTS_UNAVAILABLE when the build is incomplete or a component
// differs from its manifest, STORAGE_FAILED when a copy cannot be made;
// nothing is left behind on failure.
[[nodiscard]] Status StageAppRoot(const std::string& build, const std::string& stage);

// Removes the stage; false when something of it is left.
bool RemoveAppRoot(const std::string& stage);

}  // namespace kestrune::demo
