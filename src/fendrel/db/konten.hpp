#pragma once
// The user's register of bank accounts: which IBANs are the user's own can
// only the user say, so accounts come from the user and statement imports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fendrel/db/connection.hpp"

namespace fendrel::db {

struct KontoZuordnung {
  std::optional<std::int64_t> person_id;
  std::optional<std::string> unternehmen;
  std::optional<bool> bezeichnung_auto;
};

struct KontoDaten {
  std::string iban;
  std::string bank;
  std::string bezeichnung;
  std::string art = "FIRMA";  // FIRMA, PRIVAT, SPAREN, KREDIT
  std::optional<std::string> bic;
  std::optional<std::string> inhaber;
  std::string waehrung = "EUR";
  std::optional<std::string> profil;
  std::optional<std::string> notiz;
  std::optional<KontoZuordnung> zuordnung;
};

// Every blank removed, upper case.
std::string konto_iban_norm(std::string_view iban);

// Creates the account or updates it by IBAN (the BIC of an existing account
// stays); returns its id. Writes the tables directly (no bank federation in
// this build). The caller commits.
std::int64_t konto_anlegen(Connection& conn, const KontoDaten& k);
// Sets the owner: person on the account, company and automatic-label flag in
// konto_zuordnung. Its own transaction.
void konto_zuordnung_schreiben(Connection& conn, std::int64_t konto_id, const KontoZuordnung& z);
void konto_bezeichnung_setzen(Connection& conn, std::int64_t konto_id, std::string_view bezeichnung);
std::optional<Zeile> konto_per_iban(Connection& conn, std::string_view iban);

}  // namespace fendrel::db
