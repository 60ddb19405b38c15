#pragma once
// A stand-in of a remote JSON service on 127.0.0.1: it answers POSTs to one
// path under /basis/ with what the test sets, and keeps the last request's
// body (with its User-Agent as "user_agent") and the number of calls.
// Every other request is answered 404.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fendrel/util/json.hpp"
#include "fendrel/web/http_server.hpp"

namespace fendrel::test {

class JsonDienst {
 public:
  // `pfad` below /basis/, e.g. "api/zertifikat".
  explicit JsonDienst(const std::string& pfad);
  ~JsonDienst();
  JsonDienst(const JsonDienst&) = delete;
  JsonDienst& operator=(const JsonDienst&) = delete;

  // The address a client is configured with: "http://127.0.0.1:<port>/basis/".
  std::string basis() const;

  std::function<web::Response(const util::Json&)> antwort;
  std::atomic<int> aufrufe{0};
  util::Json letzte;

 private:
  std::unique_ptr<web::HttpServer> server_;
  std::thread faden_;
};

}  // namespace fendrel::test
