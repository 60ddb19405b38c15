// A payment date that the model took for the due date.
#include "fendrel/finance/zahltag.hpp"

#include <gtest/gtest.h>

namespace fendrel::zahltag {
namespace {

std::optional<models::Date> tag(const char* iso) {
  if (!iso) return std::nullopt;
  return models::parse_iso_date(iso);
}

TEST(Zahltag, AnEarlyDueDateAfterAPaymentWordIsThePaymentDate) {
  struct Fall {
    const char* text;
    const char* faellig;
    const char* bezahlt;
    bool korrigiert;
  };
  const Fall faelle[] = {
      {"Rechnungsdatum 15.03.2026\nPayment date: 12/03/2026", "2026-03-12", nullptr, true},
      {"Bezahlt am 12.03.26 per Karte", "2026-03-12", nullptr, true},
      // a payment date already present
      {"Payment date: 12/03/2026", "2026-03-12", "2026-03-12", false},
      // the due date after the invoice date
      {"Payment date: 20/03/2026", "2026-03-20", nullptr, false},
      // the early date only behind a due-date word
      {"Fällig am 12.03.2026", "2026-03-12", nullptr, false},
      // a payment word with another date
      {"Paid 11.03.2026, fällig 12.03.2026", "2026-03-12", nullptr, false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.text);
    models::Extraction ex;
    ex.document_date = tag("2026-03-15");
    ex.payment_due_date = tag(f.faellig);
    ex.payment_date = tag(f.bezahlt);
    auto [neu, geaendert] = korrigieren(ex, f.text);
    EXPECT_EQ(geaendert, f.korrigiert);
    if (f.korrigiert) {
      EXPECT_EQ(neu.payment_date, tag(f.faellig));
      EXPECT_FALSE(neu.payment_due_date);
    } else {
      EXPECT_EQ(neu.payment_due_date, ex.payment_due_date);
      EXPECT_EQ(neu.payment_date, ex.payment_date);
    }
  }
}

}  // namespace
}  // namespace fendrel::zahltag
