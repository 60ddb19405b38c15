/*
 * Decides whether consent covers processing, from a Stand taken out of the settings. pruefen
 * judges the values it is given and throws, while noch_erteilt goes back to config.toml and
 * answers with a bool. Only noch_erteilt honours beispieldaten.
 */
#include "fendrel/core/zustimmung.hpp"

#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"

namespace fendrel::zustimmung {

ZustimmungFehlt::ZustimmungFehlt()
    : Fehler(i18n::gettext("fendrel verarbeitet eigene Belege erst nach Ihrer "
                                       "Zustimmung. Sie steht unter Einstellungen.")) {}

bool erteilt(const Stand& stand, int aktuelle_fassung) {
  // Both are needed: a default Stand has fassung 0 and fails against version 1 even with a time
  // set.
  return !stand.zustimmung.empty() && stand.fassung >= aktuelle_fassung;
}

void pruefen(const Stand& stand, int aktuelle_fassung) {
  if (!erteilt(stand, aktuelle_fassung)) throw ZustimmungFehlt();
}

bool noch_erteilt(const std::filesystem::path& config_toml, const Stand& im_speicher,
                  int aktuelle_fassung) {
  if (im_speicher.beispieldaten) return true;
  std::error_code ec;
  if (!std::filesystem::exists(config_toml, ec))
    return !ec && erteilt(im_speicher, aktuelle_fassung);
  try {
    // Read afresh: the file's version decides, so a consent withdrawn in
    // another process counts at once without parsing the file every time.
    auto frisch = config::load_settings(config_toml.parent_path());
    // The values in im_speicher play no part once the file exists.
    return erteilt(stand_aus(frisch), aktuelle_fassung);
  } catch (...) {
    return false;
  }
}

Stand stand_aus(const config::Settings& settings, bool beispieldaten) {
  return {settings.datenschutz.zustimmung(), static_cast<int>(settings.datenschutz.fassung()),
          beispieldaten};
}

void pruefen(const config::Settings& settings) { pruefen(stand_aus(settings)); }

bool noch_erteilt(const config::Settings& settings, bool beispieldaten) {
  return noch_erteilt(settings.config_path(), stand_aus(settings, beispieldaten));
}

}  // namespace fendrel::zustimmung
