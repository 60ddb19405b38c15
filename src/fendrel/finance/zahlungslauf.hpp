#pragma once
// The daily payment run: old unpaid invoices from times without statements
// are put to rest, every open claim and liability is checked against what
// checked company statements prove, and the day's new payment events are
// bundled into one desktop notice and, when switched on, one mail to the
// user. Nothing here is sent to customers. An event counts as reported once
// any switched-on channel carried it; when every switched-on channel failed
// it is offered again the next day. Without a statement for a period the
// absence of a payment proves nothing, so it makes no event.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::zahlungslauf {

// The translated heading of an event kind; an unknown kind is returned unchanged.
std::string art_text(const std::string& art);

// Shows a notice (title, text); true when it could be shown.
using Melder = std::function<bool(const std::string& titel, const std::string& text)>;
// Sends a plain-text mail (recipient, subject, body); throws with a message on failure.
using Versender = std::function<void(const std::string& an, const std::string& betreff, const std::string& text)>;

struct Tagesmeldung {
  int ereignisse = 0;
  bool desktop = false, mail = false;
  std::string fehler;
  util::Json to_json() const;
};

// Without a sender the mail is reported unavailable; without a notifier the
// desktop notice counts as not shown.
Tagesmeldung tagesmeldung(db::Connection& conn, const config::Settings& settings, const Versender& versender = {},
                          const Melder& melder = {});

// The day m months before `heute`, the day of month capped at that month's
// length; none for m = 0.
std::optional<zahlungen::Datum> monatsgrenze(const zahlungen::Datum& heute, std::int64_t monate);

// Puts unpaid invoices before the cut-off day or older than the month limit
// to rest and wakes those no rule holds any more; a person's decision
// ("hand", "wach") is never touched. {"schlafen", "wecken"}.
util::Json ruhe_pflegen(db::Connection& conn, const config::Settings& settings,
                        std::optional<zahlungen::Datum> heute = std::nullopt);

// The stamp of everything the daily run reads: the day, the settings and
// the rows of every table its decisions draw on. Equal stamps give the same
// run, and a run on its own result finds nothing more to change.
std::string eingabestand(db::Connection& conn, const config::Settings& settings,
                         std::optional<zahlungen::Datum> heute = std::nullopt);

// Runs `lauf` (the daily run) unless the stamp of its inputs is the one kept
// after the last completed run (in the data folder), and then keeps the
// stamp of what the run left. {"unveraendert": true} when nothing ran, else
// what `lauf` returned.
util::Json wenn_geaendert(db::Connection& conn, const config::Settings& settings,
                          const std::function<util::Json()>& lauf, std::optional<zahlungen::Datum> heute = std::nullopt);

// The last day up to which checked statements of one company account cover
// the item's due day without gap, at most `heute` (default: the item's own
// day) and 400 days after the due day; none when the due day is not covered.
std::optional<zahlungen::Datum> nachgesehen_bis(db::Connection& conn, const zahlungen::Posten& p,
                                                std::optional<zahlungen::Datum> heute = std::nullopt);

// The daily check of open items; invoices before the capture limit `ab` are
// left alone. The number of new events per kind: {"erinnerung", "ausbleiben",
// "verzug", "faellig_eingang", "guthaben", "verjaehrung"}.
util::Json taeglich(db::Connection& conn, const config::Settings& settings,
                    std::optional<zahlungen::Datum> heute = std::nullopt,
                    const std::optional<std::string>& ab = std::nullopt);

// Every account's checked statement ranges, joined per account, and whether
// one range covers `tag` up to 90 days after it:
// {"konten": [{konto, von, bis}], "abgedeckt"}.
util::Json abdeckung(db::Connection& conn, const std::optional<std::string>& tag);

// Claims and liabilities apart, with sums per currency, counts, overdue and
// overpaid items, unseen events and one row per item (amounts in cents). The
// counts and sums are of the items that still owe (zahlungen::beglichen); an
// overpaid item has its row and counts among `guthaben` only.
util::Json uebersicht(db::Connection& conn, const config::Settings& settings,
                      std::optional<zahlungen::Datum> heute = std::nullopt, bool mit_ruhenden = false,
                      const std::optional<std::string>& ab = std::nullopt);

// The open invoices as one figure: the items of `uebersicht` (dormant ones
// left out), claims and liabilities counted together, open cents per
// currency. Every page that shows how many invoices are open and how much is
// owed reads this, so the start page, the money flow and a document's
// payment block cannot disagree.
struct OffeneRechnungen {
  std::int64_t anzahl = 0;
  std::int64_t offen_eur = 0;                      // EUR items only
  std::map<std::string, std::int64_t> waehrungen;  // currency code -> open cents, codes sorted
};
OffeneRechnungen offene_rechnungen(db::Connection& conn, const config::Settings& settings,
                                   std::optional<zahlungen::Datum> heute = std::nullopt,
                                   const std::optional<std::string>& ab = std::nullopt);

}  // namespace fendrel::zahlungslauf
