#!/usr/bin/env python3
"""Soak run: many transfers of one file each through "/D", "/U", "/Y" and "/AS",
dovrelfile against dovrelserve over a pseudo-terminal, paced like a serial line
and unpaced, with seeded faults on the replies at a realistic rate.

Each transfer is one run of dovrelfile under the emulator's one-shot form, in a
folder of its own, with a file of a random size from 0 to 64 KiB (0, 2047,
2048, 2049 bytes and files of nothing but 0x10 among them) and, for half of
them, an older copy already at the destination. The faults are the emulator's
rate options: lost, corrupted, cut and paused replies, a quarter of the fault
rate each. A second, smaller set of runs has a server that goes silent at a
random request and no other fault: those runs are expected to fail, and are
judged only by what they leave behind.

It prints, per line speed: runs, runs that ended with exit 0, faults injected,
retries, exchanges; the failed runs, each with its exit code, its report and
the command that repeats it; copies reported done that differ from their
source (contents, date, for "/AS" the cleared archive bit); destinations or
sources damaged by a failed run.

It exits 1 when a copy differs, a file is damaged or a run hangs, and in the
full form also when fewer than 99 % of the faulted runs of a line speed end
with exit 0. --quick is the short form for the test script: few runs, the
99 % goal not judged.

Usage: soak.py [--quick] [--transfers N] [--silent N] [--jobs N] [--seed N]
               [--fault-rate P] [--baud N] [--only paced|unpaced] [--run N]...
               [--build DIR]
A failed run is repeated alone, with its output and the emulator's log, by
the same options and --run with its number.
"""

import argparse
import calendar
import collections
import concurrent.futures
import importlib.machinery
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import types
from pathlib import Path
from typing import NamedTuple, Optional


def load_bench_helpers():
    """The benchmark runner's helpers (its file name is no module name)."""
    here = Path(__file__).resolve().parent
    path = next(p for p in (here / "run-bench.py", here / "run-bench") if p.exists())
    loader = importlib.machinery.SourceFileLoader("run_bench", str(path))
    module = types.ModuleType(loader.name)
    loader.exec_module(module)
    return module


bench = load_bench_helpers()

COMMANDS = ("/D", "/U", "/Y", "/AS")
EDGE_SIZES = (0, 2047, 2048, 2049)
MAX_SIZE = 64 * 1024
TEMPORARY = bench.UPLOAD_TEMPORARY
DOS_ATTRIBUTE = "user.DOSATTRIB"
ATTR_ARCHIVE = bench.ATTR_ARCHIVE

# A run that takes longer than this has hung (a paced 64 KiB file takes about
# 6 s; a silent server costs every exchange three read time-outs).
RUN_LIMIT = 600

# Every source is dated from here on, in UTC (the runs use TZ=UTC0).
BASE_TIME = calendar.timegm((2024, 3, 5, 12, 34, 56))


# ---------------------------------------------------------------- one transfer


class Case(NamedTuple):
    index: int
    paced: bool
    command: str
    name: str
    data: bytes
    time: int  # the source's date, an even second
    old: Optional[bytes]  # the destination's earlier contents, if it exists
    download: bool  # which way the file goes
    seed: int
    silent_after: Optional[int]  # None: the rate faults; else no reply after so many requests


class Outcome(NamedTuple):
    case: Case
    code: int
    report: str  # the client's last line when it failed
    faults: int
    retries: int
    exchanges: int
    differs: str  # why a copy reported done is wrong, or ""
    damaged: str  # what a failed run spoiled, or ""
    window: bool  # failed between the delete of the old copy and the rename
    command_line: str


def make_case(rng, index, paced, command, silent, fault_seed):
    size = rng.choice(EDGE_SIZES) if rng.random() < 0.2 else rng.randint(0, MAX_SIZE)
    data = bytes([bench.DLE]) * size if rng.random() < 0.1 else rng.randbytes(size)
    # /Y needs both files; the other commands find an older copy half the time.
    old = rng.randbytes(rng.randint(0, 3000)) if command == "/Y" or rng.random() < 0.5 else None
    download = command in ("/D", "/AS") or (command == "/Y" and rng.random() < 0.5)
    time = BASE_TIME + 2 * rng.randint(0, 10**6)
    silent_after = None
    if silent:
        exchanges = size // bench.BLOCK + 1 + 10
        silent_after = rng.randint(1, exchanges)
    return Case(index, paced, command, f"S{index:05d}.BIN", data, time, old, download,
                fault_seed + index, silent_after)


class Paths(NamedTuple):
    """Where a case's source and destination live on the host, and its arguments."""

    source: Path
    destination: Path
    args: list


def case_paths(case, root, local):
    name = case.name
    if case.command == "/D":
        return Paths(root / "C" / "DATA" / name, local / "IN" / name, ["/D", "C:\\DATA\\*.*", "E:\\IN"])
    if case.command == "/U":
        return Paths(local / "OUT" / name, root / "C" / "IN" / name, ["/U", f"E:\\OUT\\{name}", "C:\\IN"])
    if case.command == "/AS":
        return Paths(root / "C" / "TREE" / "SUB" / name, local / "BAK" / "SUB" / name,
                     ["/AS", "C:\\TREE\\*.*", "E:\\BAK"])
    remote, near = root / "C" / "SYNC" / name, local / "SYNC" / name
    args = ["/Y", f"E:\\SYNC\\{name}", f"C:\\SYNC\\{name}"]
    return Paths(remote, near, args) if case.download else Paths(near, remote, args)


def write_file(path, data, time):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (time, time))


def archive_bit(path):
    try:
        text = os.getxattr(path, DOS_ATTRIBUTE).decode("ascii", "replace")
    except OSError:
        return True  # a plain file without the attribute counts as archive
    return text.startswith("0x") and int(text[2:], 16) & ATTR_ARCHIVE != 0


def file_is(path, data, time=None):
    if not path.is_file() or path.read_bytes() != data:
        return False
    return time is None or int(path.stat().st_mtime) == time


class Slot:
    """The folders of one worker: a remote ROOT, a local drive E:, a config."""

    def __init__(self, base):
        self.root = base / "root"
        self.local = base / "local"
        self.config = base / "config"
        devices = self.config / "dovrelfile" / "dosdevices"
        devices.mkdir(parents=True, exist_ok=True)
        self.local.mkdir(parents=True, exist_ok=True)
        (devices / "e:").unlink(missing_ok=True)
        (devices / "e:").symlink_to(self.local)

    def clear(self):
        for folder in (self.root, self.local):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir(parents=True)
        (self.root / "C").mkdir()


def server_options(case, fault_rate, baud):
    options = ["-v", "--seed", str(case.seed)]
    if case.paced:
        options += ["--baud", str(baud)]
    if case.silent_after is not None:
        return options + ["--silent-after", str(case.silent_after)]
    share = f"{fault_rate / 4:.6g}"
    for fault in ("--drop-rate", "--corrupt-rate", "--cut-rate", "--pause-rate"):
        options += [fault, share]
    return options


def count_log(log):
    """Faults injected, client retries and exchanges, from the emulator's -v log."""
    faults = retries = exchanges = connects = 0
    for line in log.splitlines():
        # One line per request received; the reply's line, or for a dropped
        # reply an event line, carries the faults and the replays.
        if " <- CMD_" in line:
            exchanges += 1
            connects += " <- CMD_CONNECT" in line
        faults += sum(marker in line for marker in ("[reply dropped]", "corrupted]", "[cut to", "[paused"))
        retries += "[replayed]" in line
    return faults, retries + max(connects - 1, 0), exchanges


def judge_success(case, paths, out):
    """Why a run that ended with exit 0 did not copy right, or ""."""
    if "Copy " not in out:
        return "exit 0 without a copy line"
    if not file_is(paths.destination, case.data, case.time):
        return "the destination differs from the source (contents or date)"
    if case.command == "/AS" and archive_bit(paths.source):
        return "the archive bit of the source is still set"
    if not case.download and (paths.destination.parent / TEMPORARY).exists():
        return "a temporary file stayed beside the upload"
    return ""


def judge_failure(case, paths):
    """What a failed run spoiled, or ""; and whether it stopped in the upload's
    window between the delete of the old copy and the rename of the new one."""
    if not file_is(paths.source, case.data, case.time):
        return "the source was changed", False
    destination = paths.destination
    if case.old is not None and not destination.exists():
        moved = file_is(destination.parent / TEMPORARY, case.data, case.time)
        return ("" if moved else "the old destination is gone"), moved
    if not destination.exists():
        return "", False
    if case.old is not None and file_is(destination, case.old, case.time - 86400):
        return "", False
    if file_is(destination, case.data):
        return "", False  # complete; a later step (date, attributes, archive bit) failed
    return "the destination holds neither the old copy nor the new one", False


def run_case(case, slot, build, fault_rate, baud, show_log=False):
    slot.clear()
    paths = case_paths(case, slot.root, slot.local)
    write_file(paths.source, case.data, case.time)
    if case.old is not None:
        write_file(paths.destination, case.old, case.time - 86400)
    else:
        paths.destination.parent.mkdir(parents=True, exist_ok=True)
    command = [str(build / "dovrelserve")] + server_options(case, fault_rate, baud) + [
        str(slot.root), "--", str(build / "dovrelfile")] + paths.args
    env = dict(os.environ, XDG_CONFIG_HOME=str(slot.config), TZ="UTC0")
    try:
        done = subprocess.run(command, cwd=slot.local, env=env, capture_output=True, timeout=RUN_LIMIT,
                              start_new_session=True)
        code, out, log = done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired as expired:
        code, out, log = -1, (expired.stdout or b"").decode(errors="replace"), ""
    faults, retries, exchanges = count_log(log)
    differs = damaged = ""
    window = False
    if code == 0:
        differs = judge_success(case, paths, out)
    else:
        damaged, window = judge_failure(case, paths)
    lines = [line for line in out.replace("\r", "").split("\n") if line]
    report = lines[-1][-100:] if code != 0 and lines else ""
    shown = " ".join(["dovrelserve"] + command[1:-len(paths.args) - 2]).replace(str(slot.root), "ROOT")
    command_line = f"{shown} -- dovrelfile " + " ".join(f"'{arg}'" for arg in paths.args)
    if show_log:
        print(f"## run {case.index}: exit {code}\n\n{out}\n{log}")
    return Outcome(case, code, report, faults, retries, exchanges, differs, damaged, window, command_line)


# ---------------------------------------------------------------- the whole run


def run_all(cases, build, jobs, fault_rate, baud, work, show_logs=False):
    slots = [Slot(work / f"slot{i}") for i in range(jobs)]
    free = list(slots)
    lock = threading.Lock()
    outcomes = []

    def one(case):
        with lock:
            slot = free.pop()
        try:
            return run_case(case, slot, build, fault_rate, baud, show_logs)
        finally:
            with lock:
                free.append(slot)

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for done, outcome in enumerate(pool.map(one, cases), 1):
            outcomes.append(outcome)
            if done % 100 == 0 or done == len(cases):
                bench.progress(f"{done} of {len(cases)} runs done")
    return outcomes


def summary_row(label, outcomes):
    runs = len(outcomes)
    passed = sum(o.code == 0 for o in outcomes)
    faults = sum(o.faults for o in outcomes)
    exchanges = sum(o.exchanges for o in outcomes)
    per_hundred = 100 * faults / exchanges if exchanges else 0
    return (f"| {label} | {runs} | {passed} ({100 * passed / runs if runs else 0:.1f} %) | {runs - passed} | {faults} "
            f"| {exchanges} | {per_hundred:.2f} | {sum(o.retries for o in outcomes)} "
            f"| {sum(bool(o.differs) for o in outcomes)} | {sum(bool(o.damaged) for o in outcomes)} "
            f"| {sum(o.window for o in outcomes)} |")


def print_report(outcomes, options):
    print(f"# dovrelfile soak run ({'quick' if options.quick else 'full'} form), seed {options.seed}\n")
    print(bench.machine_line() + "\n")
    print(f"Faulted runs: lost, corrupted, cut and paused replies at {options.fault_rate / 4:g} each per "
          f"reply ({options.fault_rate:g} in all). Silent runs: no other fault; the server answers nothing "
          "after a random request.\n")
    print("| runs | transfers | exit 0 | failed | faults injected | exchanges | faults per 100 exchanges "
          "| retries | copies that differ | destinations damaged | stopped between delete and rename |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for paced in (False, True):
        speed = f"paced at {options.baud}" if paced else "unpaced"
        for silent in (False, True):
            group = [o for o in outcomes if o.case.paced == paced and (o.case.silent_after is not None) == silent]
            if group:
                print(summary_row(f"{speed}, {'silent server' if silent else 'faults'}", group))
    print()
    codes = collections.Counter((o.case.paced, o.case.silent_after is not None, o.code)
                                for o in outcomes if o.code != 0)
    if codes:
        print("Exit codes of the failed runs: " + ", ".join(
            f"{'paced' if p else 'unpaced'} {'silent' if s else 'faults'} exit {c}: {n}"
            for (p, s, c), n in sorted(codes.items())) + "\n")
    faulted_failures = [o for o in outcomes if o.code != 0 and o.case.silent_after is None]
    if faulted_failures:
        print("Failed runs with rate faults (exit code, report, command):\n")
        for o in faulted_failures:
            print(f"- run {o.case.index} {o.case.command}, {len(o.case.data)} bytes: exit {o.code}, "
                  f"\"{o.report}\"; `{o.command_line}`")
        print()
    for o in outcomes:
        if o.differs or o.damaged or o.code < 0:
            why = o.differs or o.damaged or "no end within the time limit"
            print(f"- PROBLEM run {o.case.index} {o.case.command}: exit {o.code}: {why}; `{o.command_line}`")


def verdict(outcomes, quick):
    problems = [o for o in outcomes if o.differs or o.damaged or o.code < 0]
    if problems:
        return f"{len(problems)} runs copied wrongly, spoiled a file or hung"
    if quick:
        return ""
    for paced in (False, True):
        group = [o for o in outcomes if o.case.paced == paced and o.case.silent_after is None]
        if group and sum(o.code == 0 for o in group) < 0.99 * len(group):
            return f"fewer than 99 % of the {'paced' if paced else 'unpaced'} faulted runs ended with exit 0"
    return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="short form: few runs, the 99 %% goal not judged")
    parser.add_argument("--transfers", type=int, help="faulted runs per line speed (default 1000, 40 with --quick)")
    parser.add_argument("--silent", type=int, help="silent-server runs per line speed (default 50, 4 with --quick)")
    parser.add_argument("--jobs", type=int, default=12, help="emulator and client pairs at once (default 12)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the files and of the faults (default 1)")
    parser.add_argument("--fault-rate", type=float, default=0.01, help="faults per reply (default 0.01)")
    parser.add_argument("--baud", type=int, default=115200, help="the paced line's speed (default 115200)")
    parser.add_argument("--only", choices=("paced", "unpaced"), help="one line speed only")
    parser.add_argument("--run", type=int, action="append",
                        help="only the run of this number, with its output and the emulator's log (repeatable)")
    parser.add_argument("--build", type=Path, default=Path(__file__).resolve().parent.parent / "build",
                        help="build folder holding dovrelfile and dovrelserve")
    options = parser.parse_args()
    transfers = options.transfers if options.transfers is not None else (40 if options.quick else 1000)
    silent = options.silent if options.silent is not None else (4 if options.quick else 50)
    build = options.build.resolve()
    for program in ("dovrelfile", "dovrelserve"):
        if not (build / program).exists():
            print(f"soak: {program} is not built in {build}", file=sys.stderr)
            return 1

    rng = random.Random(options.seed)
    cases = []
    speeds = [paced for paced in (False, True) if options.only is None or options.only == ("paced" if paced else "unpaced")]
    for paced in speeds:
        # Paced runs take the line's time: the quick form keeps them few.
        count = max(transfers // 4, 4) if options.quick and paced else transfers
        for number in range(count + silent):
            index = len(cases)
            cases.append(make_case(rng, index, paced, COMMANDS[number % len(COMMANDS)], number >= count,
                                   options.seed * 100000))
    if options.run:
        cases = [case for case in cases if case.index in options.run]
    work = Path(tempfile.mkdtemp(prefix="dovrel-soak-"))
    try:
        outcomes = run_all(cases, build, options.jobs, options.fault_rate, options.baud, work, bool(options.run))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print_report(outcomes, options)
    failed = verdict(outcomes, options.quick)
    if failed:
        print(f"\nsoak failed: {failed}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
