#include "fendrel/kurzbefehl.hpp"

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

}  // namespace
}  // namespace fendrel::kurzbefehl
