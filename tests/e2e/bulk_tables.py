"""Tables of the bulk tests filled on the simulated gateway."""


def fill_keys(gw, table, rows):
    """The table table of one INTEGER column k holding 1 to rows."""
    gw.query("CREATE TABLE %s (k INTEGER)" % table)
    gw.query("INSERT INTO %s VALUES " % table + ", ".join(
        "(%d)" % i for i in range(1, rows + 1)))


def fill_mixed(gw, rows):
    """The table big: rows rows of mixed types with NULLs in every
    nullable column."""
    gw.query("CREATE TABLE big (k INTEGER, name VARCHAR(40), amount FLOAT, "
             "big BIGINT, small SMALLINT)")
    gw.query(
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n "
        "WHERE k < %d) INSERT INTO big SELECT k, "
        "CASE WHEN k %% 7 = 0 THEN NULL ELSE 'name ' || k || ' ' || "
        "substr('abcdefghijklmnopqrstuvwxyz', 1 + k %% 26) END, "
        "CASE WHEN k %% 5 = 0 THEN NULL ELSE k / 8.0 - 1000 END, "
        "CASE WHEN k %% 11 = 0 THEN NULL ELSE k * 40000000000 END, "
        "CASE WHEN k %% 13 = 0 THEN NULL ELSE k %% 30000 - 15000 END "
        "FROM n" % rows)
