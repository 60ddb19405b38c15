#pragma once
// The declared schema part of each migration step: columns added only when
// missing, then a script. Data changes and rebuilds are code (migrations.cpp).
#include <vector>

namespace fendrel::db::schema {

struct Spalte {
  const char* tabelle;
  const char* name;
  const char* definition;  // everything after the column name
};

struct Schritt {
  int nummer;
  std::vector<Spalte> spalten;  // added in this order, each only when the table exists and lacks it
  const char* skript;           // may be empty
};

// Indexed by step number - 1; one entry per step.
const std::vector<Schritt>& schritte();

// Scripts used by more than one step or by code.
extern const char* const RECHNUNGEN_036;
extern const char* const RECHNUNG_GUARDS_036;
extern const char* const RECHNUNG_GUARDS_043;
extern const char* const DOKUMENT_GUARDS;  // the eleven guards of an issued invoice's document
extern const char* const DOKUMENT_GUARDS_DROP;
extern const char* const RECHNUNGEN_NEU_043;
extern const char* const NUMMERN_NEU_043;
extern const char* const NUMMERN_GUARD;
extern const char* const KONTAKTE_043;
extern const char* const BELEGTYPEN_024;
extern const char* const BELEGTYPEN_NEU_045;
extern const char* const DREHUNG_039;
extern const char* const BELEGZUSCHNITT;

}  // namespace fendrel::db::schema
