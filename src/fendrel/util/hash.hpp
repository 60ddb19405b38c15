#pragma once
// SHA-256 and HMAC on OpenSSL, lowercase hex output.
#include <filesystem>
#include <string>
#include <string_view>

namespace fendrel::util {

std::string sha256_hex(std::string_view data);
// Streams the file in blocks; throws FileError when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
std::string to_hex(std::string_view bytes);

}  // namespace fendrel::util
