/*
 * Serves one document at a fixed path over loopback HTTPS, with a queue of scripted faults
 * answering ahead of the document. The route calls answer on a server thread, and answer pops at
 * most one fault per request under the same mutex that guards Publish and Script.
 */
#include "testing/signed_feed.h"

#include <utility>

namespace kestrune::testing {

SignedFeed::SignedFeed(const TestCA& ca, std::string path) : path_(std::move(path)), server_(ca.IssueServer()) {
  // The lambda captures this; server_ is declared last so it is destroyed first, before the state
  // its threads use.
  server_.Route("GET", path_, [this](const Request&) { return answer(); });
}

std::string SignedFeed::URL(std::string_view host) const { return server_.URL(path_, host); }

void SignedFeed::Publish(std::string document) {
  std::lock_guard g(mu_);
  document_ = std::move(document);
}

void SignedFeed::Script(std::vector<FeedFault> faults) {
  std::lock_guard g(mu_);
  // Appends, so faults already queued are answered first.
  faults_.insert(faults_.end(), faults.begin(), faults.end());
}

size_t SignedFeed::Requests() const {
  // The server's own record: it holds a request before the answer is chosen.
  size_t n = 0;
  for (const Request& r : server_.Requests()) {
    // Everything from the first '?' is cut off before comparing, so "/feed.json?x=1" counts as the
    // path.
    if (r.method == "GET" && r.target.substr(0, r.target.find('?')) == path_) ++n;
  }
  return n;
}

Response SignedFeed::answer() {
  std::lock_guard g(mu_);
  Response ok{.headers = {{"Content-Type", "application/json"}}, .body = document_};
  if (faults_.empty()) return ok;
  const FeedFault fault = faults_.front();
  faults_.pop_front();
  switch (fault) {
    case FeedFault::kServerError:
      return Response{.status = 503};
    case FeedFault::kNotFound:
      return Response{.status = 404};
    case FeedFault::kSlow:
      ok.headerDelay = slowPause;
      return ok;
  }
  return ok;
}

}  // namespace kestrune::testing
