#pragma once
// The steps around a statement import and removal, composed from their
// owners: the bank federation's writer when it is ready, the direction
// self-correction and the revalidation of the bank document. Every caller of
// the import (road, web API, command line) passes this value.
#include "fendrel/finance/kontoauszug.hpp"

namespace fendrel::auszugsschritte {

kontoauszug::Schritte standard();

}  // namespace fendrel::auszugsschritte
