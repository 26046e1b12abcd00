"""What the harness fixtures share: finding a C++ harness executable,
running it with a list of steps, and parsing its result lines.

A harness prints one "step=NAME key=value ..." line per result step; the
lines after it add to that step: "text=" and "file=" (an error on one
line, its lines joined by " | "), "row=" (a row a fetch read, its values
"|"-separated, gathered into "rows_read") and "col=" (a column of a
coltypes step, gathered into "columns"). Numbers become ints.
"""

import subprocess

import build_lookup
from corvanta_gateway import real_peers

__all__ = ["find_harness", "harness_path", "parse_steps", "run_harness",
           "address_args", "gateway_params"]


def find_harness(name, env_var=None):
    """The harness executable `name`: $env_var, then $CVT_BUILD_DIR/tests,
    then build/asan and build/release of the repository
    (tests/build_lookup.py); None when none is built."""
    return build_lookup.find_harness(name, env_var)


def harness_path(name, env_var):
    """find_harness; when the harness is not built the test skips (fails
    under CI)."""
    path = find_harness(name, env_var)
    if path is None:
        real_peers.unavailable("%s is not built (cmake --build with tests)"
                               % name)
    return path


def parse_steps(out):
    steps = []
    for line in out.splitlines():
        if line.startswith("step="):
            fields = {}
            for item in line.split(" "):
                k, _, v = item.partition("=")
                fields[k] = int(v) if v.lstrip("-").isdigit() else v
            steps.append(fields)
        elif not steps:
            continue
        elif line.startswith(("text=", "file=")):
            k, _, v = line.partition("=")
            steps[-1][k] = v
        elif line.startswith("row="):
            steps[-1].setdefault("rows_read", []).append(
                line[len("row="):].split("|"))
        elif line.startswith("col="):
            steps[-1].setdefault("columns", []).append(
                line[len("col="):].split("|"))
    return steps


def run_harness(path, args, steps, timeout, banner=None, result_steps=None):
    """Runs the harness with its options and steps; checks that it ran
    every step, that its output begins with `banner` (when given) and that
    it printed a result line for each step named in `result_steps` (every
    step when None). Returns the output and its parsed steps."""
    proc = subprocess.run([path] + list(args) + list(steps),
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, (proc.stdout, proc.stderr)
    if banner is not None:
        assert proc.stdout.startswith(banner), proc.stdout
    parsed = parse_steps(proc.stdout)
    if result_steps is None:
        expected = len(steps)
    else:
        expected = sum(1 for s in steps if s.split("=")[0] in result_steps)
    assert len(parsed) == expected, (proc.stdout, proc.stderr)
    return proc.stdout, parsed


def address_args(gw, tls):
    """--address of the gateway's legacy or TLS port, with --tls."""
    port = gw.tls_port if tls else gw.port
    return ["--address", "127.0.0.1:%d" % port] + (["--tls"] if tls else [])


def gateway_params(gw, tls, params, **defaults):
    """Connection parameters of a session on the gateway: host 127.0.0.1
    and the legacy port with sslmode DISABLE, or the TLS port with
    REQUIRE; then `defaults`, then `params` (all as strings)."""
    conparams = {"host": "127.0.0.1"}
    if tls:
        conparams.update({"https_port": str(gw.tls_port),
                          "sslmode": "REQUIRE"})
    else:
        conparams.update({"dbs_port": str(gw.port), "sslmode": "DISABLE"})
    conparams.update(defaults)
    conparams.update({k: str(v) for k, v in params.items()})
    return conparams
