/*
 * Runs the server on its own thread, where the handler counts and records a matching request
 * before it calls `antwort`; a test therefore sets `antwort` before its first request.
 */
#include "support/json_dienst.hpp"

#include <gtest/gtest.h>

namespace fendrel::test {

JsonDienst::JsonDienst(const std::string& pfad) {
  server_ = std::make_unique<web::HttpServer>([this, ziel = "/basis/" + pfad](web::Request& q) {
    if (q.method != "POST" || q.path != ziel) return web::Response::json({}, 404);
    ++aufrufe;
    letzte = util::Json::parse(q.body);
    letzte["user_agent"] = q.header("user-agent");
    return antwort(letzte);
  });
  EXPECT_TRUE(server_->binden("127.0.0.1", 0));
  faden_ = std::thread([this] { server_->bedienen(); });
}

JsonDienst::~JsonDienst() {
  // Stopping comes first, as join() waits until bedienen() returns.
  server_->stoppen();
  faden_.join();
}

std::string JsonDienst::basis() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/basis/"; }

}  // namespace fendrel::test
