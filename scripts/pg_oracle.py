"""PostgreSQL beside this engine, for the comparison scripts.

The scripts that run statements here and in PostgreSQL 15 take their server
from here: a running one named by `--dsn` (a libpq connection string without
dbname, e.g. "host=/tmp port=5433 user=postgres"), or by default a throwaway
one this module starts: initdb into a temporary folder (C locale, trust
authentication, user postgres), the server on a free port with its socket in
that folder and no TCP listener, stopped and removed when the script ends.

initdb and postgres refuse to run as root: as root they run as the user
`postgres` (made by Debian's postgresql package), else `nobody`, through
runuser, and the folder is given to that user.

The server programs are looked for in $PG_BINDIR, then in
/usr/lib/postgresql/<version>/bin (15 first), then on PATH. Debian:
`apt-get install postgresql-15`. The client is psycopg 3
(`psycopg[binary]`, installed by scripts/bootstrap.sh).
"""

import argparse
import contextlib
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


class Unavailable(SystemExit):
    """What a newcomer lacks, said once and plainly."""

    def __init__(self, message):
        super().__init__(f"{os.path.basename(sys.argv[0])}: {message}")


def require_psycopg():
    try:
        import psycopg
    except ImportError:
        raise Unavailable("the PostgreSQL client psycopg is not installed: run `make bootstrap` "
                          "(scripts/bootstrap.sh) or `.venv/bin/python -m pip install 'psycopg[binary]'`") from None
    return psycopg


def require_engine():
    """The `rerevuziz._core` module: from PYTHONPATH, else this tree's dev build."""
    try:
        from rerevuziz import _core
    except ImportError:
        built = os.path.join(ROOT, "build", "dev", "py")
        if not os.path.isdir(os.path.join(built, "rerevuziz")):
            raise Unavailable("the module rerevuziz is not built: run `make build` (or set PYTHONPATH to a "
                              "build's py folder)") from None
        sys.path.insert(0, built)
        from rerevuziz import _core
    return _core


def start(parser: argparse.ArgumentParser):
    """The script's arguments (so --help needs nothing installed), then what
    it needs: returns (args, psycopg, the engine module). From here SIGTERM
    ends the script as SIGINT does, through every cleanup on the way out."""
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    return args, require_psycopg(), require_engine()


def add_server_options(parser: argparse.ArgumentParser):
    parser.add_argument("--dsn", metavar="CONNINFO",
                        help="a running PostgreSQL server to use, as a libpq connection string without dbname "
                        "(e.g. \"host=/tmp port=5433 user=postgres\"); its user must be able to create databases. "
                        "Default: start a throwaway server of the installed PostgreSQL")


def find_bindir():
    candidates = []
    if os.environ.get("PG_BINDIR"):
        candidates.append(os.environ["PG_BINDIR"])
    versions = sorted(glob.glob("/usr/lib/postgresql/*/bin"),
                      key=lambda p: (os.path.basename(os.path.dirname(p)) != "15", p))
    candidates += versions
    on_path = shutil.which("initdb")
    if on_path:
        candidates.append(os.path.dirname(on_path))
    for d in candidates:
        if all(os.access(os.path.join(d, p), os.X_OK) for p in ("initdb", "pg_ctl", "postgres")):
            return d
    raise Unavailable("PostgreSQL's server programs (initdb, pg_ctl, postgres) were not found in $PG_BINDIR, "
                      "/usr/lib/postgresql/*/bin or PATH: install PostgreSQL 15 (Debian: "
                      "`apt-get install postgresql-15`), or give a running server with --dsn")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_user():
    """None when this process may run the server itself; else the user to run it as."""
    if os.geteuid() != 0:
        return None
    for name in ("postgres", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
    raise Unavailable("running as root, and neither the user postgres nor nobody exists to run PostgreSQL as: "
                      "run as another user, or give a running server with --dsn")


def find_runuser():
    """runuser, which root's PATH may lack (it lives in /usr/sbin)."""
    found = shutil.which("runuser") or next(
        (p for p in ("/usr/sbin/runuser", "/sbin/runuser") if os.access(p, os.X_OK)), None)
    if found is None:
        raise Unavailable("running as root, PostgreSQL must run as another user, and runuser (util-linux) was not "
                          "found on PATH, in /usr/sbin or /sbin: run as another user, or give a running server "
                          "with --dsn")
    return found


def run_as(user, argv, **kw):
    if user is not None:
        argv = [find_runuser(), "-u", user.pw_name, "--"] + argv
    return subprocess.run(argv, check=False, capture_output=True, text=True, **kw)


@contextlib.contextmanager
def throwaway_server():
    bindir = find_bindir()
    user = server_user()
    if user is not None:
        find_runuser()
    folder = tempfile.mkdtemp(prefix="quorvel-pg-")
    data = os.path.join(folder, "data")
    log = os.path.join(folder, "server.log")
    if user is not None:
        os.chown(folder, user.pw_uid, user.pw_gid)
    port = free_port()
    started = False
    # A script ended by SIGTERM still stops its server and removes the folder.
    previous = signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        r = run_as(user, [os.path.join(bindir, "initdb"), "-D", data, "-U", "postgres", "--auth=trust",
                          "--encoding=UTF8", "--locale=C", "--no-sync"])
        if r.returncode != 0:
            raise Unavailable(f"initdb failed:\n{r.stdout}{r.stderr}")
        options = f"-p {port} -k {folder} -c listen_addresses='' -c fsync=off -c full_page_writes=off"
        r = run_as(user, [os.path.join(bindir, "pg_ctl"), "-D", data, "-l", log, "-w", "-o", options, "start"])
        if r.returncode != 0:
            with open(log, errors="replace") as f:
                raise Unavailable(f"the PostgreSQL server did not start:\n{r.stdout}{r.stderr}{f.read()}")
        started = True
        yield f"host={folder} port={port} user=postgres"
    finally:
        if started:
            run_as(user, [os.path.join(bindir, "pg_ctl"), "-D", data, "-m", "immediate", "-w", "stop"])
        shutil.rmtree(folder, ignore_errors=True)
        signal.signal(signal.SIGTERM, previous)


@contextlib.contextmanager
def server(dsn=None):
    """Yields a connection string (without dbname) of a server to compare with."""
    require_psycopg()
    if dsn:
        yield dsn
    else:
        with throwaway_server() as started:
            yield started


def scratch_database(dsn, name):
    """A fresh, empty database `name` on the server; returns an autocommit connection to it."""
    psycopg = require_psycopg()
    try:
        with psycopg.connect(dsn + " dbname=postgres", autocommit=True) as admin:
            admin.execute(f"DROP DATABASE IF EXISTS {name}")
            admin.execute(f"CREATE DATABASE {name}")
    except psycopg.OperationalError as e:
        raise Unavailable(f"cannot reach PostgreSQL at {dsn!r}: {str(e).strip()}") from None
    return psycopg.connect(dsn + f" dbname={name}", autocommit=True)


def drop_database(dsn, name):
    psycopg = require_psycopg()
    with psycopg.connect(dsn + " dbname=postgres", autocommit=True) as admin:
        admin.execute(f"DROP DATABASE IF EXISTS {name}")
