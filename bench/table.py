"""Prints the benchmark table from the raw timings that bench/run collects.

Input (tab-separated, one line per timed run): workload, client, kind (peer or vandoro),
run number, wall time in microseconds, peak resident size in KiB, exit status.
Rows whose client could not run are given as kind "missing" with no timings.
Every ratio is to the fastest peer of the same workload in the same run.
"""
import statistics
import sys

TARGETS = {
    "W1": ("ratio", 1.2, "<= 1.20x fastest peer"),
    "W2": ("ratio", 1.5, "<= 1.50x fastest peer"),
    # smtp-sink reads one character at a time and cannot take 200 MiB/s of attachment on this
    # kind of machine; the rate is judged against the bulk sink.
    "W3": ("rss", None, "< 64 MiB (rate: W3-bulk)"),
    "W3-bulk": ("w3", None, "< 64 MiB, >= 200 MiB/s"),
    "W4": ("ratio", 0.5, ">= 2x coreutils speed"),
}


def main():
    path, payloads = sys.argv[1], sys.argv[2:]
    # Payload per workload in MiB, given as W3=1024 and so on, for the rate column.
    payload = {k: float(v) for k, v in (p.split("=") for p in payloads)}
    rows = {}
    order = []
    for line in open(path):
        workload, client, kind, _run, micros, rss, status = line.rstrip("\n").split("\t")
        key = (workload, client)
        if key not in rows:
            rows[key] = {"kind": kind, "times": [], "rss": [], "failed": False}
            order.append(key)
        row = rows[key]
        if kind == "missing":
            continue
        if status != "0":
            row["failed"] = True
            continue
        row["times"].append(int(micros) / 1e6)
        row["rss"].append(int(rss) / 1024)

    fastest = {}
    for (workload, _client), row in rows.items():
        if row["kind"] == "peer" and row["times"] and not row["failed"]:
            median = statistics.median(row["times"])
            fastest[workload] = min(fastest.get(workload, median), median)

    header = ("work", "client", "runs", "median s", "min s", "max s", "peak RSS MiB",
              "MiB/s", "x fastest peer", "target", "met")
    lines = [header]
    all_met = True
    for workload, client in order:
        row = rows[(workload, client)]
        if row["kind"] == "missing" or row["failed"] or not row["times"]:
            what = "n/a" if row["kind"] == "missing" else "failed"
            lines.append((workload, client, "0", what, "", "", "", "", "", "", ""))
            if row["kind"] == "vandoro":
                all_met = False
            continue
        times = row["times"]
        median = statistics.median(times)
        rss = max(row["rss"])
        rate = f"{payload[workload] / median:.0f}" if workload in payload else ""
        ratio = f"{median / fastest[workload]:.2f}" if workload in fastest else ""
        target, met = "", ""
        if row["kind"] == "vandoro":
            how, limit, text = TARGETS[workload]
            if how == "ratio":
                ok = workload in fastest and median / fastest[workload] <= limit
            elif how == "rss":
                ok = rss < 64
            else:
                ok = rss < 64 and payload[workload] / median >= 200
            target, met = text, ("yes" if ok else "NO")
            all_met = all_met and ok
        lines.append((workload, client, str(len(times)), f"{median:.3f}", f"{min(times):.3f}",
                      f"{max(times):.3f}", f"{rss:.1f}", rate, ratio, target, met))

    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for n, line in enumerate(lines):
        print("| " + " | ".join(cell.ljust(widths[i]) for i, cell in enumerate(line)) + " |")
        if n == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return 0 if all_met else 1


if __name__ == "__main__":
    sys.exit(main())
