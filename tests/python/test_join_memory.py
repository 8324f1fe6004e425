"""Peak memory of joins, measured in a process of their own."""
import json
import subprocess
import sys
import textwrap

CHAIN = textwrap.dedent(
    """
    import json, resource, sys
    from rerevuziz import _core

    n = int(sys.argv[1])
    db = _core.connect(key="k", options=_core.DatabaseOptions(argon2_profile="iot"))
    for i in range(n):
        db.execute(f"CREATE TABLE t{i} (a INTEGER PRIMARY KEY, b INTEGER, c TEXT)")
        rows = ", ".join(f"({r}, {(r * 7 + i) % 30}, 'r{r % 4}')" for r in range(30))
        db.execute(f"INSERT INTO t{i} VALUES {rows}")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    tables = ", ".join(f"t{i}" for i in range(n))
    links = " AND ".join(f"t{i}.b = t{i + 1}.a" for i in range(n - 1))
    comma = db.execute(f"SELECT t0.a, t{n - 1}.c FROM {tables} WHERE {links} ORDER BY 1").rows
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    joins = " ".join(f"JOIN t{i} ON t{i - 1}.b = t{i}.a" for i in range(1, n))
    written = db.execute(f"SELECT t0.a, t{n - 1}.c FROM t0 {joins} ORDER BY 1").rows
    print(json.dumps({"same": comma == written, "rows": len(comma), "grown_kib": peak - before}))
    """
)


def test_comma_lists_linked_by_where_equalities_stay_small(tmp_path):
    script = tmp_path / "chain.py"
    script.write_text(CHAIN)
    for n in (6, 8):
        # A cross product of 30**6 rows would take gigabytes; the join takes almost nothing.
        out = subprocess.run(
            [sys.executable, str(script), str(n)], capture_output=True, text=True, timeout=120, check=True
        )
        result = json.loads(out.stdout)
        assert result["same"] and result["rows"] == 30, result
        assert result["grown_kib"] < 100 * 1024, result
