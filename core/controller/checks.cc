// The policy and release feeds, and the download page for updates the user
// installs by hand.
#include <chrono>

#include "core/controller/controller.h"
#include "core/service/release.h"
#include "core/service/trust.h"

namespace kestrune {

namespace {

constexpr std::chrono::seconds kPolicyCheckLimit{6};
constexpr std::chrono::seconds kUpdateCheckLimit{12};
constexpr int64_t kFeedMaxBytes = 262144;

// Ends a derived scope on every path, so its timer never outlives the check.
struct EndScope {
  Context& scope;
  ~EndScope() { scope.Cancel(); }
};

}  // namespace

Result<std::string> ClientController::fetchFeed(const Context& ctx, const std::string& url) {
  if (!deps.HTTP) return Fail(kControlUnavailable);
  Result<HTTPResponse> r = deps.HTTP->Request(ctx, HTTPRequest{.URL = url, .MaxBytes = kFeedMaxBytes});
  if (!r) return std::unexpected(r.error());
  if (Status st = RequireSuccess(*r, "public", wall); !st) return std::unexpected(st.error());
  return std::move(r->Body);
}

bool ClientController::manualUpdateLocked() const {
  return updateArtifact && updateArtifact->SignatureIdentity == "unsigned" && deps.Platform != kDefaultPlatform;
}

void ClientController::checkPolicy() {
  {
    std::lock_guard g(mu);
    if (policyBusy || state.closing) return;
    policyBusy = true;
  }
  struct Done {
    ClientController& c;
    ~Done() {
      {
        std::lock_guard g(c.mu);
        c.policyBusy = false;
      }
      c.emit();
    }
  } done{*this};

  bool unread = false;
  {
    std::lock_guard g(mu);
    unread = policyUnread;
  }
  // Before anything newer is taken, the floor and the stored policy (or the
  // floor's copy of it): a file that still cannot be read is never replaced.
  if (!readPolicyFloor()) return;
  if (unread && deps.PolicyStore) {
    readPolicyFile(false);
    std::lock_guard g(mu);
    if (policyUnread) return;
  }

  Context limit = WithTimeout(publicCtx, wall, kPolicyCheckLimit);
  EndScope end{limit};
  for (const std::string& url : deps.Build.PolicyURLs) {
    Result<std::string> body = fetchFeed(limit, url);
    Result<bool> accepted = body ? policy->Accept(*body) : Result<bool>(std::unexpected(body.error()));
    if (accepted) {
      if (*accepted) keepPolicyFloor();
      // Also for an unchanged policy: an earlier apply may not have finished.
      if (deps.Resources) {
        workers.Go([this, envelope = std::move(*body)](const Context& ctx) {
          (void)deps.Resources->Apply(ctx, envelope);
        });
      }
      return;
    }
    if (limit.Done()) return;
  }
}

Status ClientController::checkUpdate(const Context& ctx, bool ownRun) {
  std::optional<Watermark> previous;
  std::optional<Watermark> floor;
  int64_t minimum = 0;
  bool unread = false;
  {
    std::unique_lock lk(mu);
    for (;;) {
      if (state.closing) return Fail(kCancelled);
      if (!updateBusy) break;
      // Join the running check; its outcome is its own caller's to report.
      // One that must see its own result runs again after it.
      const uint64_t round = updateRound;
      Status joined = updateDone.Wait(ctx, lk, [&] { return updateRound != round; });
      if (!joined || !ownRun) return joined;
    }
    updateBusy = true;
    updateStatus = kUpdateChecking;
    previous = releaseWatermark;
    floor = releaseFloor;
    unread = releaseUnread;
  }
  emit();
  struct Done {
    ClientController& c;
    ~Done() {
      {
        std::lock_guard g(c.mu);
        c.updateBusy = false;
        ++c.updateRound;
      }
      c.updateDone.NotifyAll();
      c.emit();
    }
  } done{*this};

  // The stored index or the floor's record could not be read at start:
  // nothing is taken before they are (or the floor stands in for the index).
  if (unread && deps.ReleaseStore) {
    if (Status st = readReleaseFile(ctx, false); !st) return st;
  }
  const bool floorRead = readReleaseFloor();
  {
    std::lock_guard g(mu);
    if (!floorRead || releaseUnread) {
      // Nothing failed to verify: a file of this machine could not be read.
      updateStatus = kUpdateUnreadable;
      return Fail(kStorageFailed);
    }
    previous = releaseWatermark;
    floor = releaseFloor;
    minimum = releaseMinimum;
  }

  if (deps.Build.UpdateFeedURLs.empty()) {
    std::lock_guard g(mu);
    updateStatus = kUpdateNoFeed;
    return Ok();
  }

  Context limit = WithTimeout(ctx, wall, kUpdateCheckLimit);
  EndScope end{limit};
  for (const std::string& url : deps.Build.UpdateFeedURLs) {
    std::string envelope;
    Result<VerifiedRelease> verified = [&]() -> Result<VerifiedRelease> {
      Result<std::string> body = fetchFeed(limit, url);
      if (!body) return std::unexpected(body.error());
      Result<VerifiedRelease> v = VerifyRelease(*body, deps.Build, previous, now());
      if (!v) return v;
      if (!AboveFloor(floor, v->Watermark) || v->Watermark.Version < minimum) return Fail(kUpdateVerifyFailed);
      if (!deps.ReleaseStore) return Fail(kStorageFailed);
      const PolicyRecord stored{.Envelope = *body, .Watermark = v->Watermark};
      if (Status st = deps.ReleaseStore->Save(stored, [&limit] { return !limit.Done(); }); !st) {
        return std::unexpected(st.error());
      }
      {
        std::lock_guard g(mu);
        if (!releaseFloor || v->Watermark.Version > releaseFloor->Version) releaseFloor = v->Watermark;
      }
      keepFloor(releaseFloorFiles, stored);
      envelope = std::move(*body);
      return v;
    }();
    if (!verified) {
      if (limit.Done()) break;
      continue;
    }

    const CompatibilityTest compatible = [this](std::string_view minimum) {
      return deps.OSCompatible ? deps.OSCompatible(std::string(minimum)) : true;
    };
    std::optional<Artifact> offer =
        SelectUpdate(deps.Platform, deps.Arch, deps.Version, compatible, verified->Index);
    if (deps.Download) {
      if (Status st = deps.Download->Select(offer); !st) {
        // The index is verified and already on disk: memory follows the file,
        // with nothing offered, and the status names the local failure.
        std::lock_guard g(mu);
        if (state.closing || limit.Done()) return Fail(kCancelled);
        releaseWatermark = verified->Watermark;
        releaseIndex = std::move(verified->Index);
        releaseEnvelope = std::move(envelope);
        updateArtifact.reset();
        updateStatus = kUpdateLocalFailure;
        return st;
      }
    }

    std::lock_guard g(mu);
    if (state.closing || limit.Done()) return Fail(kCancelled);
    releaseWatermark = verified->Watermark;
    releaseIndex = std::move(verified->Index);
    releaseEnvelope = std::move(envelope);
    updateArtifact = std::move(offer);
    if (!updateArtifact) {
      updateStatus = kUpdateNone;
    } else if (manualUpdateLocked()) {
      updateStatus = std::string(kUpdateManualPrefix) + updateArtifact->Version + std::string(kUpdateManualSuffix);
    } else {
      updateStatus = std::string(kUpdateOfferPrefix) + updateArtifact->Version + std::string(kUpdateOfferSuffix);
    }
    return Ok();
  }

  std::lock_guard g(mu);
  updateStatus = kUpdateUnverified;
  return Fail(kUpdateVerifyFailed);
}

Status ClientController::openDownloadPage() {
  const std::vector<std::string>& origins = deps.Build.TrustedUpdateOrigins;
  if (origins.empty()) return Fail(kConfigurationRequired);
  Result<CanonicalURL> origin = HTTPSURL(origins.front());
  if (!origin) return Fail(kConfigurationRequired);
  Result<std::string> page =
      TrustedURL(origin->Scheme + "://" + origin->HostPort() + "/", deps.Build.TrustedWebOrigins);
  if (!page) return std::unexpected(page.error());
  if (!deps.OpenExternal) return Fail(kComponentsUnavailable);
  // No account hint: the shell opens the page without asking.
  Result<bool> opened = deps.OpenExternal(*page, "");
  if (!opened) return std::unexpected(opened.error());
  return Ok();
}

}  // namespace kestrune
