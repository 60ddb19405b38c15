// /rechnungen: the invoice page's state, drafts, check, issuing and the
// documents that follow an invoice, and the downloads of its files.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "fendrel/api/api.hpp"
#include "fendrel/api/api_ablage.hpp"
#include "fendrel/api/api_konten.hpp"
#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/federation/verbund_rundruf.hpp"
#include "fendrel/finance/kontozuordnung.hpp"
#include "fendrel/rechnungen/ablage.hpp"
#include "fendrel/rechnungen/absender.hpp"
#include "fendrel/rechnungen/gobd.hpp"
#include "fendrel/rechnungen/kontakte.hpp"
#include "fendrel/rechnungen/stellen.hpp"
#include "fendrel/run/rechnungsdienste.hpp"
#include "fendrel/run/rechnungsseite.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/dateiname.hpp"
#include "fendrel/web/http_server.hpp"

namespace fendrel::api {

namespace {

using util::Json;
namespace ablage = rechnungen::ablage;
namespace ausstellen = rechnungen::ausstellen;

// Registers the routes of the invoice page, from saving a draft through issuing and the documents
// that follow to downloads, sender profiles and contacts. Nearly all handlers run inside
// rechnungsschritt, which opens one session with connection and settings and turns a draft
// conflict into a 409. Writes that change the page answer through mit_stand, which joins their own
// result keys with the full page state. Changes to the settings go through einstellungen_aendern,
// and the answer must then be built from the settings it returns. A task after the start does part
// of the work of a profile save for older installations.
std::string unvollstaendig() { return i18n::gettext("Die Rechnung ist unvollständig."); }

// A write's own keys in front of the page state.
Response mit_stand(Json eigen, db::Connection& conn, const config::Settings& s, int status = 200) {
  // antwort() delivers finished JSON text, hence text() with an explicit content type. eigen is
  // moved from here and must not be read afterwards.
  return Response::text(rechnungsseite::antwort(conn, s, std::move(eigen)), status, "application/json");
}

// Every invoice route runs here: a draft that changed under the editor
// answers 409 with the current state, so the page can show both.
template <class F>
Response rechnungsschritt(Api& api, F&& schritt) {
  // Opened outside the try block so that the handler below can still use the connection and
  // settings to build the 409 answer. Errors other than a conflict pass on to the caller.
  auto sitzung = api.belege_conn();
  try {
    return schritt(sitzung.conn, sitzung.settings);
  } catch (const ablage::Konflikt&) {
    return mit_stand(Json{{"detail", i18n::gettext("Der Entwurf wurde inzwischen geändert oder gelöscht. Ihre "
                                                  "Eingaben bleiben erhalten. Öffnen Sie den aktuellen Entwurf "
                                                  "separat und vergleichen Sie die Änderungen vor dem Speichern "
                                                  "oder Stellen.")}},
                     sitzung.conn, sitzung.settings, 409);
  }
}

// A missing or empty art means "rechnung". Only invoices and offers start as drafts;
// cancellations, corrections and reminders are made by their own routes from an existing document.
std::string art_des_entwurfs(const Json& w) {
  std::string art = text(w, "art");
  if (art.empty()) art = "rechnung";
  if (art != "rechnung" && art != "angebot")
    throw BelegFehler(i18n::gettext("Diese Dokumentart lässt sich nicht als Entwurf anlegen."));
  return art;
}

// Text made only of blanks gives "", which must be caught first because substr throws when it
// starts at npos. For " Ab c\n" the first kept character is at 1 and the last at 4, so four
// characters remain: "Ab c".
std::string getrimmt(std::string t) {
  const auto a = t.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return t.substr(a, t.find_last_not_of(" \t\r\n") - a + 1);
}

// A client-chosen request key: it names the new row, so a repeated request
// returns the same document.
std::string anfrage_kennung(const Json& w) {
  // Trimmed so that " k1 " and "k1" count as the same request.
  std::string k = getrimmt(text(w, "kennung"));
  if (k.empty()) throw BelegFehler(unvollstaendig());
  return k;
}

// Settles the sender profile first, then stores the draft, and only then touches the address book.
// A conflict is not caught here; it travels up to rechnungsschritt, which answers 409.
Json entwurf_speichern(db::Connection& conn, const config::Settings& s, const Json& w) {
  const std::string kennung = getrimmt(text(w, "kennung"));
  // The limit counts bytes, not characters: 60 umlauts take 120 bytes in UTF-8 and are refused.
  if (kennung.empty() || kennung.size() > 100) throw BelegFehler(unvollstaendig());
  const std::string art = art_des_entwurfs(w);
  Json entwurf = w.contains("entwurf") && w["entwurf"].is_object() ? w["entwurf"] : Json::object();
  std::string abs = entwurf.contains("absender") && entwurf["absender"].is_string()
                        ? entwurf["absender"].get<std::string>()
                        : "";
  // An empty sender means the default profile. Whichever is used, its own kennung is taken, so a
  // profile that no longer exists is refused before anything is stored.
  try {
    abs = abs.empty() ? rechnungen::absender::standard(s).kennung() : rechnungen::absender::holen(s, abs).kennung();
  } catch (const rechnungen::absender::Unbekannt&) {
    throw BelegFehler(i18n::gettext("Dieses Absenderprofil gibt es nicht mehr."));
  }
  // Written back into the draft so that the JSON text and the separate abs argument name the same
  // profile.
  entwurf["absender"] = abs;
  std::optional<std::string> basis;
  // A missing or null basis stays nullopt and so remains distinguishable from an empty text.
  if (w.contains("basis") && !w["basis"].is_null()) basis = text(w, "basis");
  std::pair<std::int64_t, std::string> gespeichert;
  try {
    gespeichert = ablage::entwurf_speichern(conn, kennung, util::dumps(entwurf), art, abs, basis);
  } catch (const ablage::Abgewiesen&) {
    throw BelegFehler(i18n::gettext("Eine gestellte Rechnung lässt sich nicht ändern. Erstellen Sie ein Storno."));
  }
  Json kontakt = nullptr;
  const Json empf = entwurf.contains("empfaenger") ? entwurf["empfaenger"] : Json::object();
  // The contact is taken over only on request and only with a name that is more than blanks;
  // otherwise kontakt stays null in the answer. The object check must precede the reading of the
  // name.
  if (flagge(w, "im_adressbuch") && empf.is_object() && !getrimmt(text(empf, "name")).empty()) {
    // a refused contact answers its sentence; the draft stays saved
    kontakt = rechnungen::kontakte::aus_empfaenger(conn, empf, flagge(w, "kontakt_aktualisieren"));
  }
  return Json{{"id", gespeichert.first}, {"basis", gespeichert.second}, {"kontakt", kontakt}};
}

// The answer of a write that made or found a document.
Json ergebnis(const ausstellen::Ergebnis& e) { return Json{{"nummer", e.nummer}, {"mit_xml", e.mit_xml}}; }

// Unreserved characters of a URL path stay, everything else is %XX of its UTF-8 bytes.
std::string prozent(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, anything from 0x80 up would be negative, which
  // is not allowed for isalnum and would index outside the hex table.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/')
      out += static_cast<char>(c);
    else {
      // "ü" is the two bytes C3 BC. For C3 the upper half is 12 and the lower 3, giving %C3; with
      // BC the result is %C3%BC. A space (20) becomes %20.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Shared by the PDF, XML and ZIP downloads. "inline" lets the browser display the file,
// "attachment" makes it save it; nosniff holds the browser to the declared type.
Response datei_antwort(std::string bytes, std::string_view art, std::string_view disposition, std::string_view name) {
  Response r;
  r.body = std::move(bytes);
  r.set_header("Content-Type", art);
  r.set_header("Content-Disposition", web::dateiname_kopf(disposition, name));
  r.set_header("X-Content-Type-Options", "nosniff");
  return r;
}


// A logo upload is refused on its size and first bytes before anything
// decodes it.
std::string logo_inhalt(const Formteil& teil) {
  // The length is checked first, so an oversized upload is refused before its content is read into
  // memory.
  if (teil.laenge() > rechnungen::absender::LOGO_HOECHSTENS)
    throw BelegFehler(i18n::gettext("Das Logo ist größer als 5 MB."));
  // Twelve bytes are enough for all three formats; WebP needs the most, with "RIFF" at 0 to 3, a
  // length at 4 to 7 and "WEBP" at 8 to 11.
  const auto kopf = teil.kopf(12);
  const bool png = kopf.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
  const bool jpeg = kopf.substr(0, 3) == std::string_view("\xff\xd8\xff", 3);
  // The size test must come first: substr(8, 4) throws when the head has fewer than 8 bytes. The
  // PNG and JPEG tests start at 0, so a short head simply does not match.
  const bool webp = kopf.size() == 12 && kopf.substr(0, 4) == "RIFF" && kopf.substr(8, 4) == "WEBP";
  if (!png && !jpeg && !webp) throw BelegFehler(i18n::gettext("Das Logo muss PNG, JPEG oder WebP sein."));
  // An upload that was streamed lies in a file, any other is already in memory; the caller gets
  // the bytes either way.
  return teil.gestreamt() ? util::read_file(teil.datei) : teil.inhalt;
}

// A settings change of the page: the change runs on the freshly loaded
// settings under the process's settings lock and is saved only when it
// succeeded, so a refusal leaves the file as it was and two saves never
// overwrite each other.
config::Settings einstellungen_aendern(const config::Settings& s, const std::function<void(config::Settings&)>& f) {
  // The s passed in keeps its old values, so callers must go on with the returned settings.
  return config::update_settings(s.data_dir, f);
}

}  // namespace

void rechnungen_routen(Api& api) {
  // An installation whose profiles and accounts were saved before these
  // saves did the work gets it once after the start: profiles take their
  // company's bank details, and a lone new installation its first issuing
  // right once the discovery has listened long enough.
  api.app().aufgabe_hinzufuegen("ausstellrecht", [d = api.data_dir()](const web::StopEvent& halt) {
    // Waits one second longer than the quiet period of the discovery. A stop during the wait ends
    // the task before it has opened anything.
    if (halt.wait_for(std::chrono::seconds(verbund_rundruf::RUHE_SEKUNDEN + 1))) return;
    try {
      // Both checks stand before the connection is opened, so an installation that is not set up,
      // or whose database is reported missing, is left alone.
      if (!config::config_exists(d)) return;
      auto s = config::load_settings(d);
      if (db::bestand_ohne_datenbank(s)) return;
      auto conn = db::connect(s.db_path());
      // The result tells whether a profile took over bank details; if none did, there is nothing
      // to save.
      config::update_settings_wenn(d, [&](config::Settings& st) { return !bank_ins_profil(conn, st).empty(); });
      rechnungsseite::erstes_ausstellrecht(conn);
    } catch (const std::exception& e) {
      // Runs in the background with no request to answer, so a failure is only logged. Saving a
      // profile later performs the same two steps again.
      logging_setup::get_logger("web.rechnungen")->warn("Ausstellrecht nach dem Start nicht geprüft: {}", e.what());
    }
  });
  // A read: the settings and the database stay as they are.
  api.get("/rechnungen", [&api](Request&) {
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      return mit_stand(Json::object(), c, s);
    });
  });
  api.post("/rechnungen/entwurf", [&api](Request& req) {
    const auto w = werte(req);
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      // The draft is stored before mit_stand reads the page state, so the answer already contains
      // it. The other writes here rely on the same order.
      return mit_stand(entwurf_speichern(c, s, w), c, s);
    });
  });
  api.post("/rechnungen/entwurf/{rid}/loeschen", [&api](Request& req) {
    const auto rid = ganzzahl(req, "rid");
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      try {
        ablage::entwurf_loeschen(c, rid);
      } catch (const ablage::Abgewiesen&) {
        throw BelegFehler(i18n::gettext("Nur ein Entwurf lässt sich löschen."));
      }
      return mit_stand(Json::object(), c, s);
    });
  });
  // Checks a draft as it stands in the editor, without saving it. The "?" placeholders go into a
  // local copy, so a stored draft keeps its gaps.
  api.post("/rechnungen/pruefen", [&api](Request& req) {
    const auto w = werte(req);
    const std::string art = art_des_entwurfs(w);
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      Json entwurf = w.contains("entwurf") && w["entwurf"].is_object() ? w["entwurf"] : Json::object();
      // Figures are computed with "?" in the gaps; the gap itself keeps the form unready.
      std::string luecke;
      // Ensures an object, so that the name can be read and filled in below even when the
      // recipient is missing or has the wrong type.
      if (!entwurf.contains("empfaenger") || !entwurf["empfaenger"].is_object()) entwurf["empfaenger"] = Json::object();
      if (getrimmt(text(entwurf["empfaenger"], "name")).empty()) {
        entwurf["empfaenger"]["name"] = "?";
        // A draft flagged kleinbetrag may do without a recipient name: it still gets the
        // placeholder, but that is not noted as a gap.
        if (!flagge(entwurf, "kleinbetrag")) luecke = i18n::gettext("Der Empfänger braucht einen Namen.");
      }
      if (entwurf.contains("positionen") && entwurf["positionen"].is_array()) {
        Json bereinigt = Json::array();
        for (auto p : entwurf["positionen"]) {
          // Rows that are not objects are dropped, since no field could be read from them.
          if (!p.is_object()) continue;
          if (getrimmt(text(p, "bezeichnung")).empty()) {
            p["bezeichnung"] = "?";
            // Only the first gap is kept, so a missing recipient name is reported before a missing
            // description.
            if (luecke.empty()) luecke = i18n::gettext("Jede Position braucht eine Bezeichnung.");
          }
          bereinigt.push_back(p);
        }
        // Replaced only if at least one row remains; otherwise the check judges the list as it was
        // sent.
        if (!bereinigt.empty()) entwurf["positionen"] = bereinigt;
      }
      Json r = rechnungsseite::pruefen(c, s, util::dumps(entwurf), art, text(entwurf, "absender"));
      // The gap matters only once figures were computed. Take a blank recipient with otherwise
      // complete rows: netto is filled, so bereit becomes false and grund names the recipient.
      // Without a netto the check's own answer stands unchanged.
      if (!luecke.empty() && r.contains("netto") && !text(r, "netto").empty()) {
        r["bereit"] = false;
        // A reason given by the check itself takes precedence over the gap.
        if (text(r, "grund").empty()) r["grund"] = luecke;
      }
      return Response::json(r);
    });
  });
  api.get("/rechnungen/{rid}/pruefen", [&api](Request& req) {
    const auto rid = ganzzahl(req, "rid");
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      return Response::json(rechnungsseite::pruefen_gespeichert(c, s, rid));
    });
  });
  api.post("/rechnungen/{rid}/stellen", [&api](Request& req) {
    const auto rid = ganzzahl(req, "rid");
    const auto w = werte(req);
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      const auto dienste = rechnungsdienste::standard(s, rechnungsdienste::erzeuger());
      // Passes on the basis the page last received, so a draft changed in the meantime can be
      // refused as a conflict instead of being issued unseen.
      const auto e = ausstellen::stellen(c, s, rid, dienste, std::nullopt, text(w, "basis"));
      return mit_stand(ergebnis(e), c, s);
    });
  });
  api.get("/rechnungen/{rid}/pdf", [&api](Request& req) {
    const auto rid = ganzzahl(req, "rid");
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings&) {
      const std::string name = ausstellen::dateiname_fuer(c, rid);
      // Redirects to an address ending in the file name, which viewers can use when saving. The
      // name is encoded because a Location header must not carry raw umlauts or spaces. 307 is
      // temporary, fitting a name that is worked out on each call.
      return Response::redirect("/api/rechnungen/" + std::to_string(rid) + "/pdf/" + prozent(name), 307);
    });
  });
  api.get("/rechnungen/{rid}/pdf/{dateiname}", [&api](Request& req) {
    // Only rid selects the document; the file name in the path is not read, so an outdated name
    // still leads to the same invoice.
    const auto rid = ganzzahl(req, "rid");
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      std::string bytes = rechnungsseite::pdf(c, s, rid);
      return datei_antwort(std::move(bytes), "application/pdf", "inline", ausstellen::dateiname_fuer(c, rid));
    });
  });
  // Whether the stored files of an issued invoice are still those it was
  // issued with: the sentence of the check, or null. The document page shows it.
  api.get("/rechnungen/{rid}/dateipruefung", [&api](Request& req) {
    const auto rid = ganzzahl(req, "rid");
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      const auto status = c.scalar("SELECT status FROM rechnungen WHERE id = ?", {rid});
      // An unknown id yields NULL and is answered like a draft, with satz null rather than an
      // error.
      if (status.is_null() || (status.as_text() != "gestellt" && status.as_text() != "storniert"))
        return Response::json({{"satz", nullptr}});
      // Loading the file is the check: it throws DateiVeraendert when the stored file has changed.
      // The bytes themselves are not needed and are dropped.
      try {
        (void)rechnungsseite::pdf(c, s, rid);
        // The XML is compared only if a hash is stored for it; nullif turns an empty text into
        // NULL, so both forms of "none" skip it.
        if (!c.scalar("SELECT nullif(xml_sha256, '') FROM rechnungen WHERE id = ?", {rid}).is_null())
          (void)rechnungsseite::xml(c, s, rid);
      } catch (const rechnungen::gobd::DateiVeraendert& e) {
        // This handler must stay ahead of the general one, which would swallow the mismatch and
        // answer null.
        return Response::json({{"satz", e.what()}});
      } catch (const std::exception&) {
        // a missing file or a draft: nothing to compare
      }
      return Response::json({{"satz", nullptr}});
    });
  });
  api.get("/rechnungen/{rid}/bild", [&api](Request& req) {
    const auto rid = ganzzahl(req, "rid");
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      const auto pfad = rechnungsseite::bild(c, s, rid);
      // No picture is a normal result, answered with 204 and no body, so the page can tell it from
      // a failure.
      if (!pfad) {
        Response leer;
        leer.status = 204;
        return leer;
      }
      auto r = Response::text(util::read_file(*pfad), 200, "image/png");
      r.set_header("X-Content-Type-Options", "nosniff");
      return r;
    });
  });
  api.get("/rechnungen/{rid}/korrektur", [&api](Request& req) {
    const auto rid = ganzzahl(req, "rid");
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings&) {
      return Response::json(rechnungsseite::korrektur_vorschau(c, rid));
    });
  });
  api.get("/rechnungen/{rid}/mahnung", [&api](Request& req) {
    const auto rid = ganzzahl(req, "rid");
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      return Response::json(rechnungsseite::mahnung_vorschau(c, s, rid));
    });
  });
  api.get("/rechnungen/{rid}/xml", [&api](Request& req) {
    const auto rid = ganzzahl(req, "rid");
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      auto [bytes, name] = rechnungsseite::xml(c, s, rid);
      return datei_antwort(std::move(bytes), "application/xml", "attachment", name);
    });
  });
  api.post("/rechnungen/{rid}/stornieren", [&api](Request& req) {
    const auto rid = ganzzahl(req, "rid");
    const auto w = werte(req);
    // Read before the session opens, so a request without a key is refused before any document is
    // touched.
    const auto kennung = anfrage_kennung(w);
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      const auto dienste = rechnungsdienste::standard(s, rechnungsdienste::erzeuger());
      return mit_stand(ergebnis(ausstellen::stornieren(c, s, rid, kennung, dienste, text(w, "grund"))), c, s);
    });
  });
  api.post("/rechnungen/{rid}/korrigieren", [&api](Request& req) {
    const auto rid = ganzzahl(req, "rid");
    const auto w = werte(req);
    const auto kennung = anfrage_kennung(w);
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      const auto dienste = rechnungsdienste::standard(s, rechnungsdienste::erzeuger());
      // Missing or null positions arrive as an empty list, so the callee has to deal with just one
      // form of "no rows".
      const Json zeilen = w.contains("positionen") && !w["positionen"].is_null() ? w["positionen"] : Json::array();
      const auto e = ausstellen::korrigieren(c, s, rid, kennung, text(w, "art"), zeilen, dienste, text(w, "grund"));
      return mit_stand(ergebnis(e), c, s);
    });
  });
  api.post("/rechnungen/{rid}/mahnen", [&api](Request& req) {
    const auto rid = ganzzahl(req, "rid");
    const auto w = werte(req);
    const auto kennung = anfrage_kennung(w);
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      const auto dienste = rechnungsdienste::standard(s, rechnungsdienste::erzeuger());
      const auto e = ausstellen::mahnen(c, s, rid, kennung, dienste, text(w, "text"), text(w, "hinweis"));
      // Answers the id of the reminder's row, whereas issuing, cancelling and correcting answer
      // the number and the XML flag.
      return mit_stand(Json{{"id", e.rechnung_id}}, c, s);
    });
  });
  api.post("/rechnungen/{rid}/als-rechnung", [&api](Request& req) {
    const auto rid = ganzzahl(req, "rid");
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      return mit_stand(Json{{"id", ausstellen::aus_angebot(c, s, rid)}}, c, s);
    });
  });

  api.post("/rechnungen/sprache", [&api](Request& req) {
    const auto w = werte(req);
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s0) {
      const std::string sprache = text(w, "sprache");
      // Refused before the settings are opened for change; only the two document languages get
      // through.
      if (sprache != "de" && sprache != "en")
        throw BelegFehler(i18n::gettext("Diese Sprache gibt es für Dokumente nicht."));
      const auto s = einstellungen_aendern(s0, [&](config::Settings& st) { st.rechnungen.set_sprache(sprache); });
      return mit_stand(Json::object(), c, s);
    });
  });
  api.post("/rechnungen/kontakte", [&api](Request& req) {
    const auto w = werte(req);
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      // A missing id, or one that is not an integer, counts as 0 and creates a contact; any other
      // number changes the existing one.
      const auto kid = w.contains("id") && w["id"].is_number_integer() ? w["id"].get<std::int64_t>() : 0;
      try {
        const auto k = kid ? rechnungen::kontakte::aendern(c, kid, w) : rechnungen::kontakte::anlegen(c, w);
        return mit_stand(Json{{"id", k.id}}, c, s);
      } catch (const Fehler& e) {
        // Internal errors pass through unchanged. The others carry a sentence meant for the user
        // and become an ordinary refusal.
        if (e.fehlerart() == Fehlerart::intern) throw;
        throw BelegFehler(e.what());
      }
    });
  });
  api.post("/rechnungen/kontakte/{kid}/loeschen", [&api](Request& req) {
    const auto kid = ganzzahl(req, "kid");
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      // Deleting a contact that is already gone is no error, so a repeated click just gets the
      // current state.
      if (rechnungen::kontakte::holen(c, kid)) rechnungen::kontakte::loeschen(c, kid);
      return mit_stand(Json::object(), c, s);
    });
  });
  // Before the profile actions: a POST to the logo path is always an upload,
  // of one picture (a larger one is refused with its own sentence).
  koerpergrenze_setzen("/api/rechnungen/profil/{kennung}/logo",
                       rechnungen::absender::LOGO_HOECHSTENS + MAX_KLEINER_KOERPER);
  api.post("/rechnungen/profil/{kennung}/logo", [&api](Request& req) {
    const std::string kennung = req.path_param("kennung");
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s0) {
      auto teil = req.formteile.find("datei");
      std::string pfad;
      rechnungen::absender::holen(s0, kennung);  // an unknown profile stores no file
      if (teil != req.formteile.end() && teil->second.laenge() > 0) {
        const std::string bytes = logo_inhalt(teil->second);
        // The file is written before the settings refer to it; the other way round, a failed write
        // would leave the profile pointing at a missing logo.
        pfad = rechnungen::absender::logo_ablegen(s0.data_dir, bytes);
      }
      // without a file the logo is removed; its file stays, issued documents show it
      const auto s =
          einstellungen_aendern(s0, [&](config::Settings& st) { rechnungsseite::profil_logo(st, kennung, pfad); });
      return mit_stand(Json::object(), c, s);
    });
  });
  api.post("/rechnungen/profil/{kennung}/{aktion}", [&api](Request& req) {
    const std::string kennung = req.path_param("kennung"), aktion = req.path_param("aktion");
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s0) {
      // The action is chosen inside the change, so an unknown one throws before anything is saved.
      const auto s = einstellungen_aendern(s0, [&](config::Settings& st) {
        if (aktion == "loeschen")
          rechnungsseite::profil_loeschen(c, st, kennung);
        else if (aktion == "standard")
          rechnungsseite::profil_standard(st, kennung);
        else if (aktion == "logo-entfernen")
          rechnungsseite::profil_logo(st, kennung, "");
        else
          throw BelegFehler(i18n::formatieren(i18n::gettext("Diese Aktion gibt es nicht: %(name)s"), {{"name", aktion}}));
      });
      return mit_stand(Json::object(), c, s);
    });
  });
  api.post("/rechnungen/profil", [&api](Request& req) {
    const auto w = werte(req);
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s0) {
      // Filled inside the change, because profil_speichern determines the identifier that the
      // answer returns.
      std::string kennung;
      // a company profile without bank details takes them from its company's account
      const auto s = einstellungen_aendern(s0, [&](config::Settings& st) {
        kennung = rechnungsseite::profil_speichern(st, w);
        // Part of the same change, so the profile and the bank details it takes over are saved
        // together.
        bank_ins_profil(c, st);
      });
      // a company IBAN without an account gets one; derived account names follow a rename
      konto_aus_profil(c, s);
      // Works on the settings just saved, like the step before it; s0 does not yet contain the new
      // or renamed profile.
      kontozuordnung::nachziehen(c, s, verdrahtung::kontopersonen());
      rechnungsseite::erstes_ausstellrecht(c);
      return mit_stand(Json{{"kennung", kennung}}, c, s);
    });
  });
  // Needs only the settings, so it runs outside rechnungsschritt and opens no session.
  api.get("/rechnungen/profil/{kennung}/logo", [&api](Request& req) {
    api.eingerichtet();
    const auto s = api.app().settings();
    std::string logo;
    try {
      logo = rechnungen::absender::holen(s, req.path_param("kennung")).logo();
    } catch (const rechnungen::absender::Unbekannt&) {
      return Response::json({{"detail", "Not Found"}}, 404);
    }
    std::error_code ec;
    // Both paths are resolved, including ".." and symbolic links, so that the comparison below
    // works on real locations.
    const auto wurzel = std::filesystem::weakly_canonical(s.data_dir, ec);
    const auto datei = std::filesystem::weakly_canonical(s.data_dir / std::filesystem::u8path(logo), ec);
    const auto rel = datei.lexically_relative(wurzel);
    // Only a regular file below the data folder is served. With the folder /d, the logo "../x.png"
    // resolves to /x.png, whose relative path begins with "..", and gets 404. An empty logo would
    // resolve to the folder itself and is ruled out first.
    if (logo.empty() || ec || rel.empty() || *rel.begin() == ".." || !std::filesystem::is_regular_file(datei, ec))
      return Response::json({{"detail", "Not Found"}}, 404);
    auto r = Response::text(util::read_file(datei), 200, "image/png");
    r.set_header("X-Content-Type-Options", "nosniff");
    return r;
  });

  api.get("/rechnungen/nummernstand", [&api](Request&) {
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      return Response::json(rechnungsseite::nummernstand(c, s));
    });
  });
  api.post("/rechnungen/nummernstand", [&api](Request& req) {
    const auto w = werte(req);
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      rechnungsseite::nummernstand_uebernehmen(c, s, w);
      return mit_stand(Json::object(), c, s);
    });
  });
  api.post("/rechnungen/ausstellrecht/{aktion}", [&api](Request& req) {
    const std::string aktion = req.path_param("aktion");
    const auto w = werte(req);
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      rechnungsseite::ausstellrecht_aktion(c, s.data_dir, aktion, w);
      return mit_stand(Json::object(), c, s);
    });
  });
  api.get("/rechnungen/gobd", [&api](Request&) {
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      return Response::json(rechnungen::gobd::lage(c, s.data_dir));
    });
  });
  api.post("/rechnungen/export", [&api](Request&) {
    return rechnungsschritt(api, [&](db::Connection& c, const config::Settings& s) {
      // The whole archive is built in memory before the answer starts, so a failure while
      // exporting cannot leave a half-sent file.
      return datei_antwort(rechnungsseite::exportieren(c, s), "application/zip", "attachment", "rechnungen.zip");
    });
  });
  api.get("/rechnungen/verfahrensdokumentation", [&api](Request&) {
    return rechnungsschritt(api, [&](db::Connection&, const config::Settings& s) {
      // Dereferenced without a check because the text comes from heute_iso and not from the
      // request.
      const auto heute = *config::Datum::parse(util::heute_iso());
      // Made out in the name of the default sender profile, with the program version and today's
      // date.
      return datei_antwort(rechnungen::gobd::verfahrensdokumentation(rechnungen::absender::standard(s).name(),
                                                                     bauinfo::VERSION, heute),
                           "application/pdf", "attachment", "verfahrensdokumentation-rechnungen.pdf");
    });
  });
}

}  // namespace fendrel::api
