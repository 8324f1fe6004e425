"""Resident memory of statements that outgrow the work_memory setting: each
runs in a process of its own and must fail with the work_memory error having
held no more than 1.25 times the setting."""
import json
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import json, sys
    from rerevuziz import _core

    def rss(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024

    setup, statement, mib = json.loads(sys.argv[1])
    db = _core.connect(key="k", options=_core.DatabaseOptions(argon2_profile="iot"))
    for s in setup:
        db.execute(s)
    db.execute(f"SET work_memory = '{mib}MB'")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the high-water mark restarts here
    before = rss("VmRSS")
    try:
        db.query(statement)
        error = None
    except Exception as e:
        error = str(e)
    print(json.dumps({"grown": rss("VmHWM") - before, "error": error}))
    """
)

SHAPES = {
    # Six 20-row tables multiplied out: 64 million rows.
    "cross product": (
        [f"CREATE TABLE c{i} (a INTEGER PRIMARY KEY, b TEXT)" for i in range(6)]
        + [f"INSERT INTO c{i} VALUES " + ", ".join(f"({r}, 'v{r}')" for r in range(1, 21)) for i in range(6)],
        "SELECT count(*) FROM c0, c1, c2, c3, c4, c5",
    ),
    # Each step doubles the rows of the last, kept distinct.
    "growing recursive CTE": (
        [],
        "WITH RECURSIVE r(n, d) AS (SELECT 1, 0 UNION SELECT n * 2 + v.b, d + 1 FROM r, "
        "(SELECT 0 AS b UNION ALL SELECT 1) AS v WHERE d < 40) SELECT count(*) FROM r",
    ),
    # The same under UNION ALL: no set beside the rows, so the step's join
    # output and projected rows weigh the most.
    "growing recursive CTE, UNION ALL": (
        [],
        "WITH RECURSIVE r(n, d) AS (SELECT 1, 0 UNION ALL SELECT n * 2 + v.b, d + 1 FROM r, "
        "(SELECT 0 AS b UNION ALL SELECT 1) AS v WHERE d < 40) SELECT count(*) FROM r",
    ),
    # One row a step, each a longer text than the last.
    "widening recursive CTE": (
        [],
        "WITH RECURSIVE r(n, s) AS (SELECT 1, 'x' UNION ALL SELECT n + 1, s || '" + "y" * 64 + "' FROM r "
        "WHERE n < 9000) SELECT count(*), max(length(s)) FROM r",
    ),
}


@pytest.mark.parametrize("mib", [64, 256])
@pytest.mark.parametrize("shape", SHAPES)
def test_statement_past_work_memory_fails_within_a_quarter_over_it(shape, mib):
    setup, statement = SHAPES[shape]
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps([setup, statement, mib])],
                         capture_output=True, text=True, timeout=120, check=True)
    result = json.loads(out.stdout)
    assert result["error"] == ("invalid value: statement needs more working memory than the work_memory "
                               f"setting allows ({mib << 20} bytes)"), result
    assert result["grown"] <= 1.25 * (mib << 20), (result["grown"] / (mib << 20), result)
