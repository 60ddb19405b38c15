/*
 * Runs an App behind an HttpServer on a thread of its own for as long as one Server object lives,
 * so that tests send real HTTP requests. The constructor creates the app, binds the port and only
 * then starts the serving thread. url() asks the server for the port it was given, and the request
 * helpers build their addresses with it. The destructor stops and joins that thread before the
 * members are destroyed, because the handler reaches app_ through this object.
 */
#pragma once
// A live /api server on 127.0.0.1 (port 0) over one data folder, with JSON helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "fendrel/run/laufsperre.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/http_client.hpp"

namespace fendrel::web::test_api {

class Server {
 public:
  explicit Server(const std::filesystem::path& dir) : Server(dir, Ordner{dir / "static", dir / "lizenzen"}) {}
  Server(const std::filesystem::path& dir, Ordner ordner) {
    app_ = create_app(dir, std::move(ordner));
    HttpServer::Optionen opt;
    opt.upload_ordner = dir / ".hochladen";
    server_ = std::make_unique<HttpServer>([this](Request& q) { return app_->bearbeiten(q); }, opt);
    EXPECT_TRUE(server_->binden("127.0.0.1", 0));
    faden_ = std::thread([this] { server_->bedienen(); });
  }
  // A run that an upload started goes on on its own thread; the test's data
  // folder and the process must outlive it.
  ~Server() {
    server_->stoppen();
    if (faden_.joinable()) faden_.join();
    const auto frist = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline bounds the wait: a run that never ends delays the destructor by about 60
    // seconds instead of blocking it for good.
    while (laufsperre::lauf_aktiv() && std::chrono::steady_clock::now() < frist)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int port() const { return server_->port(); }
  std::string url(const std::string& pfad) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + pfad;
  }
  test::HttpAntwort post(const std::string& pfad, const std::string& body, std::vector<std::string> kopf = {}) const {
    test::HttpAnfrage a;
    a.method = "POST";
    a.url = url(pfad);
    a.body = body;
    bool eigener_typ = false;
    // rfind with position 0 is a prefix test. A caller's own Content-Type replaces the JSON
    // default instead of being sent beside it; the comparison is case-sensitive.
    for (auto& k : kopf) eigener_typ = eigener_typ || k.rfind("Content-Type:", 0) == 0;
    if (!eigener_typ) a.headers = {"Content-Type: application/json"};
    for (auto& k : kopf) a.headers.push_back(k);
    return test::http(a);
  }
  util::Json post_json(const std::string& pfad, const util::Json& body, long status = 200) const {
    auto a = post(pfad, body.dump());
    EXPECT_EQ(a.status, status) << pfad << " " << a.body;
    return util::Json::parse(a.body);
  }
  util::Json get_json(const std::string& pfad, long status = 200) const {
    auto a = test::http_get(url(pfad));
    EXPECT_EQ(a.status, status) << pfad << " " << a.body;
    return util::Json::parse(a.body);
  }

 private:
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread faden_;
};

}  // namespace fendrel::web::test_api
