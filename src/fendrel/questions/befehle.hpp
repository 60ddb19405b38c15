#pragma once
// Chat commands: mark documents as paid, move them into a folder, tag them,
// set a deadline, put them in the trash, export a month, process the source
// folders, fetch mail. Three rules hold:
//  1. The model never chooses documents. It reads the command into criteria
//     (supplier, year, type, only unpaid); SQL decides which documents they
//     hit. Ids come from the model only when the user typed them.
//  2. Nothing happens without confirmation: the preview computes the list and
//     changes nothing; only the confirmed execution acts.
//  3. Each action calls the same function as the matching button of the pages.
// No password passes through the chat: the schema has no field for one.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::llm {
class LLMClient;
}

namespace fendrel::befehle {

inline constexpr std::size_t MAX_VORSCHAU = 25;

// An action the execution does not know: "Unbekannte Aktion: <action>".
class BefehlError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

struct Vorschlag {
  std::string aktion;
  std::string beschreibung;
  std::vector<db::Zeile> dokumente;
  std::optional<std::string> wert;
  std::vector<std::string> hinweise;
  bool ausfuehrbar = true;
  std::string rueckfrage;
  std::size_t anzahl() const { return dokumente.size(); }
  std::vector<std::int64_t> ids() const;
};

struct Ergebnis {
  std::string meldung;
  std::vector<std::string> hinweise;  // notes or errors
};

// The actions that leave the documents' own data: built above this layer
// and handed in by the caller (the web API and the command line give the
// same ones). A missing one refuses its action with a note.
struct Dienste {
  // (month or none) → (number packed, archive file name, left-out count); throws with a sentence.
  std::function<std::tuple<int, std::string, int>(db::Connection&, const config::Settings&,
                                                  const std::optional<std::string>&)>
      exportieren;
  // Starts the processing run on a background thread and returns at once.
  std::function<void(const config::Settings&)> verarbeiten;
  // (new documents, messages seen, errors).
  std::function<std::tuple<int, int, std::vector<std::string>>(db::Connection&, const config::Settings&)> postfach;
  // After a change of documents (state, tags, deadline): their sidecars follow.
  std::function<void(db::Connection&, const config::Settings&, const std::vector<std::int64_t>&)> beiblaetter;
};

// Whether the text sounds like a command; in doubt yes, since the model decides.
bool klingt_nach_befehl(std::string_view text);

// One model reading; any failure gives the action "frage" (which changes
// nothing). A failure of the model service itself (unreachable, no model,
// no answer in time) is handed to `ausfall` when given, for the caller to
// tell the person instead of searching the command's words.
models::ChatBefehl verstehe(llm::LLMClient& client, std::string_view text, std::exception_ptr* ausfall = nullptr);

// The document type a command names, or none.
std::optional<std::string> typ_von(const std::optional<std::string>& typ, db::Connection* conn);

// The documents the criteria hit (never a choice of the model's own); "only
// unpaid" keeps those that still owe anything (zahlungen::beglichen).
std::vector<db::Zeile> auswahl(db::Connection& conn, const config::Settings& settings, const models::ChatBefehl& b);

// The preview; changes nothing.
Vorschlag vorschlagen(db::Connection& conn, const config::Settings& settings, const models::ChatBefehl& b);

// The confirmed execution on the ids and the value the preview carried.
Ergebnis ausfuehren(db::Connection& conn, const config::Settings& settings, const std::string& aktion,
                    const std::vector<std::int64_t>& ids, const std::optional<std::string>& wert,
                    const Dienste& dienste = {});

// "#12  rechnung.pdf  ·  2026-03-05  ·  Muster GmbH  ·  119,00 €"
std::string zeile(const db::Zeile& dokument);

}  // namespace fendrel::befehle
