// Test helper run as a second process: runs the SQL of argv[2] on the SQLite
// database argv[1] through its own connection, as another program would.
// Exit 0: done, 1: SQLite refused, 2: wrong call.
#include <sqlite3.h>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) sqlite3_busy_timeout(db, 5000);
  char* fehler = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, argv[2], nullptr, nullptr, &fehler);
  if (rc != SQLITE_OK) std::cerr << (fehler ? fehler : sqlite3_errstr(rc)) << "\n";
  sqlite3_free(fehler);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}
