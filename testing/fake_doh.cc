/*
 * Answers GET /resolve from two name-keyed tables filled by Put and PutRaw and logs each name
 * asked for; a raw body wins over records, and records are wrapped in a JSON reply with Status,
 * TC, Question and Answer members.
 */
#include "testing/fake_doh.h"

#include "core/foundation/general_json.h"

namespace kestrune::testing {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One query parameter, percent-decoded ("+" as a space).
std::string queryValue(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name || eq == std::string_view::npos) continue;
    std::string out;
    const std::string_view v = pair.substr(eq + 1);
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '%' && i + 2 < v.size() && hexValue(v[i + 1]) >= 0 && hexValue(v[i + 2]) >= 0) {
        out.push_back(char(hexValue(v[i + 1]) * 16 + hexValue(v[i + 2])));
        i += 2;
      } else {
        out.push_back(v[i] == '+' ? ' ' : v[i]);
      }
    }
    return out;
  }
  return {};
}

}  // namespace

FakeDoH::FakeDoH(TestCA& ca) : FakeDoH(ca.IssueServer()) {}

FakeDoH::FakeDoH(const CertKey& cert) : server_(cert) {
  server_.Route("GET", "/resolve", [this](const Request& req) { return answer(req); });
}

void FakeDoH::Put(std::string name, std::vector<DoHRecord> answers) {
  std::lock_guard lk(mu_);
  answers_[std::move(name)] = std::move(answers);
}

void FakeDoH::PutRaw(std::string name, std::string body) {
  std::lock_guard lk(mu_);
  raw_[std::move(name)] = std::move(body);
}

std::string FakeDoH::Address() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

std::vector<std::string> FakeDoH::Names() const {
  std::lock_guard lk(mu_);
  return names_;
}

Response FakeDoH::answer(const Request& req) {
  // A request without a name parameter is looked up, and logged, as the empty name.
  const std::string name = queryValue(req.target, "name");
  std::lock_guard lk(mu_);
  names_.push_back(name);
  if (auto raw = raw_.find(name); raw != raw_.end()) {
    return Response{.headers = {{"Content-Type", "application/json"}}, .body = raw->second};
  }
  GeneralObject body;
  GeneralList question{GeneralObject().Set("name", name + ".").Set("type", 1)};
  auto it = answers_.find(name);
  // Only a name absent from the table gets status 3; a name put with an empty list gets status 0
  // and an empty Answer array. The Question always says type 1 whatever type was asked, and each
  // record carries TTL 300.
  body.Set("Status", it == answers_.end() ? 3 : 0).Set("TC", false).Set("Question", std::move(question));
  if (it != answers_.end()) {
    GeneralList list;
    for (const DoHRecord& r : it->second) {
      list.push_back(GeneralObject().Set("name", name + ".").Set("type", r.type).Set("TTL", 300).Set("data", r.data));
    }
    body.Set("Answer", std::move(list));
  }
  return Response{.headers = {{"Content-Type", "application/json"}},
                  .body = EncodeGeneral(body).value_or("{}")};
}

}  // namespace kestrune::testing
