// The wired road applies a supplier's EÜR rule once a document is finished.
#include "fendrel/shell/verdrahtung.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/run/pipeline.hpp"

namespace fendrel::verdrahtung {
namespace {

// The hooks are process-wide and reached by reference, so the fixture copies them on construction
// and restores them on destruction; otherwise what einrichten() installs would leak into later
// tests.
class VerdrahtungTest : public db::testing::RepoTest {
 public:
  VerdrahtungTest() : gesichert_(pipeline::hooks()) {}
  ~VerdrahtungTest() override { pipeline::hooks() = gesichert_; }

 private:
  pipeline::Hooks gesichert_;
};

TEST_F(VerdrahtungTest, FinishedDocumentTakesItsSuppliersRule) {
  auto muster = mit_extraktion("a.pdf", extraktion("Hoster GmbH"));
  // Differs from the first supplier only in letter case, so the rule must match regardless of
  // case.
  auto neu = mit_extraktion("b.pdf", extraktion("hoster gmbh"));
  euerposten::setzen(conn, muster, "edv");
  euerposten::regel_anlegen(conn, muster);
  einrichten();
  ASSERT_TRUE(pipeline::hooks().nach_beleg);
  pipeline::hooks().nach_beleg(conn, config::Settings{}, neu);
  EXPECT_EQ(euerposten::lesen(conn, neu), "edv");
  // rfind with position 0 is a prefix test; whatever follows "regel:" is not checked.
  EXPECT_EQ(euerposten::quelle(conn, neu).rfind("regel:", 0), 0u);
}

}  // namespace
}  // namespace fendrel::verdrahtung
