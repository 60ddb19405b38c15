#pragma once
// The rule parser: one question about the documents, in German, English or
// Polish, read into a request without any model: the intent, quoted phrases,
// carrying words, a party, a person, a category, a period, amount bounds,
// filters, a grouping, payment questions with their direction, and whether it
// refines the previous question of the same conversation. The rules are
// literal and their order decides which reading wins. Nothing is computed
// here and nothing is raised for any text: what cannot be settled becomes a
// question back in `unklar`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/questions/anfrage.hpp"

namespace fendrel::fragen {

struct Umgebung {
  // Replaces the lookup of known supplier and customer names.
  std::optional<std::vector<std::string>> parteien_liste;
  // Without a connection there are no party names, own types, persons,
  // learned suppliers or roles.
  db::Connection* conn = nullptr;
  std::optional<Datum> heute;  // default: the local calendar date
  // The request of the previous question of the same conversation.
  const Anfrage* vorher = nullptr;
  // The user's own company names (non-blank).
  std::vector<std::string> eigene;
};

Anfrage deute(std::string_view frage, const Umgebung& u = {});

// Every distinct non-empty supplier and customer name of all extractions,
// sorted. Every question reads them, so the list is kept per database file
// for as long as no connection or process committed a change to it; a
// connection inside a transaction (its own changes, or an older snapshot)
// reads afresh and keeps nothing. Safe from any thread.
std::vector<std::string> bekannte_parteien(db::Connection& conn);

// Words that never carry (stop words and the words the rules interpret).
bool ist_stoppwort(std::string_view wort);
bool ist_deutungswort(std::string_view wort);
// Words for kinds of document, for the document word search.
bool ist_belegartwort(std::string_view wort);

// The open filter (unpaid, overdue, owe ...) on a case-folded text.
bool offen_filter(std::string_view text);
// Fixes the direction of a payment question, or asks back.
void zahlungsrichtung_festlegen(Anfrage& a, db::Connection* conn);

// An amount as typed ("1.000,50", "1,000.50", "12,345") in cents.
std::int64_t cents(std::string_view zahl);

}  // namespace fendrel::fragen
