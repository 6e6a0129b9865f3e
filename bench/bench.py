#!/usr/bin/env python3
"""Runs the benchmark: builds the trees, checks every tool's copy against the tree's expected list,
times every tool with hyperfine, measures peak memory, cold-cache times and system calls, and writes
the report. bench/run.sh prepares the machine and calls this; see doc/benchmarks.md.

Usage: bench.py --kestrin PATH --limit PATH --work DIR [--quick] [--reuse-trees] [--trees a,b]

Exits 1 when kestrin's copy (or the limit walker's) is wrong on any tree, or the checker's self-test
fails; a peer's wrong copy is reported, not fatal.
"""

import argparse
import json
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
import time

import check_copy

BENCH = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
ALL_TREES = ["synthetic-10k", "synthetic-100k", "synthetic-1m", "worktrees-100k", "chain-5000", "chain-env-1000",
             "chain-env-5000", "flat-200k", "linux", "npm"]
# A tree whose main worktree holds registered worktrees is also run against kestrin on the main
# worktree alone, the tree named here: the copy is the same, and so should the cost be.
ALONE = {"worktrees-100k": "synthetic-100k"}
ALONE_TOOL = "kestrin, main worktree alone"
# Warm-up and timed runs per command; the 1M tree gets fewer, its checking run having warmed the cache.
RUNS = {"synthetic-10k": (2, 20), "synthetic-100k": (2, 10), "synthetic-1m": (1, 5), "worktrees-100k": (2, 10),
        "chain-5000": (2, 10),
        "chain-env-1000": (2, 10), "chain-env-5000": (1, 5), "flat-200k": (2, 10), "linux": (2, 10), "npm": (2, 10)}
COLD_RUNS = 3
# Rounds of the paired runs (kestrin and the limit in turn), after one round that is not counted.
PAIRED_ROUNDS = {"synthetic-1m": 5, "chain-env-5000": 5}
# Trees run without the peers. chain-env-5000: they stop at PATH_MAX, as chain-5000 already shows,
# and copying thousands of files one long path at a time would take them most of the run.
# worktrees-100k: none of them knows git's registry, so each would walk and copy all five worktrees.
NO_PEERS = {"chain-env-5000", "worktrees-100k"}
RSYNC_FILTERS = ["- /.git/", "- /worktrees/", "+ */", "+ .env", "+ .env.*", "- *"]


class Tool:
    def __init__(self, name, command, kind, note="", needs=None):
        self.name = name
        self.command = command if kind != "peer" else f"{{ {command}; }} 2>/dev/null; true"  # run by sh
        self.kind = kind         # kestrin, kestrin-alone, limit-copy, limit-walk or peer
        self.note = note         # how a peer's job differs from kestrin's, when it does
        self.needs = needs       # the program it cannot run without

    @property
    def copies(self):
        return self.kind != "limit-walk"

    @property
    def argv(self):
        """How to run it outside hyperfine: kestrin and the limit without a shell, so that memory and
        system calls are theirs alone."""
        return ["sh", "-c", self.command] if self.kind == "peer" else shlex.split(self.command)


def tools(kestrin, limit, src, dst, pruned=(), alone=None):
    """The tools for one tree. `pruned`: the relative paths of the registered worktrees it holds,
    which the limit is told by name; `alone`: the source of the same main worktree without them."""
    q = shlex.quote
    src, dst = q(src), q(dst)
    rsync_filters = " ".join(q("--filter=" + f) for f in RSYNC_FILTERS)
    prune = "".join(f" --prune {q(p)}" for p in pruned)
    # The peers' own exit statuses are dropped: find, cp and rsync complain about the dangling and
    # looping links they rightly pass over, and about paths too long for them. Whether their copy is
    # right is what the check says.
    alone_tool = [Tool(ALONE_TOOL, f"{q(kestrin)} --source {q(alone)} --target {dst} --quiet --format json",
                       "kestrin-alone")] if alone else []
    return [
        Tool("kestrin", f"{q(kestrin)} --source {src} --target {dst} --quiet --format json", "kestrin"),
        *alone_tool,
        Tool("limit walk+copy", f"{q(limit)} copy {src} {dst}{prune}", "limit-copy"),
        Tool("limit walk", f"{q(limit)} walk {src}{prune}", "limit-walk"),
        Tool("find + cp", f"mkdir -p {dst} && cd {src} && find . \\( -path ./.git -o -path ./worktrees \\) -type d "
             f"-prune -o \\( -name .env -o -name '.env.*' \\) -xtype f -exec cp --parents --preserve=mode -L "
             f"-t {dst} {{}} +", "peer", needs="find"),
        Tool("rsync", f"rsync -r --perms -m {rsync_filters} {src}/ {dst}/", "peer",
             "rsync either skips every symbolic link or follows every one (-L), directories too; run "
             "without -L, it leaves out the links to dotenv files", needs="rsync"),
        Tool("fd + cp", f"mkdir -p {dst} && cd {src} && fdfind -s -H -I --type f --type l -E /.git -E /worktrees "
             f"'(?s-u)^\\.env(\\..*)?$' -X cp --parents --preserve=mode -L -t {dst}", "peer",
             "fd uses both cores", needs="fdfind"),
        Tool("python os.walk", f"{q(PYTHON)} {q(os.path.join(BENCH, 'peer_os_walk.py'))} {src} {dst}", "peer"),
    ]


def run_quiet(argv, **kwargs):
    return subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)


def remove(path):
    if os.path.lexists(path):
        subprocess.run(["rm", "-rf", path], check=True)


def check_and_measure(tool, tree_dir, dst, results):
    """One separate run under /usr/bin/time: its peak memory and, for a copying tool, the check."""
    remove(dst)
    time_out = os.path.join(results, "time.txt")
    started = time.monotonic()
    status = run_quiet(["/usr/bin/time", "-v", "-o", time_out, *tool.argv]).returncode
    elapsed = time.monotonic() - started
    with open(time_out) as f:
        rss_kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))
    os.unlink(time_out)
    outcome = {"tool": tool.name, "kind": tool.kind, "note": tool.note, "command": tool.command,
               "exit_status": status, "peak_rss_kib": rss_kib, "single_run_s": elapsed}
    if tool.copies:
        found, text = check_copy.check(os.path.join(tree_dir, "expected.txt"), dst)
        outcome["check"] = text
        outcome["check_ok"] = not any(found.values())
        outcome.update({kind: len(found[kind]) for kind in check_copy.KINDS})
    remove(dst)
    return outcome


def hyperfine(tools_, dst, out, runs, warmup, prepare):
    argv = ["hyperfine", "--style", "basic", "--warmup", str(warmup), "--runs", str(runs),
            "--prepare", prepare, "--export-json", out]
    for tool in tools_:
        argv += ["--command-name", tool.name, tool.command]
    # On a shared machine nearly every run has outliers, and hyperfine's warning about them reads like
    # a failure; the paired rounds are what the ratios come from.
    run = subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True)
    sys.stdout.write("".join(line for line in run.stdout.splitlines(keepends=True)
                             if "Statistical outliers were detected" not in line))
    sys.stdout.flush()
    remove(dst)


def paired(tools_, dst, rounds):
    """Runs the tools in turn, round after round, each on a fresh target, so that a change of load on
    the machine falls on all of them alike. Returns each tool's wall, CPU (user + system) and user
    seconds per round; the first round only warms up."""
    times = {t.name: {"wall": [], "cpu": [], "user": []} for t in tools_}
    for round_ in range(rounds + 1):
        for tool in tools_:
            remove(dst)
            started = time.monotonic()
            process = subprocess.Popen(tool.argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            if round_ > 0:
                times[tool.name]["wall"].append(time.monotonic() - started)
                times[tool.name]["cpu"].append(usage.ru_utime + usage.ru_stime)
                times[tool.name]["user"].append(usage.ru_utime)
    remove(dst)
    return times


def syscall_counts(tool, dst):
    """System calls of one run, by name, from strace -c."""
    remove(dst)
    out = dst + ".strace"
    run_quiet(["strace", "-f", "-c", "-o", out, *tool.argv])
    counts = {}
    with open(out) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = int(fields[3])
    os.unlink(out)
    remove(dst)
    return counts


def same_json(kestrin_tool, alone_tool, dst):
    """Whether kestrin's JSON summary on the tree is byte for byte the one on the main worktree
    alone: the same files, copied in the same order."""
    outputs = []
    for tool in (kestrin_tool, alone_tool):
        remove(dst)
        outputs.append(subprocess.run(tool.argv, capture_output=True).stdout)
    remove(dst)
    return outputs[0] == outputs[1] and outputs[0].startswith(b'{"copied":')


def cold_cache_possible():
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("1")
        return True
    except OSError:
        return False


def machine_facts(work, kestrin):
    def out(argv):
        try:
            return subprocess.run(argv, capture_output=True, text=True).stdout.strip()
        except OSError:
            return ""
    meminfo = open("/proc/meminfo").read()
    cpu = re.search(r"^Model name:\s*(.*)$", out(["lscpu"]), re.M)
    fs = out(["findmnt", "-no", "FSTYPE", "--target", work]) or out(["stat", "-f", "-c", "%T", work])
    mount = out(["findmnt", "-no", "OPTIONS", "--target", work])
    return {
        "nproc": os.cpu_count(),
        "cpu": cpu.group(1) if cpu else platform.processor(),
        "memory_gib": round(int(re.search(r"MemTotal:\s+(\d+)", meminfo).group(1)) / 1024 / 1024, 1),
        "kernel": platform.release(),
        "filesystem": f"{fs} ({mount})" if mount else fs,
        "date": time.strftime("%Y-%m-%d"),
        "kestrin_commit": out(["git", "-C", BENCH, "describe", "--always", "--dirty"]),
        "versions": {
            "hyperfine": out(["hyperfine", "--version"]),
            "find": out(["find", "--version"]).splitlines()[0] if shutil.which("find") else "",
            "cp": out(["cp", "--version"]).splitlines()[0],
            "rsync": out(["rsync", "--version"]).splitlines()[0] if shutil.which("rsync") else "",
            "fd": out(["fdfind", "--version"]) if shutil.which("fdfind") else "",
            "python": out([PYTHON, "--version"]),
            "gcc": out(["cc", "--version"]).splitlines()[0],
        },
        "cold_cache": cold_cache_possible(),
    }


def bench_tree(name, args, results, cold):
    tree_dir = os.path.join(args.work, "trees", name)
    src = os.path.join(tree_dir, "src")
    dst = os.path.join(args.work, "dst")
    with open(os.path.join(tree_dir, "meta.json")) as f:
        meta = json.load(f)
    pruned = []
    if os.path.exists(os.path.join(tree_dir, "pruned.txt")):
        with open(os.path.join(tree_dir, "pruned.txt")) as f:
            pruned = f.read().split()
    alone = os.path.join(args.work, "trees", ALONE[name], "src") if name in ALONE else None
    all_tools = tools(args.kestrin, args.limit, src, dst, pruned, alone)
    if name in NO_PEERS:
        all_tools = [t for t in all_tools if t.kind != "peer"]
    usable = [t for t in all_tools if t.needs is None or shutil.which(t.needs)]
    for t in all_tools:
        if t not in usable:
            print(f"bench: {t.name} left out: {t.needs} is not installed", file=sys.stderr)
    print(f"== {name}: {meta['entries']} entries, {meta['expected_files']} dotenv files to copy", file=sys.stderr)
    started = time.monotonic()
    elapsed = lambda: f"{time.monotonic() - started:.0f} s"
    checks = [check_and_measure(t, tree_dir, dst, results) for t in usable]
    for c in checks:
        print(f"   {c['tool']:<16} {c.get('check', 'walk only')}  (peak RSS {c['peak_rss_kib']} KiB)", file=sys.stderr)
    print(f"   checks done after {elapsed()}", file=sys.stderr)
    record = {"tree": name, "meta": meta, "checks": checks}
    if alone:
        by_kind = {t.kind: t for t in usable}
        record["same_json_as_alone"] = same_json(by_kind["kestrin"], by_kind["kestrin-alone"], dst)
        print(f"   JSON summary the same as on the main worktree alone: {record['same_json_as_alone']}",
              file=sys.stderr)
    if shutil.which("hyperfine"):
        warmup, runs = (0, 3) if args.quick else RUNS[name]
        warm_json = os.path.join(results, f"{name}.hyperfine.json")
        hyperfine(usable, dst, warm_json, runs, warmup, f"rm -rf {shlex.quote(dst)}")
        record["warm"] = warm_json
        print(f"   warm timings done after {elapsed()}", file=sys.stderr)
        if not args.quick:
            record["paired"] = paired([t for t in usable if t.kind != "peer"], dst, PAIRED_ROUNDS.get(name, 10))
            print(f"   paired runs done after {elapsed()}", file=sys.stderr)
        if cold:
            cold_json = os.path.join(results, f"{name}.cold.json")
            cold_tools = [t for t in usable if t.kind != "peer"]
            hyperfine(cold_tools, dst, cold_json, COLD_RUNS, 0,
                      f"rm -rf {shlex.quote(dst)}; sync; echo 3 > /proc/sys/vm/drop_caches")
            record["cold"] = cold_json
            print(f"   cold timings done after {elapsed()}", file=sys.stderr)
    else:
        print("bench: hyperfine is not installed: no timings (scripts/install-deps.sh --bench)", file=sys.stderr)
    if not args.quick and shutil.which("strace"):
        record["syscalls"] = {t.name: syscall_counts(t, dst) for t in usable if t.kind != "peer"}
        print(f"   system calls counted after {elapsed()}", file=sys.stderr)
    with open(os.path.join(results, f"{name}.json"), "w") as f:
        json.dump(record, f, indent=1)
    wrong = [c for c in checks if c["kind"] != "peer" and c["kind"] != "limit-walk" and not c["check_ok"]]
    if alone and not record["same_json_as_alone"]:
        wrong.append({"tool": "kestrin", "check": "JSON summary differs from the one on the main worktree alone"})
    return wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kestrin", required=True)
    parser.add_argument("--limit", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--quick", action="store_true", help="the 10k tree only, few runs, no cold cache")
    parser.add_argument("--reuse-trees", action="store_true", help="keep trees that are already built")
    parser.add_argument("--trees", help="comma-separated subset of " + ",".join(ALL_TREES))
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    args.kestrin = os.path.abspath(args.kestrin)
    args.limit = os.path.abspath(args.limit)
    trees = ["synthetic-10k"] if args.quick else (args.trees.split(",") if args.trees else ALL_TREES)
    os.umask(0o022)

    missing = [t for t in trees if not args.reuse_trees or not os.path.exists(os.path.join(args.work, "trees", t, "meta.json"))]
    for name in trees:
        # A tree compared with its main worktree alone needs that tree too.
        alone = ALONE.get(name)
        if alone and alone not in missing and not os.path.exists(os.path.join(args.work, "trees", alone, "meta.json")):
            missing.append(alone)
    if "synthetic-10k" not in missing and not os.path.exists(os.path.join(args.work, "trees", "synthetic-10k")):
        missing.append("synthetic-10k")   # the checker's self-test copies it
    if missing:
        print(f"bench: building {', '.join(missing)}", file=sys.stderr)
        subprocess.run([PYTHON, os.path.join(BENCH, "make_trees.py"), args.work, *missing], check=True)

    failure = check_copy.self_test(args.work)
    print(f"bench: checker self-test: {failure or 'ok'}", file=sys.stderr)
    results = os.path.join(args.work, "results")
    if args.trees:
        # A subset replaces only its own trees' results, so that one tree rerun (after a disturbed
        # measurement, say) leaves the others in the report.
        os.makedirs(results, exist_ok=True)
        for name in trees:
            for suffix in (".json", ".hyperfine.json", ".cold.json"):
                remove(os.path.join(results, name + suffix))
    else:
        remove(results)
        os.makedirs(results)
    facts = machine_facts(args.work, args.kestrin)
    cold = facts["cold_cache"] and not args.quick
    with open(os.path.join(results, "machine.json"), "w") as f:
        json.dump(facts, f, indent=1)

    wrong = []
    for name in trees:
        wrong += [f"{name}: {c['tool']}: {c['check']}" for c in bench_tree(name, args, results, cold)]
    report = [PYTHON, os.path.join(BENCH, "report.py"), results]
    subprocess.run(report + (["--stdout"] if args.quick else []), check=True)
    if failure or wrong:
        for line in ([f"checker self-test: {failure}"] if failure else []) + wrong:
            print(f"bench: WRONG COPY: {line}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
