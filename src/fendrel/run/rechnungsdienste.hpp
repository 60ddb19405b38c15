#pragma once
// What issuing needs from modules above invoicing, composed in one place:
// the document output, the store's folder layout and the cash-discount
// agreement of an issued invoice. The web application's start and the
// issuing routes take their `Dienste` from here.
#include "fendrel/core/config.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/rechnungen/stellen.hpp"

namespace fendrel::rechnungsdienste {

// The open item as invoicing shows and claims it: principal, costs and the
// interest a person released; computed interest is not owed until then.
rechnungen::ausstellen::OffenerPosten offener_posten(const zahlungen::Posten& p);
// Late-payment interest the item computes while none is released; nothing otherwise.
std::optional<util::Decimal> zinsen_nicht_freigegeben(const zahlungen::Posten& p);

// Without `erzeuge` a row whose file is missing waits in 'wird_gestellt'
// for a start that has the output.
rechnungen::ausstellen::Dienste standard(const config::Settings& settings,
                                      rechnungen::ausstellen::Erzeuger erzeuge = {});

// Completes every issue a previous run left unfinished; logs and never throws.
void wiederanlauf(const config::Settings& settings, rechnungen::ausstellen::Erzeuger erzeuge = {});

// The program's renderer: the PDF/A-3 with its CII XML, or the visible PDF
// beside an XRechnung.
rechnungen::ausstellen::Erzeuger erzeuger();

}  // namespace fendrel::rechnungsdienste
