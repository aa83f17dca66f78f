#!/usr/bin/env python3
"""The naming convention (.clang-tidy) on every translation unit of src/ and tools/.

Run after a build of the given build directory: its compile commands say how each unit
(a source file, or a generated batch of them) is compiled, and Ninja's dependency log says
which of our files each one includes. A unit's result is kept under ~/.cache/corvane-naming,
keyed by the contents of the unit and of every project file it includes, the .clang-tidy
file and the clang-tidy version, so that only units whose text changed are checked again.

Usage: naming_check.py BUILD_DIR
"""

import concurrent.futures
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CACHE = pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache")) / "corvane-naming"
CHECKED_DIRS = ("src/", "tools/")
# clang 14 cannot compile every construct GCC 12 accepts (std::source_location among
# them); the check reads the declarations it could parse, so compiler errors are not
# findings and must not stop the parse early.
EXTRA_ARGS = ["--extra-arg=-ferror-limit=0", "--extra-arg=-Wno-everything"]


def project_dependencies(build):
    """Object file -> the project files it was compiled from (source and headers)."""
    out = subprocess.run(["ninja", "-C", str(build), "-t", "deps"], check=True, capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.startswith(" ") and line.endswith(")") and ": #deps" in line:
            current = line.split(":", 1)[0]
            deps[current] = []
        elif line.startswith("    ") and current is not None:
            path = (build / line.strip()).resolve()
            if ROOT in path.parents and "build" not in path.relative_to(ROOT).parts[:1]:
                deps[current].append(path)
    return deps


def relative(finding):
    """A finding cached with another checkout's absolute path, shown relative to ours."""
    path, sep, rest = finding.partition(":")
    parts = pathlib.PurePath(path).parts
    if not path.startswith("/"):
        return finding
    for i in range(1, len(parts)):
        if (ROOT / pathlib.PurePath(*parts[i:])).exists():
            return str(pathlib.PurePath(*parts[i:])) + sep + rest
    return finding


def compiled_files(build, source):
    """The project files a unit compiles: the source itself, or the sources a generated
    batch (cmake/CorvaneBatches.cmake) includes by their path in the checkout."""
    if build not in source.parents:
        return [source]
    included = re.findall(r'^#include "(.+)"$', source.read_text(), re.MULTILINE)
    return [ROOT / path for path in included]


def unit_key(files, salt):
    h = hashlib.sha256(salt)
    for path in sorted(set(files)):
        h.update(str(path.relative_to(ROOT)).encode())
        h.update(path.read_bytes())
    return h.hexdigest()


def check(build, source):
    result = subprocess.run(["clang-tidy", "-p", str(build), "--quiet", *EXTRA_ARGS, str(source)],
                            capture_output=True, text=True)
    # Kept relative to the checkout, so that a result cached by one clone reads right in another.
    findings = [line.replace(str(ROOT) + "/", "") for line in result.stdout.splitlines()
                if "[readability-identifier-naming" in line]
    return "".join(f"{line}\n" for line in findings)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = pathlib.Path(sys.argv[1]).resolve()
    version = subprocess.run(["clang-tidy", "--version"], check=True, capture_output=True, text=True).stdout
    salt = (version + (ROOT / ".clang-tidy").read_text()).encode()
    deps = project_dependencies(build)

    units = []
    for entry in json.loads((build / "compile_commands.json").read_text()):
        source = pathlib.Path(entry["file"]).resolve()
        if not any(str(file.relative_to(ROOT)).startswith(CHECKED_DIRS) for file in compiled_files(build, source)):
            continue
        words = entry["command"].split()
        obj = os.path.relpath(pathlib.Path(entry["directory"]) / words[words.index("-o") + 1], build)
        if obj not in deps:
            sys.exit(f"no dependency record for {obj}: build {build} first")
        units.append((source, unit_key([source, *deps[obj]], salt)))

    CACHE.mkdir(parents=True, exist_ok=True)
    misses = [(source, key) for source, key in units if not (CACHE / key).exists()]
    print(f"naming check: {len(units)} units, {len(misses)} to check", flush=True)
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        futures = {pool.submit(check, build, source): key for source, key in misses}
        # Each result is kept as soon as it is known: an interrupted run loses only the
        # units that were in flight.
        for done in concurrent.futures.as_completed(futures):
            (CACHE / futures[done]).write_text(done.result())

    findings = sorted({relative(line) for _, key in units for line in (CACHE / key).read_text().splitlines()})
    for line in findings:
        print(line)
    sys.exit(1 if findings else 0)


if __name__ == "__main__":
    main()
