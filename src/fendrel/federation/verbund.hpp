#pragma once
// The device group: who this device is (verbund.json), the group secret
// every peer call carries, the paired partners, the pinned certificate
// authority of each partner, pairing with a six-digit code, join requests
// and the document side of the pull run (checksums, deletion notes, taking
// over one document).
//
// The group secret is kept in the credential store under GEHEIMNIS_NAME,
// never in verbund.json: the file holds only id, name and pins.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::verbund {

namespace fs = std::filesystem;

inline constexpr std::string_view KOPF_GEHEIMNIS = "X-Fendrel-Verbund";
inline constexpr std::string_view KOPF_KENNUNG = "X-Fendrel-Geraet";
inline constexpr std::string_view KOPF_FAEHIG = "X-Fendrel-Faehig";
inline constexpr std::string_view FAEHIGKEITEN = "steuer_fest";
inline constexpr std::string_view DATEI = "verbund.json";
inline constexpr std::string_view GEHEIMNIS_NAME = "verbund:geheimnis";
inline constexpr std::string_view WEITERGABE_NAME = "verbund:weitergabe";
inline constexpr std::string_view STANDARDNAME = "Dieser Rechner";

// verbund.json cannot be read (an I/O error, broken JSON), or the group
// secret has no place to go. Federation stops with this sentence; the file
// is never taken for empty and rewritten with a new identity.
class VerbundFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
};

struct Selbst {
  std::string kennung, name;
  std::optional<std::string> geheimnis;
  bool im_verbund() const { return geheimnis && !geheimnis->empty(); }
};

// ---- identity and secret --------------------------------------------------------------

Selbst selbst(const fs::path& data_dir);
// The device id into the journal's device stamp (cached per data folder).
void stemple(db::Connection& conn, const fs::path& data_dir);
void benenne(const fs::path& data_dir, std::string_view name);
// The group secret, made (and stored) when there is none.
std::string geheimnis(const fs::path& data_dir);
void setze_geheimnis(const fs::path& data_dir, std::string_view wert);
bool geheimnis_stimmt(const fs::path& data_dir, std::string_view vorgelegt);
void verlassen(const fs::path& data_dir, db::Connection& conn);

// A new group secret after a removal: every remaining partner still knows the
// old one, so each gets the new one handed on (Weitergabe) with the ids that
// are out of the group, presenting the secret it still knows.
struct Weitergabe {
  std::string alt;
  std::vector<std::string> entfernt;
};
void erneuere_geheimnis(const fs::path& data_dir, const std::vector<std::string>& uebrige,
                        const std::vector<std::string>& entfernt, const std::string& neu);
// Whether `kennung` was removed from the group while `vorgelegt` was its
// secret (kept from every renewal this device made or took in).
bool als_entfernt_bekannt(const fs::path& data_dir, std::string_view kennung, std::string_view vorgelegt);
std::optional<Weitergabe> weitergabe_fuer(const fs::path& data_dir, const std::string& partner);
void weitergabe_erledigt(const fs::path& data_dir, const std::string& partner);
// Forgets partners that are out of the group (their rows and pins).
void vergiss_partner(db::Connection& conn, const fs::path& data_dir, const std::vector<std::string>& kennungen);
// The computer's host name up to its first dot, or "Dieser Rechner".
std::string rechnername();

struct Geraet {
  std::string kennung, name, adresse, gekoppelt_am;
  std::optional<std::string> zuletzt_gesehen, gesehen_bis;
  std::int64_t selbst = 0;
  util::Json to_json() const;
};
void merke_geraet(db::Connection& conn, const std::string& kennung, const std::string& name,
                  const std::string& adresse = "");
std::vector<Geraet> geraete(db::Connection& conn);
void gesehen(db::Connection& conn, const std::string& kennung);

// ---- pins --------------------------------------------------------------------------------

struct Stelle {
  std::string stelle;                   // PEM of the partner's authority
  std::optional<std::string> heimname;  // its home-network wildcard name
};
void merke_stelle(const fs::path& data_dir, const std::string& kennung, const std::string& pem,
                  const std::optional<std::string>& heimname);
std::optional<Stelle> stelle_von(const fs::path& data_dir, const std::string& kennung);
void vergiss_stelle(const fs::path& data_dir, const std::string& kennung);
// The value when it is an ASCII text holding one parseable PEM certificate.
std::optional<std::string> gueltige_stelle(const util::Json& wert);
// "https://host:port" for a guest that just paired; "" when unusable.
std::string gast_adresse(const std::string& host, const util::Json& port);
std::optional<std::string> eigene_stelle(const fs::path& data_dir);
std::optional<std::string> eigener_heimname(const fs::path& data_dir);
// Removes a partner; when there was one, a new group secret and its pin go.
bool entkopple(db::Connection& conn, const fs::path& data_dir, const std::string& kennung);
// Whether a server's leaf certificate (DER) belongs to the pinned partner.
bool zertifikat_passt(std::string_view leaf_der, const std::string& stelle_pem,
                      const std::optional<std::string>& heimname);

// ---- pairing -----------------------------------------------------------------------------

inline constexpr int CODE_MINUTEN = 10;
inline constexpr int KOPPLUNG_SEKUNDEN = 120;
inline constexpr int CODE_VERSUCHE = 3;
// Pairing starts and join requests within one minute: per sender and for all
// senders together; one more is refused before anything else is looked at.
inline constexpr int VERSUCH_FENSTER_SEKUNDEN = 60;
inline constexpr int KOPPLUNG_JE_ABSENDER = 5;
inline constexpr int KOPPLUNG_INSGESAMT = 10;
inline constexpr int ANFRAGEN_JE_ABSENDER = 5;
inline constexpr int ANFRAGEN_INSGESAMT = 20;
// Join requests of different devices waiting at once.
inline constexpr int ANFRAGEN_OFFEN = 8;
inline constexpr std::string_view PAKE_GAST = "fendrel-verbund-gast";
inline constexpr std::string_view PAKE_GASTGEBER = "fendrel-verbund-gastgeber";

using Uhr = std::chrono::system_clock;
// The clock pairing and join requests read; tests set their own.
void uhr_setzen(std::function<Uhr::time_point()> uhr);
Uhr::time_point jetzt();

struct Code {
  std::string ziffern;
  int sekunden = 0;
};
// Opens a code (the owner's action on the device-group page), replacing any.
Code code_erzeugen();
std::optional<Code> offener_code();
std::optional<std::string> code_fuer_kopplung();
void code_verwerfen();
// Whether the last code shown was used up by three starts without a device
// pairing from it (true until a new code or until it would have expired).
bool code_verbrannt();

struct Kopplung {
  std::string schluessel, gast, name;
  Uhr::time_point bis;
  // The code the exchange was started with: its digits and expiry.
  std::string code;
  Uhr::time_point code_bis;
};
std::string beweis(std::string_view schluessel, std::string_view rolle, const std::vector<std::string>& teile);
// The host's answer to a guest's start; nothing only for a malformed SPAKE2
// message. Without an open code the answer looks the same and its proof fits
// no code, so a start cannot tell whether a code is open.
std::optional<util::Json> kopplung_beginnen(std::string_view pake_gast, const std::string& gast,
                                            const std::string& name, const std::string& stelle,
                                            const std::optional<std::string>& heimname, const Selbst& ich);
// The exchange when the guest's proof fits and its code paired no device
// before: a code pairs exactly one device, however many starts it answered.
std::optional<Kopplung> kopplung_abschliessen(const std::string& sitzung, const std::string& gast,
                                              const std::string& beweis_gast);
bool gast_beweis_pruefen(std::string_view schluessel, const util::Json& antwort, const std::string& ich);
std::string gast_beweis(std::string_view schluessel, const std::string& sitzung, const std::string& ich);
// Counts one pairing start (or join request) of the sender; false when the
// sender or everyone together has made too many within the last minute.
bool kopplungsversuch_erlaubt(const std::string& absender);
bool anfrage_erlaubt(const std::string& absender);
// Forgets codes, exchanges and join requests (tests).
void kopplung_zuruecksetzen();

// ---- join requests -----------------------------------------------------------------------

inline constexpr int ANFRAGE_SPERRE_SEKUNDEN = 3600;

class AnfrageAbgelehnt : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::abgelehnt; }
  explicit AnfrageAbgelehnt(std::string grund) : Fehler(grund), grund_(std::move(grund)) {}
  const std::string& grund() const { return grund_; }

 private:
  std::string grund_;
};

std::string anfrage_stellen(const std::string& kennung, const std::string& name);
std::string anfrage_status(const std::string& sitzung);
// The oldest waiting request; `ziffern` empty while no code is open (the
// person opens one on the page when the request is expected).
struct OffeneAnfrage {
  std::string sitzung, name, ziffern;
  int sekunden = 0;
};
std::optional<OffeneAnfrage> offene_anfrage();
bool anfrage_ablehnen(const std::string& sitzung);
void anfrage_erledigt(const std::string& kennung);

// ---- documents and deletion notes --------------------------------------------------------

std::vector<std::string> eigene_pruefsummen(db::Connection& conn);
std::vector<std::string> fehlende(db::Connection& conn, const std::vector<std::string>& angeboten);
std::set<std::string> unerwuenscht(db::Connection& conn);

// Registers one stored file the way the rebuild from the store does (the
// caller composes it: reimport lives above this layer).
using Registrieren = std::function<void(db::Connection&, const config::Settings&, const fs::path& datei)>;
// Throws VerbundFehler "Prüfsumme weicht ab: <name>" when the bytes differ from the checksum.
bool uebernimm(db::Connection& conn, const config::Settings& settings, const std::string& sha256,
               const std::string& dateiname, std::string_view inhalt, const std::optional<std::string>& md,
               const std::optional<std::string>& ocr, const Registrieren& registrieren);

void vermerke_loeschung(db::Connection& conn, const std::vector<std::string>& sha256, const std::string& geraet,
                        bool wiederhergestellt);
util::Json vermerke(db::Connection& conn, const std::optional<std::string>& seit = std::nullopt);
// The notes balance {"gelöscht", "wiederhergestellt", "übernommen"}.
util::Json wende_vermerke_an(db::Connection& conn, const config::Settings& settings, const util::Json& fremde);

}  // namespace fendrel::verbund
