/*
 * Serves the application from a thread of the test process, so requests pass through a real socket
 * while the test can still look into the same data folder. The constructor binds before it starts
 * the thread, which makes the port known as soon as it returns. The destructor stops the server
 * and joins the thread before the members are destroyed. The JSON helpers record an unexpected
 * status as a test failure and parse the body all the same.
 */
#pragma once
// The application on a live HTTP server on 127.0.0.1 (port 0) with JSON helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "fendrel/util/json.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/http_client.hpp"

namespace fendrel::test {

class Server {
 public:
  explicit Server(const std::filesystem::path& dir) {
    web::Ordner ordner{dir / "static", dir / "lizenzen"};
    app_ = web::create_app(dir, ordner);
    server_ = std::make_unique<web::HttpServer>([this](web::Request& q) { return app_->bearbeiten(q); });
    // Port 0 lets the system choose a free one; url() asks the server which it became.
    EXPECT_TRUE(server_->binden("127.0.0.1", 0));
    faden_ = std::thread([this] { server_->bedienen(); });
  }
  ~Server() {
    server_->stoppen();
    if (faden_.joinable()) faden_.join();
  }
  std::string url(const std::string& pfad) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + pfad;
  }
  HttpAntwort post(const std::string& pfad, const std::string& body) const {
    HttpAnfrage a;
    a.method = "POST";
    a.url = url(pfad);
    a.body = body;
    a.headers = {"Content-Type: application/json"};
    return http(a);
  }
  util::Json post_json(const std::string& pfad, const util::Json& body, long status = 200) const {
    auto a = post(pfad, body.dump());
    EXPECT_EQ(a.status, status) << pfad << " " << a.body;
    return util::Json::parse(a.body);
  }
  util::Json get_json(const std::string& pfad, long status = 200) const {
    auto a = http_get(url(pfad));
    EXPECT_EQ(a.status, status) << pfad << " " << a.body;
    return util::Json::parse(a.body);
  }

 private:
  std::unique_ptr<web::App> app_;
  std::unique_ptr<web::HttpServer> server_;
  std::thread faden_;
};

}  // namespace fendrel::test
