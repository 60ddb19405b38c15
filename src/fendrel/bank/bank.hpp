#pragma once
// The statement package in one include: records, CAMT.053/MT940 and the
// profile table with the text-layout and CSV readers.
#include "fendrel/bank/formate.hpp"
#include "fendrel/bank/leser.hpp"
#include "fendrel/bank/modelle.hpp"
