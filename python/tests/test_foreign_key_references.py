"""Which tables a foreign-key check looks at: the references visible where the statement runs,
committed ones and a transaction's own (created, renamed, dropped), and the first violated
reference by table creation order in autocommit and in a transaction alike."""

import _morvel

Database = _morvel.database.Database
RW = _morvel.types.TxnMode.READ_WRITE


def outcome(execute, sql):
    try:
        rows = execute(sql)
    except _morvel.MorvelError as e:
        return str(e).removeprefix("error[MORVEL-E999]: constraint violation: ")
    return "ok" if rows is None else rows


def violated(table):
    return f"FOREIGN KEY constraint violated: {table}(pid)"


def test_checks_see_the_references_visible_to_the_statement():
    db = Database.new()
    for sql in [
        "CREATE TABLE p (id INTEGER PRIMARY KEY)",
        "INSERT INTO p VALUES (1), (2), (3)",
        # Names out of creation order, so a listing by name or hash would pick another first.
        "CREATE TABLE zc (pid INTEGER REFERENCES p(id))",
        "CREATE TABLE ac (pid INTEGER REFERENCES p(id))",
        "CREATE TABLE mc (pid INTEGER REFERENCES p(id))",
        "INSERT INTO zc VALUES (1)",
        "INSERT INTO ac VALUES (1)",
        "INSERT INTO mc VALUES (1)",
    ]:
        db.execute_sql(sql)
    assert outcome(db.execute_sql, "DELETE FROM p WHERE id = 1") == violated("zc")
    assert outcome(db.execute_sql, "UPDATE p SET id = 9 WHERE id = 1") == violated("zc")

    t = db.begin(RW)
    steps = [
        ("DELETE FROM p WHERE id = 1", violated("zc")),
        ("ALTER TABLE zc RENAME TO yc", "ok"),
        ("DELETE FROM p WHERE id = 1", violated("yc")),
        ("DROP TABLE yc", "ok"),
        ("UPDATE p SET id = 9 WHERE id = 1", violated("ac")),
        ("DROP TABLE ac", "ok"),
        ("DELETE FROM p WHERE id = 1", violated("mc")),
        # A table created in the transaction is referenced at once.
        ("CREATE TABLE nc (pid INTEGER REFERENCES p(id) ON DELETE CASCADE)", "ok"),
        ("INSERT INTO nc VALUES (2), (3)", 2),
        ("DELETE FROM p WHERE id = 2", 1),
        ("SELECT pid FROM nc", [{"pid": 3}]),
        ("DROP TABLE mc", "ok"),
        ("DELETE FROM p WHERE id = 1", 1),
    ]
    for sql, expected in steps:
        assert outcome(t.execute_sql, sql) == expected, sql
    t.rollback()
    # The committed references are as they were.
    assert outcome(db.execute_sql, "DELETE FROM p WHERE id = 1") == violated("zc")

    t = db.begin(RW)
    assert outcome(t.execute_sql, "DROP TABLE zc") == "ok"
    assert outcome(t.execute_sql, "CREATE TABLE bc (pid INTEGER REFERENCES p(id))") == "ok"
    assert outcome(t.execute_sql, "INSERT INTO bc VALUES (3)") == 1
    t.commit()
    assert outcome(db.execute_sql, "DELETE FROM p WHERE id = 1") == violated("ac")
    assert outcome(db.execute_sql, "DELETE FROM p WHERE id = 3") == violated("bc")
    assert outcome(db.execute_sql, "DELETE FROM p WHERE id = 2") == 1


def test_a_key_change_cascades_through_references_among_many_tables():
    db = Database.new()
    db.execute_sql("CREATE TABLE p (id INTEGER PRIMARY KEY)")
    for i in range(200):
        db.execute_sql(f"CREATE TABLE o{i} (id INTEGER PRIMARY KEY, x INTEGER)")
    db.execute_sql("CREATE TABLE c (pid INTEGER REFERENCES p(id) ON UPDATE CASCADE)")
    db.execute_sql("CREATE TABLE g (cpid INTEGER REFERENCES c(pid) ON UPDATE CASCADE)")
    db.execute_sql("INSERT INTO p VALUES (1)")
    db.execute_sql("INSERT INTO c VALUES (1)")
    db.execute_sql("INSERT INTO g VALUES (1)")
    assert outcome(db.execute_sql, "UPDATE p SET id = 2 WHERE id = 1") == 1
    assert db.execute_sql("SELECT pid FROM c") == [{"pid": 2}]
    assert db.execute_sql("SELECT cpid FROM g") == [{"cpid": 2}]
    assert outcome(db.execute_sql, "DELETE FROM p WHERE id = 2") == violated("c")


def test_a_repeated_update_sees_references_created_between_its_runs():
    db = Database.new()
    db.execute_sql("CREATE TABLE p (id INTEGER PRIMARY KEY, v INTEGER)")
    db.execute_sql("INSERT INTO p VALUES (1, 0), (2, 0), (3, 0), (4, 0), (5, 0)")
    update = "UPDATE p SET id = ? WHERE id = ?"
    assert db.execute_sql(update, [11, 1]) == 1
    t = db.begin(RW)
    assert t.execute_sql(update, [21, 11]) == 1
    t.commit()
    db.execute_sql("CREATE TABLE c (pid INTEGER REFERENCES p(id) ON UPDATE CASCADE)")
    db.execute_sql("INSERT INTO c VALUES (2), (21)")
    # The same text, in autocommit and in a transaction, now cascades to the new table.
    assert db.execute_sql(update, [12, 2]) == 1
    t = db.begin(RW)
    assert t.execute_sql(update, [22, 21]) == 1
    t.commit()
    assert sorted(r["pid"] for r in db.execute_sql("SELECT pid FROM c")) == [12, 22]
    db.execute_sql("CREATE TABLE d (pid INTEGER REFERENCES p(id))")
    db.execute_sql("INSERT INTO d VALUES (3), (4)")
    assert outcome(lambda sql: db.execute_sql(sql, [13, 3]), update) == violated("d")
    t = db.begin(RW)
    assert outcome(lambda sql: t.execute_sql(sql, [14, 4]), update) == violated("d")
    t.rollback()
    assert db.execute_sql(update, [15, 5]) == 1
    assert sorted(r["id"] for r in db.execute_sql("SELECT id FROM p")) == [3, 4, 12, 15, 22]
