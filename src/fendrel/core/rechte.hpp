#pragma once
// Owner-only files: take every foreign right from a file (settings,
// credentials, backups, keys).
#include <filesystem>

namespace fendrel::rechte {

// Sets mode 0600 and returns whether the file now has no group or other
// rights. False (with a warning naming only the file name) when the mode
// cannot be set or the file system ignores it (a FAT stick). A caller that
// must not leave a secret unprotected refuses to write it on false.
bool nur_fuer_mich(const std::filesystem::path& path);

}  // namespace fendrel::rechte
