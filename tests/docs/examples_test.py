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

Usage: examples_test.py BUILD-DIR DOCUMENT...
"""
import os
import re
import subprocess
import sys
import tempfile

RUNNABLE = {"dovrelfile", "dovrelserve", "build/dovrelfile", "build/dovrelserve", "mkdir", "ln", "echo",
            "printf", "touch", "cat", "if", "sleep", "kill", "cd"}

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


def runnable(block):
    return all(command.split()[0] in RUNNABLE for command in commands(block))


def write_script(path, text):
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, 0o755)


def sandbox(base, build):
    home = os.path.join(base, "home")
    work = os.path.join(base, "work")
    root = os.path.join(base, "root")
    bin_dir = os.path.join(base, "bin")
    for folder in (home, work, os.path.join(root, "D", "DATA"), bin_dir):
        os.makedirs(folder)
    os.symlink(build, os.path.join(work, "build"))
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


def run_document(build, document):
    with open(document) as file:
        text = file.read()
    blocks = man_blocks(text) if document.endswith(".1") else readme_blocks(text)
    if not blocks:
        print(f"FAIL {document}: no examples found")
        return False
    ok = True
    with tempfile.TemporaryDirectory(prefix="dovrel-docs-") as base:
        work, env = sandbox(base, build)
        for block in blocks:
            if not runnable(block):
                print(f"skip {document}: {commands(block)[0]} ...")
                continue
            try:
                run = subprocess.run(["sh", "-e", "-c", block], cwd=work, env=env, capture_output=True,
                                     text=True, timeout=120)
                code = run.returncode
                output = run.stdout + run.stderr
            except subprocess.TimeoutExpired as error:
                code = "time-out"
                output = str(error.stdout or "") + str(error.stderr or "")
            if code == 0:
                print(f"ok   {document}: {len(commands(block))} commands from {commands(block)[0]}")
            else:
                ok = False
                print(f"FAIL {document}: exit {code} in\n{block}--- output:\n{output}")
    return ok


def main():
    build = os.path.realpath(sys.argv[1])
    results = [run_document(build, document) for document in sys.argv[2:]]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
