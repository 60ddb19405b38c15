#pragma once
// Person federation: the least the schema steps need now (readiness and the
// schema step with identities and first states).
#include <stdexcept>

#include "fendrel/db/connection.hpp"

namespace fendrel::personen_verbund {

class Personenkonflikt : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True once personen_verbund_zustand exists.
bool bereit(db::Connection& conn);
// Identities, tables, triggers and states; inside the caller's transaction.
void migration(db::Connection& conn);

}  // namespace fendrel::personen_verbund
