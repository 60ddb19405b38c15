#pragma once
// Bank federation: the least the schema steps need now (readiness and the
// schema step with the first versioned states of accounts, bookings and
// statements). The write functions come with the federation's own work.
#include <stdexcept>

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"

namespace fendrel::finanzverbund {

class BankKonflikt : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
  using Fehler::Fehler;
};

// True when finanzverbund_schema holds version 2.
bool bereit(db::Connection& conn);
// Sets up the module's tables and the versioned states of the existing bank
// objects inside savepoint finanzverbund_migration (opening BEGIN IMMEDIATE
// when no transaction is open). Does nothing when ready.
void migration(db::Connection& conn);

}  // namespace fendrel::finanzverbund
