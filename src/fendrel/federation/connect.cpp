#include "fendrel/federation/connect.hpp"

#include <algorithm>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::connect {

namespace {

using util::Json;

auto log() { return logging_setup::get_logger("connect"); }

// Every sentence names the vendor's service the user signed up with.
ConnectFehler unerreichbar() {
  return ConnectFehler(i18n::gettext("fendrel Connect ist gerade nicht erreichbar. Bitte später erneut versuchen."));
}
ConnectFehler unverstaendlich(bool spaeter) {
  return ConnectFehler(spaeter ? i18n::gettext("fendrel Connect hat unverständlich geantwortet. Bitte später erneut "
                                               "versuchen.")
                               : i18n::gettext("fendrel Connect hat unverständlich geantwortet."));
}
ConnectFehler abgelehnt() { return ConnectFehler(i18n::gettext("Der Kopplungscode wurde nicht angenommen.")); }
ConnectFehler unvollstaendig() {
  return ConnectFehler(i18n::gettext("Die Antwort von fendrel Connect war unvollständig."));
}

std::string text_von(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? util::strip(it->get<std::string>()) : std::string();
}

// A server is named by its host alone or as {"host", "port", "verschluesselung"}.
Server server_von(const Json& o, const char* key, std::int64_t port, const std::string& verschluesselung) {
  Server s{"", port, verschluesselung};
  auto it = o.find(key);
  if (it == o.end()) return s;
  if (it->is_string()) {
    s.host = util::strip(it->get<std::string>());
  } else if (it->is_object()) {
    s.host = text_von(*it, "host");
    if (auto p = it->find("port"); p != it->end() && p->is_number_integer()) {
      auto n = p->get<std::int64_t>();
      if (n >= 1 && n <= 65535) s.port = n;
    }
    auto v = text_von(*it, "verschluesselung");
    if (v == "starttls" || v == "ssl" || v == "keine") s.verschluesselung = v;
  }
  return s;
}

Zugang lesen(const Json& o) {
  Zugang z;
  z.kennung = text_von(o, "kennung");
  z.adresse = text_von(o, "adresse");
  if (auto it = o.find("passwort"); it != o.end() && it->is_string()) z.passwort = it->get<std::string>();
  if (z.kennung.empty() || z.adresse.empty() || z.passwort.empty()) throw unvollstaendig();
  z.imap = server_von(o, "imap", 993, "ssl");
  if (z.imap.host.empty()) z.imap.host = std::string(MAILSERVER);
  auto smtp = server_von(o, "smtp", 587, "starttls");
  if (!smtp.host.empty()) z.smtp = smtp;
  if (auto t = o.find("tunnel"); t != o.end() && t->is_object()) {
    z.tunnel_host = text_von(*t, "host");
    if (auto k = t->find("token"); k != t->end() && k->is_string()) z.tunnel_token = k->get<std::string>();
  }
  z.bezahlt_bis = util::substr_cp(text_von(o, "bezahlt_bis"), 0, 10);
  return z;
}

bool versand_vom_dienst(const config::Settings& s) {
  return s.connect.versand_gesetzt() && !s.connect.smtp_host().empty() &&
         s.email.smtp_host() == s.connect.smtp_host();
}

void loeschen(const config::Settings& s, const std::string& name) {
  try {
    secrets::delete_secret(s.data_dir, name);
  } catch (const std::exception& e) {
    log()->warn("Zugang {} nicht entfernt: {}", name, e.what());
  }
}

}  // namespace

std::string code_bereinigen(std::string_view code) {
  std::string out;
  for (const auto& teil : util::split_whitespace(code)) out += (out.empty() ? "" : " ") + teil;
  return out;
}

Zugang einloesen(const config::Settings& s, std::string_view code) {
  const auto c = code_bereinigen(code);
  if (c.empty()) throw ConnectFehler(i18n::gettext("Bitte den Kopplungscode eingeben."));
  if (!secrets::keyring_info().trusted && !secrets::master_password())
    throw secrets::SecretsLocked("Kein Hauptpasswort gesetzt (FENDREL_MASTER_PASSWORD).");
  std::string basis = util::strip(s.connect.dienst());
  while (!basis.empty() && basis.back() == '/') basis.pop_back();
  util::http::Anfrage a;
  a.url = basis + std::string(PFAD);
  a.body = Json{{"code", c}}.dump();
  a.kopfzeilen = {"Content-Type: application/json", "Accept: application/json",
                  "User-Agent: fendrel/" + std::string(bauinfo::VERSION)};
  a.zeitlimit_sekunden = ZEITLIMIT_SEKUNDEN;
  a.max_antwort_bytes = 1 << 20;
  util::http::Antwort antwort;
  try {
    antwort = util::http::senden(a);
  } catch (const util::http::HttpFehler& e) {
    log()->warn("Verbindungsdienst nicht erreichbar: {}", e.what());
    throw unerreichbar();
  }
  Json body;
  try {
    body = Json::parse(antwort.body);
  } catch (const std::exception&) {
    // A front's error page of its own is no answer of the service.
    if (antwort.status >= 500) throw unerreichbar();
    throw unverstaendlich(true);
  }
  if (antwort.status != 200) {
    log()->warn("Kopplung abgelehnt (Status {})", antwort.status);
    if (body.is_object())
      if (auto t = text_von(body, "text"); !t.empty()) throw ConnectFehler(t);
    // An answer of the service's front rather than of the service itself.
    if (antwort.status >= 500) throw unerreichbar();
    throw abgelehnt();
  }
  if (!body.is_object()) throw unverstaendlich(false);
  if (auto ok = body.find("ok"); ok != body.end() && ok->is_boolean() && !ok->get<bool>()) {
    if (auto t = text_von(body, "text"); !t.empty()) throw ConnectFehler(t);
    throw abgelehnt();
  }
  return lesen(body);
}

void eintragen(config::Settings& s, const Zugang& z) {
  const bool mit_versand = z.smtp && (util::strip(s.email.smtp_host()).empty() || versand_vom_dienst(s));
  const std::string alter_versand = versand_vom_dienst(s) ? s.email.smtp_secret_name() : "";
  const std::string smtp_name = z.smtp ? config::smtp_secret_name(z.adresse, z.smtp->host) : "";

  // Secrets first: settings that name a missing password would be worse than
  // a stored password nobody names.
  secrets::set_secret(s.data_dir, config::imap_secret_name(KONTO), z.passwort);
  if (!z.tunnel_token.empty()) secrets::set_secret(s.data_dir, secrets::CONNECT_TOKEN_NAME, z.tunnel_token);
  if (mit_versand) secrets::set_secret(s.data_dir, smtp_name, z.passwort);

  config::MailAccount konto;
  konto.set_name(std::string(KONTO));
  konto.set_host(z.imap.host);
  konto.set_port(z.imap.port);
  konto.set_user(z.adresse);
  konto.set_folders({"INBOX"});
  konto.set_ssl(true);
  auto konten = s.mail.accounts();
  std::erase_if(konten, [](const config::MailAccount& k) { return k.name() == KONTO; });
  konten.push_back(konto);
  s.mail.set_accounts(konten);

  auto regeln = s.mail.rules();
  if (std::none_of(regeln.begin(), regeln.end(), [](const config::MailRule& r) { return r.name() == REGEL; })) {
    config::MailRule regel;
    regel.set_name(std::string(REGEL));
    regel.set_account(std::string(KONTO));
    regel.set_belege_erkennen(true);
    regeln.push_back(regel);
    s.mail.set_rules(regeln);
  }
  s.mail.set_enabled(true);

  if (mit_versand) {
    s.email.set_smtp_host(z.smtp->host);
    s.email.set_smtp_port(z.smtp->port);
    s.email.set_smtp_verschluesselung(z.smtp->verschluesselung);
    s.email.set_smtp_user(z.adresse);
    s.email.set_smtp_from(z.adresse);
  }

  auto& c = s.connect;
  c.set_kennung(z.kennung);
  c.set_adresse(z.adresse);
  c.set_imap_host(z.imap.host);
  c.set_smtp_host(z.smtp ? z.smtp->host : "");
  c.set_tunnel_host(z.tunnel_host);
  c.set_gekoppelt_am(util::heute_iso());
  c.set_bezahlt_bis(z.bezahlt_bis);
  c.set_versand_gesetzt(mit_versand);

  if (!alter_versand.empty() && alter_versand != smtp_name) loeschen(s, alter_versand);
  log()->info("Mit dem Verbindungsdienst gekoppelt (Kennung {})", z.kennung);
}

void koppeln(config::Settings& s, std::string_view code) { eintragen(s, einloesen(s, code)); }

void trennen(config::Settings& s) {
  std::vector<std::string> geheimnisse{std::string(secrets::CONNECT_TOKEN_NAME)};
  auto konten = s.mail.accounts();
  for (const auto& k : konten)
    if (k.name() == KONTO) geheimnisse.push_back(k.secret_name());
  std::erase_if(konten, [](const config::MailAccount& k) { return k.name() == KONTO; });
  s.mail.set_accounts(konten);
  auto regeln = s.mail.rules();
  std::erase_if(regeln, [](const config::MailRule& r) { return r.name() == REGEL; });
  s.mail.set_rules(regeln);
  if (konten.empty()) s.mail.set_enabled(false);
  if (versand_vom_dienst(s)) {
    geheimnisse.push_back(s.email.smtp_secret_name());
    s.email.set_smtp_host("");
    s.email.set_smtp_user("");
    s.email.set_smtp_from("");
    s.email.set_smtp_port(587);
    s.email.set_smtp_verschluesselung("starttls");
  }
  config::ConnectConfig frisch;
  frisch.set_dienst(s.connect.dienst());
  s.connect = frisch;
  for (const auto& g : geheimnisse) loeschen(s, g);
}

Json lage(const config::Settings& s) {
  const auto& c = s.connect;
  const auto& konten = s.mail.accounts();
  const bool konto = std::any_of(konten.begin(), konten.end(), [](const config::MailAccount& k) { return k.name() == KONTO; });
  return {{"gekoppelt", !c.kennung().empty()},
          {"kennung", c.kennung()},
          {"adresse", c.adresse()},
          {"gekoppelt_am", c.gekoppelt_am()},
          {"bezahlt_bis", c.bezahlt_bis()},
          {"versand", c.versand_gesetzt()},
          {"tunnel_host", c.tunnel_host()},
          {"dienst", c.dienst()},
          {"postfach_aktiv", konto && s.mail.enabled()}};
}

}  // namespace fendrel::connect
