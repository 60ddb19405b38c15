#pragma once
// Text of Office containers (zipped XML), read with bounds on the declared
// and the real unpacked size and on the number of parts.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fendrel/ocr/base.hpp"

namespace fendrel::ocr {

inline constexpr std::array<std::string_view, 6> OFFICE_EXTENSIONS = {".docx", ".xlsx", ".pptx",
                                                                      ".odt",  ".ods",  ".odp"};
inline constexpr std::array<std::string_view, 3> LEGACY_EXTENSIONS = {".doc", ".xls", ".ppt"};
inline constexpr std::uint64_t MAX_UNCOMPRESSED_BYTES = 83886080;  // 80 MiB
inline constexpr std::size_t MAX_PARTS = 400;
inline constexpr std::size_t MAX_TEXT_CHARS = 400000;

bool is_office(const std::filesystem::path& path);
bool is_legacy_office(const std::filesystem::path& path);

// Raises OfficeError.
OcrResult office_extract_text(const std::filesystem::path& path);
// The same on a container in memory (uploads, fuzzing); `name` only for messages.
OcrResult office_extract_text_bytes(std::string_view bytes, std::string_view name);

}  // namespace fendrel::ocr
