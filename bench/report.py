#!/usr/bin/env python3
"""Turns the JSON of a zarl-bench run into the benchmark table and chart.

Usage: bench/report.py RAW_JSON [--out DIR] [--chart PNG] [--page PAGE]

Prints the table (path, figure, baseline, ratio, target, met), writes it with the
machine's description to DIR/bench.json, plots delivery rate and Notify latency against
the content size with gnuplot to PNG, and puts the table and the chart between the
markers <!-- bench:begin --> and <!-- bench:end --> of PAGE (docs/benchmarks.md),
the chart linked relative to the page. Only the standard
library is used.
"""

import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "nproc": os.cpu_count(),
        "cpu": model,
        "kernel": platform.release(),
        "date": datetime.date.today().isoformat(),
    }


def load(path):
    """The median aggregates by benchmark name (without the run settings), and the
    names of the benchmarks that reported an error."""
    with open(path, encoding="utf-8") as raw:
        data = json.load(raw)
    aggregates = {}
    errors = {}
    for entry in data.get("benchmarks", []):
        name = re.sub(r"/(min_time|iterations|repeats):[^/]*", "", entry.get("run_name", entry["name"]))
        if entry.get("error_occurred"):
            errors[name] = entry.get("error_message", "error")
            continue
        if entry.get("run_type") == "aggregate":
            aggregates.setdefault(name, {})[entry["aggregate_name"]] = entry
    return aggregates, errors


def number(value, digits=0):
    return f"{value:,.{digits}f}"


def ns(value):
    """Nanoseconds, switching to microseconds from 10 us on."""
    if value >= 10000:
        return f"{value / 1000:,.1f} µs"
    return f"{value:,.0f} ns"


class Table:
    def __init__(self, aggregates, errors):
        self.aggregates = aggregates
        self.errors = errors
        self.rows = []

    def get(self, name, counter, aggregate="median"):
        return self.aggregates[name][aggregate][counter]

    def has(self, name):
        if name in self.aggregates:
            return True
        self.rows.append({"path": name, "figure": "not measured: " + self.errors.get(name, "missing"),
                          "baseline": "", "ratio": "", "target": "", "met": "no"})
        return False

    def add(self, path, figure, baseline, ratio, target="—", met=None):
        if not isinstance(ratio, str):
            # Two decimals, or three where two would round onto a target's bound.
            ratio = f"{ratio:.2f}x" if f"{ratio:.2f}" not in target else f"{ratio:.3f}x"
        self.rows.append({
            "path": path,
            "figure": figure,
            "baseline": baseline,
            "ratio": ratio,
            "target": target,
            "met": "—" if met is None else ("yes" if met else "NO"),
        })


FORMS = [
    ("request_string", "ZARLRequest, string form"),
    ("request_list", "ZARLRequest, list form"),
    ("response_string", "ZARLResponse, string form"),
    ("response_list", "ZARLResponse, list form"),
    ("response_getstatus", "ZARLResponse, GetStatus list"),
    ("failed_message", "ZARLFailedResponse, message"),
    ("failed_format", "ZARLFailedResponse, format"),
]


def build_table(aggregates, errors):
    t = Table(aggregates, errors)
    for key, label in FORMS:
        name = f"msg/{key}"
        if not t.has(name):
            continue
        lib = t.get(name, "lib_ns")
        ratio = t.get(name, "ratio_floor")
        t.add(label, ns(lib), "floor " + ns(t.get(name, "floor_ns")), ratio, "≤ 1.30x", ratio <= 1.3)
        ratio = t.get(name, "ratio_libxml2")
        t.add(label + " vs libxml2", ns(lib), "xmlTextWriter " + ns(t.get(name, "libxml2_ns")),
              f"{ratio:.2f}x ({1 / ratio:.1f}x faster)", "≥ 3x faster", ratio <= 1 / 3)

    for size, size_label in ((16, "16 B"), (1024, "1 KiB"), (1048576, "1 MiB")):
        for every, mix in ((128, "few special (1/128)"), (4, "many special (1/4)")):
            lib = f"encode/lib/bytes:{size}/every:{every}"
            base = f"encode/memcpy/bytes:{size}/every:{every}"
            if not (t.has(lib) and t.has(base)):
                continue
            # MB/s from CPU time, as bytes_per_second is.
            mbs = t.get(lib, "bytes_per_second") / 1e6
            base_mbs = t.get(base, "bytes_per_second") / 1e6
            t.add(f"Encodestring {size_label}, {mix}", f"{number(mbs)} MB/s",
                  f"memcpy {number(base_mbs)} MB/s", mbs / base_mbs)
            plain = f"encode/byteloop/bytes:{size}/every:{every}"
            if t.has(plain):
                plain_mbs = t.get(plain, "bytes_per_second") / 1e6
                t.add(f"Encodestring {size_label}, {mix}: word-at-a-time scan", f"{number(mbs)} MB/s",
                      f"byte loop {number(plain_mbs)} MB/s", mbs / plain_mbs)

    if t.has("job/one_block/manual_time") and t.has("job/five_strings/manual_time"):
        block = t.get("job/one_block/manual_time", "real_time")
        plain = t.get("job/five_strings/manual_time", "real_time")
        t.add("Notification job made, then freed on another thread: one block", ns(block),
              f"five strings {ns(plain)}", block / plain)

    for threads in (1, 2):
        name = f"notify/threads:{threads}"
        if not t.has(name):
            continue
        what = "1 thread" if threads == 1 else "2 threads"
        median = t.get(name, "lib_p50_ns")
        ratio = t.get(name, "ratio_p50")
        t.add(f"Notify, {what}, median", ns(median), "hand-off " + ns(t.get(name, "base_p50_ns")),
              ratio, "≤ 1 µs and ≤ 1.50x", median <= 1000 and ratio <= 1.5)
        t.add(f"Notify, {what}, 99th percentile", ns(t.get(name, "lib_p99_ns")),
              "hand-off " + ns(t.get(name, "base_p99_ns")), t.get(name, "ratio_p99"))
        mean_ratio = t.get(name, "ratio_mean")
        t.add(f"Notify, {what}, mean", ns(t.get(name, "lib_mean_ns")),
              "hand-off " + ns(t.get(name, "base_mean_ns")), mean_ratio, "≤ 1.50x",
              mean_ratio <= 1.5)

    if t.has("delivery"):
        ratio = t.get("delivery", "ratio")
        t.add("Delivery to a listener", f"{number(t.get('delivery', 'lib_per_s'))}/s",
              f"raw loop {number(t.get('delivery', 'raw_per_s'))}/s", ratio, "≥ 0.90x", ratio >= 0.9)
        lost = t.get("delivery", "paced_lost", "sum")
        sent = t.get("delivery", "paced_sent", "sum")
        t.add("Delivery paced at half the raw rate", f"{number(lost)} lost of {number(sent)}",
              f"paced at {number(t.get('delivery', 'raw_per_s') / 2)}/s", "—", "0 lost", lost == 0)
        t.add("One socket kept open (transport limit)",
              f"{number(t.get('delivery', 'one_socket_per_s'))}/s",
              f"raw loop {number(t.get('delivery', 'raw_per_s'))}/s",
              t.get("delivery", "one_socket_per_s") / t.get("delivery", "raw_per_s"), "reference")

    if t.has("memory"):
        t.add("Memory per waiting notification", f"{number(t.get('memory', 'lib_bytes'))} B",
              f"hand-off record {number(t.get('memory', 'base_bytes'))} B", t.get("memory", "ratio"))

    if t.has("burst"):
        quiet_peak = t.get("burst", "quiet_peak_mib")
        quiet = t.get("burst", "quiet_mib")
        peak = t.get("burst", "peak_mib")
        after = t.get("burst", "after_mib")
        untrimmed = t.get("burst", "untrimmed_after_mib")
        t.add("Burst of 1,000,000 (200 B content), peak RSS",
              f"{peak:.1f} MiB, {number(t.get('burst', 'overflowed'))} overflowed, "
              f"calls {t.get('burst', 'burst_s'):.2f} s",
              f"never notified {quiet_peak:.1f} MiB", peak / quiet_peak, "≤ +9 MiB",
              peak - quiet_peak <= 9)
        t.add("Burst of 1,000,000, RSS after the drain", f"{after:.1f} MiB",
              f"never notified {quiet:.1f} MiB", after / quiet, "≤ +1 MiB", after - quiet <= 1)
        t.add("Burst of 1,000,000, RSS after the drain, heap not trimmed", f"{untrimmed:.1f} MiB",
              f"never notified {quiet:.1f} MiB", untrimmed / quiet, "reference")

    if t.has("exit"):
        exit_ms = t.get("exit", "exit_ms")
        lost = t.get("exit", "lost", "max")
        t.add("Exit with 10,000 waiting", f"{number(exit_ms)} ms, {number(lost)} lost",
              f"raw loop {number(t.get('exit', 'raw_ms'))} ms", t.get("exit", "ratio"),
              "all sent, < 2 s", lost == 0 and t.get("exit", "exit_ms", "max") < 2000)

    response = "a response"
    if "parse/warm" in aggregates:
        response = f"a {t.get('parse/warm', 'text_bytes'):.0f}-byte response"
    for name, label in (("parse/warm", f"ParseMessage ({response})"),
                        ("parse/cold", f"ParseMessage ({response}), cold cache")):
        if not t.has(name):
            continue
        ratio = t.get(name, "ratio")
        warm = name == "parse/warm"
        t.add(label, ns(t.get(name, "lib_ns")), "xmlReadMemory " + ns(t.get(name, "libxml2_ns")),
              f"{ratio:.2f}x ({1 / ratio:.2f}x faster)", "≥ 1.3x faster" if warm else "—",
              ratio <= 1 / 1.3 if warm else None)
        if not warm:
            continue
        # The same run's other parsers: counter, baseline, target and its test.
        for other, baseline, target, met in (
                ("expat", "expat reset + parse", "≥ 2x faster", lambda r: r <= 0.5),
                ("tinyxml2", "tinyxml2 Parse", "faster", lambda r: r < 1),
                ("pugixml", "pugixml load_buffer", "—", None)):
            ratio = t.get(name, "ratio_" + other)
            speed = f"{1 / ratio:.2f}x faster" if ratio <= 1 else f"{ratio:.2f}x slower"
            t.add(f"{label} vs {other}", ns(t.get(name, "lib_ns")),
                  f"{baseline} {ns(t.get(name, other + '_ns'))}", f"{ratio:.2f}x ({speed})",
                  target, met(ratio) if met else None)
    rpc_rows(t)
    if t.has("framer/lib") and t.has("framer/memcpy"):
        lib = t.get("framer/lib", "bytes_per_second") / 1e6
        base = t.get("framer/memcpy", "bytes_per_second") / 1e6
        t.add("MessageFramer, 4 KiB chunks", f"{number(lib)} MB/s", f"memcpy {number(base)} MB/s",
              lib / base)
    return t.rows


def rpc_rows(t):
    """Requests end to end: latency against the Unix stream floor (pinned and not),
    calls per second with several calls at once, memory per idle connection."""
    for pinned, where in ((1, "pinned"), (0, "unpinned")):
        name = f"rpc/latency/pinned:{pinned}"
        if not t.has(name):
            continue
        floor = t.get(name, "floor_p50_ns")
        base = "floor " + ns(floor)
        t.add(f"Request floor (Unix stream ping-pong), {where}, median", ns(floor),
              "raw blocking sockets", "1.00x", "floor")
        for key, label, target in (("transport", "Transport only", 1.4), ("call", "Whole call", 2.0)):
            ratio = t.get(name, f"{key}_ratio")
            t.add(f"{label}, {where}, median", ns(t.get(name, f"{key}_p50_ns")), base, ratio,
                  f"≤ {target:.2f}x", ratio <= target)
        call = t.get(name, "call_ratio")
        for key, label in (("nng", "nng req/rep over ipc://"), ("zmq", "ZeroMQ REQ/REP over ipc://"),
                           ("sdbus", "sd-bus peer to peer, string method")):
            other = t.get(name, f"{key}_ratio")
            t.add(f"Whole call vs {label}, {where}", ns(t.get(name, "call_p50_ns")),
                  f"{label} {ns(t.get(name, f'{key}_p50_ns'))} ({other:.2f}x floor)", call / other,
                  "< 1.00x (faster)", call < other)
        for key, label in (("asio_pool", "Boost.Asio, io_context on 5 threads"),
                           ("asio_handoff", "Boost.Asio, I/O thread + 4 workers")):
            t.add(f"{label} (echo, reference), {where}", ns(t.get(name, f"{key}_p50_ns")), base,
                  t.get(name, f"{key}_ratio"), "reference")
    for pinned, where in ((1, "pinned"), (0, "unpinned")):
        name = f"rpc/four_clients/pinned:{pinned}"
        if t.has(name):
            ratio = t.get(name, "ratio")
            t.add(f"4 clients, own connections, {where}", f"{number(t.get(name, 'lib_per_s'))}/s",
                  f"floor, 4 pairs {number(t.get(name, 'floor_per_s'))}/s", ratio, "≥ 0.70x",
                  ratio >= 0.7)
        name = f"rpc/in_flight/pinned:{pinned}"
        if t.has(name):
            t.add(f"One connection, 16 calls in flight, {where}",
                  f"{number(t.get(name, 'lib_per_s'))}/s",
                  f"floor, 1 pair {number(t.get(name, 'floor_per_s'))}/s", t.get(name, "ratio"))
    if t.has("rpc/idle_memory"):
        t.add("Server memory per idle connection (1,000 open)",
              f"{number(t.get('rpc/idle_memory', 'bytes_per_connection'))} B", "—", "—")


def sweep(aggregates):
    points = []
    for name, aggregate in aggregates.items():
        match = re.fullmatch(r"sweep/content:(\d+)", name)
        if match:
            median = aggregate["median"]
            points.append({
                "content_bytes": int(match.group(1)),
                "text_bytes": median["text_bytes"],
                "notify_p50_ns": median["lib_p50_ns"],
                "notify_p99_ns": median["lib_p99_ns"],
                "handoff_p50_ns": median["base_p50_ns"],
                "handoff_p99_ns": median["base_p99_ns"],
                "delivery_per_s": median["lib_per_s"],
                "raw_loop_per_s": median["raw_per_s"],
                "one_socket_per_s": median["one_socket_per_s"],
            })
    return sorted(points, key=lambda p: p["content_bytes"])


def plot(points, data_path, png_path, host):
    columns = ["content_bytes", "delivery_per_s", "raw_loop_per_s", "one_socket_per_s",
               "notify_p50_ns", "handoff_p50_ns", "notify_p99_ns", "handoff_p99_ns"]
    with open(data_path, "w", encoding="utf-8") as data:
        data.write("# " + " ".join(columns) + "\n")
        for p in points:
            data.write(" ".join(str(p[c]) for c in columns) + "\n")
    script = f"""
set terminal pngcairo size 900,700 font ",10"
set output "{png_path}"
set multiplot layout 2,1 title "libzarlcore: {host}"
set grid
set key outside right
set xlabel "notification content (KiB)"
set xrange [0:61]
set ylabel "notifications/s"
set logscale y
set format y "%.0s%c"
set title "Delivery to a listener on 127.0.0.1"
plot "{data_path}" using ($1/1024):2 with linespoints lw 2 title "Notify", \\
     "" using ($1/1024):3 with linespoints title "raw loop", \\
     "" using ($1/1024):4 with linespoints dt 2 title "one socket"
unset logscale y
set format y "%g"
set ylabel "µs per call"
set logscale y
set title "Notify call (one thread, worker delivering)"
plot "{data_path}" using ($1/1024):($5/1000) with linespoints lw 2 title "Notify median", \\
     "" using ($1/1024):($6/1000) with linespoints title "hand-off median", \\
     "" using ($1/1024):($7/1000) with linespoints dt 2 title "Notify 99th", \\
     "" using ($1/1024):($8/1000) with linespoints dt 2 title "hand-off 99th"
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def text_table(rows):
    headers = ["path", "figure", "baseline", "ratio", "target", "met"]
    widths = [max(len(h), *(len(r[h]) for r in rows)) for h in headers]
    lines = ["  ".join(h.ljust(w) for h, w in zip(headers, widths))]
    lines.append("  ".join("-" * w for w in widths))
    for r in rows:
        lines.append("  ".join(r[h].ljust(w) for h, w in zip(headers, widths)))
    return "\n".join(lines)


def markdown(rows, info, chart):
    lines = [
        f"Measured with `make bench` on {info['date']}: {info['nproc']} cores, {info['cpu']}, "
        f"Linux {info['kernel']}; Release build, g++. Each figure is the median of its "
        "repetitions, and each baseline was measured in the same run. The ratio is figure "
        "/ baseline taken pairwise (per repetition, or per block where the two alternate) "
        "and then the median, so it can differ a little from the quotient of the two "
        "medians shown.",
        "",
        "| path | figure | baseline | ratio | target | met |",
        "|---|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append("| " + " | ".join(r[h] for h in ("path", "figure", "baseline", "ratio", "target", "met")) + " |")
    lines += [
        "",
        f"![Delivery rate and Notify latency against the content size]({chart})",
        "",
        "How each figure is taken (sources in `bench/`):",
        "",
        "- Builders: time per message built (the text stays in the object). *floor*: "
        "constructing the `std::ostringstream` the object holds plus appending the same "
        "bytes to a reserved `std::string`; *xmlTextWriter*: libxml2 writing the same "
        "element to a memory buffer. The three run in alternating blocks of about 0.5 ms, "
        "41 rounds per repetition.",
        "- Encodestring, MessageFramer: Google Benchmark loops, CPU time. *byte loop*: "
        "Encodestring's encoding and refusals found one byte at a time, without its "
        "word-at-a-time skipping of plain bytes.",
        "- ParseMessage: against `xmlReadMemory` + `xmlFreeDoc` of the same text; warm also "
        "against expat alone (`XML_ParserReset` of a reused parser, then `XML_Parse` with "
        "element handlers that do nothing), tinyxml2 (`XMLDocument::Parse` into a reused "
        "document) and pugixml (`load_buffer` into a reused document), all five in "
        "alternating blocks of about 0.5 ms, 201 rounds per repetition; cold one call at a "
        "time, each after a sweep through twice the last-level cache, 100 calls of each "
        "per repetition, alternating.",
        "- Notify: every call timed with the steady clock, 100,000 calls (one thread, or "
        "two threads of 50,000) while the worker delivers them, alternating in blocks of "
        "10,000 with a mutex + `std::deque` + condition-variable hand-off of the same five "
        "strings to a consumer thread.",
        "- Delivery: notifications counted by a receiver thread on 127.0.0.1:23457, from "
        "the first call to the last arrival, in 24 blocks of 1,000 alternating with the "
        "raw loop (socket, sendto, close per notification, with the "
        "same bytes); each library block ends in `FlushNotifications`. The receiver runs "
        "on one CPU, the senders on the other. The paced run sends 20,000 at half the raw "
        "loop's rate.",
        "- The chart: the same measurements, once per content size and repetition. With "
        "larger contents the library falls behind the raw loop: every Notify copies its "
        "content into the queue (a burst of them grows the heap page by page, on the "
        "senders' CPU), while the loop resends one buffer.",
        "- Memory: a helper process holds its notification worker at its first socket() "
        "call, so exactly 100,000 notifications wait; resident memory from "
        "/proc/self/statm before and after, over 100,000. Baseline: the same five strings "
        "in 100,000 `std::deque` records, in the same helper.",
        "- Exit: the helper submits 10,000 notifications with the worker held, returns "
        "from main, and is timed from its last Notify to its end; every datagram is "
        "counted at the receiver.",
        "- Burst: a helper calls Notify 1,000,000 times in a loop (200 bytes of content, "
        "the default limit of 8 MiB, its worker free to send), waits for "
        "`FlushNotifications`, then reads its peak (VmHWM) and present (VmRSS) resident "
        "memory from /proc/self/status. Baseline: the same helper when it never notifies. "
        "The untrimmed row is the same burst with `malloc_trim` made a no-op in the "
        "helper: what the trim after a drained burst gives back. Target of the peak: the "
        "limit and 1 MiB above the baseline. The other rows raise the limit to 1 GiB, so "
        "that each of their notifications is queued.",
        "- Requests: one round trip of a ~340-byte request and its ~340-byte answer, timed "
        "each with the steady clock, in 20 alternating blocks of 500 per transport; the "
        "median of each and its ratio to the floor's. *floor*: blocking Unix stream "
        "sockets, a server thread per connection, framed texts, nothing parsed. *Transport "
        "only*: the library's server transport (the event loop run by every pool thread, "
        "framing, the answer written by the thread that read the request) with a handler "
        "that sends the pre-built answer, and a client writing and framing through "
        "`StreamSocket`; nothing parsed. *Whole call*: `Client::Call` builds the request, "
        "`RequestServer` parses it and its handler calls `Answer::Respond`, the client "
        "parses the answer. nng, ZeroMQ and the two Boost.Asio servers echo the pre-built "
        "texts, nothing parsed. *Pinned*: every thread of the process on one CPU; "
        "*unpinned*: wherever the scheduler puts them.",
        "- Calls per second: 4 clients on their own connections against 4 floor pairs, "
        "alternating, 6 rounds of 3,000 calls; 16 calls in flight on one connection "
        "(`CallAsync`, a window of 16) against one floor pair. Memory: resident memory "
        "before and after 1,000 connections are open and accepted, over 1,000.",
    ]
    return "\n".join(lines)


def update_page(path, section):
    with open(path, encoding="utf-8") as page:
        text = page.read()
    begin, end = "<!-- bench:begin -->", "<!-- bench:end -->"
    if begin not in text or end not in text:
        print(f"report.py: {path} lacks the bench markers; left unchanged", file=sys.stderr)
        return
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(path, "w", encoding="utf-8") as page:
        page.write(head + begin + "\n" + section + "\n" + end + tail)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("raw")
    parser.add_argument("--out", default="build/bench")
    parser.add_argument("--chart", default="docs/bench.png")
    parser.add_argument("--page", default="docs/benchmarks.md")
    args = parser.parse_args()

    aggregates, errors = load(args.raw)
    info = machine()
    rows = build_table(aggregates, errors)
    points = sweep(aggregates)

    host = f"{info['nproc']} cores, {info['cpu']}, Linux {info['kernel']}"
    print(f"Machine: {host}")
    print(text_table(rows))
    for name, message in sorted(errors.items()):
        print(f"error in {name}: {message}", file=sys.stderr)

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "bench.json"), "w", encoding="utf-8") as out:
        json.dump({"command": "make bench", "machine": info, "rows": rows, "sweep": points}, out,
                  indent=2, ensure_ascii=False)
        out.write("\n")
    if points:
        os.makedirs(os.path.dirname(args.chart) or ".", exist_ok=True)
        plot(points, os.path.join(args.out, "sweep.dat"), args.chart, host)
    chart_link = os.path.relpath(args.chart, os.path.dirname(args.page) or ".")
    update_page(args.page, markdown(rows, info, chart_link))
    print(f"Wrote {os.path.join(args.out, 'bench.json')}, {args.chart} and the table in {args.page}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
