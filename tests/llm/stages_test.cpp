/*
 * Runs classification, extraction, tag suggestion and the reading of party names through the real
 * client against a scripted model server. Each server test first registers an answer, then calls
 * the stage, and checks both the returned value and the request body the server recorded. A rule
 * has to be in place before the stage is called, because the request is sent during that call. The
 * mapping of document types, the shortening of long texts and the prompt texts are checked without
 * a server.
 */
#include <gtest/gtest.h>

#include "fendrel/llm/classify.hpp"
#include "fendrel/llm/extract.hpp"
#include "fendrel/llm/prompts.hpp"
#include "fendrel/util/text.hpp"
#include "support/fake_ollama.hpp"

namespace fendrel::llm {
namespace {

using test::FakeOllama;
using test::FakeRule;
using util::Json;

// A text of `n` code points whose head and tail are recognisable.
std::string text_of(size_t n) {
  std::string s;
  // Every tenth code point is "ä", two bytes in UTF-8, and the rest run from 'b' to 'j'. So 2500
  // code points take 2750 bytes, and a cut that counted bytes would land in the wrong place.
  for (size_t i = 0; i < n; ++i) s += (i % 10 == 0) ? "ä" : std::string(1, static_cast<char>('a' + i % 10));
  return s;
}

class StagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The models are registered before the server starts, and base_url() is read only afterwards.
    for (auto& m : FakeOllama::standard_models()) server.add_model(m);
    server.start();
    ClientOptions o;
    o.base_url = server.base_url();
    client = std::make_unique<OllamaClient>(o);
  }
  // An empty match_system leaves the rule open to any system text; a phrase ties it to one prompt.
  // With times at 0 the rule keeps answering, which the tests that send two requests need.
  void answer(const std::string& response, const std::string& match_system = {}, int times = 0) {
    FakeRule r;
    r.response = response;
    r.match_system = match_system;
    r.times = times;
    server.add_rule(r);
  }
  // Returns null JSON when nothing was sent, so back() is never called on an empty list.
  Json last_generate() {
    auto calls = server.requests("/api/generate");
    return calls.empty() ? Json() : calls.back().body;
  }
  models::LlmClassification verdict(const std::string& doc_type) {
    return models::LlmClassification::from_json(
        Json{{"doc_type", doc_type}, {"direction", "unknown"}, {"language", "de"}, {"confidence", 0.9}});
  }
  FakeOllama server;
  std::unique_ptr<OllamaClient> client;
};

// The limit is 2500 code points, 1500 from the head and 1000 from the tail. At 2501 the code point
// at index 1500 gives way to the marker and the tail starts at 2501 - 1000 = 1501. The marker is
// not counted in the limit, so that prompt has 2507 code points.
TEST_F(StagesTest, ClassificationSeesHeadAndTailOfLongTextsInStrictMode) {
  answer(R"({"doc_type": "receipt", "direction": "incoming", "language": "de", "confidence": 0.8})");
  std::string exact = text_of(2500);
  auto c = run_classification(*client, exact);
  EXPECT_EQ(c.doc_type, "receipt");
  EXPECT_EQ(resolve_document_type(c), models::DocumentType::RECEIPT);
  Json body = last_generate();
  EXPECT_EQ(body["prompt"], exact);
  EXPECT_EQ(body["system"], prompts::CLASSIFY_SYSTEM);
  EXPECT_EQ(body["format"], models::LlmClassification::json_schema());

  std::string longer = text_of(2501);
  run_classification(*client, longer);
  std::string expected = util::substr_cp(longer, 0, 1500) + "\n[...]\n" + util::substr_cp(longer, 1501, 1000);
  EXPECT_EQ(last_generate()["prompt"], expected);
  EXPECT_EQ(classification_excerpt(longer), expected);
}

// An invoice stays unresolved even though the direction is given as "outgoing": the type alone
// decides here. A null confidence is accepted.
TEST(Classify, ProvisionalDocumentTypes) {
  auto of = [](const std::string& t) {
    return resolve_document_type(models::LlmClassification::from_json(
        Json{{"doc_type", t}, {"direction", "outgoing"}, {"language", "pl"}, {"confidence", nullptr}}));
  };
  EXPECT_EQ(of("invoice"), models::DocumentType::INVOICE_UNRESOLVED);
  EXPECT_EQ(of("receipt"), models::DocumentType::RECEIPT);
  EXPECT_EQ(of("bank_statement"), models::DocumentType::BANK_DOCUMENT);
  EXPECT_EQ(of("expense"), models::DocumentType::EXPENSE);
  EXPECT_EQ(of("other"), models::DocumentType::OTHER);
}

// The default limit is 20000 code points, split into 12000 and 8000. A text of exactly that length
// comes back unchanged with the flag false; with 20001 only index 12000 is lost.
TEST(Extract, TruncateMiddleKeepsSixtyFortyAroundTheMarker) {
  std::string whole = text_of(20000);
  EXPECT_EQ(truncate_middle(whole), std::make_pair(whole, false));
  std::string longer = text_of(20001);
  auto [cut, shortened] = truncate_middle(longer);
  EXPECT_TRUE(shortened);
  EXPECT_EQ(cut, util::substr_cp(longer, 0, 12000) + "\n[... gekürzt ...]\n" + util::substr_cp(longer, 12001, 8000));
  auto [small, s2] = truncate_middle(text_of(4001), 4000);
  EXPECT_TRUE(s2);
  EXPECT_EQ(util::codepoint_length(small), 4000 + util::codepoint_length("\n[... gekürzt ...]\n"));
  // substr() counts bytes, so the 2400 code points of the head (60 percent of 4000) are first
  // turned into their byte length.
  EXPECT_EQ(small.substr(0, util::substr_cp(small, 0, 2400).size()), util::substr_cp(text_of(4001), 0, 2400));
}

TEST_F(StagesTest, InvoiceExtractionGoesInJsonModeWithTheShapeHintAndTheHintInTheSystemText) {
  answer(R"({"document_date": "15.08.2026", "gross_amount": 119.0, "vat_rate": 19,
             "line_items": [{"description": "Hosting", "net_amount": "100,00"}]})");
  std::string text = text_of(20001);
  // The text is one code point over the limit, so the flag must come back true along with the
  // record.
  auto [raw, shortened] = run_extraction(*client, text, verdict("invoice"), "Earlier corrections: x");
  EXPECT_TRUE(shortened);
  EXPECT_EQ(raw.document_date, "15.08.2026");
  EXPECT_EQ(raw.gross_amount, "119.0");  // numbers become their text
  EXPECT_EQ(raw.vat_rate, "19");
  ASSERT_EQ(raw.line_items.size(), 1u);
  EXPECT_EQ(raw.line_items[0].net_amount, "100,00");

  Json body = last_generate();
  EXPECT_EQ(body["format"], "json");
  EXPECT_EQ(body["prompt"], truncate_middle(text).first);  // the hint never enters the user text
  std::string system = body["system"];
  // The order is fixed: prompt, then the hint, then the JSON instruction with the shape.
  std::string head = prompts::EXTRACT_INVOICE_SYSTEM + "\n\nEarlier corrections: x\n\nReturn ONLY a JSON object";
  EXPECT_EQ(system.substr(0, head.size()), head);
  EXPECT_NE(system.find("\n{\"document_date\": \"string or null\", \"invoice_number\": \"string or null\", "),
            std::string::npos);
  std::string tail =
      "\"line_items\": [{\"description\": \"string or null\", \"quantity\": \"string or null\", \"unit_price\": "
      "\"string or null\", \"net_amount\": \"string or null\", \"vat_rate\": \"string or null\", \"vat_amount\": "
      "\"string or null\", \"gross_amount\": \"string or null\"}]}";
  EXPECT_EQ(system.substr(system.size() - tail.size()), tail);
}

// Both rules are active at once and each is chosen by a phrase from its prompt, so a stage that
// sent the wrong prompt would not get the answer expected here.
TEST_F(StagesTest, ReceiptAndOtherKindsUseTheirOwnRecordsAndPrompts) {
  // Fields the receipt record lacks stay empty even when the model fills them.
  answer(R"({"supplier": "REWE", "vat_rate": "7", "customer": "Erfunden", "iban": "DE00"})",
         "RECEIPT / till slip");
  answer(R"({"supplier": "Sparkasse", "iban": "DE02 1203 0000 0000 2020 51", "line_items": [{"description": "x"}]})",
         "neither\na classic invoice");
  auto [receipt, s1] = run_extraction(*client, "Kassenbon", verdict("expense"));
  EXPECT_FALSE(s1);
  EXPECT_EQ(receipt.supplier, "REWE");
  EXPECT_EQ(receipt.vat_rate, "7");
  EXPECT_EQ(receipt.customer, std::nullopt);
  EXPECT_EQ(receipt.iban, std::nullopt);
  EXPECT_EQ(receipt.payment_due_date, std::nullopt);
  Json body = last_generate();
  // rfind with position 0 tests for a prefix. Without a hint the instruction follows the prompt
  // directly, with no empty paragraph between them.
  EXPECT_EQ(std::string(body["system"]).rfind(prompts::EXTRACT_RECEIPT_SYSTEM + "\n\nReturn ONLY", 0), 0u);
  EXPECT_NE(std::string(body["system"]).find("\"line_items\": [{"), std::string::npos);
  EXPECT_EQ(std::string(body["system"]).find("\"customer\""), std::string::npos);

  // A bank statement uses the third record, which has an IBAN but no line items, so the item in
  // the answer is dropped.
  auto [statement, s2] = run_extraction(*client, "Kontoauszug", verdict("bank_statement"));
  EXPECT_EQ(statement.supplier, "Sparkasse");
  EXPECT_EQ(statement.iban, "DE02 1203 0000 0000 2020 51");
  EXPECT_TRUE(statement.line_items.empty());
  std::string system = last_generate()["system"];
  EXPECT_EQ(system.rfind(prompts::EXTRACT_OTHER_SYSTEM + "\n\nReturn ONLY", 0), 0u);
  // The shape is taken from the first brace to the end, so this prompt must not contain a brace of
  // its own.
  EXPECT_EQ(system.substr(system.find('{')),
            R"({"document_date": "string or null", "supplier": "string or null", "customer": "string or null", )"
            R"("description": "string or null", "net_amount": "string or null", "vat_amount": "string or null", )"
            R"("gross_amount": "string or null", "currency": "string or null", "iban": "string or null"})");
}

// Numbers are turned into text, but true is not. The stage asks a second time, gets the same
// answer and then throws, hence two requests.
TEST_F(StagesTest, InvalidExtractionAnswersPassThroughAsInvalidOutput) {
  answer(R"({"supplier": true})");  // a flag is no text, twice
  EXPECT_THROW(run_extraction(*client, "Rechnung", verdict("invoice")), LlmInvalidOutput);
  EXPECT_EQ(server.requests("/api/generate").size(), 2u);
}

// "Software" and "software." become one tag, " Hosting " is trimmed, and "Rechnung" and "x" are
// dropped, so seven entries leave four. The limit applies after this cleaning: two raw entries
// would have given only "software".
TEST_F(StagesTest, TagSuggestionsAreCleanedAndNeverFail) {
  answer(R"({"tags": ["Software", "software.", "Rechnung", "x", " Hosting ", "Domain", "Cloud"]})");
  EXPECT_EQ(suggest_tags(*client, "text"), (std::vector<std::string>{"software", "hosting", "domain", "cloud"}));
  Json body = last_generate();
  EXPECT_EQ(body["system"], prompts::TAGS_SYSTEM);  // strict: no field admits null
  EXPECT_EQ(body["format"], tag_suggestion_spec().schema);
  EXPECT_EQ(suggest_tags(*client, "text", 2), (std::vector<std::string>{"software", "hosting"}));

  // The earlier rule is removed so that the failing one answers. The server error ends in an empty
  // list, not in an exception.
  server.clear_rules();
  FakeRule broken;
  broken.status = 500;
  broken.error = "boom";
  server.add_rule(broken);
  EXPECT_TRUE(suggest_tags(*client, "text").empty());
}

TEST_F(StagesTest, PartyNamesAreCopiedOrNothing) {
  // This rule answers once, which leaves the second call to the rule added below. The text of 7000
  // code points is cut to 6000 plus the marker.
  answer(R"({"empfaenger_feld": "Anna Beispiel", "briefkopf": "Müller GmbH", "fusszeile": null})", "", 1);
  auto p = lies_parteien(*client, text_of(7000));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->empfaenger_feld, "Anna Beispiel");
  EXPECT_EQ(p->briefkopf, "Müller GmbH");
  EXPECT_EQ(p->fusszeile, std::nullopt);
  Json body = last_generate();
  EXPECT_EQ(body["format"], "json");
  EXPECT_EQ(util::codepoint_length(body["prompt"].get<std::string>()),
            6000 + util::codepoint_length("\n[... gekürzt ...]\n"));
  // Unlike in extraction, a number is not turned into text here: the whole result is empty.
  answer(R"({"empfaenger_feld": 42})");
  EXPECT_EQ(lies_parteien(*client, "text"), std::nullopt);
}

TEST(Prompts, EndWithALineBreakAndShareTheExtractionRules) {
  for (const auto* p : {&prompts::CLASSIFY_SYSTEM, &prompts::EXTRACT_RULES, &prompts::TAGS_SYSTEM,
                        &prompts::PARTEIEN_LESEN_SYSTEM, &prompts::INTENT_SYSTEM, &prompts::BEFEHL_SYSTEM,
                        &prompts::SQL_SYSTEM, &prompts::ANSWER_SYSTEM, &prompts::EMAIL_SYSTEM}) {
    // This must stop the test, because back() on an empty string is undefined.
    ASSERT_FALSE(p->empty());
    EXPECT_EQ(p->back(), '\n');
  }
  for (const auto* p : {&prompts::EXTRACT_INVOICE_SYSTEM, &prompts::EXTRACT_RECEIPT_SYSTEM,
                        &prompts::EXTRACT_OTHER_SYSTEM}) {
    // The size is checked first so that the subtraction below cannot wrap around. Being strictly
    // longer also means that each prompt has text of its own before the shared rules.
    ASSERT_GT(p->size(), prompts::EXTRACT_RULES.size());
    EXPECT_EQ(p->substr(p->size() - prompts::EXTRACT_RULES.size()), prompts::EXTRACT_RULES);
  }
  // The space before the line break is part of the expected text, so trimming trailing blanks in
  // the prompts breaks this check.
  EXPECT_NE(prompts::TAGS_SYSTEM.find("\"steuerberatung\"). \n"), std::string::npos);
  EXPECT_NE(prompts::CLASSIFY_SYSTEM.find("bank_statement (Kontoauszug/wyciąg/relevé)"), std::string::npos);
  EXPECT_NE(prompts::EXTRACT_RULES.find("(é, à, ü, ß, ą, ę, ł, ż). Never transliterate.\n"), std::string::npos);
}

}  // namespace
}  // namespace fendrel::llm
