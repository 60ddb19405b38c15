#pragma once
// Is it a finance document at all: the category decision of the processing
// road before and after the model.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fendrel/core/models.hpp"

namespace fendrel::belegart {

inline constexpr std::array<std::string_view, 3> KATEGORIEN = {"BELEG", "UNTERLAGE", "SONSTIGE"};
inline constexpr int MIN_ZEICHEN = 40;

// Display name of a category; none gives "Noch nicht eingeordnet".
std::string_view kategorie_name(const std::optional<std::string>& kategorie);
// The text of a reason for people; empty for "hand", "kandidat", "modell".
std::string_view grund_text(std::string_view grund);

inline constexpr std::array<std::string_view, 4> PRUEF_GRUENDE = {
    "einordnung_unklar", "kategorie_gewechselt", "widerspruch_modell_text", "moeglicher_beleg_unlesbar"};

struct Einordnung {
  std::optional<std::string> kategorie;
  std::string grund;
  bool pruefen = false;
  bool zum_modell = false;
  bool operator==(const Einordnung&) const = default;
};

// "dokument", "motiv", "grafik" or nothing.
using Bildurteil = std::function<std::optional<std::string>()>;

Einordnung vor_dem_modell(std::string_view text, bool ist_bild, const Bildurteil& bildurteil, bool e_rechnung,
                          const std::optional<std::string>& hand_kategorie);

// model_typ: "invoice", "receipt", "bank_statement", "expense" or "other".
Einordnung nach_dem_modell(std::string_view text, std::string_view modell_typ,
                           const std::optional<std::string>& sichere_kategorie);

bool hat_belegwort(std::string_view text);
bool hat_unterlagenwort(std::string_view text);

}  // namespace fendrel::belegart
