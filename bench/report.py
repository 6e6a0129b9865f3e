#!/usr/bin/env python3
"""Turns a results directory of bench.py into the tables and the plot of doc/benchmarks.md.

Usage: report.py RESULTS [--stdout]

Without --stdout it rewrites the part of doc/benchmarks.md between the "results:begin" and
"results:end" markers (the text around them is kept) and draws doc/benchmarks.png with gnuplot; with
--stdout it prints the tables instead and touches nothing.
"""

import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOC = os.path.join(ROOT, "doc", "benchmarks.md")
PLOT = os.path.join(ROOT, "doc", "benchmarks.png")
BEGIN, END = "<!-- results:begin -->", "<!-- results:end -->"
ORDER = ["synthetic-10k", "synthetic-100k", "synthetic-1m", "worktrees-100k", "chain-5000", "chain-env-1000",
         "chain-env-5000", "flat-200k", "linux", "npm"]
SCALING = ["synthetic-10k", "synthetic-100k", "synthetic-1m"]
REFERENCE = "limit walk+copy"
WALK_REFERENCE = "limit walk"
ALONE = "kestrin, main worktree alone"  # kestrin on the main worktree without the worktrees it holds
NESTED = "worktrees-100k"
MARKS = "¹²³⁴⁵⁶"


def load(results):
    with open(os.path.join(results, "machine.json")) as f:
        machine = json.load(f)
    trees = {}
    for name in ORDER:
        path = os.path.join(results, f"{name}.json")
        if not os.path.exists(path):
            continue
        with open(path) as f:
            record = json.load(f)
        for key in ("warm", "cold"):
            if key in record:
                with open(record[key]) as f:
                    record[key] = {r["command"]: r for r in json.load(f)["results"]}
        trees[name] = record
    return machine, trees


def seconds(value):
    if value >= 1:
        return f"{value:.2f} s"
    if value >= 0.001:
        return f"{value * 1000:.1f} ms"
    return f"{value * 1e6:.0f} µs"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def rate(entries, secs):
    per_second = entries / secs
    return f"{per_second / 1e6:.2f} M/s" if per_second >= 1e6 else f"{per_second / 1e3:.0f} k/s"


def tree_table(record):
    warm = record.get("warm", {})
    cold = record.get("cold", {})
    entries = record["meta"]["entries"]
    reference = warm.get(REFERENCE, {}).get("median")
    cold_reference = cold.get(REFERENCE, {}).get("median")
    rows = ["| tool | copy check | median | min | max | × limit walk+copy | CPU × limit | entries/s | peak RSS | "
            "cold median (× limit) |",
            "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    notes = []
    for check in record["checks"]:
        name = check["tool"]
        timing = warm.get(name)
        verdict = check.get("check", "— (walks only)")
        if check.get("note"):
            notes.append(f"{MARKS[len(notes)]} {name}: {check['note']}.")
            verdict += f" {MARKS[len(notes) - 1]}"
        if timing:
            cells = [seconds(timing["median"]), seconds(timing["min"]), seconds(timing["max"]),
                     f"{timing['median'] / reference:.2f}×" if reference else "—",
                     f"{cpu(timing) / cpu(warm[REFERENCE]):.2f}×" if reference else "—",
                     rate(entries, timing["median"])]
        else:
            cells = ["—"] * 6
        cold_cell = "—"
        if name in cold:
            cold_cell = seconds(cold[name]["median"])
            if cold_reference:
                cold_cell += f" ({cold[name]['median'] / cold_reference:.2f}×)"
        rows.append(f"| {name} | {verdict} | " + " | ".join(cells) + f" | {mib(check['peak_rss_kib'])} | {cold_cell} |")
    return "\n".join(rows) + ("\n\n" + "\n".join(notes) if notes else "")


def cpu(timing):
    """Mean user + system time: less moved than the wall time by other work on the machine."""
    return timing["user"] + timing["system"]


def median_of(trees, tree, tool, key="warm"):
    return trees.get(tree, {}).get(key, {}).get(tool, {}).get("median")


def rss_of(trees, tree, tool):
    for check in trees.get(tree, {}).get("checks", []):
        if check["tool"] == tool:
            return check["peak_rss_kib"]
    return None


def paired_ratio(record, reference, key):
    """The median over rounds of kestrin's time divided by the reference's in the same round."""
    times = record.get("paired", {})
    if "kestrin" not in times or reference not in times or key not in times["kestrin"]:
        return None
    # A short run can show no user time at all (the kernel splits CPU time between user and system by
    # sampling); such a round says nothing about the ratio.
    ratios = sorted(k / r for k, r in zip(times["kestrin"][key], times[reference][key]) if r > 0)
    if not ratios:
        return None
    middle = len(ratios) // 2
    return ratios[middle] if len(ratios) % 2 else (ratios[middle - 1] + ratios[middle]) / 2


def targets(trees):
    """The goals, each judged on its most load-proof figure: the paired ratio where there is one (the
    tools run in turn, round after round), else hyperfine's; the other figures stand beside it."""
    rows = ["| target | figure | judged on | other figures | |", "|---|---:|---|---|---|"]

    def row(label, value, limit, unit, how, others=""):
        met = "met" if value <= limit else "**missed**"
        rows.append(f"| {label} | {value:.3f}{unit} | {how} | {others} | {met} |")

    def ratio(label, tree, reference, limit, key="wall"):
        record = trees.get(tree, {})
        warm = record.get("warm", {})
        if "kestrin" not in warm or reference not in warm:
            return
        if key == "user":
            hyper = warm["kestrin"]["user"] / warm[reference]["user"]
            others = f"hyperfine (mean user time) {hyper:.3f}×"
        else:
            hyper = warm["kestrin"]["median"] / warm[reference]["median"]
            others = f"hyperfine {hyper:.3f}× (CPU {cpu(warm['kestrin']) / cpu(warm[reference]):.3f}×)"
        paired = paired_ratio(record, reference, key)
        if paired is None:
            row(label, hyper, limit, "×", "hyperfine")
        else:
            if key == "wall":
                others = f"paired CPU {paired_ratio(record, reference, 'cpu'):.3f}×; " + others
            row(label, paired, limit, "×", f"paired {'user time' if key == 'user' else 'wall time'}", others)

    ratio("synthetic-10k: kestrin ≤ 1.25 × limit walk+copy", "synthetic-10k", REFERENCE, 1.25)
    for tree in ["synthetic-100k", "synthetic-1m", "linux", "npm"]:
        ratio(f"{tree}: kestrin ≤ 1.10 × limit walk+copy", tree, REFERENCE, 1.10)
    ratio(f"{NESTED}: kestrin ≤ 1.10 × kestrin on the main worktree alone", NESTED, ALONE, 1.10)
    ratio(f"{NESTED}: kestrin ≤ 1.10 × limit walk+copy (told the worktrees by name)", NESTED, REFERENCE, 1.10)
    if "same_json_as_alone" in trees.get(NESTED, {}):
        same = trees[NESTED]["same_json_as_alone"]
        rows.append(f"| {NESTED}: the same JSON summary as on the main worktree alone | "
                    f"{'byte-identical' if same else 'differs'} | one run of each | | {'met' if same else '**missed**'} |")
    ratio("synthetic-1m: kestrin's user time ≤ 1.10 × limit walk+copy's", "synthetic-1m", REFERENCE, 1.10, "user")
    big, small = rss_of(trees, "synthetic-1m", "kestrin"), rss_of(trees, "synthetic-10k", "kestrin")
    if big and small:
        row("peak RSS: kestrin on 1M − kestrin on 10k ≤ 1 MiB", (big - small) / 1024, 1.0, " MiB", "/usr/bin/time",
            f"{mib(small)} on 10k, {mib(big)} on 1M")
    ratio("chain-5000: kestrin ≤ 1.5 × limit walk (unlimited handles)", "chain-5000", WALK_REFERENCE, 1.5)
    ratio("chain-env-1000: kestrin ≤ 2 × limit walk+copy", "chain-env-1000", REFERENCE, 2.0)
    for check in trees.get("chain-env-5000", {}).get("checks", []):
        if check["tool"] == "kestrin":
            done = check["exit_status"] == 0 and check.get("check_ok")
            rows.append(f"| chain-env-5000: kestrin finishes and copies every file | exit {check['exit_status']}, "
                        f"{check.get('check')} | copy check | | {'met' if done else '**missed**'} |")
    return "\n".join(rows)


def scaling(trees):
    present = [t for t in SCALING if t in trees and "warm" in trees[t]]
    if len(present) < 2:
        return ""
    tools = [c["tool"] for c in trees[present[0]]["checks"]]
    head = "| tool | " + " | ".join(f"ns/entry at {t.split('-')[1]}" for t in present) + " | " + \
        " | ".join(f"time ×, {a.split('-')[1]} → {b.split('-')[1]}" for a, b in zip(present, present[1:])) + " |"
    rows = [head, "|---|" + "---:|" * (2 * len(present) - 1)]
    for tool in tools:
        medians = [median_of(trees, t, tool) for t in present]
        if None in medians:
            continue
        per_entry = [f"{m / trees[t]['meta']['entries'] * 1e9:.0f}" for m, t in zip(medians, present)]
        growth = [f"{b / a:.1f}×" for a, b in zip(medians, medians[1:])]
        rows.append(f"| {tool} | " + " | ".join(per_entry + growth) + " |")
    entries = [trees[t]["meta"]["entries"] for t in present]
    rows.append("| *entries* | " + " | ".join(f"*{e:,}*" for e in entries) + " | " +
                " | ".join(f"*{b / a:.1f}×*" for a, b in zip(entries, entries[1:])) + " |")
    return "\n".join(rows)


def syscalls(trees):
    rows = ["| tree | tool | system calls per entry | the most frequent |", "|---|---|---:|---|"]
    for name, record in trees.items():
        for tool, counts in record.get("syscalls", {}).items():
            total = sum(counts.values())
            top = sorted(counts.items(), key=lambda kv: -kv[1])[:5]
            rows.append(f"| {name} | {tool} | {total / record['meta']['entries']:.3f} | " +
                        ", ".join(f"{k} {v:,}" for k, v in top) + " |")
    return "\n".join(rows) if len(rows) > 2 else ""


def machine_text(m):
    v = m["versions"]
    cold = "dropped before each cold run (`echo 3 > /proc/sys/vm/drop_caches`)" if m["cold_cache"] else \
        "not measured: /proc/sys/vm/drop_caches cannot be written here"
    return "\n".join([
        f"- Date {m['date']}, kestrin at `{m['kestrin_commit']}`.",
        f"- {m['nproc']} cores ({m['cpu']}), {m['memory_gib']} GiB memory, Linux {m['kernel']}.",
        f"- Trees on {m['filesystem']}.",
        f"- Cold cache: {cold}.",
        f"- {v['hyperfine']}; {v['find']}; {v['cp']}; {v['rsync']}; {v['fd']}; {v['python']}; limit built "
        f"with {v['gcc']} -O2.",
    ])


def results_text(machine, trees):
    parts = ["### Machine", machine_text(machine), "### Targets", targets(trees)]
    if scale := scaling(trees):
        parts += ["### Growth from 10k to 1M entries", scale]
    parts += ["### Per tree"]
    for name, record in trees.items():
        meta = record["meta"]
        parts += [f"#### {name}",
                  f"{meta['description']}: {meta['entries']:,} entries, {meta['expected_files']} dotenv files to copy.",
                  tree_table(record)]
        if (copy := paired_ratio(record, REFERENCE, "wall")) is not None:
            rounds = len(record["paired"]["kestrin"]["wall"])
            user = paired_ratio(record, REFERENCE, "user")
            alone = paired_ratio(record, ALONE, "wall")
            parts.append(f"Paired runs ({rounds} rounds, kestrin and the limit in turn), median of kestrin's "
                         f"time over the limit's in the same round: against limit walk+copy {copy:.2f}× wall, "
                         f"{paired_ratio(record, REFERENCE, 'cpu'):.2f}× CPU"
                         + (f", {user:.2f}× user" if user is not None else "") + "; against limit walk "
                         f"{paired_ratio(record, WALK_REFERENCE, 'wall'):.2f}× wall, "
                         f"{paired_ratio(record, WALK_REFERENCE, 'cpu'):.2f}× CPU"
                         + (f"; against {ALONE} {alone:.2f}× wall, {paired_ratio(record, ALONE, 'cpu'):.2f}× CPU"
                            if alone is not None else "") + ".")
        if "same_json_as_alone" in record:
            parts.append("kestrin's JSON summary on this tree is " +
                         ("byte for byte the one on the main worktree alone." if record["same_json_as_alone"]
                          else "**not** the one on the main worktree alone."))
    if sys_text := syscalls(trees):
        parts += ["### System calls (strace -c -f, one run)", sys_text]
    if os.path.exists(PLOT):
        parts += ["### Plot", "![median time against entries, log–log](benchmarks.png)"]
    return "\n\n".join(parts)


def plot(trees):
    present = [t for t in SCALING if t in trees and "warm" in trees[t]]
    if len(present) < 2:
        return
    tools = [c["tool"] for c in trees[present[0]]["checks"]]
    with tempfile.TemporaryDirectory() as tmp:
        lines = []
        for i, tool in enumerate(tools):
            data = os.path.join(tmp, f"{i}.dat")
            with open(data, "w") as f:
                for t in present:
                    if (m := median_of(trees, t, tool)) is not None:
                        f.write(f"{trees[t]['meta']['entries']} {m}\n")
            lines.append(f"'{data}' using 1:2 with linespoints lw 2 pt 7 title '{tool}'")
        # The main worktree holding four worktrees: all its entries against kestrin's time on it.
        if (nested := median_of(trees, NESTED, "kestrin")) is not None:
            data = os.path.join(tmp, "nested.dat")
            with open(data, "w") as f:
                f.write(f"{trees[NESTED]['meta']['entries']} {nested}\n")
            lines.append(f"'{data}' using 1:2 with points pt 9 ps 2 lc rgb 'black' "
                         f"title 'kestrin on {NESTED} (100k + 4 nested worktrees)'")
        script = "\n".join([
            "set terminal pngcairo size 900,600 font ',11'",
            f"set output '{PLOT}'",
            "set logscale xy",
            "set xlabel 'entries in the tree'",
            "set ylabel 'median time (s), warm cache'",
            "set title 'Copying the dotenv files of synthetic trees'",
            "set key top left",
            "set xtics ('10k' 1e4, '100k' 1e5, '1M' 1e6)",
            "set xrange [7e3:1.4e6]",
            "set grid",
            "plot " + ", \\\n     ".join(lines),
        ])
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] != "--stdout"):
        sys.exit(__doc__)
    machine, trees = load(sys.argv[1])
    if len(sys.argv) == 3:
        for name, record in trees.items():
            print(f"\n{name} ({record['meta']['entries']:,} entries)\n")
            print(tree_table(record))
        print()
        return
    plot(trees)
    with open(DOC) as f:
        doc = f.read()
    start, end = doc.index(BEGIN) + len(BEGIN), doc.index(END)
    with open(DOC, "w") as f:
        f.write(doc[:start] + "\n" + results_text(machine, trees) + "\n" + doc[end:])


if __name__ == "__main__":
    main()
