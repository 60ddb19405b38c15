#pragma once
#include <filesystem>

namespace fendrel::test {

// A self-signed host certificate (CN localhost, one day) and its key where
// the server of a data folder looks for them.
void zertifikat_schreiben(const std::filesystem::path& data_dir);

}  // namespace fendrel::test
