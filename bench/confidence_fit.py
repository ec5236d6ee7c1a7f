#!/usr/bin/python3
"""Fits the map that calibrates word confidences decoded with a language
model (kModelShare/kModelRight in src/beam_search/output.cc).

Decodes print-recognition lines (../shared/tools/ocr-emissions; columns
merged by case) with the model at its defaults and the default search, and
recomputes every best beam's raw word shares from the n-best list (the
library's method before the map: the final beams' scores normalised over the
final beams, summed over the beams holding an equal word at an overlapping
span).  A word is right as in confidence_eval.py.  Pools the shares in
bins, merges adjacent bins until the share right (counted with one right
and one wrong word added) rises from bin to bin (pool adjacent violators)
and prints the knots: each pooled bin's mean share and share right, after
(0, 0), the last knot moved to 1.  Fit on a seed that
no evaluation uses:

    OCR_NO_INSTALL=1 bash ../shared/tools/ocr-emissions/run.sh --n 1050 --seed 9001 \\
        --out /tmp/conf-fit-9001/out --work /tmp/conf-fit-9001/work
    QUARN_LIBRARY=build/libquarn.so PYTHONPATH=python:bench \\
        /usr/bin/python3 bench/confidence_fit.py /tmp/conf-fit-9001/out
"""
import argparse
import math

import numpy as np

import quarn
from confidence_eval import right_words
from model_words_eval import DEFAULT_LM, load_lines

EDGES = (0, .1, .2, .3, .4, .5, .6, .7, .8, .9, .95, .99, 1 - 1e-6, 1.0001)


def raw_shares(beams):
    """The best beam's word shares, before any map."""
    best = max(beam.score for beam in beams)
    if best == -math.inf:
        return [0.0] * len(beams[0].words)
    weights = [math.exp(beam.score - best) for beam in beams]
    total = sum(weights)
    shares = []
    for word in beams[0].words:
        held = 0.0
        for weight, beam in zip(weights, beams):
            if any(other.text == word.text and other.end_frame > word.start_frame
                   and other.start_frame < word.end_frame for other in beam.words):
                held += weight
        shares.append(min(1.0, held / total))
    return shares


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data_dir")
    parser.add_argument("--lm", default=DEFAULT_LM)
    args = parser.parse_args()
    lines, labels = load_lines(args.data_dir, "folded")
    shares, right = [], []
    with quarn.Decoder(labels, args.lm) as decoder:
        for line in lines:
            beams = decoder.decode(line["matrix"])
            if not beams:
                continue
            texts = beams[0].text.split()
            if len(texts) != len(beams[0].words):
                continue
            shares += raw_shares(beams)
            right += right_words(texts, line["reference"].split())
    shares, right = np.asarray(shares), np.asarray(right, dtype=float)
    blocks = []  # [words, sum of shares, words right]
    for low, high in zip(EDGES[:-1], EDGES[1:]):
        chosen = (shares >= low) & (shares < high)
        if chosen.any():
            blocks.append([chosen.sum(), shares[chosen].sum(), right[chosen].sum()])

    def right_share(block):
        # One right and one wrong word added: no bin claims certainty.
        return (block[2] + 1) / (block[0] + 2)

    i = 0
    while i < len(blocks) - 1:
        if right_share(blocks[i]) >= right_share(blocks[i + 1]):
            blocks[i] = [a + b for a, b in zip(blocks[i], blocks[i + 1])]
            del blocks[i + 1]
            i = max(i - 1, 0)
        else:
            i += 1
    knots = [0.0] + [b[1] / b[0] for b in blocks]
    values = [0.0] + [right_share(b) for b in blocks]
    knots[-1] = 1.0
    print(f"{len(lines)} lines, {len(shares)} words, {right.mean():.3f} right")
    print("kModelShare", ", ".join(f"{x:.4f}" for x in knots))
    print("kModelRight", ", ".join(f"{y:.4f}" for y in values))


if __name__ == "__main__":
    main()
