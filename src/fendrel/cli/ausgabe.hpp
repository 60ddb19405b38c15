#pragma once
// Console output shared by every verb: styles (only on a terminal, so that
// piped output stays plain), lines, tables and rows as JSON objects.
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::cli {

std::string fett(std::string_view t);
std::string gruen(std::string_view t);
std::string gelb(std::string_view t);
std::string rot(std::string_view t);
std::string matt(std::string_view t);

void zeile(const std::string& text = "");

// A simple table: title, header, rows; columns padded by code points.
void tabelle(const std::string& titel, const std::vector<std::string>& kopf,
             const std::vector<std::vector<std::string>>& zeilen, const std::vector<bool>& rechts = {});

// One answer to a prompt (the prompt on standard error under --json, whose
// standard output carries the document). End of input ends the call like an
// interrupt: the notice "Abgebrochen." and EXIT_ERROR.
std::string eingabe_fragen(const std::string& aufforderung);

// One line from the terminal without echo (passwords); on other input a
// plain line. End of input ends the call as with eingabe_fragen.
std::string verdeckt_fragen(const std::string& frage);

// A database row as a JSON object (column name → value).
util::Json zeile_json(const db::Zeile& z);

}  // namespace fendrel::cli
