#!/usr/bin/env python3
"""Fails unless every benchmark in the JSON results given ran without an error
and counted no heap allocation (a counter whose name starts with "allocs").

    bench/check_runs.py results.json ...

A file without a single benchmark fails too: a filter or a build that lost
them would otherwise pass unseen."""
import json
import sys


def problems(path):
    with open(path, encoding="utf-8") as f:
        runs = json.load(f).get("benchmarks", [])
    if not runs:
        yield f"{path}: no benchmark ran"
    for run in runs:
        name = run.get("name", "?")
        if run.get("error_occurred"):
            yield f"{name}: {run.get('error_message', 'error')}"
        for key, value in run.items():
            if key.startswith("allocs") and value != 0:
                yield f"{name}: {key} = {value}"


def main(paths):
    found = [p for path in paths for p in problems(path)]
    for p in found:
        print(f"benchmark failed: {p}", file=sys.stderr)
    return 1 if found or not paths else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
