// One demo at a time, and nothing left of one that was killed: the lock that
// keeps a second demo out (and waits while a killed one is still being
// ended), the watchdog that outlives a killed demo and ends what it started,
// and the ending of what an earlier demo left, which the watchdog and the next
// start share.
//
//   int lock = TakeDemoLock(&error);              // held until the process ends
//   EndEarlierDemo(buildRoot, &error);            // what a killed demo left
//   pid_t w = StartDemoWatchdog(buildRoot, &tell);  // before any thread
//   ... the demo ...; write one byte to `tell` once it ended everything itself
//
// For the demo's main thread only.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/foundation/schema.h"
#include "demo/demo_record.h"

namespace kestrune::demo {

// The helper program of an app root.
std::string DemoHelperUnder(const std::string& root);
// The build's configuration, and its helper present; false with the reason.
bool ReadDemoBuild(const std::string& buildRoot, BuildConfig* build, std::string* error);

// Ends what the record of a killed demo names, then its helper, its
// namespaces' names and its stage, and removes the record. For the holder of
// the lock. False, with the reason, when something stays or a real
// installation of the helper is in the way, or when the record does not read
// whole (it is then kept, and nothing is ended).
bool EndEarlierDemo(const std::string& buildRoot, std::string* error,
                    const std::string& recordPath = kDemoRecordPath);

// The lock's descriptor, or -1 with the reason: a demo runs (or has held the
// lock without a record for a minute), or a killed one is still being ended
// after a minute of waiting.
int TakeDemoLock(std::string* error);

// Forks the watchdog; its pid (or -1), and in `tell` the descriptor to write
// one byte to once the demo has ended everything itself. Signals the demo
// blocks stay blocked in it.
pid_t StartDemoWatchdog(const std::string& buildRoot, int* tell);

}  // namespace kestrune::demo
