/*
 * Brings up a whole application for one test. The constructor writes a config, migrates the
 * database, builds the app over the same folder, binds a server and serves it on a thread of its
 * own. Requests from post and get cross a real socket, while conn opens a further connection to
 * the same database for a test to look into.
 */
#pragma once
// A migrated, set-up data folder served on 127.0.0.1 for the finance route tests.
#include <gtest/gtest.h>

#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

namespace fendrel::web::testing {

class PlanServer : public ::testing::Test {
 public:
  PlanServer() {
    util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
    auto s = config::load_settings(dir.path());
    auto conn = db::connect(s.db_path());
    fendrel::migrationsdienste::migrate(conn);
    app_ = create_app(dir.path(), Ordner{dir / "static", dir / "lizenzen"});
    server_ = std::make_unique<HttpServer>([this](Request& q) { return app_->bearbeiten(q); });
    // Port 0 lets the system pick a free port, and binding before the thread starts means port()
    // is known once the constructor returns.
    EXPECT_TRUE(server_->binden("127.0.0.1", 0));
    faden_ = std::thread([this] { server_->bedienen(); });
  }
  ~PlanServer() override {
    server_->stoppen();
    // Stopping comes first, or the join would wait on a server still serving.
    if (faden_.joinable()) faden_.join();
  }
  test::HttpAntwort post(const std::string& pfad, const std::string& body) {
    test::HttpAnfrage a;
    a.method = "POST";
    a.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api" + pfad;
    a.body = body;
    a.headers = {"Content-Type: application/json"};
    return test::http(a);
  }
  test::HttpAntwort get(const std::string& pfad) {
    return test::http_get("http://127.0.0.1:" + std::to_string(server_->port()) + "/api" + pfad);
  }
  db::Connection conn() { return db::connect(config::load_settings(dir.path()).db_path()); }

  test::TempDir dir;

 private:
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread faden_;
};

}  // namespace fendrel::web::testing
