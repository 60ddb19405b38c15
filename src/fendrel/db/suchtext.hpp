#pragma once
// The case-folded search text of each document behind the document list's
// word search (table dok_suche, a trigram index; schema step 074).
//
// Triggers mark a document in dok_suche_offen whenever one of its searchable
// fields changes; the folding is done here, because it is the program's own
// full case folding. A marked document's index row is not trusted: the list
// tests its words on the row itself until it has been refolded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fendrel/db/connection.hpp"

namespace fendrel::db {

// Writes the index rows of these documents anew (removing those of documents
// that no longer exist) and clears their marks. No transaction of its own.
// A row holds the searchable fields of one document, each case folded, one
// per line: file name, folder part of the stored path, supplier, customer,
// invoice number, description, recognised text, camera, line-item
// descriptions. A folded search word never holds a line end, so it cannot
// match across two fields.
void suchtext_schreiben(Connection& conn, const std::vector<std::int64_t>& ids);

// Refolds up to `hoechstens` marked documents in a transaction of its own,
// when the connection may write, has no transaction open and gets the write
// lock at once (a list view never waits for a running write). Returns
// whether marks remain afterwards. Without the index (older schema): false.
bool suchtext_nachziehen(Connection& conn, std::size_t hoechstens = 2000);

// Every document's row, inside the caller's transaction (the schema step).
void suchtext_alle(Connection& conn);

// The kinds of expense each document shows (table dok_merkmale), written
// with its search text and trusted, like it, only while the document is not
// marked: one row per kind whose features occur in the supplier, customer,
// description, recognised text or line items (`im_text`: in one of the last
// three), with the supplier it was computed under. Every document's rows
// anew, inside the caller's transaction (the schema step).
void merkmale_alle(Connection& conn);

}  // namespace fendrel::db
