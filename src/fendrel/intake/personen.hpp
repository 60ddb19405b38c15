#pragma once
// Persons of a household and the assignment of documents to them. A person
// is recognised by the printed invoice recipient; receipts without recipient
// go to the default person; an unknown recipient leaves a document without
// assignment rather than giving it to the wrong person.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"

namespace fendrel::db {
class Connection;
}

namespace fendrel::personen {

inline constexpr const char* AUTOMATISCH = "auto";
inline constexpr const char* VON_HAND = "hand";
inline constexpr size_t MAX_NAME = 120;
inline constexpr size_t MAX_NOTIZ = 200;

class PersonFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

struct Person {
  std::int64_t id = 0;
  std::string name;
  std::vector<std::string> varianten;
  bool vorgabe = false;
  std::string notiz;
  std::vector<std::string> namen() const;  // name, then the variants
};

// Names are compared squashed (llm::norm_name): OCR often glues first and
// last name together.
bool passt(const Person& p, const std::optional<std::string>& text);
std::string varianten_text(const std::vector<std::string>& zeilen);
std::string varianten_text(std::string_view text);

std::vector<Person> alle(db::Connection& conn);
std::optional<Person> holen(db::Connection& conn, std::int64_t id);
std::optional<Person> vorgabe(db::Connection& conn);
Person anlegen(db::Connection& conn, std::string_view name, const std::vector<std::string>& varianten = {},
               bool als_vorgabe = false, const std::string& notiz = "");
Person aendern(db::Connection& conn, std::int64_t id, const std::optional<std::string>& name = std::nullopt,
               const std::optional<std::vector<std::string>>& varianten = std::nullopt,
               const std::optional<std::string>& notiz = std::nullopt);
void vorgabe_auf(db::Connection& conn, std::optional<std::int64_t> id);
int loeschen(db::Connection& conn, std::int64_t id);

std::optional<Person> erkenne(const std::string& document_type, const std::optional<std::string>& supplier,
                              const std::optional<std::string>& customer, const std::vector<Person>& personen);
std::optional<Person> erkenne(db::Connection& conn, const std::string& document_type,
                              const std::optional<std::string>& supplier, const std::optional<std::string>& customer);
void setzen(db::Connection& conn, std::int64_t document_id, std::optional<std::int64_t> person_id,
            const std::string& quelle = VON_HAND);
std::optional<Person> zuordnen(db::Connection& conn, std::int64_t document_id);
int nachtragen(db::Connection& conn, bool nur_leere = true);
std::vector<std::pair<std::string, int>> ohne_zuordnung(db::Connection& conn, int limit = 200);
std::map<std::optional<std::int64_t>, int> zaehlen(db::Connection& conn);

// Whether the federation holds an assignment record for the document.
bool entschieden(db::Connection& conn, std::int64_t document_id);

}  // namespace fendrel::personen
