/*
 * Builds the private-expense part of a document's answer and serves the routes that record and
 * lift such an expense. A write goes through mit_beleg, which reads the id and the body, opens the
 * session, checks that the document exists, runs the action and then answers with the whole page
 * state. That state comes from beleg_lesen, which calls beleg_auskunft in turn, so a change shows
 * up in the same answer. Body numbers are read leniently by kennzahl, and only a missing amount is
 * refused here.
 */
#include "fendrel/api/api_auslage.hpp"

#include <algorithm>
#include <optional>

#include "fendrel/core/i18n.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/auslagen.hpp"
#include "fendrel/intake/kategorie.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_beleg.hpp"

namespace fendrel::api {

using util::Json;

namespace api_auslage {

Json personen_liste(db::Connection& conn) {
  auto alle = personen::alle(conn);
  // The stable sort keeps persons with the same default flag and the same name in the order
  // personen::alle gave them.
  std::stable_sort(alle.begin(), alle.end(), [](const personen::Person& a, const personen::Person& b) {
    if (a.vorgabe != b.vorgabe) return a.vorgabe;
    return a.name < b.name;
  });
  Json out = Json::array();
  for (const auto& p : alle)
    out.push_back({{"id", p.id}, {"name", p.name}, {"konten", auslagen::konten_der_person(conn, p.id)}});
  return out;
}

namespace {

// Bookings on accounts other than company accounts that pay the document,
// linked directly or through a payment share.
Json private_zahlungen(db::Connection& conn, std::int64_t id) {
  // The id is bound twice, once for the direct link and once for the shares. EXISTS instead of a
  // join keeps a booking with several shares on this document to one row, so its amount is not
  // listed repeatedly.
  Json out = Json::array();
  for (const auto& z : conn.query(
           "SELECT b.id, b.buchungsdatum, ABS(b.betrag_cents), k.bezeichnung, k.person_id FROM buchungen b "
           "JOIN konten k ON k.id = b.konto_id WHERE k.art <> 'FIRMA' AND (b.document_id = ? OR EXISTS "
           "(SELECT 1 FROM zahlungsanteile z WHERE z.buchung_id = b.id AND z.document_id = ?)) "
           "ORDER BY b.buchungsdatum, b.id",
           {id, id}))
    out.push_back({{"buchung_id", z[0].as_int()},
                   {"datum", z[1].as_text()},
                   {"betrag_cents", z[2].as_int()},
                   {"konto", z[3].as_text()},
                   {"person_id", z[4].is_null() ? Json(nullptr) : Json(z[4].as_int())}});
  return out;
}

// Reads a whole number from a JSON number or a string, and gives nullopt for what is absent, null,
// blank or unreadable. A fraction is cut towards zero, so 12.9 becomes 12.
std::optional<std::int64_t> kennzahl(const Json& w, const char* k) {
  const auto it = w.find(k);
  if (it == w.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
  const auto t = util::strip(text(w, k));
  if (t.empty()) return std::nullopt;
  // The whole text must be consumed: "42" ends at position 2 of 2 and counts, "42x" also stops at
  // 2 but has 3 characters and gives nullopt. The catch covers both text without a number and a
  // number out of range, as both exceptions derive from std::logic_error.
  try {
    std::size_t pos = 0;
    const auto n = std::stoll(t, &pos);
    if (pos == t.size()) return n;
  } catch (const std::logic_error&) {
  }
  return std::nullopt;
}

// "Die Angabe %(name)s fehlt." with the translated field label.
[[noreturn]] void fehlt(const char* feld) {
  throw BelegFehler(i18n::formatieren(i18n::gettext("Die Angabe %(name)s fehlt."), {{"name", i18n::gettext(feld)}}));
}

// The action receives the connection, the document id and the parsed body. If it throws, no page
// state is built.
template <class F>
Response mit_beleg(Api& api, Request& req, F&& aktion) {
  const auto id = ganzzahl(req, "doc_id");
  auto w = werte(req);
  auto s = api.belege_conn();
  // Checked before the action, so a write is not attempted for a missing document.
  if (!db::get_document(s.conn, id)) throw NichtGefunden();
  aktion(s.conn, id, w);
  return Response::json(beleg_lesen(s.conn, s.settings, id));
}

}  // namespace

Json beleg_auskunft(db::Connection& conn, std::int64_t id) {
  try {
    const auto auslage = auslagen::holen(conn, id);
    // Uses the same condition as private_zahlungen but stops at the first hit, since only the yes
    // or no is needed.
    const auto privat = conn.query_one(
        "SELECT 1 FROM buchungen b JOIN konten k ON k.id = b.konto_id WHERE k.art <> 'FIRMA' AND (b.document_id = ? "
        "OR EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.buchung_id = b.id AND z.document_id = ?)) LIMIT 1",
        {id, id});
    return {{"nutzung", belegnutzung::lesen(conn, id)},
            {"eigene_rechnung", belegnutzung::ist_eigene_rechnung(conn, id)},
            {"auslage", auslage ? auslage->to_json() : Json(nullptr)},
            {"anteile", auslage ? auslagen::anteile(conn, id) : Json::array()},
            {"privat_bezahlt", privat.has_value()},
            {"private_zahlungen", private_zahlungen(conn, id)},
            {"personen", personen_liste(conn)}};
  } catch (const db::DbFehler&) {
    // A database error here costs only this block; beleg_lesen puts the null into the page and
    // carries on.
    return nullptr;
  }
}

}  // namespace api_auslage

void auslage_routen(Api& api) {
  api.post("/belege/{doc_id}/auslage", [&api](Request& req) {
    return api_auslage::mit_beleg(api, req, [](db::Connection& conn, std::int64_t id, const Json& w) {
      const auto betrag = api_auslage::kennzahl(w, "betrag_cents");
      // The amount is the one value checked here. Person, accounts and booking may be nullopt and
      // are left to auslagen::erfassen.
      if (!betrag) api_auslage::fehlt("Betrag");
      auslagen::erfassen(conn, id, api_auslage::kennzahl(w, "person_id"), util::strip(text(w, "zahlungsdatum")),
                         betrag, util::strip(text(w, "erstattung")), api_auslage::kennzahl(w, "erstattungskonto_id"),
                         api_auslage::kennzahl(w, "buchung_id"));
    });
  });
  api.post("/belege/{doc_id}/auslage/aufheben", [&api](Request& req) {
    return api_auslage::mit_beleg(api, req,
                                  [](db::Connection& conn, std::int64_t id, const Json&) { auslagen::aufheben(conn, id); });
  });
}

}  // namespace fendrel::api
