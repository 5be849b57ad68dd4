// The JDBC driver: executeBatch of 1,000 rows, a batch with a failing row in the middle, a statement
// executed often enough to be prepared on the server, errors at Parse, Bind and Execute, and an
// aborted transaction. Connects to PGHOST:PGPORT/PGDATABASE as PGUSER.
import java.sql.*;

public class JdbcBatch {
  static void attempt(Connection c, String sql, Object... args) {
    try (PreparedStatement ps = c.prepareStatement(sql)) {
      for (int i = 0; i < args.length; i++) ps.setObject(i + 1, args[i]);
      ps.execute();
    } catch (SQLException e) {
      System.out.println("error " + e.getSQLState());
    }
  }

  public static void main(String[] a) throws Exception {
    String url = "jdbc:postgresql://" + System.getenv("PGHOST") + ":" + System.getenv("PGPORT") + "/"
        + System.getenv("PGDATABASE");
    try (Connection c = DriverManager.getConnection(url, System.getenv("PGUSER"), "")) {
      try (Statement s = c.createStatement()) {
        s.execute("CREATE TEMP TABLE jb (id int PRIMARY KEY, v text)");
      }
      // 1,000 rows in one batch
      try (PreparedStatement ps = c.prepareStatement("INSERT INTO jb (id, v) VALUES (?, ?)")) {
        for (int i = 1; i <= 1000; i++) {
          ps.setInt(1, i);
          ps.setString(2, "row " + i);
          ps.addBatch();
        }
        ps.executeBatch();
      }
      try (Statement s = c.createStatement()) {
        s.executeQuery("SELECT count(*) FROM jb").close();   // the round trip after the batch
      }
      // a batch with a failing row in the middle
      try (PreparedStatement ps = c.prepareStatement("INSERT INTO jb (id, v) VALUES (?, ?)")) {
        for (int i = 0; i < 20; i++) {
          ps.setInt(1, i == 10 ? 5 : 2000 + i);
          ps.setString(2, "b");
          ps.addBatch();
        }
        ps.executeBatch();
      } catch (BatchUpdateException e) {
        System.out.println("batch error " + e.getSQLState());
      }
      try (Statement s = c.createStatement()) {
        s.executeQuery("SELECT count(*) FROM jb").close();
      }
      // a statement batch of different texts, one failing
      try (Statement s = c.createStatement()) {
        s.addBatch("UPDATE jb SET v = 'u1' WHERE id = 1");
        s.addBatch("UPDATE jb SET v = 'u2' WHERE id = 2");
        s.addBatch("INSERT INTO jb (id, v) VALUES (3, 'dup')");
        s.addBatch("UPDATE jb SET v = 'u4' WHERE id = 4");
        s.executeBatch();
      } catch (BatchUpdateException e) {
        System.out.println("batch error " + e.getSQLState());
      }
      // executed more than five times: the driver switches to a named server-side statement
      try (PreparedStatement ps = c.prepareStatement("SELECT id, v FROM jb WHERE id = ?")) {
        for (int i = 1; i <= 8; i++) {
          ps.setInt(1, i);
          ps.executeQuery().close();
        }
        ps.setString(1, "abc");   // a text where an int was bound: the driver parses again, which fails
        try {
          ps.executeQuery().close();
        } catch (SQLException e) {
          System.out.println("error " + e.getSQLState());
        }
        ps.setInt(1, 9);
        ps.executeQuery().close();
      }
      attempt(c, "SELECT 1 FROM WHERE");                          // syntax error at Parse
      attempt(c, "SELECT v FROM jb_no_such_table WHERE id = ?", 1); // unknown table at Parse
      attempt(c, "SELECT ?::int AS n", "abc");                      // bad value at Bind
      attempt(c, "SELECT 10 / ? AS q", 0);                          // folded at Bind
      attempt(c, "SELECT 10 / (id - id) FROM jb WHERE id = ?", 1);  // while executing
      attempt(c, "INSERT INTO jb (id, v) VALUES (?, 'dup')", 6);    // unique violation
      // an aborted transaction
      c.setAutoCommit(false);
      attempt(c, "INSERT INTO jb (id, v) VALUES (?, 'tx')", 3000);
      attempt(c, "INSERT INTO jb (id, v) VALUES (?, 'dup')", 7);
      attempt(c, "SELECT v FROM jb WHERE id = ?", 8);
      attempt(c, "SELECT 21 AS in_failed_tx");
      c.rollback();
      // a batch inside a transaction, failing in the middle
      try (PreparedStatement ps = c.prepareStatement("INSERT INTO jb (id, v) VALUES (?, ?)")) {
        for (int i = 0; i < 300; i++) {
          ps.setInt(1, i == 150 ? 9 : 4000 + i);
          ps.setString(2, "t");
          ps.addBatch();
        }
        ps.executeBatch();
      } catch (BatchUpdateException e) {
        System.out.println("batch error " + e.getSQLState());
      }
      c.rollback();
      c.setAutoCommit(true);
      attempt(c, "SELECT count(*) FROM jb");
    }
  }
}
