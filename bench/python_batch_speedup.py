#!/usr/bin/env python3
"""Speed-up of Decoder.decode_batch on several threads over one thread.

Decodes a corpus of real CTC emission matrices from ../shared/data, repeated
to the requested size, with jobs=1 and with jobs=N on one shared decoder, and
prints the median wall time of each and their ratio, per workload:

  wav2vec2          LibriSpeech utterance (8.4 s), 422 x 32, no language
                    model, decode()'s default options
  ds2+bible2        DeepSpeech2 utterance, 184 x 29, the 2-gram Bible model,
                    default options
  wav2vec2+bible3   the LibriSpeech utterance read in lower case with the
                    3-gram Bible model and a wider search (beam_threshold
                    -20, token_threshold -10)

Usage (from the repository root, after building the library):
  QUARN_LIBRARY=build/release/libquarn.so /usr/bin/python3 bench/python_batch_speedup.py
Options: --library PATH, --jobs N (default 2), --utterances N (default 64),
--runs N (default 5), --workload NAME (repeatable).

First it measures the machine's own ceiling the same way: hashing a buffer
(hashlib releases the interpreter lock) on N threads against one.  On a
shared or virtual machine the cores may not all be there at once, and no
threaded work can gain more than that ceiling.
"""

import argparse
import hashlib
import os
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.normpath(os.path.join(ROOT, "..", "shared", "data"))
sys.path.insert(0, os.path.join(ROOT, "python"))

import quarn  # noqa: E402


def read_emission(source, name):
    base = os.path.join(DATA, "emissions", source, name)
    with open(base + ".shape") as f:
        rows, columns = map(int, f.read().split())
    with open(base + ".labels", encoding="utf-8", newline="") as f:
        labels = f.read().split("\n")
    if labels[-1] == "":
        labels.pop()
    matrix = np.fromfile(base + ".f32", dtype="<f4").reshape(rows, columns)
    return labels, matrix.astype(np.float32)


def wav2vec2_labels():
    labels, matrix = read_emission("wav2vec2-librispeech", "121-121726-0000")
    # fairseq's padding symbol is never emitted; as "<pad>" it would be read
    # as a second blank beside "<s>" (written "").
    labels[labels.index("<pad>")] = "<fairseq-pad>"
    return labels, matrix


def wav2vec2():
    labels, matrix = wav2vec2_labels()
    return labels, matrix, {}, {}


def ds2_bible():
    labels, matrix = read_emission("openseq2seq-ds2", "ten_seconds")
    model = {"lm_path": os.path.join(DATA, "lm", "bible_small_2gram.arpa")}
    return labels, matrix, model, {}


def wav2vec2_bible():
    labels, matrix = wav2vec2_labels()
    # The model is lower case; single letters follow it, "|" stays the
    # word delimiter.
    labels = [label.lower() if len(label) == 1 else label for label in labels]
    model = {"lm_path": os.path.join(DATA, "lm", "bible_3gram.arpa.gz")}
    return labels, matrix, model, {"beam_threshold": -20.0,
                                   "token_threshold": -10.0}


WORKLOADS = {"wav2vec2": wav2vec2, "ds2+bible2": ds2_bible,
             "wav2vec2+bible3": wav2vec2_bible}


def median_seconds(decoder, corpus, jobs, runs, options):
    """Median wall time of each job count; the counts take turns, so a
    change in the machine's load touches both alike."""
    times = {count: [] for count in jobs}
    for _ in range(runs):
        for count in jobs:
            start = time.perf_counter()
            decoder.decode_batch(corpus, jobs=count, **options)
            times[count].append(time.perf_counter() - start)
    return [statistics.median(times[count]) for count in jobs]


def ceiling(jobs, runs):
    """Speed-up of N threads hashing over one thread hashing as much."""
    block = os.urandom(8 << 20)
    rounds = 8 * jobs

    def digest(count):
        for _ in range(count):
            hashlib.sha256(block).digest()

    single, multi = [], []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for _ in range(runs):
            start = time.perf_counter()
            digest(rounds)
            single.append(time.perf_counter() - start)
            start = time.perf_counter()
            list(pool.map(digest, [rounds // jobs] * jobs))
            multi.append(time.perf_counter() - start)
    return statistics.median(single) / statistics.median(multi)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--utterances", type=int, default=64)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--workload", action="append", choices=sorted(WORKLOADS))
    args = parser.parse_args()

    print(f"library {quarn.load_library(args.library).path}; "
          f"{len(os.sched_getaffinity(0))} usable cores; load average "
          f"{os.getloadavg()[0]:.2f}; {args.utterances} utterances; "
          f"median of {args.runs} runs")
    print(f"{'ceiling':16s} hashing on {args.jobs} threads: speed-up "
          f"{ceiling(args.jobs, args.runs):.2f}x")
    for name in args.workload or list(WORKLOADS):
        labels, matrix, model, options = WORKLOADS[name]()
        corpus = [matrix] * args.utterances
        with quarn.Decoder(labels, library=args.library, **model) as decoder:
            # One untimed pass, so that neither timing pays for first touches.
            decoder.decode_batch(corpus[:args.jobs], jobs=args.jobs, **options)
            single, multi = median_seconds(decoder, corpus, (1, args.jobs),
                                           args.runs, options)
        print(f"{name:16s} jobs=1 {single:7.3f} s  jobs={args.jobs} "
              f"{multi:7.3f} s  speed-up {single / multi:.2f}x  "
              f"({args.utterances / multi:.0f} utterances/s)")


if __name__ == "__main__":
    main()
