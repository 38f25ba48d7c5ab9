/*
 * Receives problem reports over HTTPS and keeps each body that is a JSON object as its own file,
 * named by a random six-character code, under one directory owned by the window's user. It answers
 * with that code. The mutex serialises directory creation, code drawing and writing across the
 * server's threads.
 */
#include "demo/report_collector.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "core/foundation/storage.h"

namespace kestrune::demo {
namespace {

// Six upper-case letters and digits, as the client accepts.
std::string newCode() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char raw[6];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  std::string code;
  // The alphabet has 32 characters and 256 is a multiple of 32, so b % 32 picks each one equally
  // often; a failed RAND_bytes yields an empty code, which Receive treats as failure.
  for (unsigned char b : raw) code.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  return code;
}

testing::Response plain(int status, std::string body) {
  return testing::Response{.status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                           .body = std::move(body)};
}

}  // namespace

ReportCollector::ReportCollector(std::string dir, uid_t uid, gid_t gid) : dir_(std::move(dir)), uid_(uid), gid_(gid) {}

testing::Response ReportCollector::Receive(const testing::Request& request) {
  // Parsing with exceptions off returns a discarded value on bad JSON, which is not an object, so
  // it is refused before any lock or file.
  if (!nlohmann::json::parse(request.body, nullptr, false).is_object()) return plain(400, "not a report\n");
  std::lock_guard lk(mu_);
  if (!MakeDirs(dir_) || ::chown(dir_.c_str(), uid_, gid_) != 0) return plain(500, "cannot keep the report\n");
  // A code names one report: draw again on the rare repeat.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string code = newCode();
    if (code.empty()) break;
    const std::string path = dir_ + "/" + code + ".json";
    // Holding mu_ from this check through the write keeps two requests from claiming the same free
    // code.
    if (::access(path.c_str(), F_OK) == 0) continue;
    if (!AtomicWrite(path, request.body) || ::chown(path.c_str(), uid_, gid_) != 0) break;
    return testing::Response{.headers = {{"Content-Type", "application/json"}},
                             .body = nlohmann::json{{"code", code}}.dump()};
  }
  // Reached after eight taken codes, a failed draw, or a failed write or chown.
  return plain(500, "cannot keep the report\n");
}

}  // namespace kestrune::demo
