#pragma once
// What a payment change sets off in the document's own modules, composed
// from their owners: the workflow status mirrors the payment state, new bank
// evidence decides the review reasons again, a changed document runs its
// after-effects, and a link made by matching settles an open direction (or
// takes back what it settled). Every caller of the payment writes outside
// tests (corrections, the statement steps, web, command line) passes this.
#include "fendrel/finance/zahlungen.hpp"

namespace fendrel::zahlungsfolgen {

zahlungen::Folgen standard();

}  // namespace fendrel::zahlungsfolgen
