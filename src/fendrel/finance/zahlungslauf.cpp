#include "fendrel/finance/zahlungslauf.hpp"

#include <vector>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::zahlungslauf {

namespace {
auto log() { return logging_setup::get_logger("zahlungslauf"); }
}  // namespace

std::string art_text(const std::string& art) {
  static const std::vector<std::pair<std::string, const char*>> koepfe = {
      {"eingang_voll", "Zahlung eingegangen"},     {"eingang_teil", "Teilzahlung eingegangen"},
      {"ueberzahlung", "Überzahlung"},             {"zahlung_ausgang", "Rechnung bezahlt"},
      {"ruecklastschrift", "Rücklastschrift"},     {"erinnerung", "Erinnerung fällig"},
      {"ausbleiben", "Nichts eingegangen"},        {"verzug", "Verzug"},
      {"faellig_eingang", "Eingangsrechnung überfällig"}, {"guthaben", "Guthaben"},
      {"verjaehrung", "Verjährung naht"},          {"geloest", "Zuordnung gelöst"},
  };
  for (const auto& [k, kopf] : koepfe)
    if (k == art) return i18n::gettext(kopf);
  return art;
}

util::Json Tagesmeldung::to_json() const {
  return util::Json{{"ereignisse", ereignisse}, {"desktop", desktop}, {"mail", mail}, {"fehler", fehler}};
}

Tagesmeldung tagesmeldung(db::Connection& conn, const config::Settings& settings, const Versender& versender,
                          const Melder& melder) {
  Tagesmeldung r;
  std::vector<std::int64_t> ids;
  std::vector<std::string> zeilen;
  for (const auto& z : conn.query("SELECT id, art, text FROM ereignisse WHERE gemeldet IS NULL ORDER BY angelegt, id")) {
    ids.push_back(z[0].as_int());
    zeilen.push_back(art_text(z[1].as_text()) + ": " + z[2].as_text());
  }
  r.ereignisse = static_cast<int>(ids.size());
  if (ids.empty()) return r;
  const std::string titel = i18n::formatieren(
      i18n::ngettext("fendrel: %(n)s Meldung zu Zahlungen", "fendrel: %(n)s Meldungen zu Zahlungen", ids.size()),
      util::Json{{"n", ids.size()}});
  const auto& z = settings.zahlungen;
  if (z.meldung_desktop()) {
    std::string text;
    for (std::size_t i = 0; i < zeilen.size() && i < 5; ++i) text += (i ? "\n" : "") + zeilen[i];
    r.desktop = melder && melder(titel, text);
  }
  if (z.meldung_mail()) {
    std::string an = util::strip(z.meldung_an());
    if (an.empty()) an = util::strip(settings.email.smtp_from());
    if (an.empty()) an = util::strip(settings.email.smtp_user());
    if (an.empty()) {
      r.fehler = i18n::gettext("Kein Empfänger für die Tagesmeldung.");
    } else {
      std::string text = i18n::gettext("Guten Tag,") + "\n\n" + i18n::gettext("fendrel hat zu Zahlungen Folgendes gemerkt:") +
                         "\n\n";
      for (std::size_t i = 0; i < zeilen.size(); ++i) text += (i ? "\n" : "") + ("- " + zeilen[i]);
      text += "\n\n" + i18n::gettext("Die Einzelheiten stehen in fendrel unter Übersicht und Finanzen.") + "\n";
      try {
        if (!versender) throw std::runtime_error(i18n::gettext("Der Mailversand ist in diesem Bau nicht verfügbar."));
        versender(an, titel, text);
        r.mail = true;
      } catch (const std::exception& e) {
        r.fehler = e.what();
        log()->warn("Tagesmeldung nicht verschickt: {}", e.what());
      }
    }
  }
  if (r.desktop || r.mail || (!z.meldung_desktop() && !z.meldung_mail())) {
    db::in_transaktion(conn, [&] {
      for (auto id : ids)
        conn.execute("UPDATE ereignisse SET gemeldet = datetime('now', 'localtime') WHERE id = ?",
                     {static_cast<long long>(id)});
    });
  }
  return r;
}

}  // namespace fendrel::zahlungslauf
