#include "testing/raw_tls.h"

#include <algorithm>
#include <utility>

namespace kestrune::testing {

RawTlsResponder::RawTlsResponder(const CertKey& cert, std::vector<RawStep> script)
    : script_(std::move(script)),
      listener_(cert, [this](detail::TlsConnection& conn, const Context& ctx) { Serve(conn, ctx); }) {}

RawTlsResponder::~RawTlsResponder() { Stop(); }

Status RawTlsResponder::Start() {
  if (script_.empty()) return Fail(Error::Other(ErrorKind::Internal, "a raw responder needs at least one step"));
  return listener_.Start();
}

void RawTlsResponder::Stop() { listener_.Stop(); }

std::string RawTlsResponder::URL(std::string_view path, std::string_view host) const {
  return LoopbackURL(host, Port(), path);
}

bool RawTlsResponder::AwaitConnections(uint64_t n, std::chrono::milliseconds bound) const {
  return listener_.AwaitAccepted(n, bound);
}

std::vector<Request> RawTlsResponder::Requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

void RawTlsResponder::Serve(detail::TlsConnection& conn, const Context& ctx) {
  const RawStep& step = script_[std::min<size_t>(conn.Serial() - 1, script_.size() - 1)];
  Signal never;  // waits out the scope, which ends on Stop
  switch (step.kind) {
    case RawStep::Kind::kNoHandshake:
      (void)never.Wait(ctx);
      return;
    case RawStep::Kind::kStall:
      if (conn.Handshake()) (void)never.Wait(ctx);
      return;
    case RawStep::Kind::kReset:
      conn.Reset();
      return;
    case RawStep::Kind::kBytes:
    case RawStep::Kind::kBytesThenCut:
      break;
  }
  if (!conn.Handshake()) return;
  // The request is read first: closing on unread data would reset the
  // connection and could cost the client the bytes it has yet to read.
  detail::RequestReader reader(conn, /*answerContinue=*/false);
  Request req;
  if (reader.Next(req) == detail::ReadOutcome::kRequest) {
    std::lock_guard g(mu_);
    requests_.push_back(std::move(req));
  }
  (void)conn.Write(step.bytes);
  conn.Close(/*notify=*/step.kind != RawStep::Kind::kBytesThenCut);
}

}  // namespace kestrune::testing
