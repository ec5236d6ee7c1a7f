#!/usr/bin/python3
"""Where the word errors of a decode are, on print-recognition lines.

Each run of word edits between a decode's best beam and the reference (a
region of the word alignment) is classified: is each reference word known
to the model (in the decoder's strip-trailing form); did the recogniser's
greedy output (best column per frame) already have those words right; is
the region right in the oracle beam (the final beam closest to the
reference, among all the beams the decoder returns, at the decode's beam
and at a larger one); and is the difference a split or join (the same
characters, other spaces), punctuation only, case only, or letters.

    QUARN_LIBRARY=build/rel/libquarn.so PYTHONPATH=python:bench \\
        /usr/bin/python3 bench/prose_errors.py /tmp/conf-ocr/out \\
        --domain prose --large-beam 400

Lines are read and case columns merged as model_words_eval.py does; the
decoder is quarn.Decoder with the model at the front ends' defaults unless
--config says otherwise (same syntax as model_words_eval.py).
"""
import argparse
import os
import unicodedata
from collections import Counter
from typing import Any, Dict, List, Sequence, Tuple

import numpy as np

import quarn
from model_words_eval import (DEFAULT_LM, alignment_costs, load_lines,
                              model_vocabulary, parse_config)

Op = Tuple[str, int, int]  # kind ("=", "s", "d", "i"), reference index, hypothesis index


def align(reference: Sequence[str], hypothesis: Sequence[str]) -> List[Op]:
    """A minimal word alignment (unit costs), matches preferred on ties."""
    n, m = len(reference), len(hypothesis)
    cost = alignment_costs(reference, hypothesis)
    ops: List[Op] = []
    i, j = n, m
    while i > 0 or j > 0:
        if (i > 0 and j > 0 and reference[i - 1] == hypothesis[j - 1]
                and cost[i, j] == cost[i - 1, j - 1]):
            ops.append(("=", i - 1, j - 1))
            i, j = i - 1, j - 1
        elif i > 0 and j > 0 and cost[i, j] == cost[i - 1, j - 1] + 1:
            ops.append(("s", i - 1, j - 1))
            i, j = i - 1, j - 1
        elif i > 0 and cost[i, j] == cost[i - 1, j] + 1:
            ops.append(("d", i - 1, j))
            i -= 1
        else:
            ops.append(("i", i, j - 1))
            j -= 1
    ops.reverse()
    return ops


def edits(reference: Sequence[str], hypothesis: Sequence[str]) -> int:
    return sum(kind != "=" for kind, _, _ in align(reference, hypothesis))


def right_positions(reference: Sequence[str], hypothesis: Sequence[str]) -> List[bool]:
    """Per reference word: matched in the alignment with `hypothesis`."""
    right = [False] * len(reference)
    for kind, i, _ in align(reference, hypothesis):
        if kind == "=":
            right[i] = True
    return right


def regions(ops: List[Op]) -> List[Tuple[List[int], List[int], int]]:
    """Runs of edits: (reference indices, hypothesis indices, edit count)."""
    out: List[Tuple[List[int], List[int], int]] = []
    ref: List[int] = []
    hyp: List[int] = []
    count = 0
    for kind, i, j in ops + [("=", -1, -1)]:
        if kind == "=":
            if count:
                out.append((ref, hyp, count))
            ref, hyp, count = [], [], 0
            continue
        count += 1
        if kind in "sd":
            ref.append(i)
        if kind in "si":
            hyp.append(j)
    return out


def without_marks(text: str) -> str:
    return "".join(c for c in text if unicodedata.category(c)[0] not in "PS")


def strip_trailing(word: str) -> str:
    """The decoder's strip-trailing form: trailing P* and S* removed."""
    end = len(word)
    while end > 0 and unicodedata.category(word[end - 1])[0] in "PS":
        end -= 1
    return word[:end]


def kind_of(ref_words: List[str], hyp_words: List[str]) -> str:
    if "".join(ref_words) == "".join(hyp_words):
        return "split/join"
    if without_marks("".join(ref_words)) == without_marks("".join(hyp_words)):
        return "punctuation" if len(ref_words) == len(hyp_words) else "split/join"
    if "".join(ref_words).lower() == "".join(hyp_words).lower():
        return "case"
    return "letters"


def greedy(matrix: np.ndarray, labels: Sequence[str]) -> str:
    blank = labels.index("")
    best = matrix.argmax(axis=1)
    out = []
    previous = -1
    for column in best:
        if column != previous and column != blank:
            out.append(labels[column])
        previous = column
    return " ".join("".join(out).split())


def decoder_arguments(config: str, lm_path: str) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    name, extra = parse_config(config)
    kwargs = dict(extra)
    search = {k: kwargs.pop(k) for k in ("beam_width", "beam_threshold", "token_threshold")
              if k in kwargs}
    if name == "lm":
        kwargs["lm_path"] = lm_path
    return kwargs, search


def percent(part: int, whole: int) -> str:
    return f"{100.0 * part / max(whole, 1):.1f} %"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", help="ocr-emissions output folder")
    parser.add_argument("--lm", default=DEFAULT_LM, help="ARPA model")
    parser.add_argument("--config", default="lm", help="none | lm[:key=value,...]")
    parser.add_argument("--domain", default="prose")
    parser.add_argument("--beam-width", type=int, default=100)
    parser.add_argument("--large-beam", type=int, default=400)
    parser.add_argument("--every", type=int, default=1, metavar="K")
    parser.add_argument("--show", type=int, default=0, metavar="N",
                        help="also print N example regions of each kind")
    args = parser.parse_args()

    lines, labels = load_lines(args.data, "folded")
    lines = [line for line in lines[::args.every] if line["domain"] == args.domain]
    vocabulary = model_vocabulary(args.lm)
    kwargs, search = decoder_arguments(args.config, args.lm)
    search.pop("beam_width", None)

    totals: Counter = Counter()
    table: Counter = Counter()
    examples: Dict[str, List[str]] = {}
    with quarn.Decoder(labels, **kwargs) as decoder:
        for line in lines:
            reference = line["reference"].split()
            totals["reference words"] += len(reference)
            greedy_words = greedy(line["matrix"], labels).split()
            greedy_right = right_positions(reference, greedy_words)
            totals["greedy edits"] += edits(reference, greedy_words)
            oracle_right = {}
            for width in (args.beam_width, args.large_beam):
                beams = decoder.decode(line["matrix"], beam_width=width, **search)
                texts = [b.text.split() for b in beams] or [[]]
                scored = [(edits(reference, t), k) for k, t in enumerate(texts)]
                best_edits, best = min(scored)
                totals[f"best beam edits at {width}"] += scored[0][0]
                totals[f"oracle edits at {width}"] += best_edits
                totals[f"beams at {width}"] += len(texts)
                oracle_right[width] = right_positions(reference, texts[best])
                if width == args.beam_width:
                    hypothesis = texts[0]
            for ref_at, hyp_at, count in regions(align(reference, hypothesis)):
                ref_words = [reference[i] for i in ref_at]
                hyp_words = [hypothesis[j] for j in hyp_at]
                if not ref_at:
                    known = "no reference word"
                elif all(strip_trailing(w) in vocabulary or not strip_trailing(w)
                         for w in ref_words):
                    known = "known"
                else:
                    known = "unknown"
                kind = kind_of(ref_words, hyp_words)
                greedy_ok = "greedy right" if ref_at and all(
                    greedy_right[i] for i in ref_at) else "greedy wrong"
                reach = []
                for width in (args.beam_width, args.large_beam):
                    ok = all(oracle_right[width][i] for i in ref_at) if ref_at else False
                    reach.append("yes" if ok else "no")
                key = (known, kind, greedy_ok, reach[0], reach[1])
                table[key] += count
                example = f"{' '.join(ref_words)!r} -> {' '.join(hyp_words)!r}"
                examples.setdefault(f"{known}, {kind}", []).append(example)

    words = totals["reference words"]
    print(f"{len(lines)} {args.domain} lines, {words} reference words, "
          f"config {args.config}, model {os.path.basename(args.lm)}")
    print()
    print("| decode | word edits | WER |")
    print("|---|---:|---:|")
    print(f"| greedy (best column per frame) | {totals['greedy edits']} | "
          f"{percent(totals['greedy edits'], words)} |")
    for width in (args.beam_width, args.large_beam):
        print(f"| best beam, beam {width} | {totals[f'best beam edits at {width}']} | "
              f"{percent(totals[f'best beam edits at {width}'], words)} |")
        print(f"| oracle of the {totals[f'beams at {width}'] / max(len(lines), 1):.0f} "
              f"final beams (mean), beam {width} | {totals[f'oracle edits at {width}']} | "
              f"{percent(totals[f'oracle edits at {width}'], words)} |")
    print()
    print(f"Word edits of the best beam at beam {args.beam_width} by region "
          f"(right in the oracle beam at {args.beam_width} / {args.large_beam}):")
    print()
    print("| reference words | kind | greedy | oracle "
          f"{args.beam_width} | oracle {args.large_beam} | word edits |")
    print("|---|---|---|---|---|---:|")
    for key, count in sorted(table.items(), key=lambda item: -item[1]):
        print("| " + " | ".join(key) + f" | {count} |")
    print()
    margins: Dict[str, Counter] = {"reference words": Counter(), "kind": Counter(),
                                   "greedy": Counter(), "oracle": Counter()}
    for (known, kind, greedy_ok, reach, reach_large), count in table.items():
        margins["reference words"][known] += count
        margins["kind"][kind] += count
        margins["greedy"][greedy_ok] += count
        margins["oracle"][f"{args.beam_width}: {reach}, {args.large_beam}: {reach_large}"] += count
    total = sum(table.values())
    for name, counter in margins.items():
        print(f"{name}: " + ", ".join(f"{k} {v} ({percent(v, total)})"
                                      for k, v in counter.most_common()))
    if args.show:
        print()
        for label, found in sorted(examples.items()):
            print(f"{label}: " + "; ".join(found[:args.show]))


if __name__ == "__main__":
    main()
