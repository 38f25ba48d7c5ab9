// Who may reach the core, and how much of it the machine's users and guests
// may take. The core's loopback listeners (its transparent inbounds, the
// liveness check's inbound) and the DNS splitter's serve only what the table
// diverts to them and the helper's own checks: any other local program that
// connects or sends to them straight is refused, or one user's flood of
// connects would use up the core's descriptors and stall the check that
// keeps the connection. What the table diverts is capped per user and per
// interface a forwarded guest comes in on (a guest may send from any number
// of its own addresses, but has one way in), and all of it together below the
// core's descriptor limit, so that the core always keeps descriptors for the
// helper's own flows and the liveness check. A set that holds the counts and
// cannot take one more drops the flow: the caps never open by filling up.
// No one source may hold more than a share of that total, and the helper
// counts the flows the total refuses, so it can say when every flow is taken.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "helper/machine_users.h"

namespace kestrune {

// The core's descriptor limit: far above what the cap lets all users open.
inline constexpr int kCoreOpenFiles = 524288;
// Flows diverted to the core that one user (or the guests behind one
// interface) may hold at once; each costs the core two or three descriptors.
inline constexpr int kDivertedPerSource = 8192;

struct CoreGuard {
  std::span<const int> ports{};  // on 127.0.0.1 and ::1, TCP and UDP
  uid_t owner = 0;               // the helper's and the core's user: never capped or refused
  int perSource = kDivertedPerSource;
  int total = 0;  // all users' and guests' diverted flows together; 0: no cap
  // How many users and interfaces are counted at once; more are dropped.
  int users = 65536;
  int interfaces = 4096;
  // Uids counted as the user that owns them.
  std::span<const SubordinateRange> subordinates{};
};

// The table's counter of the new flows the cap on all of them refused.
inline constexpr std::string_view kTotalRefusedCounter = "core-all-refused";

// `nft -f -` input that adds the guard's sets and chains to the table the
// connection's ruleset has just made; given in the same transaction after it.
std::string CoreGuardRuleset(std::string_view table, const CoreGuard& guard);

// The descriptor limit to give the core: want, within what the kernel allows
// (/proc/sys/fs/nr_open) and, where this process may not raise its own hard
// limit (no CAP_SYS_RESOURCE, as under the service), within that.
int CoreOpenFilesLimit(int want);

// The cap per source for a core with openFiles descriptors: want, or less, so
// that no one source at its cap holds more than a few tenths of them.
int DivertedCap(int openFiles, int want);

// No one source may hold more than this part of all diverted flows together:
// two or three sources at their caps still leave room for everyone else.
inline constexpr int kSourcesInTotal = 4;

// The cap per source under a total (0: none): perSource, or a kSourcesInTotal
// part of the total where that is less.
int SourceCap(int perSource, int total);

// What one diverted flow may cost the core in memory: a one-shot UDP flow,
// held for its idle minute, was measured at 65 to 69 KiB of resident
// memory; with margin for the runtime's collector running behind.
inline constexpr uint64_t kCoreFlowBytes = 128 * 1024;
// The share of the machine's memory that all diverted flows together may
// cost the core: the desktop and its programs keep the rest. A core out of
// memory is killed or aborts, and the connection ends with it.
inline constexpr double kCoreMemoryShare = 0.25;
// All diverted flows together are let to this many, whatever the memory:
// fewer would fail a busy desktop and its guests in everyday use.
inline constexpr int kDivertedTotalFloor = 2048;

// MemTotal of a meminfo file, in bytes; nothing when it cannot be read.
std::optional<uint64_t> MachineMemory(const std::string& meminfo = "/proc/meminfo");

// The lowest memory.max on the way from the cgroup v2 root (fsRoot) down to
// the group that cgroupFile (a /proc/<pid>/cgroup) names; nothing when no
// group there sets one or it cannot be read.
std::optional<uint64_t> GroupMemoryLimit(const std::string& cgroupFile = "/proc/self/cgroup",
                                         const std::string& fsRoot = "/sys/fs/cgroup");

// What the core may use at most: the machine's memory, or less where the
// helper's group (a service's MemoryMax=, a container) holds it to less.
std::optional<uint64_t> CoreMemory();

// The cap on all diverted flows together for a core with openFiles
// descriptors on a machine with memory bytes (nothing: unknown). A flow costs
// the core two descriptors, and a UDP flow may hold them for up to twice as
// long as its tracked entry counts: what stays free below the limit is the
// reserve for the helper's own flows, the liveness check and the core's own
// files. Where the machine's memory holds fewer flows at kCoreFlowBytes each
// within share of it, the cap is that many, but never below the floor.
int DivertedTotalCap(int openFiles, std::optional<uint64_t> memory, double share = kCoreMemoryShare);

// The packets that `nft list counter` output shows counted; nothing when it
// shows no counter.
std::optional<uint64_t> CounterPackets(std::string_view listing);

// Tells from readings of the total's refusal counter when the total begins
// refusing new flows and when it has stopped: refusing from the reading that
// counted one more, until none was counted for `quiet`. Not thread-safe.
class TotalRefusals {
 public:
  enum class Change { None, Began, Ended };
  explicit TotalRefusals(std::chrono::milliseconds quiet) : quiet_(quiet) {}
  // refused: the counter now, nothing when it could not be read (no change).
  Change Observe(std::chrono::steady_clock::time_point now, std::optional<uint64_t> refused);
  bool Refusing() const { return refusing_; }

 private:
  const std::chrono::milliseconds quiet_;
  std::optional<uint64_t> last_;
  std::chrono::steady_clock::time_point lastRefusal_{};
  bool refusing_ = false;
};

struct SaturationOptions {
  // The counter (kTotalRefusedCounter), read on the watch's thread.
  std::function<std::optional<uint64_t>()> read{};
  std::chrono::milliseconds every{1000};
  std::chrono::milliseconds quiet{5000};
  // On the watch's thread, at each change, after its line in the log.
  std::function<void(bool refusing)> onChange{};
};

// Reads the counter every so often while it lives, and logs once when the
// total begins refusing and once when it has stopped; the destructor returns
// once a reading under way is done.
class SaturationWatch {
 public:
  explicit SaturationWatch(SaturationOptions options);
  ~SaturationWatch();
  SaturationWatch(const SaturationWatch&) = delete;
  SaturationWatch& operator=(const SaturationWatch&) = delete;

 private:
  void run();
  const SaturationOptions options_;
  int wake_ = -1;  // eventfd: the destructor
  std::thread thread_;
};

}  // namespace kestrune
