"""Prints the benchmark table from the raw timings that bench/run collects.

Input (tab-separated, one line per timed run): workload, client, kind (peer or vandoro),
round, wall time in microseconds, peak resident size in KiB, exit status.
Rows whose client could not run are given as kind "missing" with no timings, a workload that
could not run here as kind "skipped" with the reason as its client. Kind "stage" is a timed step
that is shown and not judged (Postfix emptying its queue), kind "check" a yes-or-no result (its
client says what was found; exit status 0 is met). Kind "growth" is vandoro-send alone on the
W5 mails at several counts, workloads W5-1000, W5-10000, ...: the time per mail of every count
(less the time of W5-1, a run of one mail, when it is there) is judged against the cheapest
count's, and the peak resident size above the smallest count's
per recipient added: memory may grow with the list (it is held whole), not with the mails sent.
The clients of a workload take turns round by round; every ratio is to the fastest peer of the
same workload (the one with the lowest median), taken round by round, and the table gives the
median of those per-round ratios.
"""
import re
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
    "W5": ("ratio", 1.0, "<= 1.00x fastest peer"),
    # Without PIPELINING the latency is the reference; with it the same mails must go 3x faster.
    "W6": ("reference", None, ""),
    "W6/vandoro-send, PIPELINING offered": ("speedup", ("vandoro-send", 3.0), ">= 3x without PIPELINING"),
    "W6/vandoro-send --connections 4, PIPELINING offered":
        ("speedup", ("vandoro-send", 10.0), ">= 10x one connection without PIPELINING"),
    # Through the private Postfix relay: the resident size of the hand-over; the recipients are
    # judged by the check row.
    "W7-bcc": ("rss", None, "< 64 MiB"),
    "W7-personal": ("rss", None, "< 64 MiB"),
}
# Growth: the time per mail of every count within 20 % of the cheapest count's; the peak resident
# size above the smallest count's at most this much for each recipient more.
GROWTH_TIME = 1.2
# The list held in memory (its cells, the run's state of each recipient) costs about 450 bytes a
# recipient; anything kept per mail sent (status lines, journal lines) would show on top of it.
# The allocator takes memory from the system in steps of up to a few hundred KiB, which a small
# count would pay out of its own share: the first 2 MiB above the smallest count are free.
GROWTH_RSS_BYTES_PER_RECIPIENT = 600
GROWTH_RSS_FREE_MIB = 2.0
GROWTH = re.compile(r"^W5-(\d+)$")


def per_round(rows, client):
    """The client's successful times by round."""
    row = rows[client]
    return dict(zip(row["rounds"], row["times"])) if not row["failed"] else {}


def median_ratio(a, b):
    """The median over the rounds both ran of a's time over b's."""
    ratios = [a[r] / b[r] for r in a if r in b and b[r] > 0]
    return statistics.median(ratios) if ratios else None


def main():
    path, payloads = sys.argv[1], sys.argv[2:]
    # Payload per workload for the rate column: W3=1024 is MiB, W7-bcc=100000:rcpt/s is the
    # amount and its unit per second.
    payload, unit = {}, {}
    for p in payloads:
        k, v = p.split("=")
        amount, _, per = v.partition(":")
        payload[k], unit[k] = float(amount), per or "MiB/s"
    rows = {}
    order = []
    for line in open(path):
        workload, client, kind, round_number, micros, rss, status = line.rstrip("\n").split("\t")
        key = (workload, client)
        if key not in rows:
            rows[key] = {"kind": kind, "times": [], "rounds": [], "rss": [], "failed": False}
            order.append(key)
        row = rows[key]
        if kind in ("missing", "skipped"):
            continue
        if kind == "check":
            row["failed"] = status != "0"
            continue
        if status != "0":
            row["failed"] = True
            continue
        row["times"].append(int(micros) / 1e6)
        row["rounds"].append(int(round_number))
        row["rss"].append(int(rss) / 1024)

    # The fastest peer of each workload: the lowest median.
    fastest = {}
    for (workload, client), row in rows.items():
        if row["kind"] == "peer" and row["times"] and not row["failed"]:
            median = statistics.median(row["times"])
            if workload not in fastest or median < fastest[workload][1]:
                fastest[workload] = (client, median)

    # Growth: the time per mail and the peak resident size of every count. A run of one mail
    # (W5-1) is the start and the close of a run: its time is taken off every other count's
    # before dividing by the mails, so that the cost judged is the one that grows with them.
    growth = {}
    for (workload, client), row in rows.items():
        match = GROWTH.match(workload)
        if match and row["kind"] == "growth" and row["times"] and not row["failed"]:
            growth[workload] = (statistics.median(row["times"]), max(row["rss"]), int(match.group(1)))
    start = growth.pop("W5-1", None)
    fixed = start[0] if start else 0.0
    for workload, (median, rss, count) in growth.items():
        growth[workload] = ((median - fixed) / max(1, count - (1 if start else 0)), rss, count)
    cheapest = min(v[0] for v in growth.values()) if growth else None
    smallest = (start if start else min(growth.values(), key=lambda v: v[2])) if growth else None

    header = ("work", "client", "runs", "median s", "min s", "max s", "peak RSS MiB",
              "rate", "x fastest peer", "target", "met")
    lines = [header]
    all_met = True
    for workload, client in order:
        row = rows[(workload, client)]
        if row["kind"] == "skipped":
            lines.append((workload, client, "0", "skipped", "", "", "", "", "", "", ""))
            continue
        if row["kind"] == "check":
            lines.append((workload, client, "", "", "", "", "", "", "", "every recipient once",
                          "NO" if row["failed"] else "yes"))
            all_met = all_met and not row["failed"]
            continue
        if row["kind"] == "missing" or row["failed"] or not row["times"]:
            what = "n/a" if row["kind"] == "missing" else "failed"
            lines.append((workload, client, "0", what, "", "", "", "", "", "", ""))
            if row["kind"] in ("vandoro", "growth", "stage"):
                all_met = False
            continue
        times = row["times"]
        median = statistics.median(times)
        rss = max(row["rss"])
        rate = f"{payload[workload] / median:.0f} {unit[workload]}" if workload in payload else ""
        ratio_value = None
        if workload in fastest:
            ratio_value = median_ratio(per_round(rows, (workload, client)),
                                       per_round(rows, (workload, fastest[workload][0])))
        ratio = f"{ratio_value:.2f}" if ratio_value is not None else ""
        target, met = "", ""
        if row["kind"] == "growth" and workload == "W5-1":
            target = "start and close of a run: taken off the counts below"
        elif row["kind"] == "growth" and workload in growth:
            per_mail, _, count = growth[workload]
            added = count - smallest[2]
            grown = rss - smallest[1]
            per_recipient = grown * 1024 * 1024 / added if added > 0 else 0.0
            ok = (per_mail <= GROWTH_TIME * cheapest
                  and grown <= GROWTH_RSS_FREE_MIB + GROWTH_RSS_BYTES_PER_RECIPIENT * added / (1024 * 1024))
            target = (f"{per_mail * 1000:.3f} ms/mail, <= {GROWTH_TIME:.2f}x cheapest (now "
                      f"{per_mail / cheapest:.2f}x); RSS <= W5-{smallest[2]} + {GROWTH_RSS_FREE_MIB:.0f} MiB + "
                      f"{GROWTH_RSS_BYTES_PER_RECIPIENT} B a recipient more (now +{grown:.1f} MiB, "
                      f"{per_recipient:.0f} B)")
            met = "yes" if ok else "NO"
            all_met = all_met and ok
        elif row["kind"] == "vandoro":
            how, limit, text = TARGETS.get(f"{workload}/{client}", TARGETS[workload])
            if how == "ratio":
                ok = ratio_value is not None and ratio_value <= limit
            elif how == "rss":
                ok = rss < 64
            elif how == "speedup":
                other, factor = limit
                slower = median_ratio(per_round(rows, (workload, other)), per_round(rows, (workload, client)))
                ok = slower is not None and slower >= factor
                text = f"{text} (now {slower:.2f}x)" if slower is not None else text
            elif how == "reference":
                ok = None
            else:
                ok = rss < 64 and payload[workload] / median >= 200
            if ok is not None:
                target, met = text, ("yes" if ok else "NO")
                all_met = all_met and ok
        lines.append((workload, client, str(len(times)), f"{median:.3f}", f"{min(times):.3f}",
                      f"{max(times):.3f}", f"{rss:.1f}" if row["kind"] != "stage" else "", rate, ratio,
                      target, met))

    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for n, line in enumerate(lines):
        print("| " + " | ".join(cell.ljust(widths[i]) for i, cell in enumerate(line)) + " |")
        if n == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    note = ("x fastest peer: the median of the per-round ratios to the fastest peer (lowest median) of "
            "the same workload, the clients taking turns in every round.")
    if any(workload.startswith("W7") for workload, _ in order):
        note += " W7: both timed rows from the start of the hand-over."
    print(note)
    return 0 if all_met else 1


if __name__ == "__main__":
    sys.exit(main())
