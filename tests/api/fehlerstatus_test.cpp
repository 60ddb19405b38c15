// Every error type of the program, thrown by a route, reaches the page
// through the request chain as its own sentence with the status of its kind
// (500 only for a fault of ours), and ends a verb with the exit code of that
// kind.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fendrel/api/fehlerstatus.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_ablage.hpp"
#include "fendrel/api/api_beleg.hpp"
#include "fendrel/api/api_einrichtung.hpp"
#include "fendrel/api/api_einstellungen.hpp"
#include "fendrel/api/api_emailkonten.hpp"
#include "fendrel/api/api_handy.hpp"
#include "fendrel/bank/modelle.hpp"
#include "fendrel/core/beenden.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/datenordner.hpp"
#include "fendrel/core/katalog.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/core/profil.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/vorgang.hpp"
#include "fendrel/federation/connect.hpp"
#include "fendrel/federation/finanzkonflikte.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/federation/personen_verbund.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/federation/verbund_angleich.hpp"
#include "fendrel/federation/verbund_gast.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/federation/zugang_retten.hpp"
#include "fendrel/filing/ablage_ansichten.hpp"
#include "fendrel/filing/belegname.hpp"
#include "fendrel/filing/belegzuschnitt.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/filing/kurzbefehl.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/filing/quellumfang_aufraeumen.hpp"
#include "fendrel/filing/workflow.hpp"
#include "fendrel/finance/anlagen.hpp"
#include "fendrel/finance/auslagen.hpp"
#include "fendrel/finance/euer_geschaeft.hpp"
#include "fendrel/finance/euer_zeilen.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/finance/finanzplan.hpp"
#include "fendrel/finance/finanzplan_pdf.hpp"
#include "fendrel/finance/kasse.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/finance/kontozuordnung.hpp"
#include "fendrel/finance/skonto_zahlung.hpp"
#include "fendrel/finance/steuerstatus.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/handover/export.hpp"
#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/handover/uebergabe.hpp"
#include "fendrel/intake/belegkorrektur.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/intake/importregel.hpp"
#include "fendrel/intake/kategorie.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/llm/antwortmodell.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/mail/gmail.hpp"
#include "fendrel/mail/google_anmeldung.hpp"
#include "fendrel/mail/konten.hpp"
#include "fendrel/mail/nachricht.hpp"
#include "fendrel/mail/versand.hpp"
#include "fendrel/maintenance/aktualisieren.hpp"
#include "fendrel/maintenance/aktualisierung.hpp"
#include "fendrel/maintenance/ausstattung.hpp"
#include "fendrel/maintenance/backup.hpp"
#include "fendrel/maintenance/beispiele.hpp"
#include "fendrel/maintenance/bestandsarchiv.hpp"
#include "fendrel/maintenance/datenhaltung.hpp"
#include "fendrel/maintenance/hinweise.hpp"
#include "fendrel/maintenance/paketstand.hpp"
#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/programmlauf.hpp"
#include "fendrel/ocr/sprachdaten.hpp"
#include "fendrel/ocr/sprachen.hpp"
#include "fendrel/ocr/vorlauf.hpp"
#include "fendrel/questions/anfrage.hpp"
#include "fendrel/questions/befehle.hpp"
#include "fendrel/questions/qa_sql.hpp"
#include "fendrel/rag/index.hpp"
#include "fendrel/rechnungen/ablage.hpp"
#include "fendrel/rechnungen/absender.hpp"
#include "fendrel/rechnungen/cii.hpp"
#include "fendrel/rechnungen/gobd.hpp"
#include "fendrel/rechnungen/kontakte.hpp"
#include "fendrel/rechnungen/laender.hpp"
#include "fendrel/rechnungen/modell.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/rechnungen/stellen.hpp"
#include "fendrel/rechnungen/texte.hpp"
#include "fendrel/rechnungen/verbund.hpp"
#include "fendrel/reports/queries.hpp"
#include "fendrel/run/auswertung.hpp"
#include "fendrel/run/neuerkennung.hpp"
#include "fendrel/run/reimport.hpp"
#include "fendrel/shell/weiterleitung.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/pdfsatz.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/values/steueranteile.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

namespace fendrel {
namespace {

using util::Json;

// Most cases are thrown with this text. Finding it in an answer shows that the page got the
// thrower's own words, and finding another sentence shows that the request chain replaced them.
constexpr const char* SATZ = "Der Satz dieses Fehlers für die Seite.";
// What the page must show for status 500 in place of the thrower's text. It is spelled out here
// and not fetched from the program, so a changed wording has to be changed in this place as well.
const std::string INTERN_DE = "Das hat nicht geklappt. Der Grund steht im Protokoll (logs/processing.log).";
// The sentence for status 507, the same whether the database or the file store ran out of space.
const std::string VOLL_DE =
    "Kein Speicherplatz mehr frei, die Änderung wurde nicht gespeichert. Platz auf dem Datenträger schaffen und "
    "erneut versuchen.";
// The English counterpart of INTERN_DE, for the server whose page language is "en".
const std::string INTERN_EN = "That did not work. The reason is in the log (logs/processing.log).";

// One instance of each type: how it is thrown, the sentence it was given
// (nullptr: a sentence of its own), the page's status and the verb's exit code.
struct Fall {
  // Serves two purposes: it labels a failure in the trace, and it is the key by which the language
  // test finds its case. Renaming it here means renaming it there too.
  const char* typ;
  // A function and not a stored exception, because each case is thrown several times, on the
  // server's thread and on the test's, and must arrive with its concrete type. An object kept as
  // std::exception would have lost that type.
  std::function<void()> werfen;
  // Read only for cases whose status is neither 500 nor 507, since those two are compared with a
  // fixed sentence. A case with status 500 may therefore carry SATZ here although the page must
  // not show it.
  const char* satz;
  int status;
  int code;
};

// The position in this list is the number that the probe route takes, so the test and the server
// must read the same list. The static is built once, on the first call, which C++ guarantees even
// when two threads arrive together, and it is const from then on. A new case may go anywhere, as
// no number is written down elsewhere.
const std::vector<Fall>& faelle() {
  // Status and exit code go together: 422 ends with 2, 404 with 4, 503 with 3, and 403, 409, 500
  // and 507 with 1. The one exception is zustimmung::ZustimmungFehlt, which is 403 for the page
  // but 3 for a verb. Some types appear more than once because a value given to them decides the
  // kind: db::DbFehler is 503 with SQLITE_BUSY, 500 with SQLITE_CORRUPT and 507 with SQLITE_FULL,
  // and store::SchreibFehler is 500 with EIO but 507 with ENOSPC.
  static const std::vector<Fall> f = {
      {"util::JsonError", [] { throw util::JsonError(SATZ); }, SATZ, 422, 2},
      {"util::RegexError", [] { throw util::RegexError(SATZ); }, SATZ, 500, 1},
      {"util::FileError", [] { throw util::FileError(SATZ); }, SATZ, 500, 1},
      {"util::http::HttpFehler", [] { throw util::http::HttpFehler(util::http::HttpFehler::Grund::verbindung, SATZ); }, SATZ, 503, 3},
      {"util::http::SmtpFehler", [] { throw util::http::SmtpFehler(util::http::SmtpFehler::Grund::netz, SATZ); }, SATZ, 503, 3},
      {"util::DecimalError", [] { throw util::DecimalError(SATZ); }, SATZ, 422, 2},
      {"pdfsatz::PdfsatzFehler", [] { throw pdfsatz::PdfsatzFehler(SATZ); }, SATZ, 500, 1},
      {"uebergabe::UebergabeFehler", [] { throw uebergabe::UebergabeFehler(SATZ); }, SATZ, 422, 2},
      {"uebergabe::UebergabeUnbekannt", [] { throw uebergabe::UebergabeUnbekannt(SATZ); }, SATZ, 404, 4},
      {"monatspaket::PaketFehler", [] { throw monatspaket::PaketFehler(SATZ); }, SATZ, 422, 2},
      {"belegexport::ExportError", [] { throw belegexport::ExportError(SATZ); }, SATZ, 422, 2},
      {"belegexport::KeineBelege", [] { throw belegexport::KeineBelege(SATZ); }, SATZ, 404, 4},
      {"rag::IndexFehler", [] { throw rag::IndexFehler(SATZ); }, SATZ, 503, 3},
      {"finanzverbund::BankKonflikt", [] { throw finanzverbund::BankKonflikt(SATZ); }, SATZ, 409, 1},
      {"finanzverbund::Uebertragungsgrenze", [] { throw finanzverbund::Uebertragungsgrenze(SATZ); }, SATZ, 409, 1},
      {"zugang::ZugangFehler", [] { throw zugang::ZugangFehler(SATZ); }, SATZ, 422, 2},
      {"personen_verbund::Personenkonflikt", [] { throw personen_verbund::Personenkonflikt(SATZ); }, SATZ, 409, 1},
      {"finanzkonflikte::UnbekannteWahl", [] { throw finanzkonflikte::UnbekannteWahl(SATZ); }, SATZ, 422, 2},
      {"verbund_gast::KopplungFehler", [] { throw verbund_gast::KopplungFehler(SATZ); }, SATZ, 422, 2},
      {"verbund::VerbundFehler", [] { throw verbund::VerbundFehler(SATZ); }, SATZ, 503, 3},
      {"verbund::AnfrageAbgelehnt", [] { throw verbund::AnfrageAbgelehnt(SATZ); }, SATZ, 403, 1},
      {"connect::ConnectFehler", [] { throw connect::ConnectFehler(SATZ); }, SATZ, 422, 2},
      {"verbund_angleich::Uhrenfehler", [] { throw verbund_angleich::Uhrenfehler(SATZ); }, SATZ, 409, 1},
      {"zugang_retten::NichtPrivat", [] { throw zugang_retten::NichtPrivat(SATZ); }, SATZ, 503, 3},
      {"web::WebFehler", [] { throw web::WebFehler(SATZ); }, SATZ, 500, 1},
      {"web::MigrationGescheitert", [] { throw web::MigrationGescheitert(SATZ); }, SATZ, 503, 3},
      {"steuerstatus::GrenzFehler", [] { throw steuerstatus::GrenzFehler(SATZ); }, SATZ, 422, 2},
      {"zahlungen::PostenFehler", [] { throw zahlungen::PostenFehler(SATZ); }, SATZ, 422, 2},
      {"anlagen::AnlageFehler", [] { throw anlagen::AnlageFehler(SATZ); }, SATZ, 422, 2},
      {"skonto::SkontoFehler", [] { throw skonto::SkontoFehler(SATZ); }, SATZ, 422, 2},
      {"db::BuchungFehler", [] { throw db::BuchungFehler(SATZ); }, SATZ, 422, 2},
      {"finanzplan::PlanFehler", [] { throw finanzplan::PlanFehler(SATZ); }, SATZ, 422, 2},
      {"auslagen::AuslageFehler", [] { throw auslagen::AuslageFehler(SATZ); }, SATZ, 422, 2},
      {"kasse::KasseFehler", [] { throw kasse::KasseFehler(SATZ); }, SATZ, 422, 2},
      {"geschaeft::GeschaeftFehler", [] { throw geschaeft::GeschaeftFehler(Fehlerart::konflikt, SATZ); }, SATZ, 409, 1},
      {"euerposten::PostenFehler", [] { throw euerposten::PostenFehler(SATZ); }, SATZ, 422, 2},
      {"kontozuordnung::ZuordnungFehler", [] { throw kontozuordnung::ZuordnungFehler(SATZ); }, SATZ, 422, 2},
      {"finanzplan_pdf::PdfFehler", [] { throw finanzplan_pdf::PdfFehler(SATZ); }, SATZ, 422, 2},
      {"euer_zeilen::ZeilenFehler", [] { throw euer_zeilen::ZeilenFehler(SATZ); }, SATZ, 422, 2},
      {"llm::LlmError", [] { throw llm::LlmError(SATZ); }, SATZ, 503, 3},
      {"llm::OllamaNichtErreichbar", [] { throw llm::OllamaNichtErreichbar(SATZ); }, SATZ, 503, 3},
      {"llm::ModellFehlt", [] { throw llm::ModellFehlt(SATZ); }, SATZ, 503, 3},
      {"llm::LlmInvalidOutput", [] { throw llm::LlmInvalidOutput(SATZ, "roh"); }, SATZ, 503, 3},
      {"llm::KeinAntwortmodell", [] { throw llm::KeinAntwortmodell(SATZ); }, SATZ, 503, 3},
      {"steueranteile::AnteilFehler", [] { throw steueranteile::AnteilFehler(SATZ); }, SATZ, 422, 2},
      {"mail::MailError", [] { throw mail::MailError(SATZ); }, SATZ, 503, 3},
      {"mail::AnmeldungAbgelaufen", [] { throw mail::AnmeldungAbgelaufen(SATZ); }, SATZ, 503, 3},
      {"mail::SmtpFehler", [] { throw mail::SmtpFehler(SATZ); }, SATZ, 503, 3},
      {"mail::VersandFehler", [] { throw mail::VersandFehler(SATZ); }, SATZ, 503, 3},
      {"mail::GmailQuotaError", [] { throw mail::GmailQuotaError(SATZ); }, SATZ, 503, 3},
      {"mail::GmailHistoryExpired", [] { throw mail::GmailHistoryExpired(SATZ); }, SATZ, 503, 3},
      {"mail::GmailNichtGefunden", [] { throw mail::GmailNichtGefunden(SATZ); }, SATZ, 404, 4},
      {"mail::GmailVersandFehler", [] { throw mail::GmailVersandFehler(SATZ); }, SATZ, 503, 3},
      {"mail::google::GoogleFehler", [] { throw mail::google::GoogleFehler(SATZ); }, SATZ, 422, 2},
      {"mail::google::GoogleZugriffWiderrufen", [] { throw mail::google::GoogleZugriffWiderrufen(SATZ); }, SATZ, 422, 2},
      {"api::FreigabeFehler", [] { throw api::FreigabeFehler(SATZ); }, SATZ, 422, 2},
      {"api::BelegFehler", [] { throw api::BelegFehler(SATZ); }, SATZ, 422, 2},
      {"api::NichtGefunden", [] { throw api::NichtGefunden(); }, nullptr, 404, 4},
      {"api::einstellungen::AbschnittFehler", [] { throw api::einstellungen::AbschnittFehler(SATZ); }, SATZ, 422, 2},
      {"api::KontoFehler", [] { throw api::KontoFehler(SATZ); }, SATZ, 422, 2},
      {"api::einrichtung::EinrichtungFehler", [] { throw api::einrichtung::EinrichtungFehler(SATZ); }, SATZ, 422, 2},
      {"api::NichtEingerichtet", [] { throw api::NichtEingerichtet(); }, nullptr, 409, 1},
      {"api::Ausgelastet", [] { throw api::Ausgelastet(); }, nullptr, 503, 3},
      {"bank::LeseFehler", [] { throw bank::LeseFehler(SATZ); }, SATZ, 422, 2},
      {"bank::DoppelterAuszug", [] { throw bank::DoppelterAuszug(7); }, nullptr, 422, 2},
      {"weiterleitung::WeiterleitungFehler", [] { throw weiterleitung::WeiterleitungFehler(SATZ); }, SATZ, 503, 3},
      {"ausstattung::AusstattungFehler", [] { throw ausstattung::AusstattungFehler(SATZ); }, SATZ, 503, 3},
      {"ausstattung::Angehalten", [] { throw ausstattung::Angehalten(); }, nullptr, 503, 3},
      {"datenhaltung::AufbewahrungFehler", [] { throw datenhaltung::AufbewahrungFehler(SATZ); }, SATZ, 403, 1},
      {"aktualisieren::LadeFehler", [] { throw aktualisieren::LadeFehler(SATZ); }, SATZ, 503, 3},
      {"bestandsarchiv::ArchivFehler", [] { throw bestandsarchiv::ArchivFehler(SATZ); }, SATZ, 500, 1},
      {"hinweise::HinweisFehler", [] { throw hinweise::HinweisFehler(SATZ); }, SATZ, 422, 2},
      {"aktualisierung::SignaturFehler", [] { throw aktualisierung::SignaturFehler(SATZ); }, SATZ, 403, 1},
      {"beispiele::BeispielFehler", [] { throw beispiele::BeispielFehler(SATZ); }, SATZ, 422, 2},
      {"backup::SicherungFehler", [] { throw backup::SicherungFehler(SATZ); }, SATZ, 503, 3},
      {"backup::WiederherstellenFehler", [] { throw backup::WiederherstellenFehler(SATZ); }, SATZ, 404, 4},
      {"paketstand::PaketstandFehler", [] { throw paketstand::PaketstandFehler(SATZ); }, SATZ, 409, 1},
      {"filing::FilingError", [] { throw filing::FilingError(SATZ); }, SATZ, 422, 2},
      {"filing::RechnungBleibt", [] { throw filing::RechnungBleibt(SATZ); }, SATZ, 409, 1},
      {"quellumfang::Abgebrochen", [] { throw quellumfang::Abgebrochen(); }, nullptr, 403, 1},
      {"ablage_ansichten::AnsichtFehler", [] { throw ablage_ansichten::AnsichtFehler(SATZ); }, SATZ, 422, 2},
      {"ablage_ansichten::AnsichtGesperrt", [] { throw ablage_ansichten::AnsichtGesperrt(SATZ); }, SATZ, 409, 1},
      {"belegname::NamensFehler", [] { throw belegname::NamensFehler(SATZ); }, SATZ, 422, 2},
      {"quellumfang::AusschlussUnbekannt", [] { throw quellumfang::AusschlussUnbekannt(7); }, nullptr, 404, 4},
      {"belegzuschnitt::ZuschnittFehler", [] { throw belegzuschnitt::ZuschnittFehler(SATZ); }, SATZ, 422, 2},
      {"workflow::WorkflowError", [] { throw workflow::WorkflowError(SATZ); }, SATZ, 422, 2},
      {"kurzbefehl::KurzbefehlFehler", [] { throw kurzbefehl::KurzbefehlFehler(SATZ); }, SATZ, 503, 3},
      {"befehle::BefehlError", [] { throw befehle::BefehlError(SATZ); }, SATZ, 422, 2},
      {"fragen::UnsafeSqlError", [] { throw fragen::UnsafeSqlError(SATZ); }, SATZ, 403, 1},
      {"fragen::AnfrageFehler", [] { throw fragen::AnfrageFehler(SATZ); }, SATZ, 422, 2},
      {"db::MigrationFehler", [] { throw db::MigrationFehler(SATZ); }, SATZ, 500, 1},
      {"db::NeuereDatenbank", [] { throw db::NeuereDatenbank(90, 84); }, nullptr, 409, 1},
      {"db::Vorgangskonflikt", [] { throw db::Vorgangskonflikt(SATZ); }, SATZ, 409, 1},
      {"db::RepositoryFehler", [] { throw db::RepositoryFehler(SATZ); }, SATZ, 500, 1},
      {"db::RepositoryWertFehler", [] { throw db::RepositoryWertFehler(SATZ); }, SATZ, 422, 2},
      {"db::ZuruecksetzenAbgelehnt", [] { throw db::ZuruecksetzenAbgelehnt(SATZ); }, SATZ, 403, 1},
      {"db::DbFehler", [] { throw db::DbFehler(SATZ, SQLITE_BUSY); }, SATZ, 503, 3},
      {"reports::ZeitraumFehler", [] { throw reports::ZeitraumFehler(SATZ); }, SATZ, 422, 2},
      {"neuerkennung::NeuerkennungFehler", [] { throw neuerkennung::NeuerkennungFehler(SATZ); }, SATZ, 422, 2},
      {"auswertung::Abgelehnt", [] { throw auswertung::Abgelehnt(SATZ); }, SATZ, 403, 1},
      {"reimport::ReimportFehler", [] { throw reimport::ReimportFehler(SATZ); }, SATZ, 422, 2},
      {"importregel::ImportFehler", [] { throw importregel::ImportFehler(SATZ); }, SATZ, 422, 2},
      {"sidecar::SidecarFehler", [] { throw sidecar::SidecarFehler(SATZ); }, SATZ, 500, 1},
      {"belegkorrektur::KorrekturFehler", [] { throw belegkorrektur::KorrekturFehler(SATZ); }, SATZ, 422, 2},
      {"belegtypen::BelegtypFehler", [] { throw belegtypen::BelegtypFehler(SATZ); }, SATZ, 422, 2},
      {"personen::PersonFehler", [] { throw personen::PersonFehler(SATZ); }, SATZ, 422, 2},
      {"corrections::CorrectionError", [] { throw corrections::CorrectionError(SATZ); }, SATZ, 422, 2},
      {"kategorie::KategorieFehler", [] { throw kategorie::KategorieFehler(SATZ); }, SATZ, 422, 2},
      {"belegnutzung::NutzungFehler", [] { throw belegnutzung::NutzungFehler(SATZ); }, SATZ, 422, 2},
      {"ocr::OcrError", [] { throw ocr::OcrError(SATZ); }, SATZ, 422, 2},
      {"ocr::NichtLesbar", [] { throw ocr::NichtLesbar(SATZ); }, SATZ, 422, 2},
      {"ocr::OfficeError", [] { throw ocr::OfficeError(SATZ); }, SATZ, 422, 2},
      {"ocr::TesseractError", [] { throw ocr::TesseractError(SATZ); }, SATZ, 503, 3},
      {"ocr::EngineUnavailable", [] { throw ocr::EngineUnavailable(SATZ); }, SATZ, 503, 3},
      {"ocr::NichtGeladen", [] { throw ocr::NichtGeladen(SATZ); }, SATZ, 503, 3},
      {"ocr::ProgrammFehler", [] { throw ocr::ProgrammFehler(SATZ); }, SATZ, 503, 3},
      {"ocr::DokumentFehlt", [] { throw ocr::DokumentFehlt(SATZ); }, SATZ, 404, 4},
      {"ocr::PoolFehler", [] { throw ocr::PoolFehler(SATZ); }, SATZ, 500, 1},
      {"ocr::KeineTexterkennung", [] { throw ocr::KeineTexterkennung(); }, nullptr, 503, 3},
      {"katalog::KatalogFehler", [] { throw katalog::KatalogFehler(SATZ); }, SATZ, 500, 1},
      {"config::ConfigError", [] { throw config::ConfigError(SATZ); }, SATZ, 422, 2},
      {"secrets::SecretsError", [] { throw secrets::SecretsError(SATZ); }, SATZ, 503, 3},
      {"secrets::SecretsLocked", [] { throw secrets::SecretsLocked(SATZ); }, SATZ, 403, 1},
      {"datenordner::DatenordnerError", [] { throw datenordner::DatenordnerError(SATZ); }, SATZ, 500, 1},
      {"profil::ProfilError", [] { throw profil::ProfilError(SATZ); }, SATZ, 422, 2},
      {"prozess::ProzessFehler", [] { throw prozess::ProzessFehler(SATZ); }, SATZ, 500, 1},
      {"prozess::StartFehler", [] { throw prozess::StartFehler("tesseract", ENOENT); }, nullptr, 503, 3},
      {"prozess::Zeitueberschreitung", [] { throw prozess::Zeitueberschreitung("tesseract", std::chrono::milliseconds(5), "", ""); }, nullptr, 503, 3},
      {"models::ModelError", [] { throw models::ModelError(SATZ); }, SATZ, 422, 2},
      {"models::ValueError", [] { throw models::ValueError(SATZ); }, SATZ, 422, 2},
      {"models::ValidationError", [] { throw models::ValidationError("Rechnung", "datum", "fehlt"); }, nullptr, 422, 2},
      {"beenden::Angehalten", [] { throw beenden::Angehalten(); }, nullptr, 503, 3},
      {"zustimmung::ZustimmungFehlt", [] { throw zustimmung::ZustimmungFehlt(); }, nullptr, 403, 3},
      {"store::StoreError", [] { throw store::StoreError(SATZ); }, SATZ, 500, 1},
      {"store::SchreibFehler", [] { throw store::SchreibFehler(EIO, SATZ); }, SATZ, 500, 1},
      {"rechnungen::ablage::Abgewiesen", [] { throw rechnungen::ablage::Abgewiesen(SATZ); }, SATZ, 422, 2},
      {"rechnungen::ablage::Konflikt", [] { throw rechnungen::ablage::Konflikt(SATZ); }, SATZ, 409, 1},
      {"rechnungen::kontakte::KontaktFehler", [] { throw rechnungen::kontakte::KontaktFehler(SATZ); }, SATZ, 422, 2},
      {"rechnungen::cii::OhneXml", [] { throw rechnungen::cii::OhneXml(SATZ); }, SATZ, 422, 2},
      {"rechnungen::cii::SchemaFehler", [] { throw rechnungen::cii::SchemaFehler(SATZ); }, SATZ, 422, 2},
      {"rechnungen::laender::LandUnbekannt", [] { throw rechnungen::laender::LandUnbekannt(SATZ); }, SATZ, 422, 2},
      {"rechnungen::Ungueltig", [] { throw rechnungen::Ungueltig(SATZ); }, SATZ, 422, 2},
      {"rechnungen::absender::Unbekannt", [] { throw rechnungen::absender::Unbekannt(SATZ); }, SATZ, 404, 4},
      {"rechnungen::gobd::DateiVeraendert", [] { throw rechnungen::gobd::DateiVeraendert(SATZ); }, SATZ, 409, 1},
      {"rechnungen::verbund::Registerkonflikt", [] { throw rechnungen::verbund::Registerkonflikt(SATZ); }, SATZ, 409, 1},
      {"rechnungen::ausstellen::NochEntwurf", [] { throw rechnungen::ausstellen::NochEntwurf(); }, nullptr, 409, 1},
      {"rechnungen::stand::Gesperrt", [] { throw rechnungen::stand::Gesperrt(SATZ); }, SATZ, 422, 2},
      {"rechnungen::stand::StandFehler", [] { throw rechnungen::stand::StandFehler(SATZ); }, SATZ, 500, 1},
      {"rechnungen::nummern::Gesperrt", [] { throw rechnungen::nummern::Gesperrt(SATZ); }, SATZ, 422, 2},
      {"rechnungen::nummern::Beschaedigt", [] { throw rechnungen::nummern::Beschaedigt(SATZ); }, SATZ, 500, 1},
      {"rechnungen::texte::TextFehlt", [] { throw rechnungen::texte::TextFehlt(SATZ); }, SATZ, 500, 1},
      // a database failure that is no busy database is a fault of ours
      {"db::DbFehler (kaputt)", [] { throw db::DbFehler(SATZ, SQLITE_CORRUPT); }, SATZ, 500, 1},
      // a full disk, met by any layer, is one sentence with 507
      {"db::DbFehler (voll)", [] { throw db::DbFehler(SATZ, SQLITE_FULL); }, nullptr, 507, 1},
      {"store::SchreibFehler (voll)", [] { throw store::SchreibFehler(ENOSPC, SATZ); }, nullptr, 507, 1},
      {"geschaeft::GeschaeftFehler (ungueltig)",
       [] { throw geschaeft::GeschaeftFehler(Fehlerart::ungueltig, SATZ); }, SATZ, 422, 2},
      {"rechnungen::cii::SchemaFehler (Schema fehlt)",
       [] { throw rechnungen::cii::SchemaFehler(SATZ, Fehlerart::nicht_verfuegbar); }, SATZ, 503, 3},
  };
  return f;
}

// A data folder in the given page language and a server whose one extra
// route throws the case its number names.
class FehlerServer {
 public:
  // The order of the steps matters: the configuration is on disk before the app is created from
  // the folder, the probe route is registered before anything is served, and the port is bound
  // before the thread starts serving. When the constructor returns, holen() can already ask for
  // the port.
  explicit FehlerServer(const std::string& sprache) {
    util::write_atomic(dir_ / "config.toml", "[oberflaeche]\nsprache = \"" + sprache + "\"\n");
    // The two folders are only named here; the fixture itself puts nothing into them.
    app_ = web::create_app(dir_.path(), web::Ordner{dir_ / "static", dir_ / "lizenzen"});
    // The route sits in the real app's router, so a thrown case passes through the same request
    // chain as an error from any other route there.
    app_->router().get("/api/fehlerprobe/{n}", [](web::Request& r) -> web::Response {
      // The number is text from the path, such as "12", and becomes the index of the case. at()
      // checks the range, so a wrong number ends in an exception of the standard library and not
      // in a read past the list.
      faelle().at(std::stoul(r.path_param("n"))).werfen();
      // Reached only if a case throws nothing; the test then sees an answer that does not fit the
      // expected status.
      return web::Response::json({{"ok", true}});
    });
    // The handler holds this, so the fixture must stay where it was built. Its unique_ptr and
    // thread members rule out copying, and the declared destructor keeps the class from getting a
    // move of its own.
    server_ = std::make_unique<web::HttpServer>([this](web::Request& q) { return app_->bearbeiten(q); });
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; holen()
    // asks the server which one it became. EXPECT_TRUE is used because the fatal ASSERT macros
    // return from the function, which a constructor does not allow.
    EXPECT_TRUE(server_->binden("127.0.0.1", 0));
    // Serving has its own thread because the test's thread sends the requests and waits for the
    // answers.
    faden_ = std::thread([this] { server_->bedienen(); });
  }
  // The server is stopped first, since join() waits until bedienen() has returned. The join has to
  // happen here in the body: the thread still uses server_ and app_, and destroying a std::thread
  // that is still joinable ends the whole program.
  ~FehlerServer() {
    server_->stoppen();
    if (faden_.joinable()) faden_.join();
  }
  // Fetches case n over a real connection, so the answer has gone through the socket, the HTTP
  // server and the app, and not just through a function call.
  test::HttpAntwort holen(std::size_t n) const {
    return test::http_get("http://127.0.0.1:" + std::to_string(server_->port()) + "/api/fehlerprobe/" +
                          std::to_string(n));
  }

 private:
  // Members are destroyed from the last to the first, so the order is part of the design: the
  // server goes before the app its handler calls, and the app goes before the folder it was
  // created on.
  test::TempDir dir_;
  std::unique_ptr<web::App> app_;
  std::unique_ptr<web::HttpServer> server_;
  std::thread faden_;
};

// Gives the sentence the page would show. A body like {"detail": "x"} yields x; a body that is no
// JSON, has no detail or has one that is no text comes back whole, so that a failed comparison
// prints what the server really sent.
std::string detail(const test::HttpAntwort& a) {
  // With false as the last argument a parse error throws nothing but gives a discarded value, for
  // which is_object() is false.
  const auto j = Json::parse(a.body, nullptr, false);
  // The checks must stay in this order: j is const, and reading a missing key with [] from a const
  // JSON object is not allowed, so contains() has to come first.
  return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>() : a.body;
}

// Each case is tried on two independent ways: over HTTP for status and sentence, then thrown
// directly for the exit code. One server answers all of them in turn, so it also has to go on
// serving after every single error.
TEST(Fehlerwege, EveryErrorTypeReachesThePageAndTheCommandLineByItsKind) {
  // German, to match INTERN_DE and VOLL_DE.
  FehlerServer server("de");
  for (std::size_t n = 0; n < faelle().size(); ++n) {
    const auto& f = faelle()[n];
    // Adds the type's name to every failure message in this round. The checks below are EXPECTs,
    // so one wrong case does not hide the ones after it.
    SCOPED_TRACE(f.typ);
    const auto a = server.holen(n);
    EXPECT_EQ(a.status, f.status) << a.body;
    // Tested before satz, because cases with status 500 carry SATZ as well. util::FileError, for
    // example, is thrown with SATZ, yet the page must show INTERN_DE; the inner text belongs in
    // the log.
    if (f.status == 500) {
      EXPECT_EQ(detail(a), INTERN_DE) << "a fault of ours shows no inner text";
    } else if (f.status == 507) {
      // These cases are thrown with SATZ but have no satz in the list, so without this branch they
      // would be compared with their own what().
      EXPECT_EQ(detail(a), VOLL_DE);
    } else if (f.satz) {
      // One side is a std::string, so the texts are compared and not the pointers.
      EXPECT_EQ(detail(a), f.satz);
    } else {
      // a sentence of its own: the same the type gives here
      std::string eigen;
      // Throws the case once more on this thread to learn its sentence, so the list need not
      // repeat wordings that the types make themselves. The comparison holds only if both sides
      // speak the same language, which is why it is done with the German server.
      try {
        f.werfen();
      } catch (const std::exception& e) {
        eigen = e.what();
      }
      EXPECT_EQ(detail(a), eigen);
    }
    // The way of the command line, with no server involved: the exception goes straight to the
    // function that turns it into an exit code.
    try {
      f.werfen();
      // Runs only if the case returned normally. Without it such a case would skip the exit code
      // check and pass unnoticed.
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
      // e is caught by reference and so keeps its concrete type. A copy as std::exception would
      // lose it, and the kind could no longer be told.
      EXPECT_EQ(cli::exit_code_fuer(e), f.code);
    }
  }
}

// Types that make their sentence themselves make it in the language of the
// page that asked; a fault of ours is told in it too.
TEST(Fehlerwege, OwnSentencesComeInThePagesLanguage) {
  // The cases are the same as before; only the language in the configuration differs.
  FehlerServer server("en");
  // The first entry of each pair must equal a typ in faelle() to the letter. util::RegexError is
  // the odd one out: it is thrown with the German SATZ, but as a 500 it must show the general
  // sentence, here in English.
  const std::vector<std::pair<std::string, std::string>> erwartet = {
      {"api::NichtGefunden", "This document does not exist."},
      {"api::NichtEingerichtet", "fendrel is not set up yet."},
      {"api::Ausgelastet", "fendrel is busy right now. Please try again in a moment."},
      {"zustimmung::ZustimmungFehlt",
       "fendrel processes your documents only after you consent. You find it under Settings."},
      {"rechnungen::ausstellen::NochEntwurf", "A draft cannot be completed."},
      {"util::RegexError", INTERN_EN},
  };
  for (const auto& [typ, satz] : erwartet) {
    // Looks for the position of the type, because the route knows cases only by number. If the
    // name is not found, n ends at the size of the list.
    std::size_t n = 0;
    while (n < faelle().size() && faelle()[n].typ != typ) ++n;
    // Fatal on purpose: with n at the size of the list, the accesses to faelle()[n] below would
    // read past its end.
    ASSERT_LT(n, faelle().size()) << typ;
    const auto a = server.holen(n);
    EXPECT_EQ(detail(a), satz) << typ;
    // The language may change the sentence but not the kind, so the status is still the one from
    // the list.
    EXPECT_EQ(a.status, faelle()[n].status) << typ;
  }
}

// A request refused before its handler worked says where and what: the
// kind's own sentence, and the thrower's text for a kind without one.
TEST(Fehlerwege, ARefusedRequestNamesWhereAndWhat) {
  // Calls fehlerantwort() directly, without a server. This type has no case in faelle(): its
  // detail is a list with place, text and kind, for which detail() would only hand back the whole
  // body.
  const auto antwort = api::fehlerantwort(api::UngueltigeAnfrage({"body", "menge"}, "Eine ganze Zahl.", "int_parsing"));
  // The result can be empty, so it has to be checked before the arrows below use it.
  ASSERT_TRUE(antwort);
  EXPECT_EQ(antwort->status, 422);
  // Both sides are parsed, so blanks and the order of the keys do not count. The thrower's "Eine
  // ganze Zahl." is gone: for int_parsing the message is the kind's own sentence, naming the last
  // part of the place, "menge". The expected text is split over two raw strings, the first ending
  // in "Zahl " with its blank, so that they join to "Zahl sein."
  EXPECT_EQ(Json::parse(antwort->body),
            Json::parse(R"({"detail": [{"loc": ["body", "menge"], "msg": "Die Angabe „menge“ muss eine ganze Zahl )"
                        R"(sein. Bitte korrigieren Sie sie und senden Sie erneut.", "type": "int_parsing"}]})"));
  // The counterpart: value_error has no sentence of its own, so "Kein Monat." must come through
  // unchanged.
  const auto eigen = api::fehlerantwort(api::UngueltigeAnfrage({"body", "monat"}, "Kein Monat.", "value_error"));
  ASSERT_TRUE(eigen);
  EXPECT_EQ(Json::parse(eigen->body),
            Json::parse(R"({"detail": [{"loc": ["body", "monat"], "msg": "Kein Monat.", "type": "value_error"}]})"));
  // A plain std::runtime_error gives an empty result, which shows that the function answers only
  // for types it knows and does not turn every exception into a sentence for the page.
  EXPECT_FALSE(api::fehlerantwort(std::runtime_error("fremd"))) << "an error not of ours stays a server error";
}

}  // namespace
}  // namespace fendrel
