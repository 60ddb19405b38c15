// Jobs, mail hand-over log, IMAP state and messages, chat history.
#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"

namespace fendrel::db {
namespace {

using testing::RepoTest;
using util::Json;

TEST_F(RepoTest, StaleJobsAreClosedOnce) {
  auto a = job_start(conn, "process", "scheduler");
  auto b = job_start(conn, "mail", "manual");
  auto c = job_start(conn, "process", "cli");
  job_finish(conn, c, "DONE", Json{{"verarbeitet", 3}});
  // c is a "process" job too, but it has finished, so the running one is a, although a is older.
  EXPECT_EQ(running_job(conn, "process")->operator[]("id").as_int(), a);
  EXPECT_EQ(latest_job(conn)->operator[]("id").as_int(), c);
  EXPECT_EQ(latest_job(conn, "mail")->operator[]("id").as_int(), b);
  // Compared as stored text, so the space after the colon is part of the expected format.
  EXPECT_EQ((*latest_job(conn))["summary"].as_text(), "{\"verarbeitet\": 3}");

  // Only a and b are still open; c keeps its DONE result. The second call finds nothing left to
  // close and returns 0.
  EXPECT_EQ(close_stale_jobs(conn), 2);
  EXPECT_EQ(close_stale_jobs(conn), 0);
  auto job = conn.query_one("SELECT * FROM jobs WHERE id = ?", {static_cast<long long>(a)});
  EXPECT_EQ((*job)["status"].as_text(), "ERROR");
  EXPECT_FALSE((*job)["finished_at"].is_null());
  EXPECT_EQ((*job)["summary"].as_text(), "{\"error\": \"abgebrochen (Programm beendet)\"}");
  EXPECT_FALSE(running_job(conn, "process"));
  EXPECT_FALSE(latest_job(conn, "backup"));
}

TEST_F(RepoTest, MailLogKeepsNamesAsWritten) {
  log_email(conn, "2024-05", "stb@example.org", "Belege Mai", {"Übersicht.pdf", "b.zip"}, "smtp");
  log_email(conn, "2024-06", "stb@example.org", "Belege Juni", {}, "gmail");
  auto rows = list_email_log(conn);
  ASSERT_EQ(rows.size(), 2u);
  // Newest first: the June entry was logged last.
  EXPECT_EQ(rows[0]["month"].as_text(), "2024-06");
  EXPECT_EQ(rows[1]["attachments"].as_int(), 2);
  EXPECT_EQ(rows[1]["attachment_names"].as_text(), "[\"Übersicht.pdf\", \"b.zip\"]");
  EXPECT_EQ(list_email_log(conn, 1).size(), 1u);
}

TEST_F(RepoTest, ImapStateAndMessages) {
  save_imap_state(conn, "konto", "INBOX", 7, 10);
  // The same account and folder again: the row is overwritten, so the last uid moves from 10 to 12
  // and the error text is added.
  save_imap_state(conn, "konto", "INBOX", 7, 12, std::string("Zeitüberschreitung"));
  save_imap_state(conn, "andere", "INBOX", 1, 1);
  auto s = get_imap_state(conn, "konto", "INBOX");
  EXPECT_EQ((*s)["last_uid"].as_int(), 12);
  EXPECT_EQ((*s)["last_error"].as_text(), "Zeitüberschreitung");
  EXPECT_EQ(list_imap_state(conn)[0]["account"].as_text(), "andere");

  auto a = beleg("a.pdf");
  auto b = beleg("b.pdf");
  std::string lang(300, 'x');
  log_imap_message(conn, "konto", "INBOX", 7, 1, "<m1>", lang, std::nullopt, 2, a);
  // The same message with another document is a row of its own, since one mail can deliver several
  // files.
  log_imap_message(conn, "konto", "INBOX", 7, 1, "<m1>", lang, std::nullopt, 2, b);
  log_imap_message(conn, "konto", "INBOX", 7, 1, "<m1>", lang, std::nullopt, 2, a);  // repeat: ignored
  log_imap_message(conn, "konto", "INBOX", 7, 2, "<m2>", "Werbung", "x@y", -1, std::nullopt);
  // The repeat must be ignored without a document as well. SQLite treats NULLs as distinct in a
  // unique index, so a plain unique constraint over the document column would let this second row
  // in.
  log_imap_message(conn, "konto", "INBOX", 7, 2, "<m2>", "Werbung", "x@y", -1, std::nullopt);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM imap_messages").as_int(), 3);
  // The 300-character subject is cut to 200, and a missing sender is stored as empty text, not
  // NULL.
  EXPECT_EQ(conn.scalar("SELECT length(subject) FROM imap_messages LIMIT 1").as_int(), 200);
  EXPECT_EQ(conn.scalar("SELECT sender FROM imap_messages LIMIT 1").as_text(), "");
  EXPECT_TRUE(imap_message_seen(conn, "konto", "INBOX", 7, 2));
  // The number before the uid belongs to the key: uid 2 was logged under 7, so under 8 it counts
  // as a different message.
  EXPECT_FALSE(imap_message_seen(conn, "konto", "INBOX", 8, 2));

  soft_delete(conn, {b});
  auto liste = list_imap_messages(conn);
  ASSERT_EQ(liste.size(), 2u);  // the message not taken is not listed
  EXPECT_EQ(liste[0]["file_name"].as_text(), "b.pdf");  // trashed documents included
  auto dokumente = list_imap_message_documents(conn, *get_imap_message(conn, liste[0]["id"].as_int()));
  ASSERT_EQ(dokumente.size(), 2u);
  EXPECT_EQ(dokumente[0]["document_id"].as_int(), a);
  EXPECT_EQ(dokumente[1]["status"].as_text(), "PENDING");
}

// The document alt arrives twice, 40 days and 1 day ago, and neu arrives now. Within 30 days only
// neu counts, because alt first came earlier; within 60 days both do, and alt counts once despite
// its two rows.
TEST_F(RepoTest, MailDocumentsCountTheirFirstArrivalOnly) {
  auto alt = beleg("alt.pdf");
  auto neu = beleg("neu.pdf");
  log_imap_message(conn, "k", "INBOX", 1, 1, {}, {}, {}, 1, alt);
  log_imap_message(conn, "k", "INBOX", 1, 9, {}, {}, {}, 1, alt);
  log_imap_message(conn, "k", "INBOX", 1, 10, {}, {}, {}, 1, neu);
  conn.execute("UPDATE imap_messages SET fetched_at = datetime('now', '-40 days') WHERE uid = 1");
  conn.execute("UPDATE imap_messages SET fetched_at = datetime('now', '-1 days') WHERE uid = 9");
  conn.commit();
  EXPECT_EQ(count_mail_documents_since(conn, 30), 1);
  EXPECT_EQ(count_mail_documents_since(conn, 60), 2);
}

TEST_F(RepoTest, ChatHistoryPerConversation) {
  for (int i = 1; i <= 5; ++i) {
    chat_merken(conn, "F" + std::to_string(i), "A" + std::to_string(i), {{i, "b" + std::to_string(i) + ".pdf"}},
                "frage", std::string("g1"), Json{{"n", i}});
  }
  // Stored without a conversation; it matters again when g1 is cleared below.
  chat_merken(conn, "alt", "alt");
  chat_merken(conn, "andere", "x", {}, "befehl", std::string("g2"));
  // One time for all entries, so the expected order cannot come from the time column.
  conn.execute("UPDATE chat_verlauf SET zeit = '2026-10-14 09:30:12'");
  // Unreadable sources must yield an empty list for F5 and not make the whole history fail.
  conn.execute("UPDATE chat_verlauf SET quellen = 'kaputt' WHERE frage = 'F5'");
  conn.commit();

  // The limit picks the newest two entries of g1, but they come back oldest first: F4, then F5.
  auto v = chat_verlauf(conn, 2, std::string("g1"));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].frage, "F4");
  EXPECT_EQ(v[1].frage, "F5");
  EXPECT_EQ(v[0].zeit, "14.10. 09:30");
  EXPECT_EQ(v[0].quellen, (std::vector<std::pair<std::int64_t, std::string>>{{4, "b4.pdf"}}));
  EXPECT_TRUE(v[1].quellen.empty());
  // Without a conversation the first entry is "alt" and not the older F1, so entries of g1 are
  // left out.
  EXPECT_EQ(chat_verlauf(conn)[0].frage, "alt");
  EXPECT_EQ(chat_letzte_anfrage(conn, "g1"), (Json{{"n", 5}}));
  EXPECT_FALSE(chat_letzte_anfrage(conn, "g2"));
  // A single entry gives the time as stored; the history list shortens it to day, month and
  // minutes.
  EXPECT_EQ(chat_eintrag(conn, v[0].id)->zeit, "2026-10-14 09:30:12");
  EXPECT_FALSE(chat_eintrag(conn, 999));

  // Six are F1 to F5 plus "alt". The entry of g2 survives and is the one removed by the final
  // call, which names no conversation.
  EXPECT_EQ(chat_leeren(conn, std::string("g1")), 6);  // with the old entries without conversation
  EXPECT_EQ(chat_verlauf(conn, 40, std::string("g2")).size(), 1u);
  EXPECT_EQ(chat_leeren(conn), 1);
}

}  // namespace
}  // namespace fendrel::db
