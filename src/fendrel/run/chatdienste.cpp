/*
 * Binds the chat commands to the export, sidecar and mailbox functions, reducing their results to
 * plain tuples; connection and settings arrive with each call, so the bundle itself holds no state
 * beyond the caller's run starter.
 */
#include "fendrel/run/chatdienste.hpp"

#include "fendrel/handover/export.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/mail/abruf.hpp"

namespace fendrel::chatdienste {

befehle::Dienste standard(std::function<void(const config::Settings&)> verarbeiten) {
  befehle::Dienste d;
  // Never encrypted: no password passes through the chat.
  d.exportieren = [](db::Connection& conn, const config::Settings& s, const std::optional<std::string>& monat) {
    auto r = belegexport::build_export(conn, s, monat, std::nullopt, false);
    // Only the file name, not its full path, is handed on to the chat, together with the counts of
    // exported and excluded entries.
    return std::tuple<int, std::string, int>{r.entries, r.path.filename().string(), static_cast<int>(r.excluded.size())};
  };
  d.verarbeiten = std::move(verarbeiten);
  d.beiblaetter = sidecar::update_sidecars;
  d.postfach = [](db::Connection& conn, const config::Settings& s) {
    auto r = mail::sync(conn, s);
    return std::tuple<int, int, std::vector<std::string>>{r.documents_new, r.messages_seen, r.errors};
  };
  return d;
}

}  // namespace fendrel::chatdienste
