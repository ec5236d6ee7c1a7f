#!/usr/bin/env python3
"""Turns the JSON of decode_bench and lm_engine_bench (run with repetitions
and aggregates) into the markdown tables of bench/README.md: medians only."""
import json
import os
import subprocess
import sys


def medians(path):
    """run_name -> the median aggregate's fields."""
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}, {}
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name") == "median":
            out[b["run_name"]] = b
    return out, data.get("context", {})


def rate(v):
    if v is None:
        return "–"
    if v >= 1e6:
        return f"{v / 1e6:.2f} M"
    if v >= 1e3:
        return f"{v / 1e3:.1f} k"
    return f"{v:.0f}"


def machine(context):
    def run(cmd):
        try:
            return subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout.strip()
        except OSError:
            return "?"
    cpu = run("sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1")
    mem = run("free -g | awk '/^Mem:/{print $2\" GiB\"}'")
    cxx = run("c++ --version | head -1")
    here = os.path.dirname(os.path.abspath(__file__))
    commit = run(f"git -C '{here}' rev-parse --short HEAD 2>/dev/null || true")
    return "\n".join([
        f"- date: {context.get('date', '?')}",
        f"- CPU: {cpu}, {context.get('num_cpus', '?')} cores at "
        f"{context.get('mhz_per_cpu', '?')} MHz; memory {mem}",
        f"- load average at start: {', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}",
        f"- compiler: {cxx}; Release build; commit {commit or '?'}",
    ])


def decode_tables(m):
    lines = []
    thresholds = ["-inf", "-10", "-5"]
    setups = ["none", "hot10", "hot1000", "hot1000set", "lm3", "lm5", "lm3_hot1000",
              "lm3trie"]
    for vocab, title in (("char", "29-label character vocabulary"),
                         ("marker", "1,000-piece marker vocabulary")):
        lines += [f"### Decode throughput, {title} (frames per CPU second)", "",
                  "| setup | beam | token -inf | token -10 | token -5 |",
                  "|---|---:|---:|---:|---:|"]
        for setup in setups:
            for beam in (1, 16, 64, 256):
                cells = []
                for t in thresholds:
                    b = m.get(f"BM_Decode/{vocab}/{setup}/beam:{beam}/token:{t}")
                    cells.append(rate(b.get("items_per_second")) if b else None)
                if all(c is None for c in cells):
                    continue
                lines.append(f"| {setup} | {beam} | " +
                             " | ".join(c or "–" for c in cells) + " |")
        lines.append("")

    for setup, what in (("hot1000", "1,000 hotwords"), ("hot1000set", "1,000 compiled hotwords")):
        lines += [f"### Cost of {what} (CPU time with / without hotwords, same workload)", "",
                  "| vocabulary | beam | token -inf | token -10 | token -5 |",
                  "|---|---:|---:|---:|---:|"]
        for vocab in ("char", "marker"):
            for beam in (1, 16, 64, 256):
                cells = []
                for t in thresholds:
                    a = m.get(f"BM_Decode/{vocab}/{setup}/beam:{beam}/token:{t}")
                    b = m.get(f"BM_Decode/{vocab}/none/beam:{beam}/token:{t}")
                    cells.append(f"{a['cpu_time'] / b['cpu_time']:.2f}" if a and b else "–")
                if any(c != "–" for c in cells):
                    lines.append(f"| {vocab} | {beam} | " + " | ".join(cells) + " |")
        lines.append("")

    lines += ["### Cost against utterance length (character vocabulary, beam 16, token -10)", "",
              "| setup | frames | ns per frame | frames per CPU second | page faults per frame |",
              "|---|---:|---:|---:|---:|"]
    for setup in ("none", "lm3_hot10"):
        for frames in (100, 1000, 10000, 100000):
            b = m.get(f"BM_FrameScaling/{setup}/frames:{frames}")
            if b:
                faults = b.get("page_faults_per_frame")
                lines.append(f"| {setup} | {frames:,} | {b['ns_per_frame']:.0f} | "
                             f"{rate(b.get('items_per_second'))} | "
                             f"{'–' if faults is None else f'{faults:.3f}'} |")
    page = m.get("BM_FreshPage")
    if page and page.get("items_per_second"):
        lines += ["", f"First touch of a fresh page on this machine: "
                      f"{1e6 / page['items_per_second']:.2f} µs (BM_FreshPage)."]
    lines.append("")

    lines += ["### Frame preparation (log-softmax in place)", "",
              "| columns | frames per CPU second |", "|---:|---:|"]
    for cols in (29, 1000):
        b = m.get(f"BM_Prepare/cols:{cols}")
        if b:
            lines.append(f"| {cols} | {rate(b.get('items_per_second'))} |")
    lines.append("")
    return lines


def lm_tables(m):
    if not m:
        return ["### Language-model engine", "", "(lm_engine_bench did not run)", ""]
    lines = ["### Language-model engine", "",
             "| model | load .arpa.gz (CPU s) | load .arpa (CPU s) | peak RSS (MB) | tables (MB) "
             "| words/s by id | words/s with lookup | words/s via adapter |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for name in ("bible_3gram", "bible_5gram"):
        gz = m.get(f"BM_Load/{name}.arpa.gz/iterations:1")
        plain = m.get(f"BM_Load/{name}.arpa/iterations:1")

        def seconds(b):
            if not b:
                return "–"
            scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b.get("time_unit", "ns")]
            return f"{b['cpu_time'] * scale:.2f}"
        ids = m.get(f"BM_ScoreIds/{name}", {})
        lookup = m.get(f"BM_ScoreWithLookup/{name}", {})
        adapter = m.get(f"BM_AdapterScore/{name}", {})
        rss = f"{gz['peak_rss_MB']:.0f}" if gz and "peak_rss_MB" in gz else "–"
        tables = f"{gz['tables_MB']:.0f}" if gz and "tables_MB" in gz else "–"
        rates = [rate(b.get("items_per_second")) for b in (ids, lookup, adapter)]
        lines.append(f"| {name} | {seconds(gz)} | {seconds(plain)} | {rss} | {tables} | " +
                     " | ".join(rates) + " |")
    lines.append("")
    return lines


def main():
    decode, context = medians(sys.argv[1])
    lm, _ = medians(sys.argv[2]) if len(sys.argv) > 2 else ({}, {})
    out = ["## Latest figures", "", machine(context), "",
           "Medians of the repetitions; rates are per CPU second (cpu_time).", ""]
    out += decode_tables(decode)
    out += lm_tables(lm)
    print("\n".join(out))


if __name__ == "__main__":
    main()
