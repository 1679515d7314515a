"""One database, one lock: every name of an open database is refused, from another process
and from this one, and a database reached through a symbolic link keeps the link."""

import os
import subprocess
import sys

import pytest

import _morvel

Database = _morvel.database.Database

HOLDER = """
import sys
import _morvel
db = _morvel.database.Database.open(sys.argv[1])
db.execute_sql("INSERT INTO t VALUES (2)")
print("open", flush=True)
sys.stdin.readline()
db.close()
"""


def _child_env():
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.realpath(_morvel.__file__))
    env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    return env


def _names(tmp_path):
    os.symlink("x.morvel", tmp_path / "y.morvel")
    os.link(tmp_path / "x.morvel", tmp_path / "z.morvel")
    (tmp_path / "sub").mkdir()
    os.symlink(tmp_path, tmp_path / "alias")
    return [
        "x.morvel",
        "./x.morvel",
        "x.morvel.d",
        "x.morvel.d/",
        "x.morvel.d/.",
        "sub/../x.morvel",
        "sub/../x.morvel.d/.",
        "alias/x.morvel",
        "y.morvel",
        "z.morvel",
        str(tmp_path / "x.morvel"),
    ]


@pytest.fixture
def database(tmp_path, monkeypatch):
    db = Database.open(str(tmp_path / "x.morvel"))
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    db.execute_sql("INSERT INTO t VALUES (1)")
    db.close()
    monkeypatch.chdir(tmp_path)
    return tmp_path


def _expect_refused(name):
    with pytest.raises(_morvel.MorvelError) as err:
        Database.open(name)
    assert err.value.code == "MORVEL-PY999"
    assert "already open" in str(err.value)


def test_every_name_of_a_database_open_in_another_process_is_refused(database):
    names = _names(database)
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, "x.morvel"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        env=_child_env(),
        text=True,
    )
    try:
        assert holder.stdout.readline() == "open\n"
        for name in names:
            _expect_refused(name)
    finally:
        holder.communicate("\n", timeout=60)
    assert holder.returncode == 0
    assert os.path.islink("y.morvel")
    assert not os.path.exists("y.morvel.d") and not os.path.exists("z.morvel.d")
    db = Database.open("x.morvel")
    assert sorted(r["id"] for r in db.execute_sql("SELECT id FROM t")) == [1, 2]
    db.close()


def test_every_name_of_a_database_open_here_is_refused(database):
    names = _names(database)
    db = Database.open("y.morvel")  # through the link
    for name in names:
        _expect_refused(name)
    db.execute_sql("INSERT INTO t VALUES (3)")
    db.close()
    assert os.path.islink("y.morvel")
    db = Database.open("x.morvel")
    assert sorted(r["id"] for r in db.execute_sql("SELECT id FROM t")) == [1, 3]
    db.close()


def test_empty_container_without_working_directory_is_refused_as_damaged(tmp_path):
    path = tmp_path / "empty.morvel"
    path.write_bytes(b"")
    with pytest.raises(_morvel.MorvelError) as err:
        Database.open(str(path))
    assert "incomplete" in str(err.value)
    assert path.read_bytes() == b""
    assert not (tmp_path / "empty.morvel.d").exists()
