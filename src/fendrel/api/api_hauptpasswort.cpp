// The master password of the encrypted credential file, for a session
// without a desktop credential store: its state, setting it for the running
// program, changing it and forgetting it with the file. The password is held
// in memory only; it never goes to a log, the database or a settings file.
#include "fendrel/api/api.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/secrets.hpp"

namespace fendrel::api {

namespace {

using util::Json;
using i18n::gettext;

Json lage(const std::filesystem::path& dir) {
  const auto l = secrets::hauptpasswort_lage(dir);
  return {{"datei", l.datei},
          {"gesetzt", l.gesetzt},
          {"aus_umgebung", l.aus_umgebung},
          {"schluesselbund", l.schluesselbund.trusted},
          {"schluesselbund_text", l.schluesselbund.detail}};
}

Response antwort(const std::filesystem::path& dir, const std::string& meldung) {
  auto j = lage(dir);
  j["meldung"] = meldung;
  return Response::json(j);
}

Response abgelehnt(const std::string& satz, int status = 422) { return Response::json({{"detail", satz}}, status); }

// A password in the body is text without control characters; a number, a
// list or a NUL would otherwise become some other password than the one typed.
bool passwort_lesbar(const Json& w, const char* schluessel) {
  const auto it = w.find(schluessel);
  if (it == w.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  for (unsigned char c : it->get_ref<const std::string&>())
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

Response unlesbar() { return abgelehnt(gettext("Das Hauptpasswort muss Text sein, ohne Steuerzeichen.")); }

}  // namespace

void hauptpasswort_routen(Api& api) {
  api.get("/hauptpasswort", [&api](Request&) { return Response::json(lage(api.data_dir())); });
  api.post("/hauptpasswort", [&api](Request& req) {
    const auto w = werte(req);
    if (secrets::hauptpasswort_lage(api.data_dir()).aus_umgebung)
      return abgelehnt(gettext("Das Hauptpasswort kommt aus FENDREL_MASTER_PASSWORD und wird dort geändert."), 409);
    if (!passwort_lesbar(w, "passwort")) return unlesbar();
    const auto pw = text(w, "passwort");
    if (pw.empty()) return abgelehnt(gettext("Bitte ein Hauptpasswort eingeben."));
    const bool datei = secrets::hauptpasswort_lage(api.data_dir()).datei;
    try {
      secrets::hauptpasswort_setzen(api.data_dir(), pw);
    } catch (const secrets::SecretsError&) {
      return abgelehnt(gettext("Dieses Hauptpasswort öffnet zugangsdaten.zip nicht."));
    }
    return antwort(api.data_dir(), datei ? gettext("Hauptpasswort angenommen. Es gilt, bis fendrel beendet wird.")
                                         : gettext("Hauptpasswort gesetzt. Es gilt, bis fendrel beendet wird."));
  });
  api.post("/hauptpasswort/aendern", [&api](Request& req) {
    const auto w = werte(req);
    if (secrets::hauptpasswort_lage(api.data_dir()).aus_umgebung)
      return abgelehnt(gettext("Das Hauptpasswort kommt aus FENDREL_MASTER_PASSWORD und wird dort geändert."), 409);
    if (!passwort_lesbar(w, "neu") || !passwort_lesbar(w, "alt")) return unlesbar();
    const auto neu = text(w, "neu");
    if (neu.empty()) return abgelehnt(gettext("Bitte ein neues Hauptpasswort eingeben."));
    try {
      secrets::hauptpasswort_aendern(api.data_dir(), text(w, "alt"), neu);
    } catch (const secrets::SecretsError&) {
      return abgelehnt(gettext("Das bisherige Hauptpasswort stimmt nicht."));
    }
    return antwort(api.data_dir(), gettext("Hauptpasswort geändert."));
  });
  api.post("/hauptpasswort/vergessen", [&api](Request& req) {
    const auto w = werte(req);
    if (!flagge(w, "bestaetigt")) return abgelehnt(gettext("Bitte bestätigen, dass die gespeicherten Zugänge verloren gehen."));
    try {
      secrets::hauptpasswort_vergessen(api.data_dir());
    } catch (const secrets::SecretsError& e) {
      return abgelehnt(e.what(), 500);
    }
    return antwort(api.data_dir(),
                   gettext("Hauptpasswort vergessen und zugangsdaten.zip gelöscht. Die dort gespeicherten Passwörter "
                           "bitte neu eingeben."));
  });
}

}  // namespace fendrel::api
