#!/usr/bin/env python3
"""End-to-end benchmark of dovrelfile against dovrelserve over a pseudo-terminal.

Prints, as Markdown tables:
  - the line's own limit: bare round trips of the block exchanges' request
    and reply sizes over a raw pseudo-terminal pair (pty_roundtrip), and
    unpaced downloads and uploads of 64 MiB as a ratio to it;
  - paced runs ("/D" and "/U" of 1 MiB random, 1 MiB of 0x10 bytes, 256 files
    of 4 KiB) as line efficiency = payload / (seconds x line bytes per second),
    beside the protocol's ceiling for exactly the same exchanges;
  - the same runs unpaced, in MB/s;
  - listing growth: "/E" against "/L" of 10, 100 and 1024 entries that are
    all read-only, so that nothing is deleted;
  - the peak resident size of dovrelfile for a 1 MiB and a 64 MiB download;
  - the frame codec alone (codec_bench);
  - a noisy line: downloads and uploads of random data over a line simulator
    of this script's own (two pseudo-terminals joined by a paced line that
    changes or loses each byte with a given probability, half of the errors
    each, both ways), beside ZMODEM (sz and rz of lrzsz) on the same line
    where they are installed: runs that ended with a correct copy, their
    median line efficiency, and the longest run;
  - many small files: "/D" and "/U" of 16 and 256 files of 4 KiB over the
    same line kept clean, at 921600 bit/s, beside ZMODEM: each file's cost
    beyond the line time of its data.

The ceiling is computed here from the frame layout, not by the code under
test: every frame is 8 uncounted bytes (preamble, trailer DLE, CRC) plus its
counted bytes, each counted 0x10 standing twice.

Usage: run-bench [--quick] [--runs N] [--baud N] [--keep DIR] [--noisy-runs N] [--noisy-size BYTES]
                 [--noisy-speeds LIST] [--noisy-rates LIST] [--noisy-tools LIST]
                 [--small-speed N] [--small-counts LIST]
--quick is the short form for the test script: small data, one run each; it
fails only when a program crashes, hangs or copies wrongly, never on a figure.
"""

import argparse
import concurrent.futures
import json
import math
import os
import random
import resource
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import tty
from pathlib import Path
from typing import NamedTuple

BLOCK = 2048
STATUS_OK = 0x81
DLE = 0x10

CMD_CLOSE = 0x01
CMD_DELETE = 0x04
CMD_CREATE = 0x05
CMD_EXISTS = 0x08
CMD_FIND_NEXT = 0x09
CMD_OPEN = 0x0B
CMD_READ = 0x0C
CMD_RENAME = 0x0D
CMD_FIND_FIRST = 0x12
CMD_WRITE = 0x15
CMD_GET_TIME = 0x17
CMD_SET_TIME = 0x18
CMD_SET_ATTR = 0x1A
CMD_CONNECT = 0x40
CMD_DISCONNECT = 0x41

ATTR_READ_ONLY = 0x01
ATTR_DIRECTORY = 0x10
ATTR_ARCHIVE = 0x20
UPLOAD_ATTR_MASK = 0x27

# The name an upload writes before it puts the file in place.
UPLOAD_TEMPORARY = "~DVRUP{}.$$$"

TIME_TOOL = "/usr/bin/time"

# The paced raw round trip runs for at least this many round trips.
PACED_RAW_LEAST = 5

# Every file the benchmark makes carries this date, so that the stamps on the
# line are known: 2024-03-05 12:34:56 local time.
FILE_DATE = (2024, 3, 5, 12, 34, 56)

# ---------------------------------------------------------------- a noisy line

NOISY_SPEEDS = (115200, 921600)
NOISY_RATES = (0, 1e-5, 1e-4, 1e-3)
# Bytes the line simulator takes ahead of their time on the line.
LINE_HOLDS = 16


def next_error(rng, rate):
    """Bytes that pass before the next wrong one (geometric)."""
    if rate <= 0:
        return float("inf")
    return int(math.log(1.0 - rng.random()) / math.log(1.0 - rate))


class Direction:
    """One way of the line: bytes taken from one master, made wrong now and
    then, and delivered to the other no faster than the line carries them."""

    def __init__(self, source, sink, byte_time, rate, rng):
        self.source, self.sink, self.byte_time, self.rate, self.rng = source, sink, byte_time, rate, rng
        self.pending = bytearray()
        self.start = 0.0  # when the first pending byte began on the line
        self.until_error = next_error(rng, rate)

    def spoil(self, data):
        out = bytearray()
        while len(data) > self.until_error:
            at = self.until_error
            out += data[:at]
            if self.rng.random() < 0.5:
                out.append(data[at] ^ self.rng.randrange(1, 256))
            data = data[at + 1:]
            self.until_error = next_error(self.rng, self.rate)
        self.until_error -= len(data)
        return out + data

    def take(self, now):
        try:
            data = os.read(self.source, LINE_HOLDS)
        except OSError:
            return
        if not self.pending:
            self.start = max(now, self.start + 0.0)
        self.pending += self.spoil(data)

    def deliver(self, now):
        """Writes the bytes whose time on the line is over; when the next is due."""
        if not self.pending:
            return None
        due = int((now - self.start) / self.byte_time)
        if due > 0:
            count = min(due, len(self.pending))
            try:
                os.write(self.sink, self.pending[:count])
            except OSError:
                pass
            del self.pending[:count]
            self.start += count * self.byte_time
        return self.start + self.byte_time if self.pending else None


def raw_pair():
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave


def line_main(link_a, link_b, baud, rate, seed):
    """Serves the line until killed: the far ends linked at link_a and link_b."""
    ends = [raw_pair(), raw_pair()]
    for (_, slave), link in zip(ends, (link_a, link_b)):
        Path(link).unlink(missing_ok=True)
        Path(link).symlink_to(os.ttyname(slave))
    rng = random.Random(seed)
    byte_time = 10.0 / baud
    ways = [Direction(ends[0][0], ends[1][0], byte_time, rate, rng),
            Direction(ends[1][0], ends[0][0], byte_time, rate, rng)]
    Path(link_a + ".ready").touch()
    while True:
        now = time.monotonic()
        dues = [due for due in (way.deliver(now) for way in ways) if due is not None]
        wait = max(0.0, min(dues) - time.monotonic()) if dues else 0.05
        # A line holds no more than a UART's few bytes: what the sender wrote
        # beyond them waits in its own queue, where a streaming sender that
        # learns of an error can still drop it.
        sources = [way.source for way in ways if len(way.pending) < LINE_HOLDS]
        readable, _, _ = select.select(sources, [], [], min(wait, 0.05))
        now = time.monotonic()
        for way in ways:
            if way.source in readable:
                way.take(now)


class NoisyRun(NamedTuple):
    ok: bool
    seconds: float


def start_line(work, baud, rate, seed):
    link_a, link_b = work / "line-a", work / "line-b"
    (work / "line-a.ready").unlink(missing_ok=True)
    line = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--line", str(link_a), str(link_b),
                             str(baud), str(rate), str(seed)], start_new_session=True)
    for _ in range(200):
        if (work / "line-a.ready").exists():
            return line, link_a, link_b
        time.sleep(0.01)
    stop(line)
    raise BenchError("the line simulator did not start")


def stop(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
    process.wait()


def noisy_limit(size, baud):
    """Long enough for any run that can end well: ten times its line time and half a minute."""
    return 30 + 10 * size * 10 / baud


def client_run(build, work, direction, files, baud, rate, seed, pattern="NOISY.BIN"):
    """One "/D" or "/U" of pattern over the line: the files [(NAME, bytes)]
    from D:\\ to E:\\ or back."""
    root, local = work / "root", work / "local"
    for folder in (root / "D", local):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    devices = work / "config" / "dovrelfile" / "dosdevices"
    devices.mkdir(parents=True, exist_ok=True)
    (devices / "e:").unlink(missing_ok=True)
    (devices / "e:").symlink_to(local)
    for name, data in files:
        (root / "D" if direction == "D" else local).joinpath(name).write_bytes(data)
    size = sum(len(data) for _, data in files)
    line, link_a, link_b = start_line(work, baud, rate, seed)
    (devices / "com1").unlink(missing_ok=True)
    (devices / "com1").symlink_to(link_a)
    server = subprocess.Popen([str(build / "dovrelserve"), "--baud", str(baud), str(root), "--device", str(link_b)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(0.3)
        args = ["/D", "D:\\" + pattern, "E:\\"] if direction == "D" else ["/U", "E:\\" + pattern, "D:\\"]
        env = dict(os.environ, XDG_CONFIG_HOME=str(work / "config"))
        start = time.monotonic()
        try:
            code = subprocess.run([str(build / "dovrelfile")] + args + [f"/S{baud}"], env=env, cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=noisy_limit(size, baud)).returncode
        except subprocess.TimeoutExpired:
            raise BenchError(f"dovrelfile /{direction} at {baud} bit/s, rate {rate}: no end")
        seconds = time.monotonic() - start
    finally:
        stop(server)
        stop(line)
    copies = local if direction == "D" else root / "D"
    correct = all((copies / name).exists() and (copies / name).read_bytes() == data for name, data in files)
    if code == 0 and not correct:
        raise BenchError(f"dovrelfile /{direction} at {baud} bit/s, rate {rate}, seed {seed}: "
                         "exit 0 with a wrong copy")
    return NoisyRun(code == 0 and correct, seconds)


def zmodem_run(work, files, baud, rate, seed):
    sender, receiver = work / "send", work / "receive"
    for folder in (sender, receiver):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    for name, data in files:
        (sender / name).write_bytes(data)
    size = sum(len(data) for _, data in files)
    line, link_a, link_b = start_line(work, baud, rate, seed)
    try:
        start = time.monotonic()
        with open(link_a, "r+b", buffering=0) as end_a, open(link_b, "r+b", buffering=0) as end_b:
            rz = subprocess.Popen(["rz", "-q", "-y"], cwd=receiver, stdin=end_b, stdout=end_b,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
            sz = subprocess.Popen(["sz", "-q"] + [name for name, _ in files], cwd=sender, stdin=end_a,
                                  stdout=end_a, stderr=subprocess.DEVNULL, start_new_session=True)
            # The transfer is over when sz exits: it waits for the receiver
            # to confirm the end, after the file is closed; rz itself may
            # linger for half a minute more on the end of the session, and
            # is stopped after a few seconds.
            try:
                code = sz.wait(timeout=noisy_limit(size, baud))
            except subprocess.TimeoutExpired:
                code = 1
                stop(sz)
            seconds = time.monotonic() - start
            try:
                rz.wait(timeout=3)
            except subprocess.TimeoutExpired:
                stop(rz)
    finally:
        stop(line)
    correct = all((receiver / name).exists() and (receiver / name).read_bytes() == data for name, data in files)
    return NoisyRun(code == 0 and correct, seconds)


def noisy_cell(build, work, tool, baud, rate, runs, size, jobs):
    def one(run):
        folder = work / f"noisy-{tool}-{baud}-{rate}-{run}"
        folder.mkdir(parents=True, exist_ok=True)
        data = random.Random(run).randbytes(size)
        seed = 1000 + run
        files = [("NOISY.BIN", data)]
        if tool == "zmodem":
            return zmodem_run(folder, files, baud, rate, seed)
        return client_run(build, folder, tool, files, baud, rate, seed)

    progress(f"noisy {tool} at {baud} bit/s, byte error rate {rate}: {runs} runs")
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        return list(pool.map(one, range(runs)))


def noisy_figure(results, size, baud):
    good = [run.seconds for run in results if run.ok]
    text = f"{len(good)}/{len(results)}"
    if good:
        text += f", {100 * size / (statistics.median(good) * baud / 10):.1f} %"
    return text + f", {max(run.seconds for run in results):.0f} s"


NOISY_TOOLS = {"D": "download", "U": "upload", "zmodem": "ZMODEM"}


def noisy_table(build, work, runs, size, jobs, speeds, rates, tools):
    zmodem = shutil.which("sz") is not None and shutil.which("rz") is not None
    missing = "zmodem" in tools and not zmodem
    tools = [tool for tool in tools if tool != "zmodem" or zmodem]
    rows = []
    for baud in speeds:
        for rate in rates:
            row = [baud, f"{rate:g}"]
            for tool in tools:
                row.append(noisy_figure(noisy_cell(build, work, tool, baud, rate, runs, size, jobs), size, baud))
            rows.append(row)
    header = ["speed", "byte error rate"] + [NOISY_TOOLS[tool] for tool in tools]
    note = "\n\nZMODEM not compared: sz and rz (lrzsz) are not installed." if missing else ""
    return table(header, rows) + note


# ---------------------------------------------------------------- many small files

SMALL_SPEED = 921600
SMALL_SIZE = 4096
SMALL_COUNTS = (16, 256)


def small_files(count):
    rng = random.Random(4096)
    return [(f"F{i:03d}.BIN", rng.randbytes(SMALL_SIZE)) for i in range(count)]


def small_runs(build, work, baud, counts, runs):
    """Median seconds per tool and count. The tools take turns run by run, so
    that the load on the machine falls on each alike."""
    seconds = {}
    for count in counts:
        files = small_files(count)
        results = {tool: [] for tool in NOISY_TOOLS}
        for run in range(runs):
            for tool in NOISY_TOOLS:
                progress(f"{count} files of {SMALL_SIZE} bytes, {NOISY_TOOLS[tool]} at {baud} bit/s, run {run + 1}")
                folder = work / f"small-{tool}-{count}"
                folder.mkdir(parents=True, exist_ok=True)
                if tool == "zmodem":
                    result = zmodem_run(folder, files, baud, 0, run)
                else:
                    result = client_run(build, folder, tool, files, baud, 0, run, pattern="*.BIN")
                if not result.ok:
                    raise BenchError(f"{NOISY_TOOLS[tool]} of {count} files at {baud} bit/s: no correct copy")
                results[tool].append(result.seconds)
        for tool, values in results.items():
            seconds[(tool, count)] = statistics.median(values)
    return seconds


def small_table(seconds, baud, counts):
    """A file's cost is its time beyond the line time of its data: at the
    largest count, the whole run's time per file less that line time (the
    start and end of the run shared out), and from the smallest count to the
    largest, what each further file added."""
    line_seconds = SMALL_SIZE / (baud / 10)
    least, most = counts[0], counts[-1]
    body = []
    for tool, label in NOISY_TOOLS.items():
        few, many = seconds[(tool, least)], seconds[(tool, most)]
        efficiency = most * SMALL_SIZE / (many * baud / 10)
        body.append([label, f"{few:.3f}", f"{many:.3f}", f"{efficiency:.1%}",
                     f"{(many / most - line_seconds) * 1000:.2f}",
                     f"{((many - few) / (most - least) - line_seconds) * 1000:.2f}"])
    return table(["tool", f"seconds, {least} files", f"seconds, {most} files", f"efficiency, {most} files",
                  f"ms per file, {most} files", f"ms per file, {least} to {most}"], body)


# ---------------------------------------------------------------- the ceiling


def line_length(counted, lead_in=False):
    """Bytes on the line of one frame: preamble (5), trailer DLE (1) and CRC (2)
    stand once; every counted byte stands once, a counted 0x10 twice."""
    return (4 if lead_in else 0) + 5 + 1 + 2 + len(counted) + counted.count(DLE)


def u16(value):
    return bytes([value & 0xFF, value >> 8])


def u32(value):
    return bytes([(value >> shift) & 0xFF for shift in (0, 8, 16, 24)])


def name_block(name, closing=b"\0\0"):
    raw = name.encode("latin-1")
    return u16(len(raw)) + raw + closing


class LineModel:
    """The exchanges of one run, frame by frame, at zero turnaround."""

    def __init__(self):
        self.sequence = 0
        self.bytes = 0
        self.exchanges = 0
        self.request_bytes = 0  # the line bytes of the requests alone

    def exchange(self, cmd, request_payload, reply_payload, lead_in=False):
        seq = 0 if cmd in (CMD_CONNECT, CMD_DISCONNECT) else self.sequence
        request = bytes([1, cmd, seq, 1, 2]) + request_payload + b"\x03"
        reply = bytes([1, cmd, seq, STATUS_OK, 2]) + reply_payload + b"\x03"
        self.bytes += line_length(request, lead_in) + line_length(reply)
        self.exchanges += 1
        self.request_bytes += line_length(request, lead_in)
        self.sequence = (seq + 1) & 0xFF

    def mean_frames(self):
        """The mean request and reply of the run, in whole line bytes."""
        request = round(self.request_bytes / self.exchanges)
        return request, round((self.bytes - self.request_bytes) / self.exchanges)

    def connect(self):
        self.exchange(CMD_CONNECT, b"", b"\0\0", lead_in=True)

    def disconnect(self):
        self.exchange(CMD_DISCONNECT, b"", b"\0\0")

    def find_first(self, pattern):
        self.exchange(CMD_FIND_FIRST, name_block(pattern), bytes(6))

    def find_next(self, entry):
        data = entry if entry is not None else b""
        answer = b"\x01" if entry is not None else b"\x00"
        self.exchange(CMD_FIND_NEXT, b"", bytes(4) + u16(len(data)) + data + answer + bytes(3))

    def exists(self, name, answer=1):
        self.exchange(CMD_EXISTS, name_block(name), bytes(4) + bytes([answer]) + b"\x00")

    def download(self, remote_name, data, stamp):
        """Of a listed file: its entry gave the attribute byte."""
        self.exchange(CMD_OPEN, name_block(remote_name), bytes(6))
        for block in blocks(data):
            self.exchange(CMD_READ, bytes(2) + u16(BLOCK), bytes(4) + u16(len(block)) + block)
        self.exchange(CMD_GET_TIME, bytes(2), bytes(4) + u32(stamp))
        self.exchange(CMD_CLOSE, bytes(2), bytes(6))

    def upload(self, remote_name, data, stamp, attr, first_in_folder):
        """Of a new file, as the bench's are: whether the target exists (it
        does not) and, for the run's first file into the folder, whether the
        temporary name does (nor does it), the temporary file written, then
        renamed into its place, which leaves the name free for the next."""
        temporary = remote_name[:remote_name.rfind("\\") + 1] + UPLOAD_TEMPORARY
        self.exists(remote_name, answer=0)
        if first_in_folder:
            self.exists(temporary, answer=0)
        self.exchange(CMD_CREATE, name_block(temporary), bytes(6))
        for block in blocks(data):
            self.exchange(CMD_WRITE, bytes(2) + u16(len(block)) + block, bytes(4) + u16(len(block)))
        self.exchange(CMD_SET_TIME, bytes(2) + u32(stamp), bytes(6))
        self.exchange(CMD_CLOSE, bytes(2), bytes(6))
        self.exchange(CMD_RENAME, name_block(temporary) + name_block(remote_name), bytes(6))
        self.exchange(CMD_SET_ATTR, name_block(remote_name, bytes([attr & UPLOAD_ATTR_MASK]) + b"\0"), bytes(6))


def machine_line():
    """What the figures were measured on: the raw round trip of a
    pseudo-terminal differs fourfold between machines."""
    load = " ".join(f"{value:.2f}" for value in os.getloadavg())
    uname = os.uname()
    return f"Measured on {uname.sysname} {uname.release} ({uname.machine}), {os.cpu_count()} cores, load average {load}."


def blocks(data):
    """A file moves in blocks of 2048 bytes; the block that ends it is shorter,
    and empty when the length is a multiple of 2048."""
    for start in range(0, len(data) + 1, BLOCK):
        yield data[start:start + BLOCK]


def dos_stamp(seconds):
    t = time.localtime(seconds)
    date = ((t.tm_year - 1980) << 9) | (t.tm_mon << 5) | t.tm_mday
    clock = (t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec // 2)
    return (date << 16) | clock


def dir_entry(attr, stamp, size, name):
    """A listing entry as the server fills it: attribute, stamp, size, name."""
    raw = name.encode("latin-1")
    return bytes([attr]) + u32(stamp) + u32(size) + raw + bytes(13 - len(raw))


# ---------------------------------------------------------------- data sets


class DataSet:
    """Files of one kind, held remotely in D:\\<folder> and locally in E:\\<folder>."""

    def __init__(self, label, folder, files):
        self.label = label
        self.folder = folder
        self.files = files  # [(NAME, bytes)]

    @property
    def payload(self):
        return sum(len(data) for _, data in self.files)


def limit_data_set(quick):
    """One large random file, for the unpaced runs against the line's limit."""
    size = 4 << 20 if quick else 64 << 20
    return DataSet(f"{size >> 20} MiB random", "LIMIT", [("LIMIT.BIN", random.Random(16).randbytes(size))])


def make_data_sets(quick):
    rng = random.Random(115200)
    big = 32 * 1024 if quick else 1024 * 1024
    count = 8 if quick else 256
    size_label = f"{big // 1024} KiB" if big < 1024 * 1024 else "1 MiB"
    return [
        DataSet(f"{size_label} random", "RAND", [("RANDOM.BIN", rng.randbytes(big))]),
        DataSet(f"{size_label} of 0x10", "DLE", [("DLE.BIN", bytes([DLE]) * big)]),
        DataSet(f"{count} files of 4 KiB", "MANY", [(f"F{i:03d}.BIN", rng.randbytes(4096)) for i in range(count)]),
    ]


def file_seconds():
    return time.mktime(FILE_DATE + (0, 0, -1))


def set_file_date(path):
    os.utime(path, (file_seconds(), file_seconds()))


def write_files(folder, files, mode=None):
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in files:
        path = folder / name
        path.unlink(missing_ok=True)  # a kept work folder may hold it read-only
        path.write_bytes(data)
        set_file_date(path)
        if mode is not None:
            path.chmod(mode)


def folder_stamps(folder):
    """The stamps of a listing's "." and "..": the folder's and its parent's."""
    return dos_stamp(folder.stat().st_mtime), dos_stamp(folder.parent.stat().st_mtime)


def download_model(data_set, dot_stamps):
    """Connect, the listing (".", "..", the files, the closing empty entry) with
    each file downloaded at its place, disconnect."""
    model = LineModel()
    model.connect()
    prefix = f"D:\\{data_set.folder}\\"
    model.find_first(prefix + "*.*")
    for dot, dot_stamp in zip((".", ".."), dot_stamps):
        model.find_next(dir_entry(ATTR_DIRECTORY, dot_stamp, 0, dot))
    stamp = dos_stamp(file_seconds())
    for name, data in sorted(data_set.files):
        model.find_next(dir_entry(ATTR_ARCHIVE, stamp, len(data), name))
        model.download(prefix + name, data, stamp)
    model.find_next(None)
    model.disconnect()
    return model


def upload_model(data_set):
    model = LineModel()
    model.connect()
    stamp = dos_stamp(file_seconds())
    for index, (name, data) in enumerate(sorted(data_set.files)):
        model.upload("D:\\UP\\" + name, data, stamp, ATTR_ARCHIVE, first_in_folder=index == 0)
    model.disconnect()
    return model


def listing_model(folder, count, dot_stamps):
    model = LineModel()
    model.connect()
    model.find_first(f"D:\\{folder}\\*.*")
    stamp = dos_stamp(file_seconds())
    for dot, dot_stamp in zip((".", ".."), dot_stamps):
        model.find_next(dir_entry(ATTR_DIRECTORY, dot_stamp, 0, dot))
    for i in range(count):
        model.find_next(dir_entry(ATTR_ARCHIVE | ATTR_READ_ONLY, stamp, 0, f"F{i:04d}.BIN"))
    model.find_next(None)
    model.disconnect()
    return model


def exists_model(name):
    model = LineModel()
    model.connect()
    model.exists(name)
    model.disconnect()
    return model


# ---------------------------------------------------------------- running


class BenchError(Exception):
    pass


class Run(NamedTuple):
    """One run of dovrelfile: wall seconds, its peak resident size, and the CPU
    seconds (user + system) of the client and of the emulator."""

    seconds: float
    peak_kib: int
    client_cpu: float
    server_cpu: float
    raw_us: float = 0.0  # the bare round trip measured just before (paced like the run)


def median_of(runs):
    """Each figure the median of its own."""
    return Run(*(statistics.median(values) for values in zip(*runs)))


def cpu_seconds(usage):
    return usage.ru_utime + usage.ru_stime


class Bench:
    def __init__(self, build, work, baud):
        self.dovrelfile = build / "dovrelfile"
        self.dovrelserve = build / "dovrelserve"
        self.pty_roundtrip = build / "bench" / "pty_roundtrip"
        self.raw_count = 20000
        self.paced_raw_seconds = 3.0  # how long a paced raw round trip runs
        self.work = work
        self.root = work / "root"
        self.local = work / "local"
        self.baud = baud
        self.env = dict(os.environ, XDG_CONFIG_HOME=str(work / "config"))
        devices = work / "config" / "dovrelfile" / "dosdevices"
        devices.mkdir(parents=True, exist_ok=True)
        (devices / "e:").unlink(missing_ok=True)
        (devices / "e:").symlink_to(self.local)

    def run(self, args, paced, timeout, peak=False):
        """Runs dovrelfile under the emulator's one-shot form; the seconds from
        its start to its exit and its peak resident size in KiB (measured
        under /usr/bin/time when peak is asked for, which costs an exec)."""
        progress(("paced " if paced else "unpaced ") + " ".join(args))
        result_file = self.work / "result.json"
        result_file.unlink(missing_ok=True)
        command = [str(self.dovrelserve)]
        if paced:
            command += ["--baud", str(self.baud)]
        command += [str(self.root), "--", sys.executable, str(Path(__file__).resolve()),
                    "--measure", str(result_file)] + (["--peak"] if peak else []) + ["--", str(self.dovrelfile)] + args
        output = self.work / "output.txt"
        # The emulator's CPU time: all that its process tree used, less the
        # wrapper's and the client's, which the wrapper reports.
        before = cpu_seconds(resource.getrusage(resource.RUSAGE_CHILDREN))
        with open(output, "wb") as sink:
            process = subprocess.Popen(command, cwd=self.work, env=self.env, stdout=sink,
                                       stderr=subprocess.STDOUT, start_new_session=True)
            try:
                code = process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait()
                raise BenchError(f"dovrelfile {' '.join(args)}: no end after {timeout:.0f} s")
        tree_cpu = cpu_seconds(resource.getrusage(resource.RUSAGE_CHILDREN)) - before
        text = output.read_text(errors="replace")
        if code != 0 or not result_file.exists():
            raise BenchError(f"dovrelfile {' '.join(args)}: exit code {code}\n{text}")
        result = json.loads(result_file.read_text())
        server_cpu = tree_cpu - result["client_cpu"] - result["wrapper_cpu"]
        return Run(result["seconds"], result["maxrss_kib"], result["client_cpu"], server_cpu)

    def raw_round_trip(self, model, paced):
        """µs per bare round trip of the run's mean request and reply over a
        raw pseudo-terminal pair, paced as the run is, measured now: just
        before the run that it stands beside, so that both see the same load
        on the machine. Paced, as many round trips as fill paced_raw_seconds."""
        request, reply = model.mean_frames()
        progress(f"raw round trip{' paced' if paced else ''}, {request} bytes out and {reply} back")
        command = [str(self.pty_roundtrip), str(request), str(reply)]
        if paced:
            line_seconds = (request + reply) / (self.baud / 10)
            command += [str(max(PACED_RAW_LEAST, round(self.paced_raw_seconds / line_seconds))), str(self.baud)]
        else:
            command += [str(self.raw_count)]
        return float(subprocess.run(command, check=True, capture_output=True, text=True).stdout)

    def reset_folder(self, path):
        shutil.rmtree(path, ignore_errors=True)
        path.mkdir(parents=True)


def progress(text):
    print(f"  {text}", file=sys.stderr, flush=True)


def find_file(folder, name):
    for entry in folder.iterdir():
        if entry.name.upper() == name:
            return entry
    raise BenchError(f"{name} did not arrive in {folder}")


def check_copies(folder, files):
    for name, data in files:
        if find_file(folder, name).read_bytes() != data:
            raise BenchError(f"{folder / name}: the copy differs from its source")


def time_limit(model):
    """Generous: ten times the line time at 115200 bit/s, plus 50 ms per exchange
    (a read that waits out its inter-byte time-out every time) and a minute."""
    return 60 + 10 * model.bytes / 11520 + 0.05 * model.exchanges


def transfer_runs(bench, data_sets, runs, paced):
    """Per data set and direction: (data set, direction, model, median run)."""
    rows = []
    for data_set in data_sets:
        for direction in ("/D", "/U"):
            if direction == "/D":
                model = download_model(data_set, folder_stamps(bench.root / "D" / data_set.folder))
                args = ["/D", f"D:\\{data_set.folder}\\*.*", "E:\\IN"]
                target = bench.local / "IN"
            else:
                model = upload_model(data_set)
                args = ["/U", f"E:\\{data_set.folder}\\*.*", "D:\\UP"]
                target = bench.root / "D" / "UP"
            results = []
            for _ in range(runs):
                bench.reset_folder(target)
                raw = bench.raw_round_trip(model, paced)
                results.append(bench.run(args, paced, time_limit(model))._replace(raw_us=raw))
                check_copies(target, data_set.files)
            rows.append((data_set, direction, model, median_of(results)))
    return rows


def listing_runs(bench, counts, runs, paced):
    """Median seconds of "/E" and of "/L" over each listing size."""
    exists_name = f"D:\\L{counts[0]}\\F0000.BIN"
    results = [("/E", 1, exists_model(exists_name),
                median_run(bench, ["/E", exists_name], runs, paced, exists_model(exists_name)))]
    for count in counts:
        folder = f"L{count}"
        model = listing_model(folder, count, folder_stamps(bench.root / "D" / folder))
        seconds = median_run(bench, ["/L", f"D:\\{folder}\\*.*"], runs, paced, model)
        if len(list((bench.root / "D" / folder).iterdir())) != count:
            raise BenchError(f"/L deleted read-only files in {folder}")
        results.append(("/L", count, model, seconds))
    return results


def median_run(bench, args, runs, paced, model):
    return median_of([bench.run(args, paced, time_limit(model)) for _ in range(runs)]).seconds


def memory_runs(bench, sizes):
    rng = random.Random(64)
    rows = []
    for size in sizes:
        folder = f"MEM{size >> 20}"
        data = rng.randbytes(size)
        write_files(bench.root / "D" / folder, [("BIG.BIN", data)])
        bench.reset_folder(bench.local / "IN")
        data_set = DataSet("", folder, [("BIG.BIN", data)])
        model = download_model(data_set, (0, 0))
        rss = bench.run(["/D", f"D:\\{folder}\\*.*", "E:\\IN"], False, time_limit(model), peak=True).peak_kib
        check_copies(bench.local / "IN", data_set.files)
        shutil.rmtree(bench.root / "D" / folder)
        rows.append((size, rss))
    return rows


# ---------------------------------------------------------------- tables


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def paced_table(rows, line_rate):
    """"raw turnaround" is what the paced raw round trip of the run's mean
    request and reply took beyond their line time: the least any two programs
    pay per exchange on this machine against the emulator's pacing. "at the
    raw turnaround" is how far below the ceiling a run would be that paid
    only that."""
    body = []
    for data_set, direction, model, run in rows:
        seconds = run.seconds
        line_seconds = model.bytes / line_rate
        efficiency = data_set.payload / (seconds * line_rate)
        ceiling = data_set.payload / model.bytes
        request, reply = model.mean_frames()
        raw_turnaround = run.raw_us / 1e6 - (request + reply) / line_rate
        at_raw = ceiling - data_set.payload / ((line_seconds + model.exchanges * raw_turnaround) * line_rate)
        turnaround = (seconds - line_seconds) / model.exchanges * 1000
        body.append([f"{direction} {data_set.label}", f"{seconds:.2f}", f"{efficiency:.2%}", f"{ceiling:.2%}",
                     f"{ceiling - efficiency:.2%}", model.exchanges, f"{turnaround:.3f}",
                     f"{raw_turnaround * 1000:.3f}", f"{at_raw:.2%}"])
    return table(["run", "seconds", "efficiency", "ceiling", "below ceiling", "exchanges",
                  "turnaround ms/exchange", "raw turnaround ms/exchange", "below ceiling at the raw turnaround"],
                 body)


def unpaced_table(rows):
    """Wall and CPU time per exchange, beside the bare round trip of the run's
    mean request and reply over a raw pseudo-terminal pair (each the median
    of its own)."""
    body = []
    for data_set, direction, model, run in rows:
        per_exchange = [value / model.exchanges * 1e6 for value in (run.seconds, run.client_cpu, run.server_cpu)]
        raw = run.raw_us
        request, reply = model.mean_frames()
        body.append([f"{direction} {data_set.label}", f"{run.seconds:.3f}", f"{data_set.payload / run.seconds / 1e6:.2f}",
                     model.exchanges, f"{per_exchange[0]:.1f}", f"{raw:.1f} ({request} / {reply} B)",
                     f"{per_exchange[0] / raw:.2f}", f"{per_exchange[1]:.1f}", f"{per_exchange[2]:.1f}"])
    return table(["run", "seconds", "MB/s", "exchanges", "µs/exchange", "raw round trip µs (out / back)",
                  "ratio", "client CPU µs/exchange", "emulator CPU µs/exchange"], body)


def listing_table(results, line_rate, paced):
    base_seconds, base_exchanges = results[0][3], results[0][2].exchanges
    body = []
    for command, count, model, seconds in results:
        label = "/E (one exists)" if command == "/E" else f"/L of {count} entries"
        extra = model.exchanges - base_exchanges
        per_exchange = (seconds - base_seconds) / extra * 1000 if extra > 0 else None
        row = [label, f"{seconds:.3f}", model.exchanges, "" if per_exchange is None else f"{per_exchange:.3f}"]
        if paced:
            row.append(f"{model.bytes / line_rate:.3f}")
        body.append(row)
    header = ["run", "seconds", "exchanges", "ms per exchange beyond /E"]
    if paced:
        header.append("line time at zero turnaround")
    return table(header, body)


def memory_table(rows):
    body = [[f"{size >> 20} MiB", rss, rss - rows[0][1]] for size, rss in rows]
    source = TIME_TOOL if Path(TIME_TOOL).exists() else "wait4, at least the wrapper's own size"
    return table(["download", f"peak RSS KiB ({source})", "growth KiB"], body)


def codec_table(codec_bench, quick):
    if not codec_bench.exists():
        return f"{codec_bench} not built"
    command = [str(codec_bench), "--benchmark_format=json", f"--benchmark_min_time={0.01 if quick else 0.5}"]
    report = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    body = []
    for bench in report["benchmarks"]:
        name = bench["name"]
        action = "build" if name.startswith("BM_FrameBuild") else "parse" if name.startswith("BM_FrameParse") else "CRC"
        chunk = name.split("chunk:")[1] if "chunk:" in name else ""
        frame = bench.get("frame_bytes")
        body.append([action, bench.get("label", "2048 bytes"), chunk, "" if frame is None else f"{frame:.0f}",
                     f"{bench['bytes_per_second'] / 1e6:.1f}"])
    return table(["codec", "frame", "fed in chunks of", "frame bytes", "payload MB/s"], body)


# ---------------------------------------------------------------- main


def measure(result_file, command, peak):
    """The child of the one-shot form: runs the command, records its seconds
    and peak resident size, and exits with its code.

    A child's peak as wait4() reports it is at least the size of the process
    that spawned it (the kernel carries the old image's peak across exec), and
    this wrapper is a Python process; /usr/bin/time is a small parent, so the
    peak comes from it when it is installed."""
    rss_file = Path(result_file).with_suffix(".rss")
    rss_file.unlink(missing_ok=True)
    if peak and Path(TIME_TOOL).exists():
        command = [TIME_TOOL, "-f", "%M", "-o", str(rss_file)] + command
    start = time.monotonic()
    pid = os.posix_spawn(command[0], command, os.environ)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.monotonic() - start
    rss = int(rss_file.read_text().split()[-1]) if rss_file.exists() else usage.ru_maxrss
    Path(result_file).write_text(json.dumps({"seconds": seconds, "maxrss_kib": rss, "client_cpu": cpu_seconds(usage),
                                             "wrapper_cpu": cpu_seconds(resource.getrusage(resource.RUSAGE_SELF))}))
    return os.waitstatus_to_exitcode(status)


def prepare(bench, data_sets, listing_counts):
    for data_set in data_sets:
        write_files(bench.root / "D" / data_set.folder, data_set.files)
        write_files(bench.local / data_set.folder, data_set.files)
    for count in listing_counts:
        files = [(f"F{i:04d}.BIN", b"") for i in range(count)]
        write_files(bench.root / "D" / f"L{count}", files, mode=0o444)


SECTIONS = ("codec", "paced", "unpaced", "listing", "memory", "noisy", "small")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="short form: small data, one run each")
    parser.add_argument("--runs", type=int, help="runs per figure, the median is shown (default 3, 1 with --quick)")
    parser.add_argument("--baud", type=int, default=115200, help="paced line speed in bit/s")
    parser.add_argument("--build", type=Path, default=Path(__file__).resolve().parent.parent,
                        help="build folder holding dovrelfile and dovrelserve")
    parser.add_argument("--keep", type=Path, help="work in this folder and keep it")
    parser.add_argument("--sections", default=",".join(SECTIONS),
                        help=f"the tables to print, of {','.join(SECTIONS)} (default all)")
    parser.add_argument("--noisy-runs", type=int, help="runs per noisy-line cell (default 10, 1 with --quick)")
    parser.add_argument("--noisy-size", type=int, help="bytes per noisy-line run (default 1 MiB, 32 KiB with --quick)")
    parser.add_argument("--noisy-jobs", type=int, default=6, help="noisy-line runs at once (default 6)")
    parser.add_argument("--noisy-speeds", help="noisy-line speeds, comma-separated (default 115200,921600)")
    parser.add_argument("--noisy-rates", help="noisy-line byte error rates, comma-separated (default 0,1e-5,1e-4,1e-3)")
    parser.add_argument("--noisy-tools", default="D,U,zmodem",
                        help="noisy-line columns, comma-separated, of D,U,zmodem (default all)")
    parser.add_argument("--small-speed", type=int, default=SMALL_SPEED,
                        help=f"many-small-files speed in bit/s (default {SMALL_SPEED})")
    parser.add_argument("--small-counts", help="many-small-files counts, comma-separated, the least first "
                        f"(default {','.join(str(count) for count in SMALL_COUNTS)}; 4,16 with --quick)")
    parser.add_argument("--line", nargs=5, help=argparse.SUPPRESS)
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    parser.add_argument("--peak", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("command", nargs="*", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.line:
        link_a, link_b, baud, rate, seed = options.line
        return line_main(link_a, link_b, int(baud), float(rate), int(seed))
    if options.measure:
        return measure(options.measure, options.command, options.peak)
    sections = set(options.sections.split(","))
    if not sections <= set(SECTIONS):
        parser.error(f"--sections: unknown {','.join(sorted(sections - set(SECTIONS)))}")

    options.build = options.build.resolve()
    runs = options.runs or (1 if options.quick else 3)
    line_rate = options.baud / 10
    print(f"# dovrelfile benchmark ({'quick' if options.quick else 'full'} form, median of {runs})\n")
    print(machine_line() + "\n")
    if "codec" in sections:
        print("## Frame codec alone\n")
        print(codec_table(options.build / "bench" / "codec_bench", options.quick) + "\n", flush=True)

    missing = [name for name in ("dovrelfile", "dovrelserve", "bench/pty_roundtrip")
               if not (options.build / name).exists()]
    if missing:
        print(f"end-to-end runs skipped: {', '.join(missing)} not built in {options.build}")
        return 0

    work = options.keep or Path(tempfile.mkdtemp(prefix="dovrel-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        bench = Bench(options.build, work.resolve(), options.baud)
        bench.raw_count = 2000 if options.quick else 20000
        bench.paced_raw_seconds = 0.5 if options.quick else 3.0
        data_sets = make_data_sets(options.quick)
        listing_counts = [10, 100, 1024] if options.quick else [10, 100, 1024, 10000]
        prepare(bench, data_sets, listing_counts if "listing" in sections else [])

        if "paced" in sections:
            print(f"## Paced at {options.baud} bit/s ({line_rate:.0f} bytes/s)\n")
            print(paced_table(transfer_runs(bench, data_sets, runs, True), line_rate) + "\n", flush=True)
        if "unpaced" in sections:
            print("## Unpaced, against the raw round trip\n")
            limit = limit_data_set(options.quick)
            prepare(bench, [limit], [])
            print(unpaced_table(transfer_runs(bench, [limit], runs, False)) + "\n", flush=True)
            shutil.rmtree(bench.root / "D" / limit.folder)
            shutil.rmtree(bench.local / limit.folder)
            print(unpaced_table(transfer_runs(bench, data_sets, runs, False)) + "\n", flush=True)
        if "listing" in sections:
            print(f"## Listing growth, paced at {options.baud} bit/s\n")
            paced_counts = listing_counts[:2] if options.quick else listing_counts
            print(listing_table(listing_runs(bench, paced_counts, runs, True), line_rate, True) + "\n", flush=True)
            print("## Listing growth, unpaced\n")
            print(listing_table(listing_runs(bench, listing_counts, runs, False), line_rate, False) + "\n",
                  flush=True)
        if "memory" in sections:
            print("## Peak memory of dovrelfile, unpaced download\n")
            sizes = [1 << 20, 8 << 20] if options.quick else [1 << 20, 64 << 20]
            print(memory_table(memory_runs(bench, sizes)) + "\n", flush=True)
        if "noisy" in sections:
            noisy_runs = options.noisy_runs or (1 if options.quick else 10)
            noisy_size = options.noisy_size or ((32 << 10) if options.quick else (1 << 20))
            print(f"## A noisy line: {noisy_size} bytes of random data, {noisy_runs} runs a cell\n")
            print("Each cell: runs that ended with a correct copy, the line efficiency of their median, "
                  "the longest run.\n")
            speeds, rates = ((921600,), (1e-4,)) if options.quick else (NOISY_SPEEDS, NOISY_RATES)
            if options.noisy_speeds:
                speeds = tuple(int(speed) for speed in options.noisy_speeds.split(","))
            if options.noisy_rates:
                rates = tuple(float(rate) for rate in options.noisy_rates.split(","))
            tools = options.noisy_tools.split(",")
            if not set(tools) <= set(NOISY_TOOLS):
                parser.error(f"--noisy-tools: unknown {','.join(sorted(set(tools) - set(NOISY_TOOLS)))}")
            print(noisy_table(options.build, work, noisy_runs, noisy_size, options.noisy_jobs, speeds, rates, tools) +
                  "\n", flush=True)
        if "small" in sections:
            counts = (4, 16) if options.quick else SMALL_COUNTS
            if options.small_counts:
                counts = tuple(int(count) for count in options.small_counts.split(","))
            if len(counts) < 2 or list(counts) != sorted(set(counts)):
                parser.error("--small-counts: two counts or more, the least first")
            speed = options.small_speed
            print(f"## Many small files: {SMALL_SIZE} bytes each over a clean line at {speed} bit/s, "
                  f"beside ZMODEM, median of {runs}\n")
            if shutil.which("sz") is None or shutil.which("rz") is None:
                print("skipped: sz and rz (lrzsz) are not installed\n")
            else:
                seconds = small_runs(options.build, work, speed, counts, runs)
                print(small_table(seconds, speed, counts) + "\n", flush=True)
    except BenchError as error:
        print(f"benchmark failed: {error}", file=sys.stderr)
        return 1
    finally:
        if options.keep is None:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
