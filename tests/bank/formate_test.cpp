/*
 * Feeds handwritten CAMT.053 and MT940 texts to the statement readers and compares the resulting
 * Auszug with its bookings, balances and period. CAMT texts are put together from fragments by two
 * small builders, MT940 texts are spelled out line by line. The balance check ties the parts
 * together: opening balance plus all bookings must give the closing balance, so a lost or wrongly
 * signed booking shows up there as well. Broken files and statements over the booking limit must
 * end in a LeseFehler, while single odd entries are skipped or kept with a note. No test relies on
 * another having run.
 */
#include "fendrel/bank/formate.hpp"

#include <gtest/gtest.h>

#include "fendrel/bank/leser.hpp"
#include "bank/hilfen.hpp"
#include "fendrel/core/i18n.hpp"

namespace fendrel::bank {
namespace {

using test::d;
using test::dez;
using test::fehler_von;

using util::Decimal;
namespace chr = std::chrono;


// Builds one balance element. The amount is written without a sign, since the direction carries
// it: "10.00" with DBIT is expected back as -10, and the default CRDT leaves it positive.
std::string bal(const char* code, const char* betrag, const char* richtung = "CRDT") {
  return std::string("<Bal><Tp><CdOrPrtry><Cd>") + code + "</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">" + betrag +
         "</Amt><CdtDbtInd>" + richtung + "</CdtDbtInd></Bal>";
}

// Wraps statements into a complete document; the version only changes the end of the namespace.
// The XML declaration with its line break is cut off again by length in the DTD case of
// FileErrors, so both places must change together.
std::string camt(const std::string& stmts, const char* version = "08") {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.") +
         version + "\"><BkToCstmrStmt><GrpHdr><MsgId>M1</MsgId></GrpHdr>" + stmts + "</BkToCstmrStmt></Document>";
}

// Two statements of one IBAN (written with spaces) and one of another account.
const std::string ZWEI_KONTEN = camt(
    "<Stmt><Id>1</Id><FrToDt><FrDtTm>2024-01-01T00:00:00+01:00</FrDtTm><ToDtTm>2024-01-15T23:59:59Z</ToDtTm></FrToDt>"
    "<Acct><Id><IBAN>DE89 3704 0044 0532 0130 00</IBAN></Id><Ccy>EUR</Ccy></Acct>" +
    bal("OPBD", "1000.00") + bal("CLBD", "900.00") +
    "<Ntry><Amt Ccy=\"EUR\">100.00</Amt><CdtDbtInd>DBIT</CdtDbtInd><BookgDt><Dt>2024-01-05</Dt></BookgDt>"
    "<ValDt><Dt>2024-01-04</Dt></ValDt><BkTxCd><Prtry><Cd>NDDT+105</Cd></Prtry></BkTxCd>"
    "<NtryDtls><TxDtls><Refs><EndToEndId>E2E-1</EndToEndId></Refs>"
    "<RltdPties><Dbtr><Nm>Ich selbst</Nm></Dbtr><Cdtr><Nm>Stadtwerke Musterstadt</Nm></Cdtr>"
    "<CdtrAcct><Id><IBAN>de02 1203 0000 0000 2020 51</IBAN></Id></CdtrAcct></RltdPties>"
    "<RmtInf><Ustrd>Abschlag Januar</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>"
    "</Stmt>"
    "<Stmt><Id>2</Id><FrToDt><FrDtTm>2024-01-16</FrDtTm><ToDtTm>2024-01-31</ToDtTm></FrToDt>"
    "<Acct><Id><IBAN>DE89370400440532013000</IBAN></Id></Acct>" +
    bal("OPBD", "900.00") + bal("CLBD", "950.00") +
    "<Ntry><Amt Ccy=\"EUR\">50.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><DtTm>2024-01-20T10:00:00</DtTm></BookgDt>"
    "<AddtlNtryInf>Gutschrift</AddtlNtryInf>"
    "<NtryDtls><TxDtls><RltdPties><Dbtr><Pty><Nm>Kunde AG</Nm></Pty></Dbtr><DbtrAcct><Id><IBAN>AT611904300234573201</IBAN></Id></DbtrAcct>"
    "<Cdtr><Nm>Ich selbst</Nm></Cdtr></RltdPties></TxDtls></NtryDtls></Ntry>"
    "</Stmt>"
    "<Stmt><Id>3</Id><Acct><Id><IBAN>AT611904300234573201</IBAN></Id><Ccy>usd</Ccy></Acct>" +
    bal("OPBD", "10.00", "DBIT") + bal("CLBD", "5.00") +
    "<Ntry><Amt>15.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><ValDt><Dt>2024-02-01</Dt></ValDt></Ntry>"
    "</Stmt>");

// The first two statements name the same IBAN, once with spaces and once without, so the reader
// has to compare the normalised form to merge them. The third belongs to another account and must
// not touch the balances of the first.
TEST(Camt, StatementsOfOneAccountAreMergedOthersGoToWeitere) {
  ASSERT_TRUE(erkennt_camt(ZWEI_KONTEN));
  const Auszug a = lies_camt(ZWEI_KONTEN);
  EXPECT_EQ(a.profil, "camt053");
  EXPECT_EQ(a.iban, "DE89370400440532013000");
  ASSERT_EQ(a.buchungen.size(), 2u);
  EXPECT_EQ(a.saldo_start, dez("1000")) << "opening balance of the first statement";
  EXPECT_EQ(a.saldo_ende, dez("950")) << "closing balance of the second";
  // The period spans both statements: the start comes from the first FrDtTm and the end from the
  // second ToDtTm. One is written with time and offset and the other as a bare date, and only the
  // day counts.
  EXPECT_EQ(a.von, d(2024, 1, 1));
  EXPECT_EQ(a.bis, d(2024, 1, 31));
  // Holds only if the statements are chained in file order: 1000 - 100 + 50 = 950. The balances in
  // between, 900 closing and 900 opening, drop out.
  EXPECT_TRUE(a.saldo_geht_auf());

  const Buchung& soll = a.buchungen[0];
  EXPECT_EQ(soll.betrag, dez("-100"));
  EXPECT_EQ(soll.buchungsdatum, d(2024, 1, 5));
  EXPECT_EQ(soll.valuta, d(2024, 1, 4));
  EXPECT_EQ(soll.gegenpartei, "Stadtwerke Musterstadt") << "debit: counterparty is the creditor";
  // Written in the file in lower case and with spaces, so this also checks that a counterparty
  // IBAN is normalised like the account's own.
  EXPECT_EQ(soll.gegen_iban, "DE02120300000000202051");
  EXPECT_EQ(soll.zweck, "Abschlag Januar");
  EXPECT_EQ(soll.referenz, "E2E-1");
  EXPECT_EQ(soll.buchungstext, "NDDT+105");
  EXPECT_FALSE(soll.storno);

  const Buchung& haben = a.buchungen[1];
  EXPECT_EQ(haben.betrag, dez("50"));
  EXPECT_EQ(haben.buchungsdatum, d(2024, 1, 20));
  EXPECT_EQ(haben.gegenpartei, "Kunde AG") << "credit: counterparty is the debtor (Pty/Nm)";
  EXPECT_EQ(haben.gegen_iban, "AT611904300234573201");
  EXPECT_EQ(haben.zweck, "Gutschrift") << "additional text when there is no purpose";
  // This entry has no BkTxCd, so the additional text fills the booking text as well as the
  // purpose; the debit above took its booking text from the proprietary code.
  EXPECT_EQ(haben.buchungstext, "Gutschrift");

  ASSERT_EQ(a.weitere.size(), 1u);
  const Auszug& w = a.weitere[0];
  EXPECT_EQ(w.iban, "AT611904300234573201");
  EXPECT_EQ(w.waehrung, "USD");
  // The DBIT mark on the opening balance makes it negative, and the chain needs that sign: -10 +
  // 15 = 5.
  EXPECT_EQ(w.saldo_start, dez("-10"));
  EXPECT_TRUE(w.saldo_geht_auf());
  ASSERT_EQ(w.buchungen.size(), 1u);
  EXPECT_EQ(w.buchungen[0].buchungsdatum, d(2024, 2, 1)) << "value date stands in for the booking date";
  // The amount of this entry carries no Ccy attribute, so the currency comes from the account,
  // where it is written "usd" and turned to upper case.
  EXPECT_EQ(w.buchungen[0].waehrung, "USD");
  // The third statement has no FrToDt, so its only booking gives both ends of the period.
  EXPECT_EQ(w.von, d(2024, 2, 1));
  EXPECT_EQ(w.bis, d(2024, 2, 1));
}

// One statement holds six entries, of which three survive. It covers the sign of reversals, the
// merging of several details into one booking and the fields without which an entry is dropped.
// The account is given by a plain number here, not by an IBAN.
TEST(Camt, EntriesReversalsReferencesAndReturns) {
  const std::string xml = camt(
      "<Stmt><Acct><Id><Othr><Id>0532013000</Id></Othr></Id></Acct>"
      "<FrToDt><FrDtTm>2024-03-01T00:00:00</FrDtTm></FrToDt>"
      // A reversed debit: money came back.
      "<Ntry><Amt Ccy=\"EUR\">19.99</Amt><CdtDbtInd>DBIT</CdtDbtInd><RvslInd>TRUE</RvslInd>"
      "<BookgDt><Dt>2024-03-04</Dt></BookgDt><NtryDtls><TxDtls><RtrInf><Rsn><Cd>AC04</Cd></Rsn></RtrInf>"
      "<RltdPties><Cdtr><Nm>Versand GmbH</Nm></Cdtr></RltdPties></TxDtls></NtryDtls></Ntry>"
      // A reversed credit goes out again.
      "<Ntry><Amt>5</Amt><CdtDbtInd>CRDT</CdtDbtInd><RvslInd>true</RvslInd><BookgDt><Dt>2024-03-06</Dt></BookgDt></Ntry>"
      // A batch: NOTPROVIDED is no reference, the second reference goes to the purpose.
      "<Ntry><Amt>300.00</Amt><CdtDbtInd>DBIT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt>"
      "<NtryDtls><TxDtls><Refs><EndToEndId>NOTPROVIDED</EndToEndId></Refs><RmtInf><Ustrd>Teil 1</Ustrd></RmtInf>"
      "<RltdPties><Cdtr><Nm>Erster</Nm></Cdtr></RltdPties></TxDtls>"
      "<TxDtls><Refs><EndToEndId>REF-A</EndToEndId></Refs><RltdPties><Cdtr><Nm>Zweiter</Nm></Cdtr>"
      "<CdtrAcct><Id><IBAN>DE02120300000000202051</IBAN></Id></CdtrAcct></RltdPties></TxDtls>"
      "<TxDtls><Refs><EndToEndId>REF-B</EndToEndId></Refs><RmtInf><Ustrd>Teil 2</Ustrd><Ustrd> </Ustrd></RmtInf></TxDtls>"
      "</NtryDtls></Ntry>"
      // Skipped: no amount, unreadable amount, no date.
      "<Ntry><CdtDbtInd>DBIT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt></Ntry>"
      "<Ntry><Amt>1,50</Amt><BookgDt><Dt>2024-03-05</Dt></BookgDt></Ntry>"
      "<Ntry><Amt>7.00</Amt><BookgDt><Dt>05.03.2024</Dt></BookgDt></Ntry>"
      "</Stmt>");
  const Auszug a = lies_camt(xml);
  EXPECT_EQ(a.kontonummer, "0532013000");
  EXPECT_FALSE(a.iban);
  // Skipping is per entry: the three unreadable ones at the end neither stop the reader nor cost
  // the bookings before them. "1,50" is refused because the decimal comma is not accepted in this
  // format, and "05.03.2024" because the date is not written year first.
  ASSERT_EQ(a.buchungen.size(), 3u);

  const Buchung& r = a.buchungen[0];
  EXPECT_EQ(r.betrag, dez("19.99")) << "a reversed debit is positive";
  EXPECT_TRUE(r.storno);
  // This entry has no remittance text, so the purpose consists of the prefix and the reason code
  // from RtrInf alone.
  EXPECT_EQ(r.zweck, "Rücklastschrift AC04");
  EXPECT_EQ(r.gegenpartei, "Versand GmbH");

  EXPECT_EQ(a.buchungen[1].betrag, dez("-5")) << "a reversed credit is negative";
  EXPECT_TRUE(a.buchungen[1].storno);

  const Buchung& s = a.buchungen[2];
  EXPECT_EQ(s.referenz, "REF-A");
  // The texts of all details are joined first and the surplus reference follows at the end. The
  // blank Ustrd of the third detail adds nothing, not even a second space.
  EXPECT_EQ(s.zweck, "Teil 1 Teil 2 REF-B");
  // The first detail with a name wins for the whole batch. Taking the IBAN of the second detail
  // along with it would pair "Erster" with the account of "Zweiter".
  EXPECT_EQ(s.gegenpartei, "Erster");
  EXPECT_FALSE(s.gegen_iban) << "the IBAN belongs to the detail that gave the name";

  // FrDtTm without ToDtTm: both ends from the bookings.
  EXPECT_EQ(a.von, d(2024, 3, 4));
  // The entries stand in the file as 4, 6 and 5 March, so the end must be the latest date and not
  // that of the last entry. The start shows the same rule: FrDtTm says 1 March, yet without its
  // partner it is not used.
  EXPECT_EQ(a.bis, d(2024, 3, 6));
}

// Elements have to be matched by local name, since the prefix ns2 is the sender's free choice. The
// amount "1.5" with one decimal place and the lower case currency are read here too.
TEST(Camt, NamespacePrefixesAndOlderVersionsReadAlike) {
  const std::string xml =
      "<?xml version=\"1.0\"?><ns2:Document xmlns:ns2=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
      "<ns2:BkToCstmrStmt><ns2:Stmt><ns2:Acct><ns2:Id><ns2:IBAN>DE89370400440532013000</ns2:IBAN></ns2:Id></ns2:Acct>"
      "<ns2:Ntry><ns2:Amt Ccy=\"eur\">1.5</ns2:Amt><ns2:CdtDbtInd>DBIT</ns2:CdtDbtInd>"
      "<ns2:BookgDt><ns2:Dt>2024-05-02</ns2:Dt></ns2:BookgDt></ns2:Ntry></ns2:Stmt></ns2:BkToCstmrStmt></ns2:Document>";
  const Auszug a = lies_camt(xml);
  EXPECT_EQ(a.iban, "DE89370400440532013000");
  ASSERT_EQ(a.buchungen.size(), 1u);
  EXPECT_EQ(a.buchungen[0].betrag, dez("-1.5"));
  EXPECT_EQ(a.buchungen[0].waehrung, "EUR");
}

// Two equal statements without an account must not be merged, because nothing shows that they
// belong together. Their balances would even add up, 0 + 1 = 1, but they are dropped so that the
// statement cannot pass as verified.
TEST(Camt, StatementsWithoutAccountStaySeparateAndUnverified) {
  const std::string stmt = "<Stmt>" + bal("OPBD", "0") + bal("CLBD", "1") +
                           "<Ntry><Amt>1</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-01-02</Dt></BookgDt></Ntry></Stmt>";
  const Auszug a = lies_camt(camt(stmt + stmt));
  ASSERT_EQ(a.weitere.size(), 1u);
  // The first statement is the result itself and the second sits in weitere; both must carry the
  // same note and the same missing balances.
  for (const Auszug* x : {&a, &a.weitere[0]}) {
    EXPECT_FALSE(x->saldo_start);
    EXPECT_FALSE(x->saldo_ende);
    EXPECT_FALSE(x->saldo_geht_auf());
    EXPECT_EQ(x->hinweise, std::vector<std::string>{
                               "Kein Konto in diesem Statement erkennbar; als eigener, ungeprüfter Auszug behandelt."});
  }
}

TEST(Camt, FileErrors) {
  // anfang is compared as the beginning of the message, so a case can leave out the character
  // position where it is of no interest. The empty file spells it out in full as 0.
  struct Fall {
    std::string text;
    std::string anfang;
  };
  const Fall faelle[] = {
      {"<Document><BkToCstmrStmt><Stmt></BkToCstmrStmt>",
       "CAMT.053 ließ sich nicht lesen: ein Element wird nicht oder falsch geschlossen (Zeichen "},
      {"BkToCstmrStmt", "CAMT.053 ließ sich nicht lesen: die Datei enthält kein XML-Element (Zeichen "},
      {"", "CAMT.053 ließ sich nicht lesen: die Datei enthält kein XML-Element (Zeichen 0)"},
      {"<Document><Stmt a=1></Stmt></Document>", "CAMT.053 ließ sich nicht lesen: ein Attribut ist fehlerhaft (Zeichen "},
      {camt(""), "CAMT.053 ohne Stmt-Element."},
  };
  for (const auto& f : faelle) {
    try {
      lies_camt(f.text);
      ADD_FAILURE() << "no error for " << f.text;
    } catch (const LeseFehler& e) {
      // the reader's own sentence with the place of the finding, a refusal of the input
      EXPECT_EQ(std::string(e.what()).rfind(f.anfang, 0), 0u) << e.what();
      EXPECT_EQ(e.fehlerart(), Fehlerart::ungueltig);
    }
  }
  {
    // in the language of the page that asked; the value without quotes
    // starts at character 18 (10 for <Document>, 6 for "<Stmt ", 2 for "a=")
    i18n::SpracheGuard englisch("en");
    try {
      lies_camt("<Document><Stmt a=1></Stmt></Document>");
      ADD_FAILURE() << "no error";
    } catch (const LeseFehler& e) {
      EXPECT_EQ(std::string(e.what()), "CAMT.053 could not be read: an attribute is malformed (character 18)");
    }
  }
  // Entities of a DTD are not expanded.
  const std::string dtd =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x \"AAAAAAAAAA\"><!ENTITY y \"&x;&x;&x;&x;&x;\">]>" +
      camt("<Stmt><Acct><Id><IBAN>DE89370400440532013000</IBAN></Id></Acct>"
           "<Ntry><Amt>1</Amt><BookgDt><Dt>2024-01-02</Dt></BookgDt><AddtlNtryInf>&y;</AddtlNtryInf></Ntry></Stmt>")
          .substr(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n").size());
  const Auszug a = lies_camt(dtd);
  ASSERT_EQ(a.buchungen.size(), 1u);
  // Expanding y would give five times ten letters, fifty in all. The reference stays in the text
  // as it was written, so nested entities cannot blow up the purpose, and the document is still
  // read despite its DTD.
  EXPECT_EQ(a.buchungen[0].zweck, "&y;");
}

// Checks both sides of the limit: exactly MAX_BUCHUNGEN entries are read, one more is refused as a
// whole and not cut short.
TEST(Camt, AtMostMaxBuchungenEntriesPerStatement) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "100000 bookings: checked in the normal build, only slow under AddressSanitizer";
#endif
  const std::string eintrag = "<Ntry><Amt>1</Amt><BookgDt><Dt>2024-01-02</Dt></BookgDt></Ntry>";
  std::string stmt = "<Stmt><Acct><Id><IBAN>DE89370400440532013000</IBAN></Id></Acct>";
  stmt.reserve(stmt.size() + eintrag.size() * (MAX_BUCHUNGEN + 1) + 20);
  // The statement is left open here. Each check below appends its own ending to a copy, so the
  // long text is built only once.
  for (size_t i = 0; i < MAX_BUCHUNGEN; ++i) stmt += eintrag;
  EXPECT_EQ(lies_auszug(camt(stmt + "</Stmt>")).buchungen.size(), MAX_BUCHUNGEN);
  try {
    lies_camt(camt(stmt + eintrag + "</Stmt>"));
    ADD_FAILURE();
  } catch (const LeseFehler& e) {
    // The number is part of the expected text, so a change of MAX_BUCHUNGEN has to be followed
    // here and in the CSV row limit test.
    EXPECT_STREQ(e.what(),
                 "CAMT.053 hat mehr als 100000 Buchungen in einem Statement; das ist kein echter Auszug.");
  }
}

// ------------------------------------------------------------------ MT940

TEST(Mt940, BookingDateAcrossTheTurnOfTheYear) {
  // A :61: line starts with the value date as YYMMDD, and an entry date may follow as MMDD without
  // a year. The reader has to find that year itself, and gebucht holds what it should arrive at.
  struct Fall {
    const char* zeile;
    Datum valuta;
    Datum gebucht;
  };
  // The year that brings both dates close together is taken. For value date 31 December 2023 the
  // entry date 0102 means January 2024, as 2 January 2023 would lie almost a year back; 240102
  // with 1231 goes the other way into 2023. The two-digit year of the value date turns between 68
  // and 69: 68 is read as 2068, 69 as 1969.
  const Fall faelle[] = {
      {"2312310102D1,00NTRFNONREF", d(2023, 12, 31), d(2024, 1, 2)},
      {"2401021231C1,00NTRFNONREF", d(2024, 1, 2), d(2023, 12, 31)},
      {"2406150614D1,00NTRFNONREF", d(2024, 6, 15), d(2024, 6, 14)},
      {"240615D1,00NTRFNONREF", d(2024, 6, 15), d(2024, 6, 15)},
      {"2402290230D1,00NTRFNONREF", d(2024, 2, 29), d(2024, 2, 29)},  // impossible day: value date
      {"6912310101C1,00NTRF", d(1969, 12, 31), d(1970, 1, 1)},
      {"680101C1,00NTRF", d(2068, 1, 1), d(2068, 1, 1)},
      // 29 February moved into a year without it: the value date.
      {"2412310229C1,00NTRF", d(2024, 12, 31), d(2024, 12, 31)},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.zeile);
    // No balance lines are given, since only the two dates matter here; the booking has to be read
    // without them.
    const Auszug a = lies_mt940(std::string(":20:X\n:25:DE89370400440532013000\n:61:") + f.zeile + "\n");
    ASSERT_EQ(a.buchungen.size(), 1u);
    EXPECT_EQ(a.buchungen[0].valuta, f.valuta);
    EXPECT_EQ(a.buchungen[0].buchungsdatum, f.gebucht);
  }
}

// Two messages in one text, each closed by a line with a dash. The second repeats the account in
// another form and opens with a balance that does not continue the first, 9999 after 1200, so a
// reader that took it over would be noticed. The first also holds a continued field 86, a
// supplementary line after a booking and a second field 86 for the same booking.
const char* ZWEI_NACHRICHTEN =
    ":20:STARTUMSE\r\n"
    ":25:37040044/0532013000\r\n"
    ":28C:00001/001\r\n"
    ":60F:C231229EUR1000,00\r\n"
    ":61:2312310102D50,00NDDTNONREF//123\r\n"
    ":86:105?00SEPA-BASISLASTSCHRIFT?20EREF+NOTPROVIDED?21SVWZ+Beitrag Janu?22ar 2024\r\n"
    "?31DE02 1203 0000 0000 2020 51?32Sportverein Muster?33stadt\r\n"
    ":61:2401020102CR250,00NTRFREF-9//B1\r\n"
    "weiter\r\n"
    ":86:166?00GUTSCHRIFT?20EREF+E2E-77 SVWZ+Rechnung 12?21/2023?32Kunde AG\r\n"
    ":86:zweites Feld 86 wird ignoriert\r\n"
    ":62F:C240102EUR1200,00\r\n"
    "-\r\n"
    ":20:STARTUMSE\r\n"
    ":25:DE89 3704 0044 0532 0130 00\r\n"
    ":60F:C240102EUR9999,00\r\n"
    ":61:2401030103RD30,00NDDTNONREF\r\n"
    ":86:Rückgabe\r\n  Mandat   fehlt\r\n"
    ":61:2401030103D1,00\r\n"
    ":62F:C240103EUR1230,00\r\n"
    "-}\r\n";

TEST(Mt940, TwoMessagesBecomeOneStatement) {
  ASSERT_TRUE(erkennt_mt940(ZWEI_NACHRICHTEN));
  const Auszug a = lies_mt940(ZWEI_NACHRICHTEN);
  EXPECT_EQ(a.profil, "mt940");
  EXPECT_EQ(a.iban, "DE89370400440532013000") << "the last :25: wins";
  // The first :25: gives bank code and account number split by a slash, the second an IBAN. The
  // later line sets the IBAN without clearing the number found before.
  EXPECT_EQ(a.kontonummer, "0532013000");
  EXPECT_EQ(a.saldo_start, dez("1000")) << "later opening balances are ignored";
  EXPECT_EQ(a.saldo_ende, dez("1230"));
  // This is the date of the first :60F: line, earlier than any booking or value date in the text.
  EXPECT_EQ(a.von, d(2023, 12, 29));
  EXPECT_EQ(a.bis, d(2024, 1, 3));
  // 1000 - 50 + 250 + 30 = 1230. The skipped line is a debit of 1,00 without a type code; had it
  // been booked, the sum would be 1229 and the check would fail.
  EXPECT_TRUE(a.saldo_geht_auf());
  ASSERT_EQ(a.buchungen.size(), 3u) << "a line that does not match is skipped";

  const Buchung& b1 = a.buchungen[0];
  EXPECT_EQ(b1.betrag, dez("-50"));
  EXPECT_EQ(b1.buchungsdatum, d(2024, 1, 2));
  // Subfields break at a fixed width and not at words: "Beitrag Janu" and "ar 2024" must be joined
  // without a space. The counterparty split over ?32 and ?33 follows the same rule.
  EXPECT_EQ(b1.zweck, "Beitrag Januar 2024") << "purpose parts joined inside the word, SVWZ only";
  EXPECT_FALSE(b1.referenz) << "NONREF and NOTPROVIDED give no reference";
  EXPECT_EQ(b1.gegen_iban, "DE02120300000000202051");
  EXPECT_EQ(b1.gegenpartei, "Sportverein Musterstadt");
  EXPECT_EQ(b1.buchungstext, "NDDT");
  EXPECT_EQ(b1.waehrung, "EUR");

  const Buchung& b2 = a.buchungen[1];
  EXPECT_EQ(b2.betrag, dez("250")) << "funds code R after C";
  // The :61: line offers REF-9 as well. EREF from field 86 wins when it holds a real value; in the
  // first booking both sides hold only placeholders, so nothing is left.
  EXPECT_EQ(b2.referenz, "E2E-77") << "the end-to-end reference replaces the customer reference";
  EXPECT_EQ(b2.zweck, "Rechnung 12/2023");
  EXPECT_EQ(b2.gegenpartei, "Kunde AG");
  EXPECT_FALSE(b2.storno);

  const Buchung& b3 = a.buchungen[2];
  EXPECT_EQ(b3.betrag, dez("30")) << "RD is positive";
  EXPECT_TRUE(b3.storno);
  // This field 86 has no ?-codes, so the whole text is the purpose. The line break and the runs of
  // spaces shrink to single spaces, and the prefix for the returned direct debit goes in front.
  EXPECT_EQ(b3.zweck, "Rücklastschrift Rückgabe Mandat fehlt");
  EXPECT_FALSE(b3.gegenpartei);
}

// Calls mt_86 directly with the content of a field 86, without a statement around it. A part that
// is missing or blank must come back as no value and not as an empty string.
TEST(Mt940, Field86Parts) {
  struct Fall {
    const char* inhalt;
    std::optional<std::string> zweck, name, iban, referenz;
  };
  // Blanks at the edge of a subfield are lost, so "vom" and " 1.2." become "vom1.2.". An SVWZ
  // without text falls back to the whole purpose, "SVWZ+EREF+ABC", while the reference ABC is
  // still found. Repeated SVWZ parts are strung together: "ein" and "s zwei" give "eins zwei". A
  // line break inside a code, as in "?2\n0", does not spoil it, whereas the unknown ?99 and the
  // cut-off ?6 add nothing.
  const Fall faelle[] = {
      {"Miete\nJanuar  2024", "Miete Januar 2024", {}, {}, {}},
      {"166?00GUTSCHRIFT?20Rechnung 4711 vom?21 1.2.", "Rechnung 4711 vom1.2.", {}, {}, {}},
      {"?20SVWZ+?21EREF+ABC", "SVWZ+EREF+ABC", {}, {}, "ABC"},
      {"?20KREF+K1 EREF+NONREF SVWZ+Miete?21 MREF+M1?31 ?32A?33B", "Miete", "AB", {}, {}},
      {"?20EREF+X?20SVWZ+ein ?20SVWZ+s zwei", "eins zwei", {}, {}, "X"},
      {"?2\n0Zweck?99egal?6", "Zweck", {}, {}, {}},
      {"", {}, {}, {}, {}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.inhalt);
    const Mt86 m = mt_86(f.inhalt);
    EXPECT_EQ(m.zweck, f.zweck);
    EXPECT_EQ(m.name, f.name);
    EXPECT_EQ(m.iban, f.iban);
    EXPECT_EQ(m.referenz, f.referenz);
  }
}

// Lines real banks write that a strict reader would drop: each must become a
// booking, and the balance chain alone decides whether the statement holds.
TEST(Mt940, UnusualBookingLinesAreKept) {
  // hinweis tells whether the reader must leave a note. It does so when it had to change the value
  // date, but not for blanks or rare type codes, which lose no information.
  struct Fall {
    const char* zeile;
    Datum valuta, gebucht;
    const char* buchungstext;
    bool hinweis;
  };
  // An impossible value date moves to the last day of its month: 240230 becomes 29 February 2024
  // and 230431 becomes 30 April 2023. There is no other date to fall back on, unlike an impossible
  // entry date, which gives way to the value date.
  const Fall faelle[] = {
      {"240615    D1,00NTRFNONREF", d(2024, 6, 15), d(2024, 6, 15), "NTRF", false},  // blank entry date
      {"2406150614D1,00NXYZNONREF", d(2024, 6, 15), d(2024, 6, 14), "NXYZ", false},  // uncommon type code
      {"2406150614D1,00Nmsc", d(2024, 6, 15), d(2024, 6, 14), "Nmsc", false},
      {"240230D1,00NTRFNONREF", d(2024, 2, 29), d(2024, 2, 29), "NTRF", true},       // no 30 February
      {"2304310501D1,00NTRF", d(2023, 4, 30), d(2023, 5, 1), "NTRF", true},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.zeile);
    // Each case is a debit of 1,00 between 10,00 and 9,00, so the statement only adds up if the
    // odd line was really booked.
    const Auszug a = lies_mt940(std::string(":20:X\n:25:DE89370400440532013000\n:60F:C240101EUR10,00\n:61:") +
                                f.zeile + "\n:62F:C240701EUR9,00\n");
    ASSERT_EQ(a.buchungen.size(), 1u);
    EXPECT_EQ(a.buchungen[0].valuta, f.valuta);
    EXPECT_EQ(a.buchungen[0].buchungsdatum, f.gebucht);
    EXPECT_EQ(a.buchungen[0].buchungstext, f.buchungstext);
    EXPECT_EQ(a.hinweise.size(), f.hinweis ? 1u : 0u);
    EXPECT_TRUE(a.saldo_geht_auf());
  }
  // a kept line that the bank's balances do not account for leaves the statement unverified
  const Auszug luecke = lies_mt940(
      ":20:X\n:25:DE89370400440532013000\n:60F:C240101EUR10,00\n:61:240230D1,00NTRF\n"
      ":61:240301    D1,00NZZZ\n:62F:C240701EUR9,00\n");
  // Both lines are kept, giving 10 - 1 - 1 = 8 against a closing balance of 9. Neither is thrown
  // out to make the sum fit.
  EXPECT_EQ(luecke.buchungen.size(), 2u);
  EXPECT_FALSE(luecke.saldo_geht_auf());
}

// The line splits into value date 171011, entry date 1011, D for debit with the funds code F, the
// amount 2402,00, the type field "S" padded with blanks to four characters, and the reference X.
// Without the padding rule the reference would be lost or start with blanks. 3000 - 2402 = 598
// confirms sign and amount.
TEST(Mt940, ALineWithFundsCodeAndAPaddedTypeFieldIsRead) {
  const Auszug a = lies_mt940(":20:X\n:25:DE89370400440532013000\n:60F:C171001EUR3000,00\n"
                              ":61:1710111011DF2402,00S   X\n:86:Miete\n:62F:C171031EUR598,00\n");
  ASSERT_EQ(a.buchungen.size(), 1u);
  const Buchung& b = a.buchungen[0];
  EXPECT_EQ(b.betrag, dez("-2402.00"));
  EXPECT_EQ(b.valuta, d(2017, 10, 11));
  EXPECT_EQ(b.buchungsdatum, d(2017, 10, 11));
  EXPECT_EQ(b.buchungstext, "S");
  EXPECT_EQ(b.referenz, "X");
  EXPECT_EQ(b.zweck, "Miete");
  EXPECT_TRUE(a.saldo_geht_auf());
}

TEST(Formate, AStatementWithoutBookingsIsEmptyNotUnknown) {
  // a month without movements: both formats say so with balances and no booking element
  const std::string mt = ":20:X\n:25:DE89370400440532013000\n:28C:1/1\n:60F:C240301EUR100,00\n:62F:C240331EUR100,00\n-\n";
  const std::string cm = camt(
      "<Stmt><Acct><Id><IBAN>DE89370400440532013000</IBAN></Id></Acct><FrToDt><FrDtTm>2024-03-01T00:00:00"
      "</FrDtTm><ToDtTm>2024-03-31T00:00:00</ToDtTm></FrToDt><TxsSummry><TtlNtries><NbOfNtries>0</NbOfNtries>"
      "</TtlNtries></TxsSummry>" +
      bal("PRCD", "100.00") + bal("CLBD", "100.00") + "</Stmt>");
  // Both texts pass through detection and lies_auszug, as the question whether a statement without
  // bookings is acceptable has to be answered alike for either format.
  for (const auto& [profil, text] : {std::pair<std::string, std::string>{"mt940", mt}, {"camt053", cm}}) {
    SCOPED_TRACE(profil);
    EXPECT_EQ(erkenne_profil(text), profil);
    const Auszug a = lies_auszug(text);
    EXPECT_TRUE(a.buchungen.empty());
    EXPECT_EQ(a.saldo_start, dez("100.00")) << "PRCD, the previous closing balance, opens the statement";
    EXPECT_TRUE(a.saldo_geht_auf());
    // In MT940 the period comes from the dates of the two balance lines, in CAMT from FrToDt.
    // There are no bookings that could supply it.
    EXPECT_EQ(a.zeitraum(), std::make_pair(d(2024, 3, 1), d(2024, 3, 31)));
  }
  // booking lines that were all unreadable are no empty statement
  EXPECT_EQ(fehler_von([] {
              lies_auszug(":20:X\n:25:DE89370400440532013000\n:60F:C240301EUR100,00\n:61:kaputt\n"
                          ":62F:C240331EUR90,00\n");
            }),
            "Profil mt940 fand keine einzige Buchung.");
}

TEST(Mt940, TooManyBookings) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "100000 bookings: checked in the normal build, only slow under AddressSanitizer";
#endif
  std::string text = ":20:X\n:25:DE89370400440532013000\n";
  // The comparison with <= makes this one booking more than allowed.
  for (size_t i = 0; i <= MAX_BUCHUNGEN; ++i) text += ":61:240102D1,00NTRF\n";
  EXPECT_THROW(lies_mt940(text), LeseFehler);
}

}  // namespace
}  // namespace fendrel::bank
