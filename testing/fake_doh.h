// A DNS-over-HTTPS resolver on loopback that answers the JSON query interface
// (GET /resolve?type=1&name=<host>) from a table, written with the general
// JSON codec. Safe to use from the test thread while the server answers.
//
//   FakeDoH doh(ca);
//   doh.Put("api.test", {{5, "edge.test."}, {1, "192.0.2.1"}});
//   doh.PutRaw("broken.test", "{not json");
//   ASSERT_TRUE(doh.Start());
//   ... resolver address doh.Address() ("127.0.0.1:<port>") ...
//   doh.Names();   // the names asked for, in order
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/errors.h"
#include "testing/https_server.h"
#include "testing/test_ca.h"

namespace kestrune::testing {

struct DoHRecord {
  int type = 1;  // 1 = A, 5 = CNAME, 28 = AAAA
  std::string data{};
};

class FakeDoH {
 public:
  explicit FakeDoH(TestCA& ca);
  // Under names of the caller's: the certificate's (the demo answers as the
  // public resolver the self-check asks, inside its own namespace).
  explicit FakeDoH(const CertKey& cert);

  // Answers for a name (without the final dot); a name without answers gets
  // status 3 (NXDOMAIN) and no "Answer" member.
  void Put(std::string name, std::vector<DoHRecord> answers);
  // A body sent as it stands for the name.
  void PutRaw(std::string name, std::string body);
  Status Start(uint16_t port = 0) { return server_.Start(port); }
  void Stop() { server_.Stop(); }
  // "127.0.0.1:<port>": the resolver's address as the client takes it.
  std::string Address() const;
  std::vector<std::string> Names() const;
  HttpsServer& Server() { return server_; }

 private:
  Response answer(const Request& req);

  HttpsServer server_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<DoHRecord>> answers_;
  std::map<std::string, std::string> raw_;
  std::vector<std::string> names_;
};

}  // namespace kestrune::testing
