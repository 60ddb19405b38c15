// The store views under /api/ablage: views of the same documents by
// assignment state, kind, bank, period, customer and hand-over, the separate
// states of one document, the period set by hand and the read-only preview
// of moving an older store into the new layout. Nothing here moves a file.
#include "fendrel/core/i18n.hpp"
#include "fendrel/filing/ablage_ansichten.hpp"
#include "fendrel/filing/ablage_umzug.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/handover/uebergabe.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_ablage.hpp"

namespace fendrel::api {

// Each handler opens its own session with belege_conn, so no connection is shared between
// requests. Errors of the hand-over code are translated here into answers or BelegFehler, because
// the handlers below call it directly.
void ansichten_routen(Api& api) {
  api.get("/ablage/ansicht/{name}", [&api](Request& req) {
    const auto name = req.path_param("name");
    ablage_ansichten::Filter f;
    std::string periode;
    // An empty query value counts as absent. The period goes only to uebergabe_vorbereiten; the
    // store's own views receive just the kind, through the filter.
    if (auto p = req.param("periode"); p && !p->empty()) periode = *p;
    if (auto a = req.param("art"); a && !a->empty()) f.art = *a;
    auto s = api.belege_conn();
    try {
      // The hand-over views build on the store's rows; the others are the store's own.
      if (name == "uebergabe_vorbereiten")
        return Response::json(uebergabe::vorbereiten(s.conn, s.settings, periode).to_json());
      if (name == "uebergaben") return Response::json({{"uebergaben", uebergabe::liste(s.conn)}});
      return Response::json(ablage_ansichten::ansicht(s.conn, s.settings, name, f));
    } catch (const uebergabe::UebergabeFehler& e) {
      // Rethrown as the error type the document routes use, with the text kept. Errors of other
      // types pass through unchanged.
      throw BelegFehler(e.what());
    }
  });
  api.get("/ablage/stand", [&api](Request&) {
    auto s = api.belege_conn();
    return Response::json({{"struktur", filing::struktur(s.settings, &s.conn)},
                           {"zaehler", ablage_ansichten::zaehler(s.conn, s.settings)}});
  });
  api.get("/ablage/zustaende/{doc_id}", [&api](Request& req) {
    const auto id = ganzzahl(req, "doc_id");
    auto s = api.belege_conn();
    auto z = ablage_ansichten::zustaende(s.conn, s.settings, id);
    // An empty optional means there is no such document, which becomes a 404 here and not an empty
    // state.
    if (!z) return Response::json({{"detail", i18n::gettext("Dieses Dokument gibt es nicht.")}}, 404);
    return Response::json(*z);
  });
  api.put("/ablage/periode/{doc_id}", [&api](Request& req) {
    const auto id = ganzzahl(req, "doc_id");
    auto w = werte(req);
    // An absent key and JSON null both leave the period unset, and periode_setzen receives
    // nullopt. A value that is not a string is taken as its JSON text, so the number 2024 becomes
    // "2024".
    std::optional<std::string> periode;
    if (auto it = w.find("periode"); it != w.end() && !it->is_null())
      periode = it->is_string() ? it->get<std::string>() : it->dump();
    auto s = api.belege_conn();
    ablage_ansichten::periode_setzen(s.conn, id, periode);
    // The states are read again after the write, so the answer shows what the new period led to.
    // Without a result the body is an empty object.
    auto z = ablage_ansichten::zustaende(s.conn, s.settings, id);
    return Response::json(z ? *z : util::Json::object());
  });
  api.post("/ablage/uebergaben", [&api](Request& req) -> Response {
    auto w = werte(req);
    const auto periode = text(w, "periode");
    // Only a non-empty string counts as a note; a number, null or "" is passed on as no note.
    std::optional<std::string> notiz;
    if (auto it = w.find("notiz"); it != w.end() && it->is_string() && !it->get<std::string>().empty())
      notiz = it->get<std::string>();
    auto s = api.belege_conn();
    try {
      return Response::json(uebergabe::erstellen(s.conn, s.settings, periode, notiz));
    } catch (const uebergabe::UebergabeFehler& e) {
      throw BelegFehler(e.what());
    }
  });
  api.get("/ablage/uebergaben/{kennung}/pruefen", [&api](Request& req) -> Response {
    auto s = api.belege_conn();
    try {
      // Only an unknown identifier is turned into a 404 here; other failures of the check leave
      // the handler as they are.
      return Response::json(uebergabe::pruefen(s.conn, s.settings, req.path_param("kennung")));
    } catch (const uebergabe::UebergabeUnbekannt& e) {
      return Response::json({{"detail", e.what()}}, 404);
    }
  });
  api.get("/ablage/umzug/vorschau", [&api](Request&) {
    auto s = api.belege_conn();
    auto v = ablage_umzug::vorschau(s.conn, s.settings);
    // Set after the preview is computed, so it holds whatever the preview returned.
    v["freigabe_noetig"] = true;
    return Response::json(v);
  });
}

}  // namespace fendrel::api
