// Tags, saved filters and reminders.
#include "fendrel/db/repository_schlagworte.hpp"

#include <gtest/gtest.h>

#include <map>

#include "db/repo_fixture.hpp"

namespace fendrel::db {
namespace {

using testing::RepoTest;

// Adds helpers to the repository fixture that turn query rows into plain pairs, so that a test can
// compare the whole list, order included, in one expectation.
class SchlagwortTest : public RepoTest {
 public:
  // Pairs of name and source in the order tags_for_document returns them; the expectations below
  // therefore check the sorting too.
  std::vector<std::pair<std::string, std::string>> tags_von(std::int64_t id) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : tags_for_document(conn, id)) out.emplace_back(r["name"].as_text(), r["source"].as_text());
    return out;
  }
  // (field, value) of the tag entries in the journal, oldest first.
  std::vector<std::pair<std::string, std::string>> tag_eintraege() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : conn.query("SELECT feld, wert_json FROM verbund_journal WHERE tabelle = 'schlagwort' ORDER BY id"))
      out.emplace_back(r[0].as_text(), r[1].as_text());
    return out;
  }
  // Today's local date moved by `tage`, as the database clock sees it.
  std::string tag(int tage) {
    // SQLite's date modifier needs a form like "+3 day" or "-5 day". std::to_string already brings
    // the minus sign, so only zero and positive offsets get a sign in front.
    return conn.scalar("SELECT date('now', 'localtime', ?)", {(tage >= 0 ? "+" : "") + std::to_string(tage) + " day"})
        .as_text();
  }
};

// upsert_tag returns the existing id when the trimmed name matches without regard to case. The
// first spelling and the first colour stay.
TEST_F(SchlagwortTest, NamesAreTrimmedAndCompareWithoutCase) {
  auto id = upsert_tag(conn, "  Dringend ", "#f00");
  EXPECT_EQ(upsert_tag(conn, "dringend", "#0f0"), id);
  EXPECT_EQ(upsert_tag(conn, "DRINGEND"), id);
  auto r = conn.query_one("SELECT name, color FROM tags WHERE id = ?", {id});
  EXPECT_EQ((*r)["name"].as_text(), "Dringend");
  EXPECT_EQ((*r)["color"].as_text(), "#f00");  // an existing tag keeps its colour
  EXPECT_NE(upsert_tag(conn, "Steuer 2025"), id);
  // A tab counts as blank as well. The refused names must not leave a transaction open, which the
  // last line checks.
  for (const char* leer : {"", "   ", "\t"}) EXPECT_THROW(upsert_tag(conn, leer), RepositoryWertFehler) << leer;
  EXPECT_FALSE(conn.in_transaction());
}

// A link's source can rise from llm to manuell but not fall back, and only links made by hand are
// journalled. The steps build on each other, so their order matters.
TEST_F(SchlagwortTest, APersonsTagSurvivesTheModelsSuggestions) {
  auto doc = beleg("a.pdf");
  // Four suggestions give 3 links: the blank one is dropped and " miete " is trimmed.
  EXPECT_EQ(replace_llm_tags(conn, doc, {"Reise", "  ", " miete ", "Büro"}), 3);
  // Sorted without regard to case; a plain byte order would put miete after Reise.
  EXPECT_EQ(tags_von(doc), (std::vector<std::pair<std::string, std::string>>{
                               {"Büro", "llm"}, {"miete", "llm"}, {"Reise", "llm"}}));
  EXPECT_TRUE(tag_eintraege().empty());  // suggestions are no decisions

  // The person attaches a suggested tag: it becomes theirs and travels.
  auto reise = upsert_tag(conn, "reise");
  // Without a source argument the link counts as made by hand. The journal carries the tag's
  // stored spelling Reise, not the reise used for the lookup.
  attach_tag(conn, doc, reise);
  EXPECT_EQ(tag_eintraege(), (std::vector<std::pair<std::string, std::string>>{{"Reise", "true"}}));
  // A later suggestion with the same link does not take it back.
  attach_tag(conn, doc, reise, "llm");
  // Returns 2 although Reise was already linked: the count covers the accepted suggestions, not
  // new links. Büro and miete go, since they were only suggested earlier.
  EXPECT_EQ(replace_llm_tags(conn, doc, {"Hotel", "REISE"}), 2);
  EXPECT_EQ(tags_von(doc), (std::vector<std::pair<std::string, std::string>>{{"Hotel", "llm"}, {"Reise", "manuell"}}));
  // Attaching again by hand is journalled again; an unknown source is refused.
  attach_tag(conn, doc, reise);
  // One entry for each of the two attachments by hand; the llm attachment in between wrote none.
  EXPECT_EQ(tag_eintraege().size(), 2u);
  EXPECT_THROW(attach_tag(conn, doc, reise, "automatisch"), RepositoryWertFehler);
  // Empty suggestions drop the old ones only.
  EXPECT_EQ(replace_llm_tags(conn, doc, {}), 0);
  EXPECT_EQ(tags_von(doc), (std::vector<std::pair<std::string, std::string>>{{"Reise", "manuell"}}));
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(SchlagwortTest, DetachJournalsOnlyARemovedLink) {
  auto doc = beleg("a.pdf");
  auto t = upsert_tag(conn, "Versicherung");
  // Nothing is linked yet, so the count is 0 and other devices have nothing to learn from the
  // journal.
  EXPECT_EQ(detach_tag(conn, doc, t), 0);
  EXPECT_TRUE(tag_eintraege().empty());
  attach_tag(conn, doc, t);
  EXPECT_EQ(detach_tag(conn, doc, t), 1);
  EXPECT_EQ(tag_eintraege(),
            (std::vector<std::pair<std::string, std::string>>{{"Versicherung", "true"}, {"Versicherung", "false"}}));
  // The key is the document's checksum, never its row id.
  EXPECT_EQ(conn.scalar("SELECT DISTINCT schluessel FROM verbund_journal WHERE tabelle = 'schlagwort'").as_text(),
            "sha-a.pdf");
}

// The count n leaves out trashed documents but takes in links from either source.
TEST_F(SchlagwortTest, TagListCountsActiveDocumentsMostUsedFirst) {
  auto a = beleg("a.pdf"), b = beleg("b.pdf"), c = beleg("c.pdf");
  auto haus = upsert_tag(conn, "Haus"), auto_ = upsert_tag(conn, "Auto"), leer = upsert_tag(conn, "leer");
  (void)leer;
  for (auto d : {a, b, c}) attach_tag(conn, d, haus);
  attach_tag(conn, a, auto_, "llm");
  attach_tag(conn, b, auto_);
  // Haus drops from 3 to 2 and so ties with Auto, which makes the name decide. A tag without
  // documents is still listed, with 0.
  soft_delete(conn, {c});
  std::vector<std::pair<std::string, std::int64_t>> liste;
  for (const auto& r : list_tags(conn)) liste.emplace_back(r["name"].as_text(), r["n"].as_int());
  EXPECT_EQ(liste, (std::vector<std::pair<std::string, std::int64_t>>{{"Auto", 2}, {"Haus", 2}, {"leer", 0}}));

  EXPECT_EQ(delete_tag(conn, haus), 1);
  EXPECT_EQ(delete_tag(conn, haus), 0);
  // Deleting the tag takes its links along, so no document keeps a reference to a missing tag.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM document_tags WHERE tag_id = ?", {haus}).as_int(), 0);
  EXPECT_EQ(tags_von(a), (std::vector<std::pair<std::string, std::string>>{{"Auto", "llm"}}));
}

// The trimmed name identifies a saved filter. Saving under a known name replaces the query but
// leaves id and position alone.
TEST_F(SchlagwortTest, SavedFilterKeepsIdAndPlaceWhenReplaced) {
  auto offen = save_filter(conn, " Offen ", R"({"workflow":"OPEN"})");
  auto bahn = save_filter(conn, "Bahn", R"({"search":"bahn"})");
  // The name was first saved as " Offen " with spaces, so finding it again depends on the
  // trimming.
  auto neu = save_filter(conn, "Offen", R"({"workflow":"OPEN","unpaid":true})");
  EXPECT_EQ(neu, offen);
  auto liste = list_filters(conn);
  ASSERT_EQ(liste.size(), 2u);
  EXPECT_EQ(liste[0]["id"].as_int(), offen);  // by position, not by name
  EXPECT_EQ(liste[0]["query_json"].as_text(), R"({"workflow":"OPEN","unpaid":true})");
  EXPECT_EQ(liste[1]["id"].as_int(), bahn);
  // Gives both filters the same position, so that only the name can decide their order.
  conn.execute("UPDATE saved_filters SET position = 0");
  EXPECT_EQ(list_filters(conn)[0]["name"].as_text(), "Bahn");  // equal places: by name
  EXPECT_THROW(save_filter(conn, " ", "{}"), RepositoryWertFehler);
  EXPECT_EQ(delete_filter(conn, bahn), 1);
  EXPECT_EQ(delete_filter(conn, bahn), 0);
  EXPECT_FALSE(conn.in_transaction());
}

// Document, due date and kind together identify a reminder. A repeated upsert returns the same id
// and must not bring a dismissed reminder back.
TEST_F(SchlagwortTest, SecondUpsertOfAReminderChangesOnlyItsNote) {
  auto doc = beleg("a.pdf");
  auto id = upsert_reminder(conn, doc, "2026-03-01", "manual", "anrufen");
  dismiss_reminder(conn, id);
  EXPECT_EQ(upsert_reminder(conn, doc, "2026-03-01", "manual", "mailen"), id);
  auto alle = reminders_for_document(conn, doc);
  ASSERT_EQ(alle.size(), 1u);
  EXPECT_EQ(alle[0]["note"].as_text(), "mailen");
  EXPECT_FALSE(alle[0]["dismissed_at"].is_null());
  EXPECT_NE(upsert_reminder(conn, doc, "2026-03-01", "payment"), id);  // another kind is another reminder
  // Only dates in the form 2026-03-01 are accepted, and only known kinds. The count of 2 below
  // shows that neither refused call left a row.
  EXPECT_THROW(upsert_reminder(conn, doc, "01.03.2026"), RepositoryWertFehler);
  EXPECT_THROW(upsert_reminder(conn, doc, "2026-03-01", "irgendwann"), RepositoryWertFehler);
  EXPECT_EQ(reminders_for_document(conn, doc).size(), 2u);
  EXPECT_FALSE(conn.in_transaction());
}

// Each document carries one circumstance that may remove a reminder from the open list, and the
// table below says which kinds it affects.
TEST_F(SchlagwortTest, OpenRemindersLeaveOutWhatHasNoDeadlineAnyMore) {
  auto offen = mit_extraktion("offen.pdf", extraktion("A"));
  auto bezahlt = mit_extraktion("bezahlt.pdf", extraktion("B"));
  auto ruhend = mit_extraktion("ruhend.pdf", extraktion("C"));
  auto doppelt = mit_extraktion("doppelt.pdf", extraktion("A"));
  auto geloescht = mit_extraktion("geloescht.pdf", extraktion("D"));
  auto alt = mit_extraktion("alt.pdf", extraktion("E", "2019-05-01"));
  set_workflow_status(conn, {bezahlt}, models::WorkflowStatus::PAID);
  // Dormancy is set directly in the table. It ends the payment deadline only; the manual and
  // skonto reminders of the same document stay.
  conn.execute("UPDATE extractions SET ruhend_seit = '2026-01-01' WHERE document_id = ?", {ruhend});
  set_duplicate(conn, doppelt, offen);
  conn.commit();
  soft_delete(conn, {geloescht});

  // One reminder to create, with its due date as an offset from today and whether the open list
  // must show it.
  struct Fall {
    std::int64_t doc;
    std::string kind;
    int tage;
    bool gelistet;
  };
  // Payment reminders drop out for paid, dormant, duplicate and trashed documents. A warranty
  // reminder outlives payment, and an old document date alone removes nothing. Five of the nine
  // remain.
  const std::vector<Fall> faelle = {
      {offen, "payment", 3, true},     {bezahlt, "payment", 1, false}, {bezahlt, "garantie", 400, true},
      {ruhend, "payment", -5, false},  {ruhend, "manual", -2, true},   {ruhend, "skonto", 2, true},
      {doppelt, "payment", 0, false},  {geloescht, "payment", 0, false}, {alt, "payment", 0, true},
  };
  std::map<std::int64_t, const Fall*> nach_id;
  // The pointers refer into faelle, which is constant and outlives the map, so they stay valid.
  for (const auto& f : faelle) nach_id[upsert_reminder(conn, f.doc, tag(f.tage), f.kind)] = &f;

  std::vector<int> tage;
  for (const auto& r : list_reminders(conn)) {
    // at() throws for an id that was not created here, so an unexpected row fails the test instead
    // of being skipped.
    const Fall* f = nach_id.at(r["id"].as_int());
    EXPECT_TRUE(f->gelistet) << r["file_name"].as_text() << " " << f->kind;
    EXPECT_EQ(r["days_left"].as_int(), f->tage);
    tage.push_back(f->tage);
  }
  EXPECT_EQ(tage, (std::vector<int>{-2, 0, 2, 3, 400}));  // by due date
  // The earliest one is the manual reminder of the dormant document, two days overdue, hence
  // supplier C.
  auto r0 = list_reminders(conn).front();
  EXPECT_EQ(r0["supplier"].as_text(), "C");
  EXPECT_EQ(r0["gross_amount_cents"].as_int(), 11900);
  EXPECT_EQ(r0["workflow_status"].as_text(), "OPEN");

  // until, the capture boundary (undated documents stay) and dismissals
  EXPECT_EQ(list_reminders(conn, tag(2)).size(), 3u);
  conn.execute("UPDATE extractions SET document_date = NULL WHERE document_id = ?", {ruhend});
  // With a boundary only alt.pdf falls away, 5 less 1. Both reminders of the now undated document
  // stay.
  EXPECT_EQ(list_reminders(conn, std::nullopt, false, "2024-01-01").size(), 4u);  // alt.pdf of 2019 drops
  auto erster = list_reminders(conn).front()["id"].as_int();
  EXPECT_EQ(dismiss_reminder(conn, erster), 1);
  // Dismissing twice, or an unknown id, counts 0, so the caller can tell whether anything changed.
  EXPECT_EQ(dismiss_reminder(conn, erster), 0);
  EXPECT_EQ(dismiss_reminder(conn, 99999), 0);
  EXPECT_EQ(list_reminders(conn).size(), 4u);
  EXPECT_EQ(list_reminders(conn, std::nullopt, true).size(), 5u);

  auto z = reminder_counts(conn);
  // The counts follow the open list: 5 less the dismissed one. Today's single reminder is that of
  // alt.pdf; the duplicate and the trashed document are also due today but do not count.
  EXPECT_EQ(z.gesamt, 4);
  EXPECT_EQ(z.ueberfaellig, 0);  // the overdue one was dismissed
  EXPECT_EQ(z.heute, 1);
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(SchlagwortTest, NotifiedMarksAndDeletion) {
  auto doc = beleg("a.pdf");
  // b is created second but is due first, so the order checked below cannot come from the ids.
  auto a = upsert_reminder(conn, doc, "2026-02-01"), b = upsert_reminder(conn, doc, "2026-01-01", "manual");
  // An empty list is allowed and must mark nothing; b staying unmarked further down confirms it.
  mark_reminder_notified(conn, {});
  mark_reminder_notified(conn, {a});
  auto alle = reminders_for_document(conn, doc);
  ASSERT_EQ(alle.size(), 2u);
  EXPECT_EQ(alle[0]["id"].as_int(), b);  // by due date
  EXPECT_TRUE(alle[0]["notified_at"].is_null());
  EXPECT_FALSE(alle[1]["notified_at"].is_null());
  EXPECT_EQ(delete_reminder(conn, a), 1);
  EXPECT_EQ(delete_reminder(conn, a), 0);
  EXPECT_EQ(reminders_for_document(conn, doc).size(), 1u);
}

}  // namespace
}  // namespace fendrel::db
