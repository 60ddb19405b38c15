#pragma once
// The settings of one installation: config.toml in the data folder and the
// `Settings` record in memory, one section record per TOML table.
//
// Every section keeps its fields private; each setter runs the field's rule
// (clamp, fallback choice, time of day, ...), so no path through the program
// ever holds an unclamped value. Loading runs the same rules; a value of the
// wrong type or outside a strict list fails the load and names the field.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::config {

namespace fs = std::filesystem;

// A settings file that cannot be loaded (syntax, wrong type, strict choice,
// missing required key); the message names the field.
class ConfigError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

// A calendar date (TOML date or ISO text in the file, written as "YYYY-MM-DD").
struct Datum {
  int jahr = 1970;
  int monat = 1;
  int tag = 1;
  static std::optional<Datum> parse(std::string_view text);  // strict ISO 8601 date
  std::string iso() const;
  friend bool operator==(const Datum&, const Datum&) = default;
  friend auto operator<=>(const Datum&, const Datum&) = default;
};

// ---------------------------------------------------------------------------
// Field lists. F(type, name, default, rule): the one place that names each key,
// its default and its rule, in the order in which the file is written.
// The rules live in config.cpp.

#define FENDREL_OBERFLAECHE_FIELDS(F)                           \
  F(std::string, sprache, "de", r::sprache())                    \
  F(std::vector<std::string>, ausgeblendete_hinweise, {}, r::keep())

#define FENDREL_DATENSCHUTZ_FIELDS(F)        \
  F(std::string, zustimmung, "", r::keep()) \
  F(std::int64_t, fassung, 0, r::keep())

#define FENDREL_ERFASSUNG_FIELDS(F)                         \
  F(bool, erfassung_automatisch, true, r::keep())           \
  F(std::optional<Datum>, erfassung_ab, std::nullopt, r::keep())

#define FENDREL_SKONTO_FIELDS(F)                                                                  \
  F(std::string, bezug, "eingang", r::choice({"eingang", "rechnung", "leistung"}, "eingang"))    \
  F(std::int64_t, bankvorlauf_tage, 2, r::clamp(0, 10))                                            \
  F(std::string, region, "DE", r::choice(r::regionen(), "DE"))                                    \
  F(std::int64_t, warnung_tage, 3, r::clamp(0, 30))                                                \
  F(std::int64_t, zahlungsziel_tage, 30, r::clamp(1, 365))

#define FENDREL_ZAHLUNGEN_FIELDS(F)                                 \
  F(std::string, land, "DE", r::keep())                              \
  F(std::int64_t, faelligkeit_tage, 30, r::clamp(1, 365))            \
  F(std::int64_t, karenz_tage, 7, r::clamp(0, 60))                   \
  F(std::int64_t, ausbleiben_tage, 14, r::clamp(0, 120))             \
  F(double, toleranz_prozent, 1.0, r::clampf(0, 10))                 \
  F(double, toleranz_euro, 5.0, r::clampf(0, 1000))                  \
  F(double, zins_aufschlag_privat, 5.0, r::clampf(0, 30))            \
  F(double, zins_aufschlag_geschaeft, 9.0, r::clampf(0, 30))         \
  F(bool, meldung_desktop, true, r::keep())                          \
  F(bool, meldung_mail, false, r::keep())                            \
  F(std::string, meldung_an, "", r::keep())                          \
  F(std::string, meldung_uhrzeit, "08:00", r::uhrzeit("08:00"))      \
  F(std::string, stichtag, "", r::keep())                            \
  F(std::int64_t, ruhen_nach_monaten, 24, r::clamp(0, 240))

#define FENDREL_STEUERSTATUS_EINTRAG_FIELDS(F) \
  F(Datum, ab, {}, r::required())              \
  F(std::string, status, "", r::required())

#define FENDREL_PROFIL_FIELDS(F)                                                                            \
  F(std::string, art, "geschaeftlich", r::art())                                                             \
  F(bool, fertig, false, r::keep())                                                                          \
  F(std::string, land, "DE", r::keep())                                                                      \
  F(std::int64_t, garantie_monate, 24, r::keep())                                                            \
  F(std::vector<std::string>, objekte, {}, r::keep())                                                        \
  F(std::string, steuerstatus, "unbestimmt",                                                                 \
    r::choice({"kleinunternehmer", "regelbesteuerung", "unbestimmt"}, "unbestimmt"))                         \
  F(std::string, steuerstatus_seit, "", r::iso_datum())                                                      \
  F(std::vector<SteuerstatusEintrag>, steuerstatus_verlauf, {}, r::steuerverlauf())                         \
  F(bool, grenzhinweise_aus, false, r::keep())                                                               \
  F(std::string, gewinnermittlung, "", r::choice({"", "euer", "bilanz"}, ""))

#define FENDREL_CONNECT_FIELDS(F)                                  \
  F(std::string, dienst, FENDREL_CONNECT_DIENST, r::keep())         \
  F(std::string, kennung, "", r::keep())                            \
  F(std::string, adresse, "", r::keep())                            \
  F(std::string, imap_host, "", r::keep())                          \
  F(std::string, smtp_host, "", r::keep())                          \
  F(std::string, tunnel_host, "", r::keep())                        \
  F(std::string, gekoppelt_am, "", r::keep())                       \
  F(std::string, bezahlt_bis, "", r::keep())                        \
  F(bool, versand_gesetzt, false, r::keep())

#define FENDREL_ABSENDER_PROFIL_FIELDS(F)                                                                   \
  F(std::string, kennung, "", r::keep())                                                                     \
  F(std::string, name, "", r::keep())                                                                        \
  F(std::string, art, "unternehmen", r::choice({"privat", "unternehmen"}, "unternehmen"))                    \
  F(std::string, rechtsform, "", r::keep())                                                                  \
  F(std::string, strasse, "", r::keep())                                                                     \
  F(std::string, plz, "", r::keep())                                                                         \
  F(std::string, ort, "", r::keep())                                                                         \
  F(std::string, land, "DE", r::keep())                                                                      \
  F(std::string, email, "", r::keep())                                                                       \
  F(std::string, telefon, "", r::keep())                                                                     \
  F(std::string, steuernummer, "", r::keep())                                                                \
  F(std::string, ust_id, "", r::keep())                                                                      \
  F(std::string, registernummer, "", r::keep())                                                              \
  F(std::string, registergericht, "", r::keep())                                                             \
  F(std::string, kleinunternehmer_id, "", r::keep())                                                         \
  F(std::string, kontoinhaber, "", r::keep())                                                                \
  F(std::string, iban, "", r::keep())                                                                        \
  F(std::string, bic, "", r::keep())                                                                         \
  F(std::string, bank, "", r::keep())                                                                        \
  F(std::string, webseite, "", r::keep())                                                                    \
  F(std::string, logo, "", r::keep())                                                                        \
  F(std::string, akzent, "", r::keep())                                                                      \
  F(std::int64_t, zahlungsziel_tage, 14, r::keep())                                                          \
  F(std::string, steuerstatus, "einstellungen",                                                              \
    r::choice({"einstellungen", "kleinunternehmer", "regelbesteuerung"}, "einstellungen"))                   \
  F(bool, steuerstatus_bestaetigt, false, r::keep())                                                         \
  F(std::string, vorlage_rechnung, "", r::keep())                                                            \
  F(std::string, vorlage_angebot, "", r::keep())                                                             \
  F(std::string, vorlage_storno, "", r::keep())                                                              \
  F(std::string, schlusstext, "", r::keep())                                                                 \
  F(std::string, angebotstext, "", r::keep())                                                                \
  F(std::int64_t, angebot_gueltig_tage, 30, r::keep())

#define FENDREL_RECHNUNGEN_FIELDS(F)                                     \
  F(std::string, name, "", r::keep())                                     \
  F(std::string, strasse, "", r::keep())                                  \
  F(std::string, plz, "", r::keep())                                      \
  F(std::string, ort, "", r::keep())                                      \
  F(std::string, ust_id, "", r::keep())                                   \
  F(std::string, steuernummer, "", r::keep())                             \
  F(std::string, registernummer, "", r::keep())                           \
  F(std::string, kleinunternehmer_id, "", r::keep())                      \
  F(std::string, vorlage, "", r::keep())                                  \
  F(std::int64_t, zahlungsziel_tage, 14, r::keep())                       \
  F(std::vector<AbsenderProfil>, profile, {}, r::keep())                  \
  F(std::string, standard, "", r::keep())                                 \
  F(std::string, sprache, "de", r::choice({"de", "en"}, "de"))

#define FENDREL_PATHS_FIELDS(F)                                                               \
  F(std::vector<std::string>, inbox, {}, r::home_liste())                                     \
  F(std::string, ablage_modus, "einsortieren", r::strict({"einsortieren", "nur_datenbank"}))  \
  F(std::string, nach_aufnahme, "behalten", r::strict({"behalten", "erledigt", "entfernen"})) \
  F(bool, altwert_hinweis_bestaetigt, false, r::keep())                                       \
  F(std::string, ablage_spiegel, "", r::keep())                                               \
  F(bool, sonstige_ueberspringen, false, r::keep())

#define FENDREL_OCR_FIELDS(F)                                   \
  F(std::string, languages, "", r::keep())                       \
  F(std::int64_t, dpi, 300, r::clamp(72, 600))                   \
  F(std::int64_t, min_text_layer_chars, 32, r::keep())           \
  F(std::int64_t, timeout_seconds, 120, r::clamp(10, 600))

#define FENDREL_LLM_FIELDS(F)                                          \
  F(std::string, base_url, "http://127.0.0.1:11434", r::keep())         \
  F(std::string, model, "qwen3:4b", r::keep())                          \
  F(std::string, chat_model, "", r::keep())                             \
  F(std::string, embedding_model, "embeddinggemma", r::keep())          \
  F(double, confidence_threshold, 0.6, r::clampf(0.0, 1.0))             \
  F(std::int64_t, timeout_seconds, 180, r::clamp(10, 3600))             \
  F(std::int64_t, num_ctx, 16384, r::clamp(2048, 131072))

#define FENDREL_VALIDATION_FIELDS(F)                                                                      \
  F(std::vector<std::string>, known_vat_rates, vorgabe_known_vat_rates(), r::keep())   \
  F(std::int64_t, line_tolerance_cents, 2, r::clamp(0, 100))                                              \
  F(std::int64_t, total_tolerance_cents, 5, r::clamp(0, 100))                                             \
  F(Datum, min_date, (Datum{2015, 1, 1}), r::keep())                                                      \
  F(std::vector<std::string>, currencies, vorgabe_currencies(), r::keep())

#define FENDREL_NETZ_FIELDS(F)                 \
  F(bool, freigabe, false, r::keep())           \
  F(std::int64_t, port, 8000, r::keep())        \
  F(std::vector<std::string>, erlaubte_namen, {}, r::keep())

#define FENDREL_UPDATES_FIELDS(F)                                 \
  F(bool, pruefen, true, r::keep())                                \
  F(std::string, feed_url, FENDREL_UPDATE_FEED, r::keep())         \
  F(bool, automatisch, false, r::keep())                           \
  F(std::vector<std::string>, pruefschluessel, {FENDREL_UPDATE_SCHLUESSEL}, r::keep())

#define FENDREL_COMPANY_FIELDS(F)                        \
  F(std::vector<std::string>, names, {}, r::keep())      \
  F(std::string, vat_id, "", r::keep())                  \
  F(std::string, iban, "", r::keep())

#define FENDREL_FINANZPLAN_FIELDS(F)              \
  F(std::string, bank_name, "", r::keep())        \
  F(std::string, bank_anschrift, "", r::keep())   \
  F(std::string, bank_empfaenger, "", r::keep())  \
  F(std::string, bank_zweck, "", r::keep())

#define FENDREL_EMAIL_FIELDS(F)                                                                             \
  F(std::string, to_name, "", r::keep())                                                                     \
  F(std::string, to_address, "", r::keep())                                                                  \
  F(std::string, greeting, "Hallo,", r::keep())                                                             \
  F(std::string, closing, "Viele Grüße", r::keep())                                                         \
  F(std::string, sprache, "de", r::choice({"de", "en", "pl", "tr", "fr", "es", "it", "ru", "el"}, "de"))    \
  F(std::string, smtp_host, "", r::keep())                                                                   \
  F(std::int64_t, smtp_port, 587, r::clamp(1, 65535))                                                        \
  F(std::string, smtp_user, "", r::keep())                                                                   \
  F(std::string, smtp_from, "", r::keep())                                                                   \
  F(std::string, smtp_verschluesselung, "starttls", r::keep())                                               \
  F(std::string, google_konto, "", r::keep())                                                                \
  F(bool, automatisch, false, r::keep())                                                                     \
  F(std::int64_t, tag, 1, r::keep())                                                                         \
  F(std::string, uhrzeit, "07:00", r::uhrzeit("07:00"))

#define FENDREL_PROCESSING_FIELDS(F)                         \
  F(std::int64_t, max_attempts, 3, r::clamp(1, 10))           \
  F(std::int64_t, ocr_workers, 0, r::clamp(0, 16))            \
  F(std::string, default_currency, "EUR", r::keep())          \
  F(bool, suggest_tags, true, r::keep())                      \
  F(bool, parteien_lesen, true, r::keep())                    \
  F(bool, vorpruefung, true, r::keep())                       \
  F(bool, use_correction_hints, true, r::keep())

#define FENDREL_BACKUP_FIELDS(F)              \
  F(std::string, target_dir, "", r::keep())   \
  F(std::int64_t, keep, 10, r::clamp(1, 999))

#define FENDREL_SCHEDULER_FIELDS(F)                               \
  F(bool, enabled, true, r::keep())                                \
  F(bool, vorgabe_an, true, r::keep())                             \
  F(std::int64_t, process_interval_minutes, 30, r::clamp(1, 1440)) \
  F(std::string, backup_time, "03:00", r::keep())

#define FENDREL_MAIL_ACCOUNT_FIELDS(F)                                                                \
  F(std::string, name, "", r::required())                                                              \
  F(std::string, host, "", r::required())                                                              \
  F(std::int64_t, port, 993, r::keep())                                                                \
  F(std::string, user, "", r::required())                                                             \
  F(std::vector<std::string>, folders, vorgabe_folders(), r::keep())                                         \
  F(bool, ssl, true, r::keep())                                                                        \
  F(std::string, auth, "password", r::strict({"password", "google"}))                                  \
  F(std::string, anzeigename, "", r::keep())                                                           \
  F(std::string, adresse, "", r::keep())                                                               \
  F(bool, empfang, true, r::keep())                                                                    \
  F(bool, versand, false, r::keep())                                                                   \
  F(std::string, smtp_host, "", r::keep())                                                             \
  F(std::int64_t, smtp_port, 587, r::clamp(1, 65535))                                                  \
  F(std::string, smtp_user, "", r::keep())                                                             \
  F(std::string, smtp_verschluesselung, "starttls", r::choice({"starttls", "ssl", "keine"}, "starttls")) \
  F(bool, google_versand, false, r::keep())

#define FENDREL_MAIL_RULE_FIELDS(F)                            \
  F(std::string, name, "", r::keep())                          \
  F(std::string, account, "", r::keep())                       \
  F(std::string, from_address, "", r::alias("from"))           \
  F(std::string, subject_contains, "", r::keep())              \
  F(std::string, folder, "", r::keep())                        \
  F(std::optional<Datum>, since, std::nullopt, r::keep())      \
  F(bool, belege_erkennen, false, r::keep())

#define FENDREL_MAIL_FIELDS(F)                                  \
  F(bool, enabled, false, r::keep())                             \
  F(std::vector<MailAccount>, accounts, {}, r::keep())           \
  F(std::vector<MailRule>, rules, {}, r::keep())                 \
  F(std::int64_t, max_messages_per_run, 200, r::keep())          \
  F(std::int64_t, min_image_bytes, 8192, r::keep())              \
  F(bool, skip_inline_images, true, r::keep())                   \
  F(std::int64_t, timeout_seconds, 30, r::keep())                \
  F(std::string, versand_konto, "", r::keep())                   \
  F(bool, konten_uebernommen, false, r::keep())

#define FENDREL_STORAGE_FIELDS(F)                                               \
  F(std::string, scheme, "standard", r::scheme())                               \
  F(bool, auto_file, true, r::keep())                                           \
  F(std::string, inbox_folder, "_eingang", r::ordnername("_eingang"))           \
  F(std::string, struktur, "auto", r::strict({"auto", "klassisch", "unterlagen"}))

// Build-time addresses of the vendor's services.
#ifndef FENDREL_CONNECT_DIENST
#define FENDREL_CONNECT_DIENST "https://connect.fendrel.example"
#endif
#ifndef FENDREL_UPDATE_FEED
#define FENDREL_UPDATE_FEED "https://updates.fendrel.example/feed.json"
#endif
// The Ed25519 public key (base64 of its 32 bytes) that verifies the update
// feed; a release build sets the vendor's key.
#ifndef FENDREL_UPDATE_SCHLUESSEL
#define FENDREL_UPDATE_SCHLUESSEL "OteWzJ0WMNFj3YQudUqFCaNe/+23EsK48ojHmlAKPiI="
#endif

// Getter `name()`, setter `set_name(value)` (runs the rule), private member.
#define FENDREL_DECLARE_FIELD(T, name, def, rule) \
 public:                                          \
  const T& name() const { return name##_; }       \
  void set_##name(T value);                       \
                                                  \
 private:                                         \
  T name##_ = def;

std::vector<std::string> vorgabe_known_vat_rates();
std::vector<std::string> vorgabe_currencies();
std::vector<std::string> vorgabe_folders();
// DEFAULT_DATA_DIR: the default data folder for the current home folder, read at each call.
fs::path default_data_dir();

// Every section and list-entry record derives from `Teil`: its fields are
// validated when the record is built and on every single assignment.
struct Teil {
  friend bool operator==(const Teil&, const Teil&) = default;
};

#define FENDREL_SECTION(Cls, FIELDS)                           \
  FIELDS(FENDREL_DECLARE_FIELD)                                \
 public:                                                       \
  friend bool operator==(const Cls&, const Cls&) = default;    \
  template <class V>                                           \
  void visit_fields(V&& v);                                    \
  template <class V>                                           \
  void visit_fields(V&& v) const;                              \
                                                               \
 private:                                                      \
  void nach_zuweisung();

class SteuerstatusEintrag : public Teil {
  FENDREL_SECTION(SteuerstatusEintrag, FENDREL_STEUERSTATUS_EINTRAG_FIELDS)
 public:
  SteuerstatusEintrag() = default;
  SteuerstatusEintrag(Datum ab, std::string status) : ab_(ab), status_(std::move(status)) {}
};

class OberflaecheConfig : public Teil {
  FENDREL_SECTION(OberflaecheConfig, FENDREL_OBERFLAECHE_FIELDS)
};
class DatenschutzConfig : public Teil {
  FENDREL_SECTION(DatenschutzConfig, FENDREL_DATENSCHUTZ_FIELDS)
};
class ErfassungConfig : public Teil {
  FENDREL_SECTION(ErfassungConfig, FENDREL_ERFASSUNG_FIELDS)
};
// Kept only so that old files load; nothing evaluates these keys.
class SkontoConfig : public Teil {
  FENDREL_SECTION(SkontoConfig, FENDREL_SKONTO_FIELDS)
};
class ZahlungenConfig : public Teil {
  FENDREL_SECTION(ZahlungenConfig, FENDREL_ZAHLUNGEN_FIELDS)
};
class ProfilConfig : public Teil {
  FENDREL_SECTION(ProfilConfig, FENDREL_PROFIL_FIELDS)
};
class ConnectConfig : public Teil {
  FENDREL_SECTION(ConnectConfig, FENDREL_CONNECT_FIELDS)
};
class AbsenderProfil : public Teil {
  FENDREL_SECTION(AbsenderProfil, FENDREL_ABSENDER_PROFIL_FIELDS)
};
class RechnungenConfig : public Teil {
  FENDREL_SECTION(RechnungenConfig, FENDREL_RECHNUNGEN_FIELDS)
};
class PathsConfig : public Teil {
  FENDREL_SECTION(PathsConfig, FENDREL_PATHS_FIELDS)
};
class OcrConfig : public Teil {
  FENDREL_SECTION(OcrConfig, FENDREL_OCR_FIELDS)
 public:
  // `languages` split at "+", empty parts dropped.
  std::vector<std::string> language_list() const;
};
class LlmConfig : public Teil {
  FENDREL_SECTION(LlmConfig, FENDREL_LLM_FIELDS)
 public:
  // The trimmed chat model unless empty or an embedding model, else the trimmed model.
  std::string effective_chat_model() const;
};
class ValidationConfig : public Teil {
  FENDREL_SECTION(ValidationConfig, FENDREL_VALIDATION_FIELDS)
};
class NetzConfig : public Teil {
  FENDREL_SECTION(NetzConfig, FENDREL_NETZ_FIELDS)
};
class UpdateConfig : public Teil {
  FENDREL_SECTION(UpdateConfig, FENDREL_UPDATES_FIELDS)
};
class CompanyConfig : public Teil {
  FENDREL_SECTION(CompanyConfig, FENDREL_COMPANY_FIELDS)
};
class FinanzplanConfig : public Teil {
  FENDREL_SECTION(FinanzplanConfig, FENDREL_FINANZPLAN_FIELDS)
};
class EmailConfig : public Teil {
  FENDREL_SECTION(EmailConfig, FENDREL_EMAIL_FIELDS)
 public:
  std::string smtp_secret_name() const;
};
class ProcessingConfig : public Teil {
  FENDREL_SECTION(ProcessingConfig, FENDREL_PROCESSING_FIELDS)
};
class BackupConfig : public Teil {
  FENDREL_SECTION(BackupConfig, FENDREL_BACKUP_FIELDS)
};
class SchedulerConfig : public Teil {
  FENDREL_SECTION(SchedulerConfig, FENDREL_SCHEDULER_FIELDS)
};
class MailAccount : public Teil {
  FENDREL_SECTION(MailAccount, FENDREL_MAIL_ACCOUNT_FIELDS)
 public:
  std::string secret_name() const;       // imap:<name> or oauth:google:<name>
  std::string smtp_secret_name() const;  // smtp:<user or host>
  std::string adresse_wirksam() const;
};
class MailRule : public Teil {
  FENDREL_SECTION(MailRule, FENDREL_MAIL_RULE_FIELDS)
};
class MailConfig : public Teil {
  FENDREL_SECTION(MailConfig, FENDREL_MAIL_FIELDS)
};
class StorageConfig : public Teil {
  FENDREL_SECTION(StorageConfig, FENDREL_STORAGE_FIELDS)
 public:
  // The names written in braces in `scheme`, in order.
  std::vector<std::string> blocks() const;
};

// The whole configuration. Assigning a whole section or `data_dir` is not
// re-validated (each section validates itself).
struct Settings {
  OberflaecheConfig oberflaeche;
  DatenschutzConfig datenschutz;
  ErfassungConfig erfassung;
  SkontoConfig skonto;
  ZahlungenConfig zahlungen;
  ProfilConfig profil;
  ConnectConfig connect;
  RechnungenConfig rechnungen;
  PathsConfig paths;
  OcrConfig ocr;
  LlmConfig llm;
  ValidationConfig validation;
  NetzConfig netz;
  UpdateConfig updates;
  CompanyConfig company;
  FinanzplanConfig finanzplan;
  EmailConfig email;
  ProcessingConfig processing;
  BackupConfig backup;
  SchedulerConfig scheduler;
  MailConfig mail;
  StorageConfig storage;
  fs::path data_dir = default_data_dir();

  fs::path config_path() const;
  fs::path db_path() const;
  fs::path store_dir() const;
  fs::path reports_dir() const;
  fs::path emails_dir() const;
  fs::path logs_dir() const;
  fs::path backups_dir() const;
  // Creates the data folder, database folder, store, reports, mail drafts,
  // logs and backups folders (with parents; existing ones are fine).
  void ensure_dirs() const;

  // Keys ("llm.base_url", ...) whose loaded value came from the environment.
  // A save keeps the file's own value for them unless the value was changed.
  std::vector<std::string> env_ueberschrieben() const;

  // What the environment replaced at load: key, value from the environment,
  // and the file's own value (absent: the key was not in the file).
  struct Ueberschreibung {
    std::string schluessel;
    std::vector<std::string> wert;
    std::optional<std::vector<std::string>> datei_wert;
  };
  std::vector<Ueberschreibung> ueberschreibungen;
};

// --- constants --------------------------------------------------------------
const std::vector<std::string>& supported_extensions();  // ".jpg" ... ".odp" (14)
struct ModelRecommendation {
  double min_ram_gb;
  std::string model;
  std::string download_size;
};
const std::vector<ModelRecommendation>& model_recommendations();
// (model, download size): the first row whose minimum is at most ram_gb, else the last row.
std::pair<std::string, std::string> recommend_model(double ram_gb);

// --- data folder --------------------------------------------------------------
fs::path home_dir();
// Leading "~" (alone or followed by "/") replaced by the home folder.
fs::path expand_user(const fs::path& p);
// The default data folder for a home folder (Linux: <home>/fendrel-daten).
fs::path vorgabe_datenordner(const fs::path& home);
// The explicit value (command-line), else FENDREL_DATA_DIR, each passed
// through the left-folder check; else the configured folder of the pointer or
// forwarding file; else the default. Never performs a pending move.
fs::path resolve_data_dir(const std::optional<std::string>& cli_value = std::nullopt);

// --- file ----------------------------------------------------------------------
bool config_exists(const fs::path& data_dir);
// Reads <data>/config.toml (missing: all defaults), applies the environment
// overrides, runs every field rule. Throws ConfigError.
Settings load_settings(const fs::path& data_dir);
// The same settings, shared and read-only: what the file and environment
// give now, without a copy of the record while they stay the same. For
// callers that only read them (the server's request chain at every request).
std::shared_ptr<const Settings> load_settings_geteilt(const fs::path& data_dir);
// Builds settings from TOML text (no file, no environment); throws ConfigError.
Settings parse_settings(std::string_view toml_text, const fs::path& data_dir);
// The whole record as TOML, sections and keys in record order.
std::string to_toml(const Settings& settings);
// The record as JSON (sections in record order, dates as "YYYY-MM-DD", absent
// values as null, without data_dir), and back through the same field rules.
util::Json to_json(const Settings& settings);
Settings settings_from_json(const util::Json& json, const fs::path& data_dir);
// Writes config.toml atomically (owner-only), tells the listeners, returns the path.
fs::path save_settings(const Settings& settings);
// Load, change, save under one process-wide lock, so that concurrent changes
// in this process never overwrite each other. Returns the saved record.
Settings update_settings(const fs::path& data_dir, const std::function<void(Settings&)>& change);
// The same, but the file is written only when `change` answers true.
Settings update_settings_wenn(const fs::path& data_dir, const std::function<bool(Settings&)>& change);

// Listeners told after every successful save, in order; failures are ignored.
using Zuhoerer = std::function<void(const Settings&)>;
void nach_dem_speichern(Zuhoerer listener);
void nach_dem_speichern_leeren();

// --- helpers shared with other modules -----------------------------------------
// "H:M" -> "HH:MM" when valid, else nullopt.
std::optional<std::string> uhrzeit_normalisieren(std::string_view text);
// "privat" (trimmed, lower-cased) stays, everything else is "geschaeftlich".
std::string art_abbilden(std::string_view value);
// A single folder name from outside that stays inside its parent: trimmed,
// not empty, not "." or "..", no separator, no NUL, not absolute; else nullopt.
std::optional<std::string> sicherer_ordnername(std::string_view name);
// A folder path below a root from outside: white space and slashes trimmed at
// both ends, then each "/"-separated step a safe folder name; else nullopt.
std::optional<std::string> sicherer_ordnerpfad(std::string_view pfad);
std::string imap_secret_name(std::string_view account, bool google = false);
std::string smtp_secret_name(std::string_view user, std::string_view host);
// Name matching of embedding models ("embed", "bge", "e5", "minilm", "paraphrase").
bool ist_einbettungsmodell(std::string_view name);

}  // namespace fendrel::config
