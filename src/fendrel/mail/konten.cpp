#include "fendrel/mail/konten.hpp"

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::mail {

namespace {
auto log() { return logging_setup::get_logger("mail.konten"); }
}  // namespace

void status_setzen(db::Connection& conn, const std::string& konto, std::string_view art, const std::string& zustand,
                   const std::string& meldung) {
  try {
    const auto kurz = util::truncate_cp(meldung, 500);
    db::Transaktion t(conn);
    conn.execute(
        "INSERT OR REPLACE INTO mail_konto_status (konto, art, zustand, meldung, geprueft_am) "
        "VALUES (?, ?, ?, ?, datetime('now'))",
        {konto, std::string(art), zustand, kurz.empty() ? db::Wert() : db::Wert(kurz)});
    t.commit();
  } catch (const std::exception& e) {
    log()->warn("Kontozustand nicht gespeichert: {}", e.what());
  }
}

std::map<std::pair<std::string, std::string>, KontoStatus> status_lesen(db::Connection& conn) {
  std::map<std::pair<std::string, std::string>, KontoStatus> out;
  try {
    for (const auto& z : conn.query("SELECT konto, art, zustand, meldung, geprueft_am FROM mail_konto_status")) {
      KontoStatus s{z[2].as_text(), std::nullopt, z[4].as_text()};
      if (!z[3].is_null()) s.meldung = z[3].as_text();
      out[{z[0].as_text(), z[1].as_text()}] = std::move(s);
    }
  } catch (const std::exception& e) {
    log()->debug("Kontozustände nicht lesbar: {}", e.what());
  }
  return out;
}

void status_loeschen(db::Connection& conn, const std::string& konto, std::optional<std::string_view> art) {
  try {
    if (art)
      conn.execute("DELETE FROM mail_konto_status WHERE konto = ? AND art = ?", {konto, std::string(*art)});
    else
      conn.execute("DELETE FROM mail_konto_status WHERE konto = ?", {konto});
  } catch (const std::exception& e) {
    log()->debug("Kontozustand nicht gelöscht: {}", e.what());
  }
}

bool getrennt(db::Connection& conn, const std::string& konto) {
  auto alle = status_lesen(conn);
  auto it = alle.find({konto, std::string(EMPFANG)});
  return it != alle.end() && it->second.zustand == "getrennt";
}

std::string eindeutiger_name(const config::Settings& settings, const std::string& wunsch) {
  std::string basis = util::strip(wunsch);
  if (basis.empty()) basis = "Konto";
  auto frei = [&](const std::string& n) {
    const auto k = util::casefold(n);
    for (const auto& a : settings.mail.accounts())
      if (util::casefold(a.name()) == k) return false;
    return true;
  };
  if (frei(basis)) return basis;
  for (int i = 2;; ++i) {
    auto n = basis + " (" + std::to_string(i) + ")";
    if (frei(n)) return n;
  }
}

}  // namespace fendrel::mail
