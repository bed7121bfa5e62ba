#!/usr/bin/python3
"""Installs the build into a fresh prefix and runs the installed programs from there alone.

Usage: install_test.py --build DIR --source DIR --client outside_client_check.py --compiler CXX
                       [--library NAME=HEADER ...] [--system-include DIR ...] [--keep]

1. `cmake --install`, run under umask 000, puts every deliverable where the programs expect it:
   the three programs in bin/, the kernel tree (with its checksum list) in bin/opencl, the
   prompt profile in bin/configs/prompts, each named library in lib/ and its named public header
   under include/, the update runner in libexec/ and its polkit action naming it. Whatever the
   umask, no installed file or directory is writable by group or others, and the update helper
   is readable by its owner only (mode 0711).
2. The installed public headers compile together with nothing but the prefix's include folder
   and the dependencies' own headers (the system includes given).
3. No installed ELF file has a RUNPATH entry that is not relative to the file itself, the update
   runner (which root runs) has none at all, and every library each one needs is found, none of
   them in the build or source tree.
4. The installed orvane_cortex, started outside the build tree, serves on a free loopback port:
   reflection lists the seven services and Ping answers OK.
5. The installed orvane-gpu-check passes on the installed kernel tree (PoCL's device comes from
   the test's environment), and fails once a file of that tree is changed: it is the tree it reads.
"""

import argparse
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time

PROGRAMS = ["orvane_cortex", "orvane-gpu-check", "update_helper"]
RUNNER = "libexec/orvane-install-update"
ACTION = "share/polkit-1/actions/org.orvane.studio.install-update.policy"
PROMPTS = "bin/configs/prompts/image_analysis_system_prompts.json"
GPU_CHECK_OK = "gpu.kernels.ok=opencl programs=18 kernels=23"

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text, file=sys.stderr)


def clean_environment():
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    env.pop("LD_PRELOAD", None)
    env["NO_COLOR"] = "1"
    return env


def is_elf(path):
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


def runpaths(path):
    dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    entries = []
    for line in dynamic.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            entries += line.split("[", 1)[1].rstrip("]").split(":")
    return entries


def check_layout(prefix, libraries):
    expected = [f"bin/{name}" for name in PROGRAMS] + [PROMPTS, "bin/opencl/runtime-assets.sha256",
                                                       "lib/libonnxruntime.so.1", RUNNER, ACTION]
    for name, header in libraries:
        expected += [f"lib/lib{name}.so", f"include/{header}"]
    for relative in expected:
        if not os.path.isfile(os.path.join(prefix, relative)):
            fail(f"not installed: {relative}")
    opencl = os.path.join(prefix, "bin/opencl")
    listed = subprocess.run(["sha256sum", "--check", "--strict", "--quiet", "runtime-assets.sha256"],
                            cwd=opencl, capture_output=True, text=True)
    if listed.returncode != 0:
        fail(f"bin/opencl does not match its checksum list: {listed.stdout}{listed.stderr}")


def check_modes(prefix):
    """Nothing installed is writable by group or others; links carry no mode of their own."""
    entries = [prefix]
    for root, dirs, names in os.walk(prefix):
        entries += [os.path.join(root, name) for name in dirs + names]
    for path in entries:
        status = os.lstat(path)
        if not stat.S_ISLNK(status.st_mode) and status.st_mode & 0o022:
            fail(f"{os.path.relpath(path, prefix)} has mode {stat.S_IMODE(status.st_mode):o}")
    # The update helper may be run but not read by others: the kernel then keeps each run closed
    # to the other processes of its user from the exec on.
    helper_mode = stat.S_IMODE(os.lstat(os.path.join(prefix, "bin/update_helper")).st_mode)
    if helper_mode != 0o711:
        fail(f"bin/update_helper has mode {helper_mode:o}, not 711")
    with open(os.path.join(prefix, ACTION)) as action:
        if f">{os.path.join(prefix, RUNNER)}</annotate>" not in action.read():
            fail(f"{ACTION} does not name the installed runner")
    print(f"{len(entries)} installed entries: none writable by group or others")


def check_headers(prefix, compiler, system_includes, scratch):
    include = os.path.join(prefix, "include")
    headers = sorted(os.path.relpath(os.path.join(root, name), include)
                     for root, _, names in os.walk(os.path.join(include, "orvane")) for name in names
                     if name.endswith(".h"))
    unit = os.path.join(scratch, "all_headers.cpp")
    with open(unit, "w") as out:
        out.writelines(f"#include <{header}>\n" for header in headers)
    command = [compiler, "-std=c++20", "-fsyntax-only", "-DCL_TARGET_OPENCL_VERSION=120", "-I", include]
    for directory in system_includes:
        command += ["-isystem", directory]
    compiled = subprocess.run(command + [unit], capture_output=True, text=True)
    if compiled.returncode != 0:
        fail(f"the installed headers do not compile on their own: {compiled.stderr[-3000:]}")
    else:
        print(f"{len(headers)} installed headers compile from the prefix")


def check_elf_files(prefix, trees):
    elf_files = []
    for root, _, names in os.walk(prefix):
        for name in names:
            path = os.path.join(root, name)
            if not os.path.islink(path) and is_elf(path):
                elf_files.append(path)
    if len(elf_files) < len(PROGRAMS) + 1:
        fail(f"only {len(elf_files)} ELF files installed")
    for path in elf_files:
        relative = os.path.relpath(path, prefix)
        if relative == RUNNER and runpaths(path):
            fail(f"{relative} has a RUNPATH: {runpaths(path)}")
        for entry in runpaths(path):
            if not entry.startswith("$ORIGIN"):
                fail(f"{relative} has the RUNPATH entry {entry}")
        linked = subprocess.run(["ldd", path], capture_output=True, text=True, env=clean_environment()).stdout
        for line in linked.splitlines():
            if "not found" in line:
                fail(f"{relative}: {line.strip()}")
            if "=>" in line:
                resolved = line.split("=>", 1)[1].strip().split(" (")[0]
                if any(resolved.startswith(tree + os.sep) for tree in trees):
                    fail(f"{relative} loads {resolved}")
    print(f"{len(elf_files)} ELF files: RUNPATHs relative to themselves, every library found outside the build")


def free_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(port, process, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def check_service(prefix, client, scratch):
    port = free_loopback_port()
    service = subprocess.Popen([os.path.join(prefix, "bin/orvane_cortex"), "--port", str(port)], cwd=scratch,
                               env=clean_environment(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        if not wait_listening(port, service, 30):
            service.kill()
            fail(f"the installed orvane_cortex does not listen on port {port}: {service.communicate()[0]!r}")
            return
        outside = subprocess.run([sys.executable, client, str(port)], capture_output=True, text=True, timeout=60)
        if outside.returncode != 0:
            fail(f"the installed orvane_cortex does not serve: {outside.stdout}{outside.stderr}")
        else:
            print("installed orvane_cortex: " + outside.stdout.strip())
    finally:
        if service.poll() is None:
            os.killpg(service.pid, 9)
        service.wait()


def check_gpu_check(prefix, scratch):
    program = [os.path.join(prefix, "bin/orvane-gpu-check"), "--opencl"]
    run = subprocess.run(program, cwd=scratch, env=clean_environment(), capture_output=True, text=True, timeout=540)
    if run.returncode != 0 or GPU_CHECK_OK not in run.stdout.splitlines():
        fail(f"the installed orvane-gpu-check exited with {run.returncode}: {run.stdout[-2000:]}{run.stderr}")
        return
    print("installed orvane-gpu-check: " + GPU_CHECK_OK)
    opencl = os.path.join(prefix, "bin/opencl")
    with open(os.path.join(opencl, "runtime-assets.sha256")) as listing:
        first = listing.readline().split("  ", 1)[1].rstrip("\n")
    with open(os.path.join(opencl, first), "a") as kernel:
        kernel.write("\n")
    changed = subprocess.run(program, cwd=scratch, env=clean_environment(), capture_output=True, text=True,
                             timeout=60)
    if changed.returncode != 1 or not changed.stderr.startswith("GPU kernel verification failed: "):
        fail(f"a changed installed kernel file went unnoticed ({changed.returncode}): {changed.stderr}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--compiler", required=True)
    parser.add_argument("--library", action="append", default=[])
    parser.add_argument("--system-include", action="append", default=[])
    parser.add_argument("--keep", action="store_true", help="leave the prefix for a look")
    args = parser.parse_args()
    libraries = [entry.split("=", 1) for entry in args.library]
    trees = [os.path.realpath(args.build), os.path.realpath(args.source)]

    work = tempfile.mkdtemp(prefix="orvane-install-")
    prefix, scratch = os.path.join(work, "prefix"), os.path.join(work, "scratch")
    os.mkdir(scratch)
    try:
        # The modes of what is installed must not depend on the umask of the one who installs.
        install = subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], capture_output=True,
                                 text=True, preexec_fn=lambda: os.umask(0))
        if install.returncode != 0:
            fail(f"cmake --install failed: {install.stdout}{install.stderr}")
        else:
            check_layout(prefix, libraries)
            check_modes(prefix)
            check_headers(prefix, args.compiler, args.system_include, scratch)
            check_elf_files(prefix, trees)
            check_service(prefix, args.client, scratch)
            check_gpu_check(prefix, scratch)
    finally:
        if args.keep:
            print(f"prefix kept in {prefix}")
        else:
            subprocess.run(["rm", "-rf", work], check=False)
    print(f"install test: {len(failures)} failures" if failures else "install test: every check holds")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
