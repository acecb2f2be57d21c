// The backup tables at start-up: the late transport column, the superseded
// transfers of the old transport and the recovery claims of served
// downloads.

#include "vedevez/backup/backup_schema.h"

#include <gtest/gtest.h>

#include "vedevez/backup/backup_test_internal.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

using test_support::query_text;

std::string state_of(sqlite3* db) {
  return query_text(db, "SELECT id,state,transport,next,sent FROM backup_sessions ORDER BY id;") +
         query_text(db,
                    "SELECT requester,owner,created FROM backup_recovery_claims ORDER BY "
                    "requester;");
}

TEST(BackupSchema, OlderDatabaseIsBroughtUpToDateOnce) {
  test_support::TestNode node;
  backup_test::start_node(node).reset();
  {
    // The table as it was before the transport column.
    Database db;
    open_database(db, (node.path() / kVedevezDatabaseFile).string());
    exec_sql(db.get(), "ALTER TABLE backup_sessions DROP COLUMN transport;");
    exec_sql(db.get(),
             "INSERT INTO backup_sessions(id,peer,owner,direction,purpose,hash,bytes,chunks,"
             "state,created) VALUES"
             "('s1','h','o1','send','upload','x',1,1,'active',1),"
             "('s2','h','o1','send','upload','x',1,1,'complete',1),"
             "('s3','r1','o1','send','download','x',1,1,'complete',10),"
             "('s4','r2','o1','send','download','x',1,1,'active',20),"
             "('s5','r3','o1','send','download','x',1,1,'complete',30),"
             "('s6','r3','o2','send','download','x',1,1,'complete',25),"
             "('s7','o3','o3','send','download','x',1,1,'complete',5),"
             "('s8','r4','o1','receive','download','x',1,1,'complete',5);"
             "INSERT INTO backup_recovery_claims VALUES('r1','kept',99);");
  }
  auto engine = backup_test::start_node(node);
  const std::string expected =
      "s1|superseded|mail-chunks|-1|0|\n"
      "s2|complete|mail-chunks|-1|0|\n"
      "s3|complete|mail-chunks|-1|0|\n"
      "s4|superseded|mail-chunks|-1|0|\n"
      "s5|complete|mail-chunks|-1|0|\n"
      "s6|complete|mail-chunks|-1|0|\n"
      "s7|complete|mail-chunks|-1|0|\n"
      "s8|complete|mail-chunks|-1|0|\n"
      "r1|kept|99|\n"
      "r2|o1|20|\n"
      "r3|o2|25|\n";
  EXPECT_EQ(state_of(engine->db()), expected);

  // A row of the new transport stays active; a second opening changes
  // nothing.
  exec_sql(engine->db(),
           "INSERT INTO backup_sessions(id,peer,owner,direction,purpose,hash,bytes,chunks,"
           "created,transport) VALUES('s9','h','o1','send','upload','x',1,1,40,'stream');");
  engine.reset();
  engine = backup_test::start_node(node);
  EXPECT_EQ(state_of(engine->db()), expected.substr(0, expected.find("r1|")) +
                                        "s9|active|stream|-1|0|\n" +
                                        expected.substr(expected.find("r1|")));
  EXPECT_EQ(query_text(engine->db(), "SELECT sent FROM backup_requests;"), "");
}

}  // namespace
}  // namespace vedevez
