#pragma once
// The conditions every figure about documents shares, on the alias `d` of
// the documents (or their view of the active ones): processed and no
// duplicate, and for business figures also of business use.
namespace fendrel::db {

inline constexpr const char* BASE_FILTER = "d.status = 'PROCESSED' AND d.duplicate_of IS NULL";
inline constexpr const char* BETRIEBLICH_FILTER =
    "d.status = 'PROCESSED' AND d.duplicate_of IS NULL AND d.nutzung = 'betrieblich'";

}  // namespace fendrel::db
