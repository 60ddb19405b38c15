/*
 * Fetches mail for the configured accounts and turns wanted attachments into registered documents.
 * Control runs from sync over accounts to konto_lauf, which opens one client, then to ordner_lauf
 * per folder and behandeln per message. One SyncSummary is passed by reference through all of
 * them, so counts and errors gathered before a failure survive it. Exceptions are caught at the
 * level whose work they end, while the folder position, the message log and the account status
 * live in the database. sync_mit_job and abruf_job wrap the same run in a job row.
 */
#include "fendrel/mail/abruf.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <typeinfo>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/mail/gmail.hpp"
#include "fendrel/mail/imap.hpp"
#include "fendrel/mail/konten.hpp"
#include "fendrel/mail/regeln.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::mail {

namespace {

auto log() { return logging_setup::get_logger("mail.abruf"); }

using util::Json;

// Counts for one message only, kept apart from the run totals so that ordner_lauf can choose that
// message's result from them.
struct Zaehler {
  int neu = 0, bekannt = 0;
  std::string grund;  // why a matched message gave no document
};

// The failure's type as its unqualified class name, for the log.
std::string art_von(const std::exception& e) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, so the pointer has to be released with std::free
  // and not with delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string n = status == 0 && name ? name.get() : typeid(e).name();
  // Keeps what follows the last "::", so "fendrel::db::DbFehler" becomes "DbFehler"; a name
  // without a namespace is returned whole.
  auto p = n.rfind("::");
  return p == std::string::npos ? n : n.substr(p + 2);
}

// What the account's state says about a failure that is no mail error: the
// sentence of one of our errors a person can act on; for anything else a
// pointer to the log, which keeps the failure's type and text.
std::string lesbar(const std::exception& e) {
  // Tested first so that a lock conflict gets its own sentence; a DbFehler of another kind falls
  // through to the checks below.
  if (auto* d = dynamic_cast<const db::DbFehler*>(&e); d && d->busy_or_locked())
    return i18n::gettext("Die Datenbank war gerade belegt; der nächste Abruf versucht es erneut.");
  if (auto* f = dynamic_cast<const Fehler*>(&e); f && f->fehlerart() != Fehlerart::intern) return e.what();
  return i18n::gettext("Der Abruf ist gescheitert. Der Grund steht im Protokoll (logs/processing.log).");
}

std::string kurz(const std::string& s, std::size_t n) { return util::truncate_cp(s, n); }

// Joins a folder's errors for its state row: "a" and "b" become "a; b", and the joined text is
// then cut to 500.
std::string fehlerzeile(const std::vector<std::string>& fehler) {
  std::string out;
  for (const auto& f : fehler) {
    if (!out.empty()) out += "; ";
    out += f;
  }
  return kurz(out, 500);
}

// Stores one wanted attachment as a waiting document (or finds the known
// one); returns the document's id and whether it is new.
std::pair<std::int64_t, bool> aufnehmen(db::Connection& conn, const config::Settings& settings,
                                        const config::MailAccount& konto, const std::string& ordner,
                                        const Message& m, const Attachment& a) {
  const auto sha = util::sha256_hex(a.payload);
  // Content decides what is known: the same file arriving in a second mail or under another name
  // yields the existing id, and nothing is written to the store.
  if (auto da = db::get_by_hash(conn, sha)) return {(*da)["id"].as_int(), false};
  const auto name = store::safe_name(util::strip(a.filename));
  // The file on disk gets the neutral name from ablagename, while the sender's name, after
  // safe_name, goes only into the document row and its origin.
  auto gespeichert = store::store_bytes(settings.data_dir, a.payload, ablagename(a.filename), sha,
                                        filing::eingang(settings, &conn));
  const std::string schema = konto.auth() == "google" ? "gmail://" : "imap://";
  const std::string herkunft =
      schema + konto.name() + "/" + ordner + "#" + std::to_string(m.uid) + "/" + name;
  const std::string mtime = m.date ? m.date->iso_ohne_zone() : util::lokale_zeit_iso();
  // Opened only after the file is stored, so a registered row has a stored path to point to. Each
  // attachment commits by itself, so earlier ones stay registered when a later one of the same
  // message throws.
  db::Transaktion t(conn);
  const auto id = db::register_document(conn, sha, name, gespeichert.stored_path, herkunft,
                                        static_cast<std::int64_t>(a.payload.size()), mtime, "mail");
  t.commit();
  return {id, true};
}

// Handles one message; false when no rule matched.
bool behandeln(db::Connection& conn, const config::Settings& settings, const config::MailAccount& konto,
               const std::string& ordner, std::int64_t uidvalidity, const Message& m,
               const std::optional<config::MailRule>& regel, SyncSummary& s, Zaehler& z) {
  if (!regel) return false;
  ++s.messages_matched;
  const auto anhaenge = wanted_attachments(m, settings.mail);
  // A matched message without a usable attachment still counts as handled: it is logged with count
  // 0 and no document id, and z.grund carries the reason to the caller.
  if (anhaenge.empty()) {
    z.grund = warum_ohne_beleg(m, settings.mail);
    log()->info("{}/{} UID {}: passend, kein Anhang übernommen", konto.name(), ordner, m.uid);
    db::log_imap_message(conn, konto.name(), ordner, uidvalidity, m.uid, m.message_id, m.subject, m.sender, 0,
                         std::nullopt);
    return true;
  }
  std::vector<std::int64_t> dokumente;
  for (const auto& a : anhaenge) {
    auto [id, neu] = aufnehmen(conn, settings, konto, ordner, m, a);
    if (neu) {
      ++s.documents_new;
      ++z.neu;
      log()->info("Mail-Anhang abgelegt: Dokument {} aus {}/{} UID {} (Regel: {})", id, konto.name(), ordner, m.uid,
                  regel->name().empty() ? "ohne Namen" : regel->name());
    } else {
      ++s.documents_known;
      ++z.bekannt;
    }
    dokumente.push_back(id);
  }
  // Logged only after all attachments went through. If one throws, no row is written here, so a
  // client that asks the message log does not take the message for done; on the repeat,
  // attachments already registered are found by their hash.
  for (auto id : dokumente)
    db::log_imap_message(conn, konto.name(), ordner, uidvalidity, m.uid, m.message_id, m.subject, m.sender,
                         static_cast<int>(anhaenge.size()), id);
  return true;
}

void ordner_lauf(db::Connection& conn, const config::Settings& settings, const config::MailAccount& konto,
                 ImapClient& client, const std::string& ordner, SyncSummary& s) {
  // Looked up before the server is asked about the folder, so a folder without rules costs no
  // request and its saved state stays untouched.
  const auto regeln = rules_for(settings.mail, konto, ordner);
  if (regeln.empty()) {
    log()->info("{}/{}: keine Regel, Ordner übersprungen", konto.name(), ordner);
    s.ordner_ohne_regel.push_back(konto.name() + "/" + ordner);
    return;
  }
  const auto alt = db::get_imap_state(conn, konto.name(), ordner);
  const auto server = client.folder_state(ordner);
  std::int64_t position = alt ? (*alt)["last_uid"].as_int() : 0;
  // UIDs are comparable only under the same uidvalidity. When it changes, the old position means
  // nothing and reading restarts at 0; documents already taken are then recognised by their hash.
  if (alt && (*alt)["uidvalidity"].as_int() != server.uidvalidity) {
    log()->warn("uidvalidity changed for {}/{} ({} → {}), full rescan", konto.name(), ordner,
                (*alt)["uidvalidity"].as_int(), server.uidvalidity);
    position = 0;
  }
  // Two kinds of client exist: one is steered by the highest UID, the other keeps its own position
  // and asks the message log what it has seen. The callback must be set before fetch, and again
  // for each folder, because it is bound to this folder and its uidvalidity.
  const bool eigen = client.eigener_abrufstand();
  if (eigen)
    client.bereits_gesehen([&conn, &konto, &ordner, uv = server.uidvalidity](std::int64_t uid) {
      return db::imap_message_seen(conn, konto.name(), ordner, uv, uid);
    });
  const auto nachrichten = client.fetch(ordner, position, earliest_since(regeln),
                                        static_cast<int>(settings.mail.max_messages_per_run()));
  s.messages_seen += static_cast<int>(nachrichten.size());
  std::vector<std::string> fehler;
  // Errors the client collected during fetch count like message errors: the messages it did return
  // are handled, but the position will not advance.
  if (eigen && !client.abruffehler().empty()) {
    const auto zeile = konto.name() + "/" + ordner + ": " + client.abruffehler();
    s.errors.push_back(zeile);
    fehler.push_back(zeile);
  }
  // Starts at the old position, so an empty batch leaves it where it was.
  std::int64_t hoechste = position;
  for (const auto& m : nachrichten) {
    // Raised before the rules are checked, so messages that match nothing move the position
    // forward too.
    hoechste = std::max(hoechste, m.uid);
    NachrichtErgebnis e;
    e.konto = konto.name();
    e.ordner = ordner;
    e.absender = kurz(m.sender, 200);
    e.betreff = kurz(m.subject, 200);
    if (m.date) e.datum = m.date->iso_ohne_zone();
    // The try block covers a single message, so one that throws is recorded and the loop goes on
    // with the next.
    try {
      const auto regel = matching_rule(m, regeln);
      if (regel) e.regel = regel->name();
      Zaehler z;
      if (behandeln(conn, settings, konto, ordner, server.uidvalidity, m, regel, s, z)) {
        // New beats known: a message with one new and one known attachment is "neu". With neither,
        // it matched a rule but gave no document.
        e.ergebnis = z.neu > 0 ? "neu" : z.bekannt > 0 ? "bekannt" : "anhaenge";
        e.grund = z.grund;
      } else {
        // The count -1 in the log row below sets a message no rule wanted apart from a matched one
        // without attachments, which has 0; subject and sender are not stored for it.
        e.ergebnis = warum_nicht(m, regeln);
        // The seen-check of a history-keeping client must skip it next time.
        if (eigen)
          db::log_imap_message(conn, konto.name(), ordner, server.uidvalidity, m.uid, std::nullopt, std::nullopt,
                               std::nullopt, -1, std::nullopt);
      }
      e.neu = z.neu;
      e.bekannt = z.bekannt;
    } catch (const std::exception& ex) {
      const auto zeile = konto.name() + "/" + ordner + " UID " + std::to_string(m.uid) + ": " + ex.what();
      s.errors.push_back(zeile);
      fehler.push_back(zeile);
      log()->warn("{}", zeile);
      e.ergebnis = "fehler";
      e.fehler = kurz(ex.what(), 500);
    }
    s.message_details.push_back(std::move(e));
  }
  // After any error the whole batch is looked at again next time.
  const std::int64_t erreicht = eigen ? client.abrufstand().value_or(position) : hoechste;
  // With position 40 and messages 41 to 43, a clean run saves 43; if 42 failed, 40 is saved and
  // all three come again. A clean run also passes no error text, where a failed one passes the
  // joined errors.
  const std::int64_t neu = fehler.empty() ? erreicht : position;
  db::save_imap_state(conn, konto.name(), ordner, server.uidvalidity, neu,
                      fehler.empty() ? std::nullopt : std::optional<std::string>(fehlerzeile(fehler)));
  log()->info("{}/{}: {} Nachrichten, Stand {}", konto.name(), ordner, nachrichten.size(), neu);
}

// Runs all folders of one account over a single connection. Login failures and errors that are not
// a MailError leave this function and end the account; a MailError from a folder is dealt with
// here.
void konto_lauf(db::Connection& conn, const config::Settings& settings, const config::MailAccount& konto,
                const ClientFabrik& fabrik, SyncSummary& s) {
  auto geheim = secrets::get_secret(settings.data_dir, konto.secret_name());
  if (!geheim) {
    // The exception type matters: sync turns this one into the status "erneut_anmelden", whereas
    // the missing password below ends up as "fehler".
    if (konto.auth() == "google")
      throw AnmeldungAbgelaufen(i18n::gettext("Google ist nicht mehr verbunden. Bitte erneut mit Google verbinden."));
    throw MailError(i18n::formatieren(i18n::gettext("Kein Passwort hinterlegt. Setzen mit:  fendrel postfach "
                                                    "passwort %(konto)s"),
                                      {{"konto", konto.name()}}));
  }
  auto client = fabrik ? fabrik(konto, *geheim, static_cast<int>(settings.mail.timeout_seconds()))
                       : standard_fabrik(settings)(konto, *geheim, static_cast<int>(settings.mail.timeout_seconds()));
  // Closes the client on every way out, including exceptions. It is declared after client and
  // therefore destroyed first, while the reference is still valid. Exceptions from close are
  // swallowed because one leaving a destructor would end the program.
  struct Schliessen {
    ImapClient& c;
    ~Schliessen() {
      try {
        c.close();
      } catch (...) {
      }
    }
  } schliessen{*client};
  for (const auto& ordner : konto.folders()) {
    try {
      ordner_lauf(conn, settings, konto, *client, ordner, s);
    } catch (const AnmeldungAbgelaufen&) {
      throw;
    } catch (const MailError& e) {
      s.errors.push_back(konto.name() + "/" + ordner + ": " + e.what());
      // Writes the old uidvalidity and position back together with the error, so the failure loses
      // no progress. A folder without saved state gets 0 and 0, which makes the next run start
      // from the beginning.
      auto alt = db::get_imap_state(conn, konto.name(), ordner);
      db::save_imap_state(conn, konto.name(), ordner, alt ? (*alt)["uidvalidity"].as_int() : 0,
                          alt ? (*alt)["last_uid"].as_int() : 0, kurz(e.what(), 500));
    }
  }
}

}  // namespace

Json SyncSummary::to_json() const {
  Json fehler = Json::array();
  for (const auto& e : errors) fehler.push_back(e);
  return Json{{"accounts", accounts},
              {"messages_seen", messages_seen},
              {"messages_matched", messages_matched},
              {"documents_new", documents_new},
              {"documents_known", documents_known},
              {"errors", fehler}};
}

std::string ablagename(const std::string& anhang_name) {
  // If endung gives ".pdf" and that is allowed, the result is "mail_anhang.pdf"; a suffix not on
  // the list is dropped, leaving "mail_anhang".
  auto e = endung(util::strip(anhang_name));
  if (!allowed_extensions().count(e)) e.clear();
  return "mail_anhang" + e;
}

ClientFabrik standard_fabrik(const config::Settings& settings) {
  // The factory holds its own copy of the settings, so it does not depend on the caller's object
  // staying alive.
  return [settings](const config::MailAccount& konto, const std::string& geheim,
                    int timeout) -> std::unique_ptr<ImapClient> {
    if (konto.auth() == "google") return std::make_unique<GmailClient>(settings, geheim, timeout);
    return std::make_unique<ImapTlsClient>(konto, geheim, timeout);
  };
}

SyncSummary sync(db::Connection& conn, const config::Settings& settings, const std::optional<std::string>& account_name,
                 const ClientFabrik& fabrik) {
  SyncSummary s;
  const auto& konten = settings.mail.accounts();
  // Both early returns report a setup problem as an error and name in s.ziel the page where it can
  // be solved; no account is contacted and no account status changes.
  if (std::none_of(konten.begin(), konten.end(), [](const config::MailAccount& a) { return a.empfang(); })) {
    s.errors.push_back(i18n::gettext("Noch kein Postfach eingerichtet. Unter Einstellungen, E-Mail und Postfach "
                                     "lässt sich ein Google-Konto oder ein E-Mail-Konto per IMAP hinzufügen."));
    s.ziel = "/einstellungen#email-konten";
    return s;
  }
  if (!settings.mail.enabled()) {
    s.errors.push_back(i18n::gettext("Der Postfach-Abruf ist noch ausgeschaltet. Auf der Postfach-Seite lässt er "
                                     "sich unter „Postfach-Abruf einschalten“ aktivieren."));
    s.ziel = "/postfach#abruf";
    return s;
  }
  for (const auto& konto : konten) {
    // A name that fits no account is no error: the summary comes back with accounts at 0.
    if (account_name && *account_name != konto.name()) continue;
    if (!konto.empfang() || getrennt(conn, konto.name())) continue;
    ++s.accounts;
    // Marks where this account's errors begin in the shared list. With 2 errors before and 2
    // added, errors[2] is the account's first and becomes its status text.
    const auto vorher = s.errors.size();
    try {
      konto_lauf(conn, settings, konto, fabrik, s);
    } catch (const AnmeldungAbgelaufen& e) {
      const auto zeile = konto.name() + ": " + e.what();
      s.errors.push_back(zeile);
      log()->warn("{}", zeile);
      status_setzen(conn, konto.name(), EMPFANG, "erneut_anmelden", e.what());
      // Skips the status update after the handlers, which would otherwise replace
      // "erneut_anmelden" with "fehler".
      continue;
    } catch (const MailError& e) {
      s.errors.push_back(konto.name() + ": " + e.what());
      log()->warn("{}", s.errors.back());
    } catch (const std::exception& e) {
      // The summary gets the readable sentence, the log the type and original text.
      s.errors.push_back(konto.name() + ": " + lesbar(e));
      log()->warn("{}: {}: {}", konto.name(), art_von(e), e.what());
    }
    if (s.errors.size() > vorher)
      status_setzen(conn, konto.name(), EMPFANG, "fehler", s.errors[vorher]);
    else
      status_setzen(conn, konto.name(), EMPFANG, "ok");
  }
  return s;
}

SyncSummary sync_mit_job(db::Connection& conn, const config::Settings& settings, const std::string& trigger,
                         const std::optional<std::string>& account_name, const ClientFabrik& fabrik) {
  std::optional<std::int64_t> job;
  // While fetching is switched off no job row is written; sync still runs and returns its hint.
  if (settings.mail.enabled()) job = db::job_start(conn, "mail", trigger);
  SyncSummary s;
  try {
    s = sync(conn, settings, account_name, fabrik);
  } catch (const std::exception& e) {
    // Finishes the row before rethrowing, so a run that broke off is not left open as a started
    // job.
    if (job) db::job_finish(conn, *job, "ERROR", Json{{"errors", Json::array({e.what()})}});
    throw;
  }
  if (job) db::job_finish(conn, *job, s.errors.empty() ? "DONE" : "ERROR", s.to_json());
  return s;
}

Json abruf_job(const config::Settings& settings, const std::string& trigger) {
  auto conn = db::connect(settings.db_path());
  return sync_mit_job(conn, settings, trigger).to_json();
}

}  // namespace fendrel::mail
