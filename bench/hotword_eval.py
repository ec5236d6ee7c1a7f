#!/usr/bin/python3
"""Hotwords on print-recognition lines: do they fix the words they name
without breaking the others, and do suppressed words leave the output?

The lines are Tesseract LSTM emissions made by ../shared/tools/ocr-emissions
(as for bench/model_words_eval.py, whose loading and case folding this uses):

    OCR_NO_INSTALL=1 bash ../shared/tools/ocr-emissions/run.sh --n 1000 --seed 777 \\
        --out /tmp/conf-ocr/out --work /tmp/conf-ocr/work
    QUARN_LIBRARY=build/rel/libquarn.so PYTHONPATH=python \\
        /usr/bin/python3 bench/hotword_eval.py /tmp/conf-ocr/out --weight 3

First every line is decoded without hotwords.  The reference words the
decoder gets wrong somewhere (aligned by word edit distance; letters only,
three characters or more, writable by the labels) are the targets.  For each
list size (10, 1,000, 100,000) a list is made of some targets plus
distractors (made-up names and two-word titles that occur in no reference,
so that most of a large list is noise), all with one weight, and every line
is decoded again with it.  Reported: the recall of the targets' occurrences
(a reference occurrence aligned to an equal output word) before and after,
and the word error rate of the other reference words (their substitutions
and deletions, plus every insertion, over their count) before and after.
Then the wrong output words (output words of three letters or more aligned
to a different reference word or inserted, that occur in no reference) most
often produced are
suppressed with a negative weight, and their count in the output is
reported before and after.
"""
import argparse
import os
import random
import sys

import quarn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model_words_eval import load_lines  # noqa: E402


def align(ref, hyp):
    """Word alignment by edit distance: a list of (ref word or None, hyp word
    or None) pairs."""
    n, m = len(ref), len(hyp)
    d = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n + 1):
        d[i][0] = i
    for j in range(m + 1):
        d[0][j] = j
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            d[i][j] = min(d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (ref[i - 1] != hyp[j - 1]))
    pairs, i, j = [], n, m
    while i > 0 or j > 0:
        if i > 0 and j > 0 and d[i][j] == d[i - 1][j - 1] + (ref[i - 1] != hyp[j - 1]):
            pairs.append((ref[i - 1], hyp[j - 1]))
            i, j = i - 1, j - 1
        elif i > 0 and d[i][j] == d[i - 1][j] + 1:
            pairs.append((ref[i - 1], None))
            i -= 1
        else:
            pairs.append((None, hyp[j - 1]))
            j -= 1
    return pairs[::-1]


def decode(decoder, lines, hotwords, beam_width):
    out = []
    for line in lines:
        beams = decoder.decode(line["matrix"], beam_width=beam_width,
                               **({"hotwords": hotwords} if hotwords is not None else {}))
        out.append(beams[0].text.split() if beams else [])
    return out


def scores(lines, outputs, targets):
    """(target recall, other words' WER) over all lines."""
    hit = total = errors = others = 0
    for line, hyp in zip(lines, outputs):
        for r, h in align(line["reference"].split(), hyp):
            if r is not None and r in targets:
                total += 1
                hit += r == h
            elif r is None:
                errors += 1
            else:
                others += 1
                errors += r != h
    return hit / max(total, 1), errors / max(others, 1), total


def made_up(rng):
    onsets = ["b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z", "ch",
              "sh", "br", "kr", "st", "gl"]
    vowels = ["a", "e", "i", "o", "u", "ai", "ou", "y"]
    return "".join(rng.choice(onsets) + rng.choice(vowels) for _ in range(rng.randint(2, 4)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data_dir")
    parser.add_argument("--beam-width", type=int, default=16)
    parser.add_argument("--weight", type=float, default=5.0)
    parser.add_argument("--suppress-weight", type=float, default=-10.0)
    parser.add_argument("--sizes", default="10,1000,100000")
    parser.add_argument("--seed", type=int, default=29)
    args = parser.parse_args()

    lines, labels = load_lines(args.data_dir, "folded")
    writable = set("".join(labels))
    rng = random.Random(args.seed)
    with quarn.Decoder(labels) as decoder:
        base = decode(decoder, lines, None, args.beam_width)
        reference_words = {w for line in lines for w in line["reference"].split()}
        wrong_refs, wrong_outs = {}, {}
        for line, hyp in zip(lines, base):
            for r, h in align(line["reference"].split(), hyp):
                if r is not None and r != h and r.isalpha() and len(r) >= 3 \
                        and set(r) <= writable:
                    wrong_refs[r] = wrong_refs.get(r, 0) + 1
                if h is not None and h != r and h not in reference_words and h.isalpha() \
                        and len(h) >= 3:
                    wrong_outs[h] = wrong_outs.get(h, 0) + 1
        candidates = sorted(wrong_refs)
        rng.shuffle(candidates)
        print(f"{len(lines)} lines, beam {args.beam_width}, weight {args.weight}; "
              f"{len(candidates)} reference words decoded wrong somewhere")
        print("| hotwords | targets | target occurrences | recall before | recall after "
              "| other words' WER before | after | change (points) |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|")
        for size in (int(s) for s in args.sizes.split(",")):
            n_targets = min(len(candidates), max(size // 2, 1) if size <= 10
                            else max(size // 20, 5))
            n_targets = min(n_targets, 200)
            targets = set(candidates[:n_targets])
            phrases = list(targets)
            seen = set(phrases) | reference_words
            while len(phrases) < size:
                phrase = made_up(rng) if rng.random() < 0.5 else \
                    f"{made_up(rng)} {made_up(rng)}"
                if phrase not in seen and all(w not in reference_words for w in phrase.split()):
                    seen.add(phrase)
                    phrases.append(phrase)
            with quarn.HotwordSet({p: args.weight for p in phrases}) as hot:
                boosted = decode(decoder, lines, hot, args.beam_width)
            before = scores(lines, base, targets)
            after = scores(lines, boosted, targets)
            print(f"| {size:,} | {n_targets} | {before[2]} | {before[0]:.3f} | {after[0]:.3f} "
                  f"| {100 * before[1]:.2f} % | {100 * after[1]:.2f} % "
                  f"| {100 * (after[1] - before[1]):+.2f} |")
            sys.stdout.flush()

        worst = sorted(wrong_outs, key=lambda w: (-wrong_outs[w], w))[:10]
        with quarn.HotwordSet({w: args.suppress_weight for w in worst}) as down:
            suppressed = decode(decoder, lines, down, args.beam_width)

        def count(outputs):
            return sum(w in worst for hyp in outputs for w in hyp)
        print(f"\nSuppressed (weight {args.suppress_weight}): {', '.join(worst)}")
        print(f"their occurrences in the output: {count(base)} before, {count(suppressed)} after; "
              f"WER of all words {100 * scores(lines, base, set())[1]:.2f} % before, "
              f"{100 * scores(lines, suppressed, set())[1]:.2f} % after")


if __name__ == "__main__":
    main()
