"""The test bed of the real-driver tests: a small QEMU guest (TCG) of Debian's
kernel with a 16550 UART (/dev/ttyS1, the 8250 driver) and an FTDI USB serial
adapter (/dev/ttyUSB0, ftdi_sio), each wired to a pseudo-terminal on this
host, and a control line (a virtio console, /dev/hvc0) over which the host
runs commands in the guest. (An emulated 16550 as the control line twice
left an answer undelivered for over 40 s under a heavy host load.)

The image is made from Debian packages into the build folder: the kernel
package is fetched once with apt-get download (fetch-kernel, beside this
file) and unpacked without installing; the initramfs holds busybox (from
busybox-static), the modules, the programs under test with the libraries ldd
lists, and the files the scenarios need.
"""

import base64
import ctypes
import dataclasses
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Loaded in this order (each needs the ones before it): the control line's
# virtio console, then the USB serial adapter's drivers.
MODULES = ["virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci", "virtio_console",
           "usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]
BUSYBOX = Path("/bin/busybox")
QEMU = "qemu-system-x86_64"
BOOT_LIMIT_S = 60


class TestBedError(Exception):
    """The guest could not be made, started or reached: no scenario ran."""


def missing_tools():
    """What this machine lacks to run the guest, each with its Debian package."""
    missing = []
    if shutil.which(QEMU) is None:
        missing.append(f"{QEMU} (apt-get install qemu-system-x86)")
    if not BUSYBOX.exists() or _is_dynamic(BUSYBOX):
        missing.append(f"a static {BUSYBOX} (apt-get install busybox-static)")
    return missing


def _is_dynamic(program):
    """True when the ELF file has a program interpreter (PT_INTERP)."""
    data = Path(program).read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return False
    phoff = int.from_bytes(data[32:40], "little")
    phentsize = int.from_bytes(data[54:56], "little")
    phnum = int.from_bytes(data[56:58], "little")
    return any(int.from_bytes(data[phoff + i * phentsize:phoff + i * phentsize + 4], "little") == 3
               for i in range(phnum))


# ---------------------------------------------------------------- the image


def kernel_package(cache):
    """The kernel package in the cache folder, fetched when it is not there."""
    cache.mkdir(parents=True, exist_ok=True)
    found = sorted(cache.glob("linux-image-*-amd64_*.deb"))
    if not found:
        fetched = subprocess.run([str(HERE / "fetch-kernel"), str(cache)], capture_output=True, text=True)
        found = sorted(cache.glob("linux-image-*-amd64_*.deb"))
        if not found:
            raise TestBedError("no kernel package in " + str(cache) + ", and fetch-kernel failed:\n" +
                               fetched.stdout + fetched.stderr)
    return found[-1]


def unpacked_kernel(package, folder):
    """The kernel image and the modules' folder of the package, unpacked once."""
    target = folder / package.stem
    done = target / ".unpacked"
    if not done.exists():
        shutil.rmtree(target, ignore_errors=True)
        target.mkdir(parents=True)
        subprocess.run(["dpkg-deb", "-x", str(package), str(target)], check=True)
        done.touch()
    kernel = next((target / "boot").glob("vmlinuz-*"))
    modules = next((target / "lib" / "modules").iterdir())
    return kernel, modules


def find_module(modules, name):
    pattern = name.replace("-", "?").replace("_", "?") + ".ko"
    for path in modules.rglob(pattern):
        return path
    raise TestBedError(f"module {name} is not in {modules}")


def shared_libraries(program):
    """The libraries ldd lists for program, the loader among them."""
    listing = subprocess.run(["ldd", str(program)], capture_output=True, text=True).stdout
    libraries = []
    for line in listing.splitlines():
        words = line.split()
        for word in words:
            if word.startswith("/"):
                libraries.append(Path(word))
                break
    return libraries


@dataclasses.dataclass
class CpioEntry:
    name: str
    mode: int
    data: bytes = b""


def write_cpio(path, entries):
    """An uncompressed initramfs (the newc format) of the entries."""
    out = bytearray()

    def pad():
        out.extend(b"\0" * (-len(out) % 4))

    for number, entry in enumerate(entries + [CpioEntry("TRAILER!!!", 0)], start=1):
        name = entry.name.encode() + b"\0"
        fields = [number, entry.mode, 0, 0, 1, 0, len(entry.data), 0, 0, 0, 0, len(name), 0]
        out.extend(b"070701" + b"".join(b"%08X" % field for field in fields))
        out.extend(name)
        pad()
        out.extend(entry.data)
        pad()
    path.write_bytes(bytes(out))


def image_entries(modules, programs, files):
    """The initramfs: folders, /init, busybox, the modules, the programs
    (name in /bin -> host file) with their libraries, and files (guest path
    -> bytes)."""
    entries = {}

    def folder(name):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            entries.setdefault("/".join(parts[:i]), CpioEntry("/".join(parts[:i]), stat.S_IFDIR | 0o755))

    def file(name, data, mode=0o644):
        name = name.strip("/")
        if "/" in name:
            folder(name.rsplit("/", 1)[0])
        entries[name] = CpioEntry(name, stat.S_IFREG | mode, data)

    for name in ["proc", "sys", "dev", "tmp", "root", "bin"]:
        folder(name)
    file("init", (HERE / "guest-init").read_bytes(), 0o755)
    file("bin/busybox", BUSYBOX.read_bytes(), 0o755)
    for module in MODULES:
        file(f"modules/{module}.ko", find_module(modules, module).read_bytes())
    file("modules/order", "".join(module + "\n" for module in MODULES).encode())
    libraries = set()
    for name, program in programs.items():
        file(f"bin/{name}", Path(program).read_bytes(), 0o755)
        libraries.update(shared_libraries(program))
    for library in libraries:
        file(str(library), library.resolve().read_bytes(), 0o755)
    for name, data in files.items():
        file(name, data)
    return [entries[name] for name in sorted(entries)]


# ---------------------------------------------------------------- the guest


@dataclasses.dataclass
class Line:
    """A Unix socket read a line at a time."""
    sock: socket.socket
    pending: bytes = b""


def read_line(line, limit_s):
    """The next line without its end; None at the end of the stream, or
    when limit_s seconds pass first."""
    end = time.monotonic() + limit_s
    while b"\n" not in line.pending:
        left = end - time.monotonic()
        if left <= 0:
            return None
        line.sock.settimeout(left)
        try:
            chunk = line.sock.recv(65536)
        except TimeoutError:
            return None
        if not chunk:
            return None
        line.pending += chunk
    text, line.pending = line.pending.split(b"\n", 1)
    return text.decode(errors="replace").rstrip("\r")


def write_line(line, text):
    line.sock.sendall(text.encode() + b"\n")


@dataclasses.dataclass
class Guest:
    process: subprocess.Popen
    qmp: Line  # the monitor
    control: Line  # the control line
    ptys: dict  # chardev label -> host pseudo-terminal
    console: Path
    quiet_master: int  # holds the far end of the adapter without carrier
    banner: str = ""
    requests: int = 0  # the control line's requests so far
    events: list = dataclasses.field(default_factory=list)  # monitor events not yet waited for


def _connect(path, process, limit_s):
    end = time.monotonic() + limit_s
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(str(path))
            return Line(sock)
        except OSError:
            sock.close()
            if process.poll() is not None or time.monotonic() > end:
                raise TestBedError(f"QEMU did not open {path}; see its output")
            time.sleep(0.02)


def qmp(guest, command, **arguments):
    """Runs a monitor command; its return value."""
    request = {"execute": command}
    if arguments:
        request["arguments"] = arguments
    write_line(guest.qmp, json.dumps(request))
    while True:
        text = read_line(guest.qmp, 30)
        if text is None:
            raise TestBedError(f"the QEMU monitor did not answer {command}")
        answer = json.loads(text)
        if "return" in answer:
            return answer["return"]
        if "error" in answer:
            raise TestBedError(f"monitor: {command}: {answer['error']}")
        guest.events.append(answer.get("event"))


def wait_event(guest, name, limit_s):
    """Waits for the monitor event name; False when it did not come."""
    end = time.monotonic() + limit_s
    while name not in guest.events:
        text = read_line(guest.qmp, max(0.0, end - time.monotonic()))
        if text is None:
            return False
        guest.events.append(json.loads(text).get("event"))
    guest.events.remove(name)
    return True


def die_with_parent():
    """For a child's preexec_fn: the child gets SIGKILL when this process
    ends, so that a test run killed at its time limit leaves no guest or
    server behind."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def qemu_command(kernel, initrd, sockets, console, quiet_line):
    return [
        QEMU, "-accel", "tcg", "-nodefaults", "-no-reboot", "-display", "none", "-m", "256",
        "-kernel", str(kernel), "-initrd", str(initrd),
        "-append", "console=ttyS0 rdinit=/init panic=-1",
        # ttyS0: the console, kept apart from the ports under test.
        "-serial", f"file:{console}",
        # ttyS1: the UART under test.
        "-chardev", "pty,id=uart", "-device", "isa-serial,chardev=uart,index=1",
        # hvc0: the control line.
        "-chardev", f"socket,id=control,path={sockets / 'control'},server=on,wait=off",
        "-device", "virtio-serial-pci", "-device", "virtconsole,chardev=control",
        # ttyUSB0: the adapter under test.
        "-device", "qemu-xhci,id=xhci", "-chardev", "pty,id=usb", "-device", "usb-serial,chardev=usb,id=adapter",
        # The far end of a second adapter, plugged in by the test that needs
        # it: QEMU opens it as a host serial device, whose modem lines it
        # passes to the guest, and a pseudo-terminal has none, so that
        # adapter has no carrier.
        "-chardev", f"serial,id=quiet,path={quiet_line}",
        "-qmp", f"unix:{sockets / 'qmp'},server=on,wait=off",
    ]


def start(folder, kernel, initrd, sockets):
    """Starts the guest; its pseudo-terminals are known at once. QEMU attaches
    the USB adapter only while the host end of its pseudo-terminal is open
    (and detaches it when that closes), so whatever serves that end starts
    before the guest is waited for."""
    console = folder / "console.log"
    quiet_master, quiet_slave = os.openpty()
    quiet_line = os.ttyname(quiet_slave)
    os.close(quiet_slave)
    process = subprocess.Popen(qemu_command(kernel, initrd, sockets, console, quiet_line), stdin=subprocess.DEVNULL,
                               stdout=open(folder / "qemu.out", "wb"), stderr=subprocess.STDOUT,
                               preexec_fn=die_with_parent)
    guest = Guest(process, _connect(sockets / "qmp", process, 10), _connect(sockets / "control", process, 10),
                  {}, console, quiet_master)
    read_line(guest.qmp, 10)  # the greeting
    qmp(guest, "qmp_capabilities")
    for chardev in qmp(guest, "query-chardev"):
        if chardev["filename"].startswith("pty:"):
            guest.ptys[chardev["label"]] = chardev["filename"][4:]
    return guest


def wait_ready(guest):
    """Waits until the guest's control line answers."""
    guest.banner = _read_answer(guest, BOOT_LIMIT_S, "@@ready")


def _read_answer(guest, limit_s, prefix, what=""):
    """The next control-line line that begins with prefix."""
    end = time.monotonic() + limit_s
    while True:
        text = read_line(guest.control, max(0.0, end - time.monotonic()))
        if text is None:
            raise TestBedError(f"no '{prefix}' from the guest within {limit_s} s{what}; see {guest.console}")
        if text.startswith(prefix):
            return text


def run(guest, script, limit_s=60):
    """Runs a shell script in the guest: its exit code and its output."""
    guest.requests += 1
    write_line(guest.control, f"{guest.requests} {base64.b64encode(script.encode()).decode()}")
    words = _read_answer(guest, limit_s, f"@@done {guest.requests} ",
                         f" to '{script.splitlines()[0][:80]}'").split(" ", 3)
    output = base64.b64decode(words[3]).decode(errors="replace") if len(words) > 3 else ""
    return int(words[2]), output


def exit_note(guest):
    """How QEMU ended, when it has; empty while it runs."""
    code = guest.process.poll()
    if code is None:
        return ""
    return f" (QEMU ended with {code}; see {guest.console})"


def stop(guest):
    """Ends the guest at once: nothing in it needs a clean shutdown."""
    os.close(guest.quiet_master)
    if guest.process.poll() is None:
        try:
            qmp(guest, "quit")
        except (TestBedError, OSError):
            pass
        try:
            guest.process.wait(10)
        except subprocess.TimeoutExpired:
            guest.process.kill()
            guest.process.wait()
