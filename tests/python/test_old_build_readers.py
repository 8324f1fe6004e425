"""Files made by older builds whose views, materialized views, triggers and
indexes name join-made columns by their full names ("b.id", mj."b.id"),
some with columns renamed under them by that build
(data/make_old_reader_fixtures.py), and files whose views hold names given
whole with a '.' (users' own aliases `l.id AS "l.a"` and that build's
rename aliases) under random readers (data/make_old_alias_fixtures.py):
every reader answers with the column names and rows the making build gave,
opened, reopened, after REFRESH of every materialized view, after the
shell's .upgrade, restored from the shell's .dump (which exits 0 only
when its restore takes it whole, else names what it leaves out), and pushed
by .sync into a new file (whose receiver names what it refuses); the first
kind also after renames of what it reads (and back); and .verify finds
nothing wrong.

A reader the making build could not answer is not asked here.
"""

import json
import os
import re
import shutil
import sys

import pytest

from rerevuziz import _core
from test_cli import run, stderr_lines
from test_cli_sync import Listener, push, summary_lines
from conftest import new_file

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
READER_FILES = ["old_readers_5737de9", "old_readers_c672501"]
ALIAS_FILES = ["old_aliases_943f1941", "old_aliases_5737de9", "old_aliases_c672501"]
FILES = READER_FILES + ALIAS_FILES
PW = "pw"

sys.path.insert(0, DATA)
try:
    from make_old_reader_fixtures import answer
finally:
    sys.path.remove(DATA)


def recorded(fixture):
    with open(os.path.join(DATA, f"{fixture}.json")) as f:
        return json.load(f)


def given(r):
    """A recorded answer: its columns and rows, or None for a refusal."""
    return (r["columns"], sorted(map(repr, r["rows"]))) if "columns" in r else None


# c672501 read a name given whole with a '.' by its last part wherever it
# looked a name up (the inner level of a correlated name, a CTE's or a
# derived table's rows); 5737de9 only in a view's rows. A record does not
# say which of them wrote it: a file answers as 5737de9 read it
# (`read_by_5737de9`, where that differs; a refusal there is not asked).
READ_AS = "read_by_5737de9"


def expected(fixture, refreshed=False):
    """Each reader's answer as the making build gave it: in the session that
    made the file, or else after that build reopened it; or as 5737de9 read
    that file. `refreshed`: a materialized view's rows as its REFRESH gave
    them there."""
    out = {}
    for r in recorded(fixture)["readers"]:
        want = given(r) or given(r.get("reopened", {}))
        if READ_AS in r and given(r[READ_AS]) != want:
            want = given(r[READ_AS])
        sql = r["sql"]
        if refreshed and sql[1:2] and sql[1].startswith("REFRESH"):
            out[(sql[2],)] = want
        if want is not None:
            out[tuple(sql)] = want
    return {sql: want for sql, want in out.items() if want is not None}


def old_file(tmp_path, fixture):
    name = f"{fixture}.qdb"
    path = str(tmp_path / name)
    for side in ("", ".quorvel-keys", ".quorvel-audit"):
        shutil.copyfile(os.path.join(DATA, name + side), path + side)
    return path


def wrong_answers(db, fixture, refreshed=False):
    """The readers that answer otherwise than the making build did, with what
    they gave."""
    wrong = {}
    for sql, want in expected(fixture, refreshed).items():
        got = answer(db, list(sql))
        got = (got["columns"], sorted(repr(list(r)) for r in got["rows"])) if "columns" in got else got
        if got != want:
            wrong[" ; ".join(sql)] = got
    return wrong


def base_tables(db):
    tables = [r[0] for r in db.query("SELECT table_name FROM information_schema.tables "
                                     "WHERE table_type = 'BASE TABLE' ORDER BY 1").rows]
    return {t: [r[0] for r in db.query("SELECT column_name FROM information_schema.columns "
                                       f"WHERE table_name = '{t}' ORDER BY ordinal_position").rows]
            for t in tables}


def rename_columns_and_back(db, fixture):
    return [sql for table, columns in base_tables(db).items() for c in columns
            for sql in (f'ALTER TABLE {table} RENAME COLUMN "{c}" TO "{c}_r"',
                        f'ALTER TABLE {table} RENAME COLUMN "{c}_r" TO "{c}"')]


def rename_tables_and_back(db, fixture):
    return [sql for table in base_tables(db)
            for sql in (f"ALTER TABLE {table} RENAME TO {table}_r", f"ALTER TABLE {table}_r RENAME TO {table}")]


def refresh_all(db, fixture):
    """REFRESH of each materialized view, but one whose REFRESH its build refused."""
    refused = {r["sql"][1].split()[-1] for r in recorded(fixture)["readers"]
               if r["sql"][1:2] and r["sql"][1].startswith("REFRESH") and "error" in r}
    return [f"REFRESH MATERIALIZED VIEW {name}" for name in recorded(fixture)["matviews"] if name not in refused]


STEPS = {
    "opened": [],
    "reopened": ["reopen"],
    "refreshed": [refresh_all, "reopen"],
    "columns-renamed": [rename_columns_and_back, "reopen"],
    "tables-renamed": [rename_tables_and_back, "reopen"],
    "upgraded": ["upgrade"],
}
RENAMES = ("columns-renamed", "tables-renamed")


@pytest.mark.parametrize("fixture,step", [(f, s) for f in FILES for s in STEPS
                                           if s not in RENAMES or f in READER_FILES])
def test_old_readers_answer_as_their_build(fixture, step, tmp_path):
    path = old_file(tmp_path, fixture)
    db = _core.connect(path, key=PW)
    wrong = {}
    refreshed = refresh_all in STEPS[step]
    try:
        for action in STEPS[step]:
            if action in ("reopen", "upgrade"):
                wrong.update({f"before {action}: {k}": v for k, v in wrong_answers(db, fixture, refreshed).items()})
                db.close()
                if action == "upgrade":
                    r = shell(path, ".upgrade\n")
                    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stdout
                db = _core.connect(path, key=PW)
            else:
                for sql in action(db, fixture):
                    try:
                        db.execute(sql)
                    except Exception as e:  # named with the readers that fail
                        wrong[sql] = str(e)
        wrong.update(wrong_answers(db, fixture, refreshed))
    finally:
        db.close()
    assert not wrong, listing(wrong)


def listing(wrong):
    return "\n" + "\n".join(f"{k}: {v}" for k, v in sorted(wrong.items()))


def shell(path, stdin):
    return run(["--passphrase", PW, path], stdin=stdin)


# What .dump leaves out, by name: readers of a part of a name an earlier
# view gives whole (vmn reads a of mn's `tn.z AS "tn.a"`, which that
# build's RENAME COLUMN wrote), which only the earlier build's rows of the
# view answered to; no text this build restores names a column so.
LEFT_OUT = {
    "old_readers_5737de9": ["view 'vmn'"],
    "old_aliases_5737de9": ["materialized view 'fmd'", "view 'r10_4'", "view 'r11_5'", "view 'r1_6'", "view 'r2_3'",
                            "view 'r6_5'"],
    # Besides: irm holds the rows c672501 gave it, a correlated a read as
    # the view's; r10_6's types are not its query's; r12_4 reads "l4.a",
    # which c672501's RENAME COLUMN wrote as `l4.z AS a`.
    "old_aliases_c672501": ["materialized view 'irm'", "view 'r10_4'", "materialized view 'r10_6'", "view 'r11_5'",
                            "materialized view 'r12_4'", "view 'r1_6'", "view 'r2_3'", "view 'r3_5'", "view 'r5_3'",
                            "view 'r6_5'"],
}


def left_out(dump):
    """The relations a .dump says it left out, and whether it exited 1 for them."""
    names = [line.removeprefix("Error: .dump left out ").split(",")[0] for line in stderr_lines(dump).splitlines()]
    return dump.returncode == (1 if names else 0), names


@pytest.mark.parametrize("fixture", FILES)
def test_old_readers_restore_from_dump(fixture, tmp_path):
    src = old_file(tmp_path, fixture)
    dump = shell(src, ".dump\n")
    assert left_out(dump) == (True, LEFT_OUT.get(fixture, [])), stderr_lines(dump)
    copy = new_file(tmp_path / "restored.qdb", PW)
    restored = shell(copy, dump.stdout)
    assert (restored.returncode, stderr_lines(restored)) == (0, ""), dump.stdout
    db = _core.connect(copy, key=PW)
    try:
        wrong = wrong_answers(db, fixture)
    finally:
        db.close()
    assert not answered_otherwise(wrong, LEFT_OUT.get(fixture, [])), listing(wrong)


def answered_otherwise(wrong, left_out):
    """The wrong answers of readers that read none of the relations named
    as left out."""
    gone = {w.split()[-1].strip("'") for w in left_out}
    return {k: v for k, v in wrong.items() if not gone & set(re.findall(r"\w+", k))}


# What a sync's receiver of this build refuses of each file, pushed whole
# into a new file: what .dump leaves out, but for the materialized views it
# refreshes as they arrive (irm and r10_6 of c672501's file then hold what
# their queries give, as after REFRESH there), and with vmm, which reads mm,
# a materialized view 5737de9 refused to make. Triggers whose bodies cannot
# run here are refused too; their makers failed every write that fired them,
# so no reader asks them.
SYNC_LEFT_OUT = {
    "old_readers_5737de9": ["view 'vmm'", "view 'vmn'"],
    "old_aliases_5737de9": LEFT_OUT["old_aliases_5737de9"],
    "old_aliases_c672501": [w for w in LEFT_OUT["old_aliases_c672501"]
                            if w not in ("materialized view 'irm'", "materialized view 'r10_6'")],
}


def refused_relations(summary):
    return sorted(m.group(1) for m in re.finditer(r"^Error: ((?:view|materialized view|table) '[^']*') not synced",
                                                  summary, re.M))


@pytest.mark.parametrize("fixture", FILES)
def test_old_readers_answer_as_their_build_after_a_sync_receive(fixture, tmp_path):
    src = old_file(tmp_path, fixture)
    received = new_file(tmp_path / "received.qdb", PW)
    listener = Listener(received)
    sent = push(src, listener.port)
    heard = listener.output()
    assert summary_lines(sent) == summary_lines(heard), sent + heard
    assert refused_relations(heard) == sorted(SYNC_LEFT_OUT.get(fixture, [])), heard
    db = _core.connect(received, key=PW)
    try:
        wrong = wrong_answers(db, fixture, refreshed=True)
    finally:
        db.close()
    assert not answered_otherwise(wrong, SYNC_LEFT_OUT.get(fixture, [])), listing(wrong)


@pytest.mark.parametrize("fixture", FILES)
def test_old_readers_verify_clean(fixture, tmp_path):
    r = shell(old_file(tmp_path, fixture), ".verify\n")
    assert (r.returncode, r.stdout.endswith("No errors found.\n")) == (0, True), r.stdout
