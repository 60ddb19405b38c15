// The verb `report`: the overview of one period (a year with its EÜR), or
// all standard reports, written as Markdown into the reports folder.
#include <memory>
#include <optional>
#include <string>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/finance/euer_geschaeft.hpp"
#include "fendrel/reports/berichtsseite.hpp"
#include "fendrel/reports/generate.hpp"
#include "fendrel/reports/markdown.hpp"

namespace fendrel::cli {

namespace {

// Writes either the overview of one period or the whole set of standard reports, and tells the
// caller where the files are. The options are collected at parse time; the callback then checks
// the profile, opens the database and picks the branch. A four-digit year adds an income statement
// (EÜR) per chosen business, written to a file and also computed for the output. In JSON mode the
// results are gathered first and emitted as one object.
struct ReportArgs {
  std::optional<std::string> month, year, quarter, profil;
};

int report_ausfuehren(const ReportArgs& a) {
  auto settings = settings_laden();
  // A named profile must exist whatever the period: an unknown one is a
  // refusal, not a report of everything.
  if (a.profil) geschaeft::waehlen(settings, *a.profil);
  auto conn = conn_oeffnen(settings);
  // One period is used per call, and the month wins over the year, the year over the quarter.
  const auto zeitraum = a.month ? a.month : a.year ? a.year : a.quarter;
  if (zeitraum) {
    const auto pfad = reports::generate_period(conn, settings, *zeitraum);
    if (a.year && a.year->size() == 4) {
      // A year also gets its EÜR beside the overview: one per business when
      // there are several and none is named.
      const int jahr = std::stoi(*a.year);
      // Starts with the named profile, or with the default choice for an empty name. If no profile
      // was named and that choice is a real business, the other businesses follow; the comparison
      // keeps the first from appearing twice. With A, B and C and A as default, the list becomes
      // A, B, C. An empty choice stays alone and gives one statement without a name.
      std::vector<geschaeft::Auswahl> wahlen{geschaeft::waehlen(settings, a.profil.value_or(""))};
      if (!a.profil && !wahlen.front().leer())
        for (const auto& p : geschaeft::profile(settings))
          if (p.kennung != wahlen.front().kennung) wahlen.push_back(geschaeft::waehlen(settings, p.kennung));
      util::Json je = util::Json::array();
      if (!state().json) zeile("Bericht geschrieben: " + pfad.string());
      for (const auto& w : wahlen) {
        // File and figures come from two separate calls, so both must get the same year and the
        // same choice; otherwise the printed sums would not match the file.
        const auto euer_pfad = reports::generate_euer_datei(conn, settings, jahr, w);
        const auto euer = berichtsseite::euer_jahr(conn, jahr, settings, w);
        // Filled in both modes and ahead of the `continue`, since the JSON object below is built
        // from it.
        je.push_back({{"profil", w.kennung}, {"euer_datei", euer_pfad.string()}, {"euer", euer}});
        if (state().json) continue;
        zeile("EÜR geschrieben: " + euer_pfad.string());
        zeile((w.leer() ? std::string() : w.name + ": ") + "Einnahmen " +
              reports::fmt_cents(euer["einnahmen_cents"].get<std::int64_t>(), "EUR") + " · Ausgaben " +
              reports::fmt_cents(euer["ausgaben_cents"].get<std::int64_t>(), "EUR") + " · Überschuss " +
              reports::fmt_cents(euer["ueberschuss_cents"].get<std::int64_t>(), "EUR"));
      }
      if (state().json) {
        // The top level carries the first statement, which exists because `wahlen` has at least
        // one entry. With two businesses, `profile` is added and lists both, the first included;
        // with one it is left out.
        util::Json out = {{"datei", pfad.string()}, {"euer_datei", je[0]["euer_datei"]}, {"euer", je[0]["euer"]}};
        if (je.size() > 1) out["profile"] = je;
        emit_json(out);
      }
      return EXIT_OK;
    }
    if (state().json) {
      emit_json({{"datei", pfad.string()}});
      return EXIT_OK;
    }
    zeile("Bericht geschrieben: " + pfad.string());
    return EXIT_OK;
  }
  // Without a period all standard reports are written. A profile given here has been checked for
  // existence but is not passed on.
  const auto pfade = reports::generate_all(conn, settings);
  if (state().json) {
    util::Json liste = util::Json::array();
    for (const auto& p : pfade) liste.push_back(p.string());
    emit_json({{"dateien", liste}, {"ordner", settings.reports_dir().string()}});
    return EXIT_OK;
  }
  zeile(std::to_string(pfade.size()) + " Berichte geschrieben nach " + settings.reports_dir().string());
  return EXIT_OK;
}

}  // namespace

void verb_report(CLI::App& app, int& rc) {
  auto* sc = app.add_subcommand("report", "Markdown-Berichte erzeugen (ohne Angabe: alle Standardberichte).");
  // Shared with the option handlers and the callback, which run after this function has returned.
  // A handler runs only when its option is given, so an absent one stays an empty optional.
  auto a = std::make_shared<ReportArgs>();
  sc->add_option_function<std::string>("--month", [a](const std::string& v) { a->month = v; }, "Monat JJJJ-MM")
      ->check(monat_pruefung());
  sc->add_option_function<std::string>("--year", [a](const std::string& v) { a->year = v; }, "Jahr JJJJ")
      ->check(jahr_pruefung());
  sc->add_option_function<std::string>("--quarter", [a](const std::string& v) { a->quarter = v; }, "Quartal JJJJ-Qn")
      ->check(quartal_pruefung());
  sc->add_option_function<std::string>("--profil", [a](const std::string& v) { a->profil = v; },
                                       "Absenderprofil der EÜR (Kennung, oder „alle“)");
  sc->callback([&rc, a] { rc = report_ausfuehren(*a); });
}

}  // namespace fendrel::cli
