#!/usr/bin/python3
"""Checks a metrics file in Prometheus' text format, strictly.

check_metrics.py FILE [EARLIER_FILE]

The file must parse with prometheus_client's parser, and beyond what that parser lets through:
HELP then TYPE once per family before its samples, names with the parlen_ prefix, counters
ending in _total, histogram buckets cumulative with a +Inf bucket equal to _count, a final line
feed. With EARLIER_FILE (an earlier write of the same process), no counter, histogram count or
bucket may have gone down. Prints what is wrong and exits 1, else exits 0.
"""
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')


def fail(message):
    print(message)
    sys.exit(1)


def check(text):
    if not text.endswith("\n"):
        fail("the file does not end with a line feed")
    families = {}
    for family in text_string_to_metric_families(text):
        families[family.name] = family
    declared = {}
    current = None
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("# HELP "):
            name = line.split(" ")[2]
            if name in declared:
                fail(f"line {number}: {name} declared twice")
            declared[name] = None
            current = name
        elif line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            if name != current or declared[name] is not None:
                fail(f"line {number}: TYPE of {name} not right after its HELP")
            declared[name] = kind
        elif line.startswith("#") or not line:
            fail(f"line {number}: unexpected line {line!r}")
        else:
            match = SAMPLE.match(line)
            if not match:
                fail(f"line {number}: not a sample: {line!r}")
            name = match.group(1)
            kind = declared.get(current)
            allowed = {current}
            if kind == "histogram":
                allowed = {current + "_bucket", current + "_sum", current + "_count"}
            if name not in allowed:
                fail(f"line {number}: sample {name} outside its family {current}")
    for name, kind in declared.items():
        if not name.startswith("parlen_"):
            fail(f"{name}: no parlen_ prefix")
        if (kind == "counter") != name.endswith("_total"):
            fail(f"{name}: a {kind} " + ("without" if kind == "counter" else "with") + " the _total suffix")
        if kind == "histogram" and not name.endswith("_seconds"):
            fail(f"{name}: a histogram of durations without the _seconds suffix")
    for family in families.values():
        if family.type != "histogram":
            continue
        series = {}
        for sample in family.samples:
            labels = tuple(sorted((k, v) for k, v in sample.labels.items() if k != "le"))
            entry = series.setdefault(labels, {"buckets": [], "count": None})
            if sample.name.endswith("_bucket"):
                entry["buckets"].append((float(sample.labels["le"]), sample.value))
            elif sample.name.endswith("_count"):
                entry["count"] = sample.value
        for labels, entry in series.items():
            bounds = [b for b, _ in entry["buckets"]]
            counts = [c for _, c in entry["buckets"]]
            if bounds != sorted(bounds) or not bounds or bounds[-1] != float("inf"):
                fail(f"{family.name}{labels}: buckets out of order or without +Inf")
            if counts != sorted(counts):
                fail(f"{family.name}{labels}: buckets not cumulative")
            if entry["count"] != counts[-1]:
                fail(f"{family.name}{labels}: _count {entry['count']} is not the +Inf bucket {counts[-1]}")
    return families


def growing_values(families):
    values = {}
    for family in families.values():
        if family.type not in ("counter", "histogram"):
            continue
        for sample in family.samples:
            if sample.name.endswith("_sum"):
                continue
            values[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return values


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        now = check(file.read())
    if len(sys.argv) > 2:
        with open(sys.argv[2], encoding="utf-8") as file:
            before = check(file.read())
        later = growing_values(now)
        for key, value in growing_values(before).items():
            if key not in later:
                fail(f"{key} is gone")
            if later[key] < value:
                fail(f"{key} went down from {value} to {later[key]}")


if __name__ == "__main__":
    main()
