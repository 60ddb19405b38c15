/*
 * Keeps what the question path needs when it runs without a model. OhneModell stands in as the
 * client and throws on every request, which sends callers down the branches where they catch
 * LlmError. KATALOG pairs each probe question with the route it should take, and getroffen judges
 * the route actually taken. merke, letzte and vergessen share one process-wide map, keyed by
 * normalised folder path, so each spelling of a folder must pass through schluessel first.
 */
#include "fendrel/questions/katalog.hpp"

#include <map>

namespace fendrel::fragen {

namespace fs = std::filesystem;

util::Json OhneModell::complete_structured(const std::string&, const std::string&, const llm::RecordSpec&) {
  throw llm::LlmError("ohne Modell", llm::Art::nicht_erreichbar);
}
std::string OhneModell::complete_text(const std::string&, const std::string&) {
  throw llm::LlmError("ohne Modell", llm::Art::nicht_erreichbar);
}
// Throws the embeddings kind rather than nicht_erreichbar, so a caller can tell a failed vector
// search from a failed answer.
std::vector<std::vector<double>> OhneModell::embed(const std::vector<std::string>&) {
  throw llm::LlmError("ohne Modell", llm::Art::embeddings);
}
// Reports the state as a value and does not throw, so a health check needs no handler.
std::pair<bool, std::string> OhneModell::healthy() { return {false, "ohne Modell"}; }

// Built on the first call and kept for the life of the program; the views point into string
// literals, so a Probe may be copied freely. The two words "Leuchtkasten Schaufenster" alone
// expect belegsuche, while the same subject put as a question expects fragen.
const std::vector<Probe>& KATALOG() {
  static const std::vector<Probe> k = {
      {"Wann gab es Pizza?", "fragen"},
      {"Wann war ich zuletzt bei Seeblick?", "fragen"},
      {"Wo habe ich zuletzt getankt?", "fragen"},
      {"Wo kaufe ich Papier?", "fragen"},
      {"Wieviel habe ich an Brenntal gezahlt?", "zahlungen"},
      {"Was habe ich 2026 für Hosting ausgegeben?", "fragen"},
      {"Wieviel Miete im Juli?", "fragen"},
      {"Summe aller Quittungen", "fragen"},
      {"Wieviel Trinkgeld habe ich bezahlt?", "fragen"},
      {"Wie viele Belege im August?", "fragen"},
      {"Wie viele Rechnungen von Brenntal?", "fragen"},
      {"Welche Rechnungen sind offen?", "fragen"},
      {"Welche Belege über 500 Euro?", "fragen"},
      {"Zeige alle Eingangsrechnungen über 1.000 Euro", "fragen"},
      {"Wie viel Umsatzsteuer habe ich 2026 ausgewiesen?", "fragen"},
      {"Welche Rechnungen sind noch nicht bezahlt?", "fragen"},
      {"Alle Barbelege 2026", "fragen"},
      {"Welche Eingangsrechnungen im Q2?", "fragen"},
      {"Letzte Rechnung von Tannwerk?", "fragen"},
      {"Teuerster Beleg 2026?", "fragen"},
      {"Durchschnittliche Ausgaben pro Monat 2026?", "fragen"},
      {"Ausgaben je Monat 2026", "fragen"},
      {"Ausgaben nach Lieferant", "fragen"},
      {"Wieviel Vorsteuer im Q2 2026?", "fragen"},
      {"Wie viel Umsatzsteuer schulde ich?", "fragen"},
      {"Wie hoch ist meine Zahllast?", "fragen"},
      {"Was ist noch offen?", "fragen"},
      {"Was habe ich bar bezahlt?", "fragen"},
      {"Was habe ich für Software ausgegeben?", "fragen"},
      {"Reisekosten 2026", "fragen"},
      {"Wann gab es „Leuchtkasten für Schaufenster“?", "fragen"},
      {"How much did I spend on travel last year?", "fragen"},
      {"Which invoices are unpaid?", "fragen"},
      {"Ile wydałem na paliwo w tym roku?", "fragen"},
      {"Które faktury są niezapłacone?", "fragen"},
      {"Wie oft war ich beim Bäcker?", "fragen"},
      {"Was schulde ich noch wem?", "fragen"},
      {"Die drei teuersten Sachen aus dem Sommer", "fragen"},
      {"Leuchtkasten Schaufenster", "belegsuche"},
      {"Was steht in der Rechnung von Brenntal?", "inhalt"},
  };
  return k;
}

// Expected "inhalt" and taken "belegsuche" is a hit without a model and a miss with one. Expected
// "fragen" has to match in both cases.
bool getroffen(std::string_view erwartet, std::string_view weg, bool ohne_modell) {
  if (erwartet.empty() || erwartet == weg) return true;
  return ohne_modell && (erwartet == "modell" || erwartet == "inhalt");
}

namespace {
// Created at first use and without a lock, so the three functions below must not run on several
// threads at once.
std::map<fs::path, Anfrage>& gemerkt() {
  static std::map<fs::path, Anfrage> m;
  return m;
}
// "/d/a/", "/d/b/../a" and "/d/a" are one folder.
fs::path schluessel(const fs::path& p) {
  // Works on the text of the path alone: the folder need not exist, and links are not resolved.
  // "/d/a/" normalises with an empty file name, so its parent "/d/a" becomes the key; the root is
  // left as it is.
  auto n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}
}  // namespace

// A later question replaces the earlier one; a plain insert would keep the old entry.
void merke(const fs::path& ordner, const Anfrage& a) { gemerkt().insert_or_assign(schluessel(ordner), a); }

// Returns a copy, so the result stays valid after vergessen.
std::optional<Anfrage> letzte(const fs::path& ordner) {
  auto it = gemerkt().find(schluessel(ordner));
  if (it == gemerkt().end()) return std::nullopt;
  return it->second;
}

void vergessen(const std::optional<fs::path>& ordner) {
  if (ordner)
    gemerkt().erase(schluessel(*ordner));
  else
    gemerkt().clear();
}

}  // namespace fendrel::fragen
