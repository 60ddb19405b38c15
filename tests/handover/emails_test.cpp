// The accountant's mail draft: the fact block from the database, the model
// held to its figures, the draft files, and the hand-over to the desktop
// mail program through a stand-in xdg-email that records its arguments.
#include "fendrel/handover/emails.hpp"

#include <gtest/gtest.h>

#include "fendrel/llm/client.hpp"
#include "fendrel/questions/qa_sql.hpp"
#include "fendrel/util/text.hpp"
#include "handover/handover_fixture.hpp"
#include "support/fake_ollama.hpp"
#include "support/mailprogramm.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel {
namespace {

namespace fs = std::filesystem;
using util::Json;

class Mailentwurf : public test::Bestand {
 protected:
  // A business document of the month with its amounts and currency.
  std::int64_t dok(const std::string& name, const std::string& typ, const std::string& datum,
                   std::optional<long long> netto, long long ust, long long brutto, const std::string& waehrung = "EUR") {
    // The base class creates the document and the update then fills in the amounts. An empty netto
    // is stored as NULL, meaning not recognised, which differs from a net amount of 0.
    const auto id = test::Bestand::beleg("dokumente/" + name, typ, datum);
    c().execute(
        "UPDATE extractions SET net_amount_cents = ?, vat_amount_cents = ?, gross_amount_cents = ?, currency = ? "
        "WHERE document_id = ?",
        {db::Wert(netto), ust, brutto, waehrung, ll(id)});
    c().commit();
    return id;
  }
  std::string lies(const fs::path& p) { return util::read_file(p); }
};

TEST_F(Mailentwurf, FactBlockKeepsCurrenciesApartAndCountsMissingNetAmounts) {
  const auto a = dok("a.pdf", "INCOMING_INVOICE", "2026-03-02", 10000, 1900, 11900);
  // One missing net amount is enough to withhold the net sum of the whole group: the block says "1
  // von 2" instead of showing 100,00 €. VAT and gross are still added up, 119,00 + 50,00 = 169,00
  // €.
  const auto b = dok("b.pdf", "INCOMING_INVOICE", "2026-03-05", {}, 0, 5000);
  const auto r = dok("r.pdf", "OUTGOING_INVOICE", "2026-03-09", 100000, 19000, 119000);
  const auto chf = dok("chf.pdf", "INCOMING_INVOICE", "2026-03-11", 20000, 0, 20000, "CHF");
  // Lies one day outside the month and must appear neither in the sums nor among the attachments.
  dok("april.pdf", "INCOMING_INVOICE", "2026-04-01", 100, 19, 119);
  s.company.set_names({"Muster GmbH"});
  // Without a model the draft uses fixed wording around the fact block, which makes the whole body
  // comparable word for word.
  const auto d = emails::build_draft(c(), s, nullptr, "2026-03");
  const std::string erwartet =
      "Zeitraum: März 2026\n\n"
      "Währung: EUR\n"
      "Eingangsrechnungen: 2 Belege, Netto nicht erkannt (1 von 2), USt 19,00 €, Brutto 169,00 €\n"
      "Ausgangsrechnungen: 1 Beleg, Netto 1.000,00 €, USt 190,00 €, Brutto 1.190,00 €\n\n"
      "Ausgangsumsatzsteuer: 190,00 €\n"
      "Vorsteuer gesamt: 19,00 €\n"
      "USt-Differenz: 171,00 €\n"
      "Währung: CHF\n"
      "Eingangsrechnungen: 1 Beleg, Netto 200,00 CHF, USt 0,00 CHF, Brutto 200,00 CHF\n\n"
      "Ausgangsumsatzsteuer: 0,00 CHF\n"
      "Vorsteuer gesamt: 0,00 CHF\n"
      "USt-Differenz: 0,00 CHF\n\n"
      "Anhänge (4 Belege):\n- a.pdf\n- b.pdf\n- r.pdf\n- chf.pdf";
  // The VAT difference is formed per currency: 190,00 - 19,00 = 171,00 € in the euro block, while
  // the CHF block keeps its own zeros.
  EXPECT_EQ(d.fact_block, erwartet);
  std::vector<std::int64_t> ids;
  for (const auto& x : d.attachments) ids.push_back(x.document_id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a, b, r, chf})) << "CHF documents only under the CHF block";
  EXPECT_EQ(d.subject, "Unterlagen Buchhaltung März 2026");
  EXPECT_EQ(d.body, "Hallo,\n\nanbei die Unterlagen für die Buchhaltung.\n\n" + erwartet + "\n\nViele Grüße\nMuster GmbH");

  s.profil.set_steuerstatus("kleinunternehmer");
  const auto klein = emails::build_draft(c(), s, nullptr, "2026-03");
  // For a small business the VAT figures disappear from the lines and the totals give way to a
  // sentence on the tax status. The search includes the comma, since "USt" alone could also match
  // the legal reference "UStG".
  EXPECT_EQ(klein.fact_block.find(", USt"), std::string::npos);
  EXPECT_EQ(klein.fact_block.find("Vorsteuer gesamt"), std::string::npos);
  EXPECT_NE(klein.fact_block.find("Eingangsrechnungen: 1 Beleg, Netto 200,00 CHF, Brutto 200,00 CHF\n\nSteuerstatus: "
                                  "Kleinunternehmer nach § 19 UStG. Keine Umsatzsteuer auf eigenen Rechnungen, kein "
                                  "Vorsteuerabzug."),
            std::string::npos)
      << klein.fact_block;
}

TEST_F(Mailentwurf, ModelWordingIsKeptOnlyWhenItsFiguresAreInTheFacts) {
  dok("a.pdf", "INCOMING_INVOICE", "2026-03-02", 10000, 1900, 11900);
  test::FakeOllama ollama;
  ollama.add_model({.name = "qwen3:4b", .capabilities = {"completion"}});
  ollama.start();
  s.llm.set_base_url(ollama.base_url());
  llm::OllamaClient client(s);
  struct Fall {
    Json antwort;
    std::string betreff, text_anfang;
  };
  // Subject and body are not treated alike. A subject left empty once its "Betreff:" prefix is
  // removed is replaced alone, and the model's body stays. A figure missing from the facts, like
  // 999,00 €, or a blank body discards both and brings back the fixed draft.
  const std::vector<Fall> faelle = {
      {{{"subject", "betreff:   Belege März 2026"}, {"body", "Hallo,\n\nanbei 1 Beleg, Brutto 119,00 €.\n"}},
       "Belege März 2026",
       "Hallo,\n\nanbei 1 Beleg, Brutto 119,00 €."},
      {{{"subject", "Betreff:"}, {"body", "Hallo, anbei 1 Beleg."}}, "Unterlagen Buchhaltung März 2026", "Hallo, anbei"},
      {{{"subject", "Belege"}, {"body", "Hallo, es sind 999,00 € offen."}},
       "Unterlagen Buchhaltung März 2026",
       "Hallo,\n\nanbei die Unterlagen"},
      {{{"subject", "Belege"}, {"body", "   "}}, "Unterlagen Buchhaltung März 2026", "Hallo,\n\nanbei die Unterlagen"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.antwort.dump());
    // The fake server would otherwise keep the previous case's answer alongside the new one.
    ollama.clear_rules();
    test::FakeRule regel;
    regel.endpoint = "";
    regel.response = f.antwort.dump();
    ollama.add_rule(regel);
    const auto d = emails::build_draft(c(), s, &client, "2026-03", "Anna Muster", fragen::verbatim_check);
    EXPECT_EQ(d.subject, f.betreff);
    // rfind limited to position 0 is a starts-with test; the rest of the body is left open because
    // the fixed draft goes on with the fact block.
    EXPECT_EQ(d.body.rfind(f.text_anfang, 0), 0u) << d.body;
  }
  // The model saw the facts and the four instruction lines.
  const auto anfragen = ollama.requests();
  ASSERT_FALSE(anfragen.empty());
  // dump() writes the request as JSON, so line breaks appear as backslash and n. The searched
  // strings below are escaped to match.
  const auto text = anfragen.back().body.dump();
  EXPECT_NE(text.find("Faktenblock:\\nZeitraum: März 2026"), std::string::npos) << text;
  EXPECT_NE(text.find("Empfänger: Buchhaltung\\nAnrede: Hallo,\\nGrußformel: Viele Grüße\\nAbsender: Anna Muster"),
            std::string::npos)
      << text;
  // An unreachable model gives the plain draft without an error.
  s.llm.set_base_url("http://127.0.0.1:1");
  llm::OllamaClient weg(s);
  EXPECT_EQ(emails::build_draft(c(), s, &weg, "2026-03", "", fragen::verbatim_check).subject,
            "Unterlagen Buchhaltung März 2026");
}

TEST_F(Mailentwurf, DraftFilesUnderTheKeyAndOnlyExistingAttachmentsInTheMessage) {
  const auto a = dok("a.pdf", "INCOMING_INVOICE", "2026-03-02", 10000, 1900, 11900);
  const auto weg = dok("weg.pdf", "INCOMING_INVOICE", "2026-03-03", 100, 19, 119);
  // The database row stays while the stored file is gone. The document therefore remains in the
  // draft's attachment list but cannot be packed into the message.
  fs::remove(s.data_dir / "dokumente" / "weg.pdf");
  auto d = emails::build_draft(c(), s, nullptr, "2026-03");
  // The month field serves as the key in the file names, so drafts that belong to no month can be
  // stored under a key of their own.
  d.month = "erinnerung-42";
  d.subject = "Rechnung \"Nr. 1\" – Erinnerung";
  auto dateien = emails::write_draft(s, d);
  ASSERT_EQ(dateien.size(), 3u);
  for (const auto& [art, pfad] : dateien)
    EXPECT_EQ(pfad, s.data_dir / "output" / "emails" / ("email_erinnerung-42." + art));
  // The readable draft lists both documents with their ids, including the one whose file is
  // missing.
  EXPECT_EQ(lies(dateien["md"]), "# " + d.subject + "\n\n" + d.body + "\n\n## Anhänge\n\n- a.pdf (#" +
                                     std::to_string(a) + ")\n- weg.pdf (#" + std::to_string(weg) + ")");
  EXPECT_EQ(lies(dateien["txt"]), "Betreff: " + d.subject + "\n\n" + d.body + "\n");
  auto eml = lies(dateien["eml"]);
  EXPECT_EQ(eml.find("\nTo:"), std::string::npos) << "no accountant address, no To header";
  EXPECT_NE(eml.find("filename=\"a.pdf\""), std::string::npos);
  EXPECT_EQ(eml.find("weg.pdf"), std::string::npos) << "a missing stored file is left out of the message";
  EXPECT_NE(eml.find("Content-Type: application/pdf"), std::string::npos);
  // Mail messages need CRLF line ends, so each line feed must follow a carriage return.
  for (std::size_t i = eml.find('\n'); i != std::string::npos; i = eml.find('\n', i + 1)) ASSERT_EQ(eml[i - 1], '\r');
  const auto gelesen = emails::lies_entwurf(s, "erinnerung-42");
  ASSERT_TRUE(gelesen);
  EXPECT_EQ(gelesen->first, d.subject);
  EXPECT_EQ(gelesen->second, util::strip(d.body)) << "read back trimmed";

  s.email.set_to_name("Kanzlei Beispiel");
  s.email.set_to_address("kanzlei@example.org");
  // Writing again under the same key replaces the earlier files, so the message read here carries
  // the new To header.
  eml = lies(emails::write_draft(s, d)["eml"]);
  EXPECT_NE(eml.find("To: \"Kanzlei Beispiel\" <kanzlei@example.org>\r\n"), std::string::npos) << eml;
  // A key that would leave the folder is refused before anything is written.
  d.month = "../x";
  EXPECT_THROW(emails::write_draft(s, d), std::invalid_argument);
  // Reading answers such a key with an empty result, where writing throws.
  EXPECT_FALSE(emails::lies_entwurf(s, "../x"));
}

using MailProgramm = Mailentwurf;

TEST_F(MailProgramm, EveryValueReachesXdgEmailAsOneLiteralArgument) {
  dok("a.pdf", "INCOMING_INVOICE", "2026-03-02", 10000, 1900, 11900);
  const auto weg = dok("weg.pdf", "INCOMING_INVOICE", "2026-03-03", 100, 19, 119);
  fs::remove(s.data_dir / "dokumente" / "weg.pdf");
  test::Mailprogramm programm;
  auto d = emails::build_draft(c(), s, nullptr, "2026-03");
  // The subject is full of shell syntax. If a shell ever interpreted it, the touch command would
  // create the file boese, whose absence is checked below.
  d.subject = "Belege 'März' \"$(touch " + (programm.ordner() / "boese").string() + ")\" `id` ;|";
  auto [ok, satz] = emails::open_in_mail_program(s, d);
  EXPECT_TRUE(ok);
  EXPECT_EQ(satz, "Mail-Programm geöffnet.");
  // The exact list also shows what is left out: no --attach for the deleted file and no recipient
  // argument while no address is set.
  EXPECT_EQ(programm.argumente(), (std::vector<std::string>{"--utf8", "--subject", d.subject, "--body", d.body, "--attach",
                                                   (s.data_dir / "dokumente" / "a.pdf").string()}));
  EXPECT_FALSE(fs::exists(programm.ordner() / "boese"));
  EXPECT_EQ(util::read_file(s.data_dir / "output" / "emails" / "email_2026-03.body.txt"), d.body);
  (void)weg;

  s.email.set_to_address("kanzlei@example.org");
  emails::open_in_mail_program(s, d);
  // The recipient has no option of its own and comes last, after the attachments.
  EXPECT_EQ(programm.argumente().back(), "kanzlei@example.org");

  // A nonzero exit status and a program that is not there at all give the same result and the same
  // sentence, which points the user to the stored draft.
  programm.endet_mit(3);
  std::tie(ok, satz) = emails::open_in_mail_program(s, d);
  EXPECT_FALSE(ok);
  EXPECT_EQ(satz, "xdg-email nicht verfügbar, Entwurf liegt in output/emails/.");
  programm.entfernen();
  std::tie(ok, satz) = emails::open_in_mail_program(s, d);
  EXPECT_FALSE(ok);
  EXPECT_EQ(satz, "xdg-email nicht verfügbar, Entwurf liegt in output/emails/.");
}

}  // namespace
}  // namespace fendrel
