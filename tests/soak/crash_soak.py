#!/usr/bin/env python3
"""Crash soak of quillmont-cpu: kill -9 at random moments and at every file operation of
the checkpoint rotation, the result append and the work-file rewrite, restart after each
kill until the work file is empty, then demand what a power cut must never cost:

  - each exponent's record in results.txt once, with the residue computed here (tolerated
    as identical lines too, though a finished test finds its stored record and does not
    write it again);
  - a results.json.txt line per exponent for each text record, with the same res64 (one
    fewer after a kill between the two lines of one result);
  - an empty work file and nothing else left behind (no c/t/v files of a composite, no
    *.new, no *.lck, no __worktodo__.tmp);
  - no test started again from scratch while a checkpoint or its record was there, and no
    resumed test going back behind the point an earlier run resumed from.

Kills:
  random   SIGKILL after a random delay within one clean run's duration, again and again,
           in fresh directories until --kills kills have landed;
  crash    the program's own crash points (QM_FAULT="die=rotation|record|json|workfile");
  strace   strace's fault injection, `-e inject=SYSCALL:signal=KILL:when=N`, killing the
           process as it enters the N-th rename, unlink, openat or write of the files
           above, for N = 1, 2, ... until a run completes without the injection firing
           (--sweep full), or at a few chosen calls (--sweep short). Skipped, with a
           message, where strace is missing or cannot trace.

Dependency: a kill while results.txt.lck is held (the result append) leaves a stale lock.
The program must remove a lock of a dead process of this host by itself; a build without
that waits forever ("results.txt is locked, waiting ..."), which this script reports as a
fault. It never deletes a lock itself.

Usage: crash_soak.py [--binary PATH] [--kills N] [--sweep none|short|full] [--jobs J]
                     [--seed S] [--keep]
Exit status 0 when nothing was found, 1 otherwise.
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

# Two assignments, so that a rewrite of the work file keeps a line as well as drops one.
EXPONENTS = (20011, 10007)
WORK = "Test=20011\nDoubleCheck=N/A,10007,70,1\n"
# Every key, so that no fallback warning hides in the output; frequent checkpoints and
# Jacobi checks give many file operations to die in.
INI = """CheckpointIterations=500
ReportIterations=500
ErrorIterations=100
ErrorLimit=40
ErrorReset=85
JacobiIterations=1000
Threads=256 128
BigCarry=0
Polite=0
PoliteValue=1
Sleep=0
SleepValue=100
DeviceNumber=0
PrintDeviceInfo=0
RoundoffTest=0
Interactive=0
SaveAllCheckpoints=0
SaveFolder=savefiles
FFTLength=
WorkFile=worktodo.txt
ResultsFile=results.txt
JsonResultsFile=results.json.txt
OutputString=%p %i %r %x %q %T
OutputHeader=exponent iteration
OutputHInterval=0
"""
EXPECTED_FILES = {"Quillmont.ini", "worktodo.txt", "results.txt", "results.json.txt"}
CRASH_POINTS = ("rotation", "record", "json", "workfile")
SYSCALLS = ("rename", "unlink", "openat", "write")
RUN_TIMEOUT = 120  # seconds; a clean run takes well under one
MAX_RUNS = 400     # runs of one directory before it counts as never finishing


def ll_res64(q):
    m = (1 << q) - 1
    s = 4
    for _ in range(q - 2):
        s = s * s - 2
        if s < 0:
            s += m
        s = (s & m) + (s >> q)  # 2^q = 1 mod m: a fifth of the time of "% m"
        if s >= m:
            s -= m
    return s & 0xFFFFFFFFFFFFFFFF


def watched_files():
    """The files whose operations the strace sweep kills at."""
    names = ["results.txt", "results.json.txt", "results.txt.lck", "worktodo.txt",
             "__worktodo__.tmp", "__worktodo__.tmp.lck"]
    for q in EXPONENTS:
        names += [f"c{q}", f"t{q}", f"v{q}", f"c{q}.new", f"v{q}.new"]
    return names


class Blocked(Exception):
    pass


class Soak:
    def __init__(self, args):
        self.binary = os.path.abspath(args.binary)
        self.root = tempfile.mkdtemp(prefix="qm-soak-")
        self.keep = args.keep
        self.stdbuf = shutil.which("stdbuf")
        # The strict device mode (CI sets it) makes each launch an mprotect, ten times the
        # run time, and guards nothing a kill can break.
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("QM_FAULT", "QM_STRICT_DEVICE")}
        # One thread each (a 1K transform runs on the calling thread anyway), so that
        # parallel jobs do not fight; no measuring of transforms, no cache outside the soak.
        self.env.update(OMP_NUM_THREADS="1", OMP_WAIT_POLICY="passive",
                        QM_FFTW_PLANNER="estimate",
                        XDG_CACHE_HOME=os.path.join(self.root, "cache"))
        self.res64 = {q: ll_res64(q) for q in EXPONENTS}
        self.lock = threading.Lock()
        self.count = 0

    def fresh_dir(self, name):
        with self.lock:
            self.count += 1
            d = os.path.join(self.root, f"{self.count:04d}-{name}")
        os.makedirs(os.path.join(d, "work"))
        with open(os.path.join(d, "work", "Quillmont.ini"), "w") as f:
            f.write(INI)
        with open(os.path.join(d, "work", "worktodo.txt"), "w") as f:
            f.write(WORK)
        return Case(self, d, name)

    def cleanup(self):
        if self.keep:
            print(f"files kept in {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)


class Case:
    """One directory: a work file taken through kills and restarts to its end."""

    def __init__(self, soak, path, name):
        self.soak = soak
        self.path = path
        self.work = os.path.join(path, "work")
        self.name = name
        self.runs = 0
        self.faults = []
        self.resumed = {}  # exponent -> last iteration a run continued from
        self.done = False

    def read(self, name):
        try:
            with open(os.path.join(self.work, name)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def run(self, kill_after=None, env=None, prefix=()):
        """One run; returns (status, out, err). Status -9 is a SIGKILL, ours or injected."""
        self.runs += 1
        if self.runs > MAX_RUNS:
            raise Blocked(f"no end after {MAX_RUNS} runs")
        present = set(os.listdir(self.work))
        recorded = {q for q in EXPONENTS if f"M( {q} )" in (self.read("results.txt") or "")}
        out_name = os.path.join(self.path, f"run{self.runs}.out")
        err_name = os.path.join(self.path, f"run{self.runs}.err")
        # Line-buffered output, so that a killed run still shows where it started from.
        cmd = list(prefix)
        if not prefix and self.soak.stdbuf:
            cmd = [self.soak.stdbuf, "-oL", "-eL"]
        cmd.append(self.soak.binary)
        run_env = dict(self.soak.env, **(env or {}))
        with open(out_name, "w") as out_f, open(err_name, "w") as err_f:
            start = time.monotonic()
            p = subprocess.Popen(cmd, cwd=self.work, env=run_env, stdin=subprocess.DEVNULL,
                                 stdout=out_f, stderr=err_f, start_new_session=True)
            blocked = None
            while p.poll() is None:
                now = time.monotonic() - start
                if kill_after is not None and now >= kill_after:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
                    break
                if now > RUN_TIMEOUT:
                    blocked = f"still running after {RUN_TIMEOUT} s"
                with open(err_name) as f:
                    m = re.search(r"^(.*) is locked, waiting", f.read(), re.M)
                if m:
                    blocked = (f"waits for the stale lock {m.group(1)}.lck left by the kill "
                               "(needs the removal of locks of dead processes)")
                if blocked:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
                    raise Blocked(blocked)
                time.sleep(min(0.005, kill_after - now) if kill_after is not None else 0.02)
        with open(out_name) as f:
            out = f.read()
        with open(err_name) as f:
            err = f.read()
        status = p.returncode
        if status == 128 + signal.SIGKILL:  # strace passes on the tracee's death this way too
            status = -signal.SIGKILL

        for q in EXPONENTS:
            kept = sorted(n for n in (f"c{q}", f"t{q}", f"v{q}") if n in present)
            if f"Starting M{q} " in out:
                if kept:
                    self.faults.append(f"run {self.runs}: M{q} started afresh although "
                                       f"{', '.join(kept)} existed")
                if q in recorded:
                    self.faults.append(f"run {self.runs}: M{q} tested again from the start "
                                       "after its record")
            for it in re.findall(rf"Continuing M{q} @ iteration (\d+) ", out):
                it = int(it)
                if it < self.resumed.get(q, 0):
                    self.faults.append(f"run {self.runs}: M{q} continued from {it}, an "
                                       f"earlier run from {self.resumed[q]}")
                self.resumed[q] = it
        if status == -signal.SIGKILL:
            return status, out, err
        if status == 2 and "No valid assignment found." in err:
            self.done = True
        else:
            self.faults.append(f"run {self.runs}: exit status {status}: "
                               f"{err.strip().splitlines()[-1:] or out.strip().splitlines()[-1:]}")
            self.done = True
        return status, out, err

    def finish(self):
        """Restarts until the work file is used up, then checks what is left."""
        try:
            while not self.done:
                self.run()
        except Blocked as e:
            self.faults.append(str(e))
            return
        self.check_files()

    def check_files(self):
        text = (self.read("results.txt") or "").splitlines()
        js = (self.read("results.json.txt") or "").splitlines()
        records = []
        for line in js:
            try:
                records.append(json.loads(line))
            except ValueError:
                self.faults.append(f"results.json.txt: not JSON: {line!r}")
        for q in EXPONENTS:
            lines = [l for l in text if l.startswith(f"M( {q} )")]
            want = f"M( {q} )C, 0x{self.soak.res64[q]:016x}, offset = "
            if not lines:
                self.faults.append(f"no record of M{q} in results.txt")
            elif len(set(lines)) > 1:
                self.faults.append(f"differing records of M{q}: {sorted(set(lines))}")
            elif not lines[0].startswith(want):
                self.faults.append(f"wrong record of M{q}: {lines[0]!r}, want {want!r}...")
            mine = [r for r in records if isinstance(r, dict) and r.get("exponent") == q]
            # A kill between the text record and its JSON line records the test again,
            # both lines: one JSON line fewer than text records is that case.
            if not 1 <= len(mine) <= len(lines) or len(lines) - len(mine) > 1:
                self.faults.append(f"M{q}: {len(lines)} text records, {len(mine)} JSON records")
            want_json = f"{self.soak.res64[q]:016X}"
            for r in mine:
                if r.get("status") != "C" or r.get("res64") != want_json:
                    self.faults.append(f"wrong JSON record of M{q}: {r}")
        others = [l for l in text if not any(l.startswith(f"M( {q} )") for q in EXPONENTS)]
        if others:
            self.faults.append(f"foreign lines in results.txt: {others}")
        work = self.read("worktodo.txt")
        if work != "":
            self.faults.append(f"work file not empty at the end: {work!r}")
        stray = sorted(set(os.listdir(self.work)) - EXPECTED_FILES)
        if stray:
            self.faults.append(f"left behind: {', '.join(stray)}")

    def duplicates(self):
        text = (self.read("results.txt") or "").splitlines()
        return len(text) > len(set(text))


def random_kills(soak, kills, rng, span, report):
    total = rounds = cases_with_dups = 0
    while total < kills:
        rounds += 1
        case = soak.fresh_dir(f"random{rounds}")
        try:
            while not case.done:
                # Past the wanted number, the round ends without further kills.
                delay = rng.uniform(0.0, span) if total < kills else None
                status, _, _ = case.run(kill_after=delay)
                if status == -signal.SIGKILL:
                    total += 1
            case.check_files()
        except Blocked as e:
            case.faults.append(str(e))
        cases_with_dups += case.duplicates()
        report(case, f"random round {rounds}")
    print(f"random: {total} kills in {rounds} directories, delays 0..{span:.2f} s; "
          f"{cases_with_dups} ended with a duplicate record")


def crash_points(soak, report):
    for point in CRASH_POINTS:
        case = soak.fresh_dir(f"die-{point}")
        try:
            status, _, _ = case.run(env={"QM_FAULT": f"die={point}"})
            if status != -signal.SIGKILL:
                case.faults.append(f"crash point {point} was never reached")
        except Blocked as e:
            case.faults.append(str(e))
        case.finish()
        report(case, f"QM_FAULT=die={point}")
    print(f"crash points: {', '.join(CRASH_POINTS)}")


def strace_usable(soak):
    tracer = shutil.which("strace")
    if not tracer:
        return None, "strace is not installed"
    probe = subprocess.run([tracer, "-f", "-qq", "-o", os.devnull,
                            "-e", "trace=rename", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return None, f"strace cannot trace here: {probe.stderr.strip()}"
    return tracer, None


def strace_prefix(tracer, case, log, trace, inject=None):
    cmd = [tracer, "-f", "-qq", "-y", "-o", log, "-e", f"trace={trace}"]
    # Relative names match path arguments, absolute ones the descriptors of write.
    for name in watched_files():
        cmd += ["-P", name, "-P", os.path.join(case.work, name)]
    if inject:
        cmd += ["-e", f"inject={inject[0]}:signal=KILL:when={inject[1]}"]
    return cmd


def last_call(log, work):
    """The call a SIGKILL hit: the last one in the log, shortened."""
    try:
        with open(log) as f:
            calls = [l for l in f if re.match(r"\d+\s+\w+\(", l)]
    except FileNotFoundError:
        return "?"
    if not calls:
        return "?"
    call = re.sub(r"\s+", " ", re.sub(r"^\d+\s+", "", calls[-1].strip()))
    call = call.replace(f"AT_FDCWD<{work}>", "AT_FDCWD").replace(work + "/", "")
    return re.sub(r'^(write\(\d+<[^>]*>), "(?:[^"\\]|\\.)*"(?:\.\.\.)?', r"\1, ...", call)


def count_calls(soak, tracer, report):
    """A clean run under strace: every watched call in order, per syscall."""
    case = soak.fresh_dir("strace-count")
    log = os.path.join(case.path, "calls.log")
    try:
        case.run(prefix=strace_prefix(tracer, case, log, ",".join(SYSCALLS)))
    except Blocked as e:
        case.faults.append(str(e))
    if not case.done:
        case.faults.append("the traced clean run did not finish")
    else:
        case.check_files()
    report(case, "clean run under strace")
    calls = {s: [] for s in SYSCALLS}
    with open(log) as f:
        for line in f:
            m = re.match(r"\d+\s+(\w+)\((.*)", line)
            if m and m.group(1) in calls:
                calls[m.group(1)].append(line.replace(case.work + "/", ""))
    return calls


# The short sweep: (syscall, text of the call, which occurrence; -1 the last).
SHORT_POINTS = (
    ("rename", 'rename("c20011", "t20011") = 0', 1),
    ("rename", 'rename("c20011.new", "c20011")', 2),
    ("rename", 'rename("v20011.new", "v20011")', 1),
    ("rename", 'rename("v20011.new", "v20011")', -1),
    ("rename", 'rename("__worktodo__.tmp", "worktodo.txt")', 1),
    ("unlink", 'unlink("t20011") = 0', 1),
    # The last rewrite's lock, which no later run waits for: the queue is empty.
    ("unlink", 'unlink("__worktodo__.tmp.lck")', -1),
    # Under the results lock (see the top), and a finished test's checkpoints after the
    # work-file rewrite.
    ("unlink", 'unlink("results.txt.lck")', -1),
    ("unlink", 'unlink("v10007")', 1),
    ("openat", '"c20011.new"', 3),
    ("openat", '"__worktodo__.tmp"', 1),
    ("write", "c20011.new>", 3),
    ("write", "v20011.new>", 1),
    ("write", "__worktodo__.tmp>", 1),
)


def short_points(calls):
    points = []
    for name, text, nth in SHORT_POINTS:
        flat = [re.sub(r"\s+", " ", c) for c in calls[name]]
        hits = [i + 1 for i, c in enumerate(flat) if text in c]
        if len(hits) >= abs(nth):
            points.append((name, hits[nth - 1 if nth > 0 else nth]))
        else:
            print(f"strace: no call {name} {text!r} #{nth} in the clean run")
    return points


def inject_one(soak, tracer, name, n):
    case = soak.fresh_dir(f"{name}{n}")
    log = os.path.join(case.path, "inject.log")
    fired = False
    try:
        status, _, _ = case.run(prefix=strace_prefix(tracer, case, log, name, (name, n)))
        fired = status == -signal.SIGKILL
    except Blocked as e:
        case.faults.append(str(e))
    label = last_call(log, case.work) if fired else "(not reached)"
    case.finish()
    return case, fired, label


def strace_sweep(soak, mode, jobs, report):
    tracer, why = strace_usable(soak)
    if not tracer:
        print(f"strace: SKIPPED ({why})")
        return
    calls = count_calls(soak, tracer, report)
    if mode == "short":
        plan = short_points(calls)
    else:
        plan = [(s, n) for s in SYSCALLS for n in range(1, len(calls[s]) + 2)]
    fired = {s: set() for s in SYSCALLS}
    done = {s: set() for s in SYSCALLS}

    def one(point):
        case, hit, label = inject_one(soak, tracer, *point)
        report(case, f"kill at {point[0]} #{point[1]}: {label}")
        return point, hit

    while plan:
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            results = list(pool.map(one, plan))
        plan = []
        for (s, n), hit in results:
            done[s].add(n)
            if hit:
                fired[s].add(n)
        if mode == "full":
            # Runs need not repeat a count exactly: go on until one completes unhit.
            plan = [(s, max(fired[s]) + 1) for s in SYSCALLS
                    if fired[s] and max(fired[s]) + 1 not in done[s]]
    for s in SYSCALLS:
        print(f"strace {s}: {len(calls[s])} calls in the clean run; {len(done[s])} runs "
              f"injected, {len(fired[s])} killed")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", default=os.path.join(here, "..", "..", "build", "quillmont-cpu"))
    ap.add_argument("--kills", type=int, default=30, help="random kills (default 30)")
    ap.add_argument("--sweep", choices=("none", "short", "full"), default="full",
                    help="crash points and strace injections: none, a few, or every call")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the directories")
    args = ap.parse_args()
    if not os.access(args.binary, os.X_OK):
        print(f"no binary {args.binary}", file=sys.stderr)
        return 2
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)
    soak = Soak(args)
    failed = []
    out_lock = threading.Lock()

    def report(case, what):
        if case.faults:
            with out_lock:
                failed.append(case)
                print(f"FAULT in {what} ({case.runs} runs, {case.path}):")
                for f in case.faults:
                    print(f"    {f}")
                sys.stdout.flush()

    began = time.monotonic()
    print(f"soak of {soak.binary}: {WORK.strip().replace(chr(10), ', ')}; seed {seed}")
    clean = soak.fresh_dir("clean")
    t0 = time.monotonic()
    clean.run()
    span = time.monotonic() - t0
    if clean.done:
        clean.check_files()
    report(clean, "clean run")
    if not clean.faults:
        if args.kills > 0:
            random_kills(soak, args.kills, rng, span, report)
        if args.sweep != "none":
            crash_points(soak, report)
            strace_sweep(soak, args.sweep, max(1, args.jobs), report)
    print(f"{soak.count} directories, {time.monotonic() - began:.0f} s; "
          f"{len(failed)} with faults")
    if failed:
        soak.keep = True
    soak.cleanup()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
