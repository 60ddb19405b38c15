#pragma once
// Invoices and contacts between devices. Contacts travel as whole versioned
// states; issued invoices and cancellations travel as register groups (every
// issued invoice linked to the root by cancellation, reference or deducted
// down payment) with their number row and issue protocol. Receiving never
// issues a number: a received register is taken over exactly or it waits;
// a different document under a number used here is kept as a number
// conflict. Drafts, offers and dunning letters do not travel.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::rechnungen::verbund {

// SHA-256 (lowercase hex) of the value's JSON text with sorted keys,
// non-ASCII kept, separators ", " and ": ".
std::string hashwert(const util::Json& wert);
// 32 hex digits of the name-based UUID (version 5, URL namespace) of `name`.
std::string uuid5_hex(const std::string& name);
// Whether the module's tables exist (finanzverbund_tombstones).
bool bereit(db::Connection& conn);
// The contact's fields name .. leitweg_id as an object.
util::Json kontakt(db::Connection& conn, std::int64_t kontakt_id);
// Journal row (table kontakt, key global id, field zustand) when ready and not muted.
void kontakt_schreiben(db::Connection& conn, std::int64_t kontakt_id, const std::optional<util::Json>& basis,
                       bool geloescht);
// The invoice's global identity for a row of rechnungen (see migration 057).
std::string altkennung(const db::Zeile& rechnung);
// One journal row with the register objects of the invoice's group, inside
// the caller's transaction (kind rechnung, key the root's global id).
void register_schreiben(db::Connection& conn, std::int64_t rechnung_id);

// The register fields of an issued row that travel with it.
extern const char* const REGISTERFELDER[14];

// A received register or contact that cannot be taken over as it is; the
// message is the fixed German reason. The entry waits.
class Registerkonflikt : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
};
// A partner issued another document under a full number used here.
class Nummernkonflikt : public Registerkonflikt {
 public:
  Nummernkonflikt(util::Json obj, std::int64_t eigene_rechnung_id)
      : Registerkonflikt("Nummernkollision mit anderem Dokument"),
        obj(std::move(obj)),
        eigene_rechnung_id(eigene_rechnung_id) {}
  util::Json obj;
  std::int64_t eigene_rechnung_id;
};

// The register object of one issued invoice or cancellation (throws
// Registerkonflikt when it cannot be built here, nothing for other rows).
std::optional<util::Json> register_objekt(db::Connection& conn, std::int64_t rechnung_id);

// The numbers of the register objects on a journal page whose fixed tax
// amounts (a cancellation's `steuer_fest`) differ from the own rounding of
// base times rate: a device without that capability would recompute them,
// find a cent apart and refuse the register.
std::vector<std::string> steuer_fest_noetig(const std::vector<journal::Journaleintrag>& seite);

// Applies a received entry of kind kontakt or rechnung under its own
// savepoint with the journal muted: nothing when it must wait, else
// (nothing, changed). `herkunft` is the writing device, kept with a number
// conflict. Opens a transaction when none is open (and commits it).
std::optional<std::pair<util::Json, bool>> uebertrage(db::Connection& conn, const config::Settings& settings,
                                                      const std::string& art, const std::string& schluessel,
                                                      const util::Json& wert, const std::string& herkunft);

// ---- the XML original of an XRechnung ---------------------------------------
// An XRechnung's e-invoice is a file of its own beside the visible PDF. It
// travels with its outgoing document and is taken only with exactly the
// bytes its register names.

// The XML original beside the outgoing document (SHA-256 of the PDF) of an
// issued XRechnung here, as it lies; nothing when there is none.
std::optional<std::string> xml_original(db::Connection& conn, const config::Settings& settings,
                                        const std::string& beleg_sha256);

// An XML original a waiting register still needs: its outgoing document is
// here, and no file lies beside it.
struct XmlBedarf {
  std::string beleg_sha256, xml_sha256;
};
std::vector<XmlBedarf> xml_bedarf(db::Connection& conn, const config::Settings& settings,
                                  const util::Json& register_wert);

// Stores a received XML original beside its outgoing document, atomically and
// never over an existing file: false when a file is there already or the
// document is gone. Bytes other than the named original throw Registerkonflikt
// ("Prüfsumme weicht ab: " and the file name), and nothing is written.
bool xml_ablegen(db::Connection& conn, const config::Settings& settings, const XmlBedarf& bedarf,
                 std::string_view inhalt);

}  // namespace fendrel::rechnungen::verbund
