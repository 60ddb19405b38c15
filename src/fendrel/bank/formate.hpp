#pragma once
// The two standard statement file formats: CAMT.053 (ISO 20022, every
// version in use, read by local element names) and SWIFT MT940 with the
// German SEPA structure of field 86.
#include <optional>
#include <string>
#include <string_view>

#include "fendrel/bank/modelle.hpp"

namespace pugi {
class xml_node;
}

namespace fendrel::bank {

// Detectors: cheap looks at the head of the text.
bool erkennt_camt(std::string_view text);
bool erkennt_mt940(std::string_view text);

// The first statement of the file, statements of other accounts in `weitere`.
// Throws LeseFehler.
Auszug lies_camt(std::string_view text);
// One or more MT940 messages of one file as one statement. Throws LeseFehler.
Auszug lies_mt940(std::string_view text);

// One CAMT.053 Stmt element.
Auszug lese_stmt(const pugi::xml_node& stmt);

// The parts of one MT940 field 86.
struct Mt86 {
  std::optional<std::string> zweck;
  std::optional<std::string> name;
  std::optional<std::string> iban;
  std::optional<std::string> referenz;  // end-to-end reference (EREF)
};
Mt86 mt_86(std::string_view inhalt);

}  // namespace fendrel::bank
