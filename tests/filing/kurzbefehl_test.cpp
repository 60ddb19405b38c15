#include "fendrel/filing/kurzbefehl.hpp"

#include <gtest/gtest.h>

#include "fendrel/util/hash.hpp"

namespace fendrel::kurzbefehl {
namespace {

TEST(Kurzbefehl, BinaryPropertyListBytes) {
  // {"b": [1, "ü", 300], "a": true, "c": {"x": "y"}} as the reference writer
  // of Apple's format lays it out with sorted keys.
  auto w = Wert::d({{"b", Wert::a({Wert::z(1), Wert::t("\xC3\xBC"), Wert::z(300)})},
                    {"a", Wert::b(true)},
                    {"c", Wert::d({{"x", Wert::t("y")}})}});
  EXPECT_EQ(util::to_hex(binaer(w)),
            "62706c6973743030d301020304050951615162516309a306070810016100fc11012cd10a0b51785179080f111315161a1c1f222527"
            "0000000000000101000000000000000c00000000000000000000000000000029");
}

TEST(Kurzbefehl, SameSourceSameBytesAndSigningNeedsAMac) {
  auto a = unsigniert();
  EXPECT_EQ(a, unsigniert());
  EXPECT_EQ(a.substr(0, 8), "bplist00");
  EXPECT_EQ(fingerabdruck(), util::sha256_hex(a));
  // The texts the import asks with, and the header the key travels in.
  for (const char* s : {"X-Fendrel-Schluessel", "dateien", "is.workflow.actions.downloadurl", "Repeat Results",
                        "WFWorkflowNoInputBehaviorAskForInput"})
    EXPECT_NE(a.find(s), std::string::npos) << s;
  auto wf = workflow();
  ASSERT_EQ(wf.dict.at("WFWorkflowActions").array.size(), 6u);
  EXPECT_EQ(wf.dict.at("WFWorkflowImportQuestions").array[1].dict.at("Text").text,
            "Schlüssel aus fendrel (Seite Handy, Abschnitt Teilen)");
  try {
    bauen("/tmp/fendrel-teilen.shortcut");
    FAIL();
  } catch (const KurzbefehlFehler& e) {
    EXPECT_STREQ(e.what(), "Signieren geht nur auf einem Mac (shortcuts sign).");
  }
}

// The actions refer to each other by UUID: the request must take its address
// from the first question, its key from the second, each file from the loop,
// and the notification must show what the loop collected.
TEST(Kurzbefehl, ActionsTakeTheirValuesFromTheRightOutputs) {
  auto wf = workflow();
  const auto& a = wf.dict.at("WFWorkflowActions").array;
  ASSERT_EQ(a.size(), 6u);
  auto par = [&](std::size_t i) -> const Wert& { return a[i].dict.at("WFWorkflowActionParameters"); };
  auto uuid = [&](std::size_t i) { return par(i).dict.at("UUID").text; };
  auto quelle = [](const Wert& token) {
    const auto& anhang = token.dict.at("Value").dict.at("attachmentsByRange").dict.at("{0, 1}");
    return std::make_pair(anhang.dict.at("OutputUUID").text, anhang.dict.at("OutputName").text);
  };
  const auto& laden = par(3);
  EXPECT_EQ(a[3].dict.at("WFWorkflowActionIdentifier").text, "is.workflow.actions.downloadurl");
  EXPECT_EQ(quelle(laden.dict.at("WFURL")), std::make_pair(uuid(0), std::string("Text")));
  const auto& kopf = laden.dict.at("WFHTTPHeaders").dict.at("Value").dict.at("WFDictionaryFieldValueItems").array.at(0);
  EXPECT_EQ(kopf.dict.at("WFKey").dict.at("Value").dict.at("string").text, "X-Fendrel-Schluessel");
  EXPECT_EQ(quelle(kopf.dict.at("WFValue")), std::make_pair(uuid(1), std::string("Text")));
  const auto& feld = laden.dict.at("WFFormValues").dict.at("Value").dict.at("WFDictionaryFieldValueItems").array.at(0);
  EXPECT_EQ(feld.dict.at("WFItemType").zahl, 5);
  EXPECT_EQ(feld.dict.at("WFValue").dict.at("Value").dict.at("Value").dict.at("VariableName").text, "Repeat Item");
  // The loop's start and end belong together; the notification reads the end.
  EXPECT_EQ(par(2).dict.at("GroupingIdentifier").text, par(4).dict.at("GroupingIdentifier").text);
  EXPECT_EQ(par(2).dict.at("WFControlFlowMode").zahl, 0);
  EXPECT_EQ(par(4).dict.at("WFControlFlowMode").zahl, 2);
  EXPECT_EQ(quelle(par(5).dict.at("WFNotificationActionBody")), std::make_pair(uuid(4), std::string("Repeat Results")));
  // The import questions fill the two text actions.
  const auto& fragen = wf.dict.at("WFWorkflowImportQuestions").array;
  ASSERT_EQ(fragen.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(fragen[i].dict.at("ActionIndex").zahl, static_cast<std::int64_t>(i));
    EXPECT_TRUE(par(i).dict.count(fragen[i].dict.at("ParameterKey").text));
  }
}

}  // namespace
}  // namespace fendrel::kurzbefehl
