/*
 * Issues documents into a database and a data directory of their own, then checks what the audit
 * functions report about them: protection, retention date, damaged files, gaps in the numbering
 * and the CSV export with its index. The long test damages files and breaks off an issue on
 * purpose, and its later expectations depend on the order in which the documents were issued. The
 * export is also written to disk and its index compared with the CSV headers. A separate test has
 * pdfinfo open the generated procedure document.
 */
#include "fendrel/rechnungen/gobd.hpp"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cstdio>
#include <set>

#include "fendrel/util/fs.hpp"
#include "support/stellen_muster.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::rechnungen::gobd {
namespace {

namespace fs = std::filesystem;
namespace ausstellen = rechnungen::ausstellen;

class GobdTest : public ::testing::Test {
 protected:
  GobdTest()
      : speicher_("FENDREL_GERAETESPEICHER", (tmp_ / "geraet").string()),
        s_(test::stellen_einstellungen(tmp_ / "daten")), conn_(db::connect(tmp_ / "daten" / "fendrel.sqlite")) {
    migrationsdienste::migrate(conn_);
    nummern::einrichten(conn_);
  }
  // Saves a draft and issues it under a fixed date, so that numbers and dates in the expectations
  // are predictable. The id of the draft stays valid for the issued document, which is why callers
  // can use it to find the file.
  std::int64_t stelle(const std::string& kennung, const std::string& daten, const std::string& art = "rechnung") {
    const auto id = ablage::entwurf_speichern(conn_, kennung, daten, art, "", std::nullopt).first;
    ausstellen::stellen(conn_, s_, id, test::stellen_dienste(), config::Datum{2026, 10, 1});
    return id;
  }
  // Must stay the first member: the others are built from its path in declaration order, and
  // destruction in reverse order closes conn_ before the directory goes.
  test::TempDir tmp_;
  test::Umgebungsvariable speicher_;
  config::Settings s_;
  db::Connection conn_;
};

TEST_F(GobdTest, EmptyStockStateAndHeaderOnlyTables) {
  // Eight years, counted to the end of the calendar year: 2026 + 8 gives the last day of 2034.
  EXPECT_EQ(aufbewahren_bis({2026, 10, 1}).iso(), "2034-12-31");
  const auto l = lage(conn_, s_.data_dir);
  EXPECT_EQ(l["gestellt"], 0);
  EXPECT_EQ(l["schutz"], true);
  EXPECT_EQ(l["aufbewahren_bis"], "");
  EXPECT_EQ(l["letzter_export"], "");
  const auto d = export_dateien(conn_, "A & B");
  // Without any documents a table still has its header row, ended by CR LF.
  EXPECT_EQ(d.at("positionen.csv"), "Nummer;Position;Bezeichnung;Menge;Einheit;Einzelpreis;Rabatt;Netto;Steuersatz\r\n");
  EXPECT_NE(d.at("index.xml").find("<Name>A &amp; B</Name>"), std::string::npos);
  // Removing this one trigger is enough to report the protection as gone, so the answer reflects
  // the actual state of the database.
  conn_.execute("DROP TRIGGER nummern_bleiben");
  EXPECT_FALSE(schutz_aktiv(conn_));
}

TEST_F(GobdTest, FileCheckNumberStateAndAuditExport) {
  util::Json j = util::Json::parse(test::entwurf_json());
  // The semicolon is the CSV separator; it forces the quoting checked below.
  j["positionen"][0]["bezeichnung"] = "Beratung; vor Ort";
  const auto rechnung = stelle("r", util::dumps(j));
  stelle("a", test::entwurf_json(), "angebot");
  ausstellen::stornieren(conn_, s_, rechnung, "st", test::stellen_dienste(), "", config::Datum{2026, 10, 2});
  const auto zweite = stelle("r2", test::entwurf_json("Zweiter"));
  // an issue cut short after the number: reserved
  const auto halb = ablage::entwurf_speichern(conn_, "halb", test::entwurf_json(), "rechnung", "", std::nullopt).first;
  auto halt = test::stellen_dienste();
  // Breaks off at the step "eingefroren", when the number is already taken. The two invoices
  // before it hold RE-2026-0001 and 0002, so 0003 stays behind as reserved.
  halt.schritt = [](std::string_view n) {
    if (n == "eingefroren") throw std::runtime_error("halt");
  };
  EXPECT_ANY_THROW(ausstellen::stellen(conn_, s_, halb, halt, config::Datum{2026, 10, 1}));

  auto datei = [&](std::int64_t id) { return s_.data_dir / ablage::lies(conn_, id).datei; };
  std::string bytes = util::read_file(datei(rechnung));
  // Flips one bit of the last byte. The length stays the same, so a comparison of file sizes would
  // not notice it.
  bytes.back() ^= 1;
  util::write_atomic(datei(rechnung), bytes);
  fs::remove(datei(zweite));
  const auto [geprueft, befunde] = dateien_pruefen(conn_, s_.data_dir);
  EXPECT_EQ(geprueft, 4);  // invoice, offer, cancellation, second invoice
  // ASSERT, because the entries are read by index right after it.
  ASSERT_EQ(befunde.size(), 2u);
  EXPECT_EQ(befunde[0].grund, "Die Datei wurde nach dem Stellen verändert.");
  EXPECT_EQ(befunde[0].nummer, "RE-2026-0001");
  EXPECT_EQ(befunde[1].grund, "Die Datei fehlt.");
  const auto n = nummernlage(conn_);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].nummer, "RE-2026-0003");
  EXPECT_EQ(n[0].art, "reserviert");
  EXPECT_EQ(lage(conn_, s_.data_dir)["aufbewahren_bis"], "2034-12-31");

  const auto d = export_dateien(conn_, "Fennwerk GmbH");
  const std::string r = d.at("rechnungen.csv");
  EXPECT_EQ(r.find("AN-2026"), std::string::npos);  // offers stay out
  // The leading line break ties the match to the start of a row. The cancelled invoice keeps its
  // row and shows the status storniert.
  EXPECT_NE(r.find("\r\nRE-2026-0001;rechnung;Rechnung;storniert;01.10.2026;;01.10.2026;15.10.2026;;"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("\r\nST-2026-0001;storno;Storno;gestellt;02.10.2026;"), std::string::npos) << r;
  EXPECT_NE(r.find(";RE-2026-0001;Kontorhaus Brandt;;EUR;100,00;19,00;119,00;0,00;119,00;S;"), std::string::npos) << r;
  // Quantity and unit price carry four decimals, amounts two, all with a decimal comma. The text
  // is quoted because it contains the separator.
  EXPECT_NE(d.at("positionen.csv").find("RE-2026-0001;1;\"Beratung; vor Ort\";1,0000;C62;100,0000;0,00;100,00;19,00\r\n"),
            std::string::npos)
      << d.at("positionen.csv");

  // index.xml is well-formed and names every CSV with the columns it has
  const fs::path ordner = tmp_ / "export";
  fs::create_directories(ordner);
  // The files go to disk under their export names so that the URLs in the index can be resolved
  // against this folder.
  for (const auto& [name, inhalt] : d) util::write_atomic(ordner / name, inhalt);
  xmlDocPtr doc = xmlReadFile((ordner / "index.xml").c_str(), nullptr, XML_PARSE_NONET);
  ASSERT_NE(doc, nullptr);
  int tabellen = 0;
  for (xmlNode* media = xmlDocGetRootElement(doc)->children; media; media = media->next) {
    // Whitespace between elements appears as text nodes among the siblings, so each level checks
    // the node type before the name.
    if (media->type != XML_ELEMENT_NODE || std::string((const char*)media->name) != "Media") continue;
    for (xmlNode* t = media->children; t; t = t->next) {
      if (t->type != XML_ELEMENT_NODE || std::string((const char*)t->name) != "Table") continue;
      std::string url;
      std::vector<std::string> spalten;
      for (xmlNode* c = t->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        const std::string name = (const char*)c->name;
        if (name == "URL") url = (const char*)xmlNodeGetContent(c);
        if (name == "VariableLength")
          for (xmlNode* v = c->children; v; v = v->next)
            if (v->type == XML_ELEMENT_NODE && std::string((const char*)v->name) == "VariableColumn")
              for (xmlNode* w = v->children; w; w = w->next)
                if (w->type == XML_ELEMENT_NODE && std::string((const char*)w->name) == "Name")
                  spalten.push_back((const char*)xmlNodeGetContent(w));
      }
      ++tabellen;
      ASSERT_TRUE(fs::exists(ordner / url)) << url;
      const std::string inhalt = util::read_file(ordner / url);
      std::string kopf;
      // Joins the column names in index order and compares them with the first CSV line, so a
      // swapped column fails as well as a missing one.
      for (const auto& s : spalten) kopf += (kopf.empty() ? "" : ";") + s;
      EXPECT_EQ(inhalt.substr(0, inhalt.find("\r\n")), kopf) << url;
    }
  }
  xmlFreeDoc(doc);
  // Without this count, an index in which the loop finds no table would pass.
  EXPECT_EQ(tabellen, 3);
}

TEST(Verfahrensdokumentation, PdfOpens) {
  test::TempDir tmp;
  const fs::path pdf = tmp / "verfahrensdokumentation-rechnungen.pdf";
  util::write_atomic(pdf, verfahrensdokumentation("Fennwerk & Söhne", "1.0", {2026, 10, 1}));
  // Standard error is merged in so that a failure message shows what pdfinfo said. The program
  // must be installed for this test.
  const std::string befehl = "pdfinfo '" + pdf.string() + "' 2>&1";
  FILE* p = ::popen(befehl.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string aus;
  char b[256];
  while (std::fgets(b, sizeof b, p)) aus += b;
  EXPECT_EQ(::pclose(p), 0) << aus;
  // pdfinfo prints the document information, not the page text, so title and company name must be
  // in the metadata.
  EXPECT_NE(aus.find("Verfahrensdokumentation Rechnungsstellung"), std::string::npos) << aus;
  EXPECT_NE(aus.find("Fennwerk & Söhne"), std::string::npos) << aus;
}

}  // namespace
}  // namespace fendrel::rechnungen::gobd
