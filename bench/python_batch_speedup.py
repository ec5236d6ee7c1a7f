#!/usr/bin/env python3
"""Speed-up of Decoder.decode_batch on several threads over one thread.

Decodes a corpus with jobs=1 and with jobs=N on one shared decoder and
prints the median wall time of each and their ratio, per workload:

  char/none   the C++ benchmarks' character workload (bench/workloads.h):
              one utterance of 500 frames (10 s) per seed 1, 2, ...; beam
              width 64, beam threshold -inf, token threshold -10; no model
  char/lm3    the same with the 3-gram Bible model (weight 0.5, word bonus
              1.5, unknown word -10)
  wav2vec2    a real LibriSpeech emission (422 x 32) repeated, decode()'s
              default options: decodes of a fraction of a millisecond, where
              the interpreter's share of the work shows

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
import math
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


# The character workload of bench/workloads.h, ported draw for draw so that
# the Python figures decode the C++ benchmarks' matrices.  Python's math.exp
# and math.log are the C library's, so the floats come out identical.

MASK = (1 << 64) - 1


class Rng:
    """splitmix64, as bench/workloads.h draws it."""

    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def below(self, n):
        return ((self.next() >> 32) * n) >> 32

    def uniform(self, lo, hi):
        return lo + (hi - lo) * float(self.next() >> 11) * 2.0 ** -53

    def chance(self, p):
        return self.uniform(0.0, 1.0) < p


GROUPS = ("aeiou", "bpv", "dt", "fs", "gkcq", "mn", "lr", "wy", "xz", "hj'")


def corpus_sentences():
    """The corpus sentences as word lists, keeping only words of a-z and the
    apostrophe (split at ASCII white space, as a C++ stream reads words)."""
    out = []
    with open(os.path.join(DATA, "kenlm-scores", "sentences_corpus.txt"), "rb") as f:
        for line in f.read().split(b"\n"):
            words = [w.decode() for w in line.split()
                     if all(c in b"abcdefghijklmnopqrstuvwxyz'" for c in w)]
            if words:
                out.append(words)
    return out


def char_vocabulary():
    """Blank, space, a-z and the apostrophe, with the confusable letters."""
    labels = ["", " "] + [chr(c) for c in range(ord("a"), ord("z") + 1)] + ["'"]
    column = {label: k for k, label in enumerate(labels)}
    confusable = [[] for _ in labels]
    for group in GROUPS:
        for a in group:
            for b in group:
                if a != b:
                    confusable[column[a]].append(column[b])
    confusable = [near or [column["e"], column["a"]] for near in confusable]
    return labels, column, confusable


def char_workload(n_frames, seed, sentences, vocabulary):
    """make_workload() of bench/workloads.h for the character vocabulary:
    the same matrix, bit for bit, for the same frame count and seed."""
    labels, column, confusable = vocabulary
    blank, space, n_columns = 0, 1, len(labels)
    rng = Rng(seed)
    path = []
    path += [blank] * (2 + rng.below(8))
    sentence = rng.below(len(sentences))
    previous = -1
    words = 0
    while len(path) < n_frames:
        for word in sentences[sentence]:
            if words:
                path += [space] * (1 + rng.below(2))
                previous = space
            for col in (column[c] for c in word):
                if col == previous or rng.chance(0.3):
                    path.append(blank)
                path += [col] * (1 + int(rng.chance(0.35)))
                path += [blank] * rng.below(3)
                previous = col
            words += 1
        if rng.chance(0.3):
            path += [blank] * (5 + rng.below(20))
        sentence = (sentence + 1) % len(sentences)
    del path[n_frames:]

    out = np.empty((n_frames, n_columns), np.float32)
    exp, log = math.exp, math.log
    for t in range(n_frames):
        row = [-rng.uniform(12.0, 28.0) for _ in range(n_columns)]
        target = path[t]
        row[target] = 0.0
        for c in range(1 + rng.below(3)):
            if target == blank:
                ahead = min(t + 1 + rng.below(3), len(path) - 1)
                other = path[ahead] if path[ahead] != blank else \
                    1 + rng.below(n_columns - 1)
            else:
                near = confusable[target]
                other = blank if c == 0 and rng.chance(0.5) else \
                    near[rng.below(len(near))]
            if other == target:
                continue
            gap = rng.uniform(0.0, 1.0) if rng.chance(0.1) else rng.uniform(2.0, 9.0)
            row[other] = max(row[other], 0.0 - gap)
        top = max(row)
        total = 0.0
        for x in row:
            total += exp(x - top)
        log_sum = top + log(total)
        out[t] = [x - log_sum for x in row]
    return out


def wav2vec2_labels():
    labels, matrix = read_emission("wav2vec2-librispeech", "121-121726-0000")
    # fairseq's padding symbol is never emitted; as "<pad>" it would be read
    # as a second blank beside "<s>" (written "").
    labels[labels.index("<pad>")] = "<fairseq-pad>"
    return labels, matrix


def wav2vec2(count):
    labels, matrix = wav2vec2_labels()
    return labels, [matrix] * count, {}, {}


# As the C++ decode benchmarks: beam threshold -inf, so that the beam width
# alone bounds the search; the models' options are the defaults.
CHAR_OPTIONS = {"beam_width": 64, "beam_threshold": -math.inf,
                "token_threshold": -10.0}


def char_corpus(count):
    sentences, vocabulary = corpus_sentences(), char_vocabulary()
    corpus = [char_workload(UTTERANCE_FRAMES, seed, sentences, vocabulary)
              for seed in range(1, count + 1)]
    return vocabulary[0], corpus


def char_none(count):
    labels, corpus = char_corpus(count)
    return labels, corpus, {}, CHAR_OPTIONS


def char_lm3(count):
    labels, corpus = char_corpus(count)
    model = {"lm_path": os.path.join(DATA, "lm", "bible_3gram.arpa.gz")}
    return labels, corpus, model, CHAR_OPTIONS


UTTERANCE_FRAMES = 500   # 10 s at 20 ms per frame
WORKLOADS = {"char/none": char_none, "char/lm3": char_lm3, "wav2vec2": wav2vec2}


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
        labels, corpus, model, options = WORKLOADS[name](args.utterances)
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
