#!/usr/bin/python3
"""Calibration and discrimination of quarn's word confidences on
print-recognition lines, with and without a language model.

Lines: Tesseract LSTM emissions from ../shared/tools/ocr-emissions (see
bench/README.md, "Word confidences"), columns merged by case, compared with
the lower-cased reference.  For the best beam of each line, a word is right
when a minimal word alignment (edit distance) pairs it with an equal
reference word.  Printed per configuration: words, share right, expected
calibration error over 10 equal-width bins, area under the ROC curve of the
confidence for telling right from wrong words, and the decode time ratio
with/without confidences (alternated, same process; disturbed by load).

    QUARN_LIBRARY=build/libquarn.so PYTHONPATH=python:bench \\
        /usr/bin/python3 bench/confidence_eval.py /tmp/ocr/out

With --emissions DIR (../shared/data/emissions), instead: every matrix of
DIR's folders (handwriting lines, wav2vec2, DeepSpeech2; too few words for
the figures above) decoded without and with the model (labels folded to
lower case), the best transcription's words shown with their confidences
and whether each is right against the lower-cased reference.
"""
import argparse
import os
import time

import numpy as np

import quarn
from model_words_eval import DEFAULT_LM, alignment_costs, load_lines


def right_words(hypothesis, reference):
    """For each hypothesis word, whether a minimal alignment pairs it with an
    equal reference word."""
    n, m = len(hypothesis), len(reference)
    cost = alignment_costs(hypothesis, reference)
    right = [False] * n
    i, j = n, m
    while i > 0 and j > 0:
        same = hypothesis[i - 1] == reference[j - 1]
        if cost[i, j] == cost[i - 1, j - 1] + (not same):
            right[i - 1] = same
            i, j = i - 1, j - 1
        elif cost[i, j] == cost[i - 1, j] + 1:
            i -= 1
        else:
            j -= 1
    return right


def ece(confidence, right, bins=10):
    confidence, right = np.asarray(confidence), np.asarray(right, dtype=float)
    which = np.minimum((confidence * bins).astype(int), bins - 1)
    total = 0.0
    for b in range(bins):
        chosen = which == b
        if chosen.any():
            total += chosen.sum() * abs(right[chosen].mean() - confidence[chosen].mean())
    return total / len(confidence)


def auc(confidence, right):
    """Probability that a right word outranks a wrong one (ties count half)."""
    confidence, right = np.asarray(confidence), np.asarray(right, dtype=bool)
    order = np.argsort(confidence, kind="mergesort")
    ranks = np.empty(len(confidence))
    sorted_c = confidence[order]
    start = 0
    while start < len(sorted_c):  # average ranks of ties
        end = start
        while end + 1 < len(sorted_c) and sorted_c[end + 1] == sorted_c[start]:
            end += 1
        ranks[order[start:end + 1]] = (start + end) / 2 + 1
        start = end + 1
    n_right, n_wrong = right.sum(), (~right).sum()
    if n_right == 0 or n_wrong == 0:
        return float("nan")
    return (ranks[right].sum() - n_right * (n_right + 1) / 2) / (n_right * n_wrong)


def show_emissions(root, lm):
    for folder in sorted(os.listdir(root)):
        path = os.path.join(root, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(f[:-6] for f in os.listdir(path) if f.endswith(".shape")):
            base = os.path.join(path, name)
            with open(base + ".shape") as f:
                frames, columns = map(int, f.read().split())
            matrix = np.fromfile(base + ".f32", dtype="<f4").reshape(frames, columns)
            with open(base + ".labels", encoding="utf-8") as f:
                labels = f.read().split("\n")[:columns]
            with open(base + ".blank") as f:
                blank = int(f.read())
            with open(base + ".ref", encoding="utf-8") as f:
                reference = f.read().lower().split()
            print(f"{folder}/{name}: reference {' '.join(reference)!r}")
            for config, lm_path in (("no model", None), ("bible 3-gram", lm)):
                with quarn.Decoder(labels, lm_path, lowercase_labels=True,
                                   blank=blank) as decoder:
                    beams = decoder.decode(matrix, word_confidence=True)
                words = beams[0].words if beams else ()
                texts = [w.text for w in words]
                right = right_words(texts, reference) if None not in texts else []
                shown = " ".join(f"{w.text}:{w.confidence:.3f}{'' if r else '(wrong)'}"
                                 for w, r in zip(words, right))
                print(f"  {config}: {shown}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data_dir", nargs="?")
    parser.add_argument("--lm", default=DEFAULT_LM)
    parser.add_argument("--beam-width", type=int, default=None)
    parser.add_argument("--emissions", metavar="DIR")
    args = parser.parse_args()
    if args.emissions:
        show_emissions(args.emissions, args.lm)
        return
    if not args.data_dir:
        parser.error("give data_dir or --emissions DIR")
    lines, labels = load_lines(args.data_dir, "folded")
    print(f"{len(lines)} lines from {args.data_dir}")
    for name, lm_path in (("no model", None), ("bible 3-gram", args.lm)):
        with quarn.Decoder(labels, lm_path) as decoder:
            confidence, right = [], []
            with_time = without_time = 0.0
            for line in lines:
                matrix = line["matrix"]
                start = time.perf_counter()
                decoder.decode(matrix, beam_width=args.beam_width)
                without_time += time.perf_counter() - start
                start = time.perf_counter()
                beams = decoder.decode(matrix, beam_width=args.beam_width, word_confidence=True)
                with_time += time.perf_counter() - start
                if not beams:
                    continue
                words = beams[0].words
                texts = beams[0].text.split()
                if len(texts) != len(words):
                    continue
                confidence += [w.confidence for w in words]
                right += right_words(texts, line["reference"].split())
            right_share = np.mean(right)
            print(f"{name}: {len(right)} words, {right_share:.3f} right, "
                  f"ECE {ece(confidence, right):.3f}, AUC {auc(confidence, right):.3f}, "
                  f"time with/without {with_time / without_time:.3f}")
            hist = np.histogram(confidence, bins=10, range=(0, 1))[0]
            print(f"  words per confidence bin (0-0.1 ... 0.9-1): {hist.tolist()}")


if __name__ == "__main__":
    main()
