#pragma once
// Checks shared by the statement reader fuzz targets: a statement that was
// read must be internally sound, whatever the input.
#include <cstdlib>
#include <optional>
#include <string>

#include "fendrel/bank/modelle.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::bank::fuzz {

inline void pruefe(bool ok) {
  if (!ok) std::abort();
}

// `text_gueltig`: the input was valid UTF-8, so every text field must be too.
inline void pruefe_auszug(const Auszug& a, bool text_gueltig) {
  pruefe(a.buchungen.size() <= MAX_BUCHUNGEN);
  (void)a.summe();
  (void)a.saldo_geht_auf();
  (void)a.zeitraum();
  for (const auto& b : a.buchungen) {
    pruefe(b.buchungsdatum.ok());
    pruefe(b.hash("DE89370400440532013000").size() == 32);
    pruefe(b.waehrung.size() <= 12);
  }
  if (text_gueltig) {
    const auto gueltig = [](const std::optional<std::string>& t) { return !t || util::is_valid_utf8(*t); };
    pruefe(util::is_valid_utf8(a.profil) && util::is_valid_utf8(a.waehrung) && gueltig(a.iban) &&
           gueltig(a.kontonummer) && gueltig(a.bank) && gueltig(a.inhaber));
    for (const auto& h : a.hinweise) pruefe(util::is_valid_utf8(h));
    for (const auto& b : a.buchungen)
      pruefe(gueltig(b.gegenpartei) && gueltig(b.zweck) && gueltig(b.buchungstext) && util::is_valid_utf8(b.waehrung) &&
             gueltig(b.referenz) && gueltig(b.gegen_iban));
  }
  for (const auto& w : a.weitere) pruefe_auszug(w, text_gueltig);
}

}  // namespace fendrel::bank::fuzz
