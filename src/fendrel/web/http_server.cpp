#include "fendrel/web/http_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fendrel/core/logging_setup.hpp"

namespace fendrel::web {

namespace {

auto log() { return logging_setup::get_logger("web.server"); }

// SO_REUSEADDR lets a port in TIME_WAIT be bound again. The library's own
// default also sets SO_REUSEPORT, with which a second process of the same
// user could bind a port that another server already listens on.
void sockel_optionen(socket_t sock) {
  int ja = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &ja, sizeof(ja));
}

Request uebernehmen(const httplib::Request& in, bool tls) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  r.target = in.target;
  for (const auto& [k, v] : in.headers) r.headers.emplace(k, v);
  for (const auto& [k, v] : in.params) r.query.emplace(k, v);
  for (const auto& [k, f] : in.files)
    r.formteile.emplace(k, Formteil{f.name, f.filename, f.content_type, f.content});
  r.body = in.body;
  r.remote_addr = in.remote_addr;
  r.remote_port = in.remote_port;
  r.tls = tls;
  return r;
}

bool gleich(const std::string& a, std::string_view b) {
  return a.size() == b.size() && !OhneGross{}(a, std::string(b)) && !OhneGross{}(std::string(b), a);
}

void zurueckgeben(Response&& aus, httplib::Response& res) {
  res.status = aus.status;
  std::string typ = aus.header("Content-Type");
  for (const auto& [k, v] : aus.headers) {
    if (gleich(k, "Content-Type") || gleich(k, "Content-Length")) continue;  // set with the body
    res.headers.emplace(k, v);
  }
  if (!aus.body.empty() || !typ.empty())
    res.set_content(std::move(aus.body), typ.empty() ? "application/octet-stream" : typ);
}

}  // namespace

struct HttpServer::Innen {
  std::unique_ptr<httplib::Server> svr;
  Handler bearbeiter;
  std::atomic<socket_t> sockel{INVALID_SOCKET};  // the socket of the last bind attempt
};

namespace {
// The library listens with a backlog of 5; a burst of new connections (a
// page load from several devices, a reconnecting client) would then lose
// SYNs and wait a second or more for the retransmission.
constexpr int WARTESCHLANGE = 1024;
}  // namespace

HttpServer::HttpServer(Handler bearbeiter) : HttpServer(std::move(bearbeiter), Optionen{}) {}

HttpServer::HttpServer(Handler bearbeiter, Optionen opt) : innen_(std::make_unique<Innen>()) {
  innen_->bearbeiter = std::move(bearbeiter);
  if (opt.tls_zertifikat && opt.tls_schluessel) {
    auto ssl = std::make_unique<httplib::SSLServer>(opt.tls_zertifikat->c_str(), opt.tls_schluessel->c_str());
    if (!ssl->is_valid()) throw WebFehler("TLS-Zertifikat oder Schlüssel nicht lesbar: " + opt.tls_zertifikat->string());
    innen_->svr = std::move(ssl);
    tls_ = true;
  } else {
    innen_->svr = std::make_unique<httplib::Server>();
  }
  auto& svr = *innen_->svr;
  auto* innen_zeiger = innen_.get();
  svr.set_socket_options([innen_zeiger](socket_t sock) {
    sockel_optionen(sock);
    innen_zeiger->sockel = sock;
  });
  svr.set_payload_max_length(opt.max_anfrage_bytes);
  // Headers and body go out in separate writes; without this each answer
  // would wait for the client's delayed acknowledgement (about 40 ms).
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_timeout(GNADENFRIST_SEKUNDEN);
  svr.set_read_timeout(GNADENFRIST_SEKUNDEN * 6, 0);
  svr.set_write_timeout(GNADENFRIST_SEKUNDEN * 6, 0);
  // A keep-alive connection holds a worker thread while it is open.
  svr.set_keep_alive_max_count(100000);
  int arbeiter = opt.arbeiter > 0 ? opt.arbeiter
                                  : static_cast<int>(std::max(64u, 4 * std::thread::hardware_concurrency()));
  svr.new_task_queue = [arbeiter] { return new httplib::ThreadPool(static_cast<std::size_t>(arbeiter)); };

  const bool tls = tls_;
  auto* innen = innen_.get();
  auto weiter = [innen, tls](const httplib::Request& req, httplib::Response& res) {
    // The library would compress by itself when the client accepts it; the
    // request chain decides that, so the library must not see the header.
    Request r = uebernehmen(req, tls);
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    zurueckgeben(innen->bearbeiter(r), res);
  };
  // Every path and method goes to the one handler; the route table is ours.
  svr.Get(".*", weiter);
  svr.Post(".*", weiter);
  svr.Put(".*", weiter);
  svr.Patch(".*", weiter);
  svr.Delete(".*", weiter);
  svr.Options(".*", weiter);

  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 413) {
      res.set_content(R"({"detail":"Die Anfrage ist zu groß."})", "application/json");
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log()->error("Unerwarteter Fehler bei {} {}: {}", req.method, req.path, e.what());
    } catch (...) {
      log()->error("Unerwarteter Fehler bei {} {}", req.method, req.path);
    }
    res.status = 500;
    res.set_content(R"({"detail":"Das hat nicht geklappt."})", "application/json");
  });
}

HttpServer::~HttpServer() {
  stoppen();
  if (port_ >= 0 && !bedient_) {
    // The library closes its listening socket only from a running accept
    // loop: run it briefly so that a bound but never served port is freed.
    auto& svr = *innen_->svr;
    std::thread t([&svr] { svr.listen_after_bind(); });
    for (int i = 0; i < 5000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    svr.stop();
    t.join();
  }
}

bool HttpServer::binden(const std::string& host, int port) {
  if (port_ >= 0) throw WebFehler("Der Server ist schon gebunden.");
  auto& svr = *innen_->svr;
  if (port == 0) {
    int p = svr.bind_to_any_port(host);
    if (p <= 0) return false;
    port_ = p;
  } else {
    if (!svr.bind_to_port(host, port)) return false;
    port_ = port;
  }
  // Listening again on a listening socket only raises its backlog.
  if (innen_->sockel != INVALID_SOCKET) ::listen(innen_->sockel, WARTESCHLANGE);
  return true;
}

void HttpServer::bedienen() {
  if (port_ < 0) throw WebFehler("Der Server ist an keinen Port gebunden.");
  if (stop_) return;
  dienend_ = true;
  if (!stop_) {
    bedient_ = true;
    innen_->svr->listen_after_bind();
  }
  dienend_ = false;
}

void HttpServer::stoppen() {
  stop_ = true;
  auto& svr = *innen_->svr;
  // stop() only works once the accept loop runs; wait for it briefly when
  // bedienen() has begun but the loop has not started yet.
  for (int i = 0; i < 400; ++i) {
    if (svr.is_running()) {
      svr.stop();
      return;
    }
    if (!dienend_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool HttpServer::laeuft() const { return innen_->svr->is_running(); }

}  // namespace fendrel::web
