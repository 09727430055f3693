#!/usr/bin/env python3
"""Runs the shell examples of the README and of the man pages against the
emulator, so that an example that no longer works fails the build's tests.

An example is a README block fenced as ```sh, or a man page block between
.EX and .EE. A block runs when every command in it starts with one of the
RUNNABLE words; any other block (builds, installs, scripts) is skipped and
listed. The blocks of one document run in order, in one sandbox, under
"sh -e", so every command must succeed:

  HOME        a fresh folder: ~/.config/dovrelfile and ~/transfer start empty
  current     a fresh folder, with "build" linked to the build folder
  dovrelfile  on PATH: the built client. While com1 does not lead to a
              terminal, it runs under the emulator's one-shot form, serving
              a remote tree with D:\\A.TXT and D:\\DATA\\{REPORT,BUDGET}.TXT.
  dovrelserve on PATH: the built emulator.

A block that runs Wine (a command starting with one of WINE_WORDS) runs
only with --wine WINDOWS-BUILD-DIR, and then the document's other blocks do
not run: such a block makes its own prefix in the fresh home folder, and
"build-windows" in the current folder is linked to the Windows build. The
Wine servers of the sandbox's prefixes are stopped before it is removed.

A document that is a script (scripts/demo) is run with its build folder
given (DEMO_BUILD) and --keep (its sample tree must stay), and every command that it prints after "$ " is then
run again as printed, in order, in one "sh" in an empty folder; what each
prints (and the exit code shown after a dovrelfile command) must be what
the script showed for it.

Usage: examples_test.py [--wine WINDOWS-BUILD-DIR] BUILD-DIR DOCUMENT...
"""
import os
import re
import signal
import subprocess
import sys
import tempfile

RUNNABLE = {"dovrelfile", "dovrelserve", "build/dovrelfile", "build/dovrelserve", "mkdir", "ln", "echo",
            "printf", "touch", "cat", "if", "sleep", "kill", "cd"}
WINE_WORDS = {"wine", "wineboot", "wineserver"}
# What a Wine block needs beyond RUNNABLE.
WINE_RUNNABLE = RUNNABLE | WINE_WORDS | {"export", "build-windows/dovrelfile.exe"}

# The man page escapes that the examples may use, and their text.
ROFF_ESCAPES = {"\\-": "-", "\\e": "\\", "\\(aq": "'", "\\(dq": '"', "\\&": "", "\\~": " "}


def readme_blocks(text):
    return [m.group(1) for m in re.finditer(r"^```sh\n(.*?)^```", text, re.S | re.M)]


def unroff(line):
    out = ""
    at = 0
    while at < len(line):
        if line[at] == "\\":
            for escape, plain in ROFF_ESCAPES.items():
                if line.startswith(escape, at):
                    out += plain
                    at += len(escape)
                    break
            else:
                raise ValueError("unknown roff escape in example: " + line)
        else:
            out += line[at]
            at += 1
    return out


def man_blocks(text):
    blocks = []
    for m in re.finditer(r"^\.EX\n(.*?)^\.EE", text, re.S | re.M):
        blocks.append("".join(unroff(line) + "\n" for line in m.group(1).splitlines()))
    return blocks


def commands(block):
    lines = [line.strip() for line in block.splitlines()]
    return [line for line in lines if line and not line.startswith("#")]


def runs_wine(block):
    return any(command.split()[0] in WINE_WORDS for command in commands(block))


def runnable(block, wine):
    if runs_wine(block) != wine:
        return False
    words = WINE_RUNNABLE if wine else RUNNABLE
    return all(command.split()[0] in words for command in commands(block))


def write_script(path, text):
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, 0o755)


def sandbox(base, build, windows_build=None):
    home = os.path.join(base, "home")
    work = os.path.join(base, "work")
    root = os.path.join(base, "root")
    bin_dir = os.path.join(base, "bin")
    for folder in (home, work, os.path.join(root, "D", "DATA"), bin_dir):
        os.makedirs(folder)
    os.symlink(build, os.path.join(work, "build"))
    if windows_build:
        os.symlink(windows_build, os.path.join(work, "build-windows"))
    for name, text in (("A.TXT", "hello\r\n"), ("DATA/REPORT.TXT", "Quarterly report\r\n"),
                       ("DATA/BUDGET.TXT", "Budget\r\n")):
        with open(os.path.join(root, "D", name), "w") as file:
            file.write(text)
    # Inside a served run (the marker is set) the client runs as it is.
    write_script(os.path.join(bin_dir, "dovrelfile"), f"""#!/bin/sh
client='{build}/dovrelfile'
if [ -n "$DOCS_SERVED" ] || [ -c "$HOME/.config/dovrelfile/dosdevices/com1" ]; then exec "$client" "$@"; fi
DOCS_SERVED=1 exec '{build}/dovrelserve' '{root}' -- "$client" "$@"
""")
    write_script(os.path.join(bin_dir, "dovrelserve"), f"""#!/bin/sh
DOCS_SERVED=1 exec '{build}/dovrelserve' "$@"
""")
    env = {"HOME": home, "PATH": bin_dir + ":/usr/bin:/bin", "LANG": "C", "TZ": "UTC"}
    return work, env


def stop_wine_servers(home):
    for name in os.listdir(home):
        prefix = os.path.join(home, name)
        if os.path.isfile(os.path.join(prefix, "system.reg")):
            subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": prefix},
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_document(build, document, windows_build=None):
    with open(document) as file:
        text = file.read()
    blocks = man_blocks(text) if document.endswith(".1") else readme_blocks(text)
    wine = windows_build is not None
    if not blocks or (wine and not any(runs_wine(block) for block in blocks)):
        print(f"FAIL {document}: no examples found" + (" that run Wine" if wine else ""))
        return False
    ok = True
    with tempfile.TemporaryDirectory(prefix="dovrel-docs-") as base:
        work, env = sandbox(base, build, windows_build)
        try:
            ok = run_blocks(document, blocks, work, env, wine)
        finally:
            if wine:
                stop_wine_servers(env["HOME"])
    return ok


def run_block(block, work, env, timeout):
    """Runs one block under "sh -e" in a session of its own; whatever it left
    running (a server it started and did not stop, after a failure) is ended
    when the shell is done, so that a failed block fails at once."""
    with tempfile.TemporaryFile(mode="w+") as log:
        shell = subprocess.Popen(["sh", "-e", "-c", block], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                 stdout=log, stderr=subprocess.STDOUT, text=True, start_new_session=True)
        try:
            code = shell.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            code = "time-out"
        try:
            os.killpg(shell.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        shell.wait()
        log.seek(0)
        return code, log.read()


def run_blocks(document, blocks, work, env, wine):
    ok = True
    for block in blocks:
        if wine and runs_wine(block) and not runnable(block, wine):
            ok = False
            print(f"FAIL {document}: a Wine block with a command this test does not run: {commands(block)}")
            continue
        if not runnable(block, wine):
            reason = " (Wine: ctest --preset wine)" if runs_wine(block) and not wine else ""
            print(f"skip {document}: {commands(block)[0]} ...{reason}")
            continue
        code, output = run_block(block, work, env, 300 if wine else 120)
        if code == 0:
            print(f"ok   {document}: {len(commands(block))} commands from {commands(block)[0]}")
        else:
            ok = False
            print(f"FAIL {document}: exit {code} in\n{block}--- output:\n{output}")
    return ok


# The demo's transcript: "$ COMMAND" lines, each followed by what it printed;
# "#" lines are the demo's comments.
def transcript_steps(text):
    steps = []
    for line in text.splitlines():
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif steps and line and not line.startswith("#"):
            steps[-1][1].append(line)
    return steps


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def run_demo(build, script):
    env = {**os.environ, "DEMO_BUILD": build, "LANG": "C", "TZ": "UTC"}
    shown = subprocess.run([script, "--keep"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=300)
    if shown.returncode != 0:
        print(f"FAIL {script}: exit {shown.returncode}\n{shown.stdout}")
        return False
    kept = re.search(r"^# The sample tree is kept in (.+)$", shown.stdout, re.M)
    if not kept or not os.path.isfile(os.path.join(kept.group(1), "remote/D/DATA/REPORT.TXT")):
        print(f"FAIL {script} --keep: no sample tree kept\n{shown.stdout}")
        return False
    subprocess.run(["rm", "-rf", kept.group(1)])
    steps = transcript_steps(shown.stdout)
    if not any(command.startswith("dovrelfile ") for command, _ in steps):
        print(f"FAIL {script}: printed no dovrelfile command\n{shown.stdout}")
        return False
    # The printed commands, as printed, each after a line that marks it, and
    # a dovrelfile command followed by its exit code as the demo shows it.
    replay = ""
    for command, _ in steps:
        replay += f"printf '$ %s\\n' {quote(command)}\n{command}\n"
        if command.startswith("dovrelfile "):
            replay += "printf '(exit code %d)\\n' \"$?\"\n"
    with tempfile.TemporaryDirectory(prefix="dovrel-demo-replay-") as work:
        try:
            output = subprocess.run(["sh", "-c", replay], cwd=work, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, timeout=300).stdout
        except subprocess.TimeoutExpired as error:
            output = str(error.stdout or "")
    replayed = transcript_steps(output)
    ok = len(replayed) == len(steps)
    for (command, lines), (_, again_lines) in zip(steps, replayed):
        if lines != again_lines:
            ok = False
            print(f"FAIL {script}: $ {command}\n  the demo showed: {lines}\n  run as printed:  {again_lines}")
    if len(replayed) != len(steps):
        print(f"FAIL {script}: {len(steps)} commands printed, {len(replayed)} ran:\n{output}")
    if ok:
        print(f"ok   {script}: {len(steps)} printed commands run as printed, same output")
    return ok


def main():
    args = sys.argv[1:]
    windows_build = None
    if args[:1] == ["--wine"]:
        windows_build = os.path.realpath(args[1])
        args = args[2:]
    build = os.path.realpath(args[0])
    results = []
    for document in args[1:]:
        if os.path.basename(document) == "demo":
            results.append(run_demo(build, document))
        else:
            results.append(run_document(build, document, windows_build))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
