#pragma once
// Bank statements that arrive as files of their own (CAMT.053 as XML, MT940
// as .sta or .mt940) rather than as a scanned or printed document: told
// apart from e-invoices and other files by the statement detectors that the
// statement import uses, so that recognising and importing agree.
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>

namespace fendrel::auszugsdatei {

// The largest statement file read as text (a CAMT.053 file of the booking limit stays below it).
inline constexpr std::uintmax_t MAX_BYTES = 256u * 1024u * 1024u;

// Whether the file name's extension is one a statement file may carry.
bool endung_passt(const std::filesystem::path& pfad);
// The profile ("camt053" or "mt940") when the text is a statement file's.
std::optional<std::string> profil(const std::string& text);
// The file's text when it is a statement file, else none. Never fails.
std::optional<std::string> text(const std::filesystem::path& pfad);

}  // namespace fendrel::auszugsdatei
