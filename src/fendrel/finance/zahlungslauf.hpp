#pragma once
// The daily payment run's report: the day's new payment events bundled into
// one desktop notice and, when switched on, one mail to the user. Nothing
// here is sent to customers. An event counts as reported once any switched-on
// channel carried it; when every switched-on channel failed it is offered
// again the next day.
#include <functional>
#include <optional>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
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

}  // namespace fendrel::zahlungslauf
