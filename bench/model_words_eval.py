#!/usr/bin/python3
"""Word and character error rates of quarn on print-recognition lines, per
domain (Bible / prose), with and without a language model.

The lines are Tesseract LSTM emissions made by ../shared/tools/ocr-emissions
(see bench/README.md, "Model words on print-recognition lines"):

    bash ../shared/tools/ocr-emissions/run.sh --n 400 --seed 20240601 \\
        --prose licenses --bible-lines 1-1500 --max-per-file 0 \\
        --out /tmp/ocr/out --work /tmp/ocr/work
    QUARN_LIBRARY=build/rel/libquarn.so PYTHONPATH=python \\
        /usr/bin/python3 bench/model_words_eval.py /tmp/ocr/out

Each configuration is "none" (no model) or "lm" (the model at the decoder's
default settings), optionally followed by ":key=value,..." extra keyword
arguments for quarn.Decoder (numbers are parsed), e.g.
"lm:lm_weight=1,word_bonus=3"; beam_width, beam_threshold and
token_threshold go to each decode call instead ("token_threshold=-inf").
With --case folded (the default) columns that differ only by case are
merged (log-sum-exp) and the output is compared with the lower-cased
reference; with --case cased the network's own columns are decoded and
compared with the reference as written.
"""
import argparse
import gzip
import json
import os
import sys
import time
import unicodedata

import numpy as np

import quarn

DEFAULT_LM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                          "shared", "data", "lm", "bible_3gram.arpa.gz")


def edit_distance(a, b):
    """Levenshtein distance between two sequences (unit costs)."""
    if len(a) < len(b):
        a, b = b, a
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        current = [i]
        for j, y in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1,
                               previous[j - 1] + (x != y)))
        previous = current
    return previous[-1]


def alignment_costs(a, b):
    """The edit-distance table of two sequences (unit costs): entry [i, j]
    is the distance between a[:i] and b[:j]; for walking back an
    alignment."""
    n, m = len(a), len(b)
    cost = np.zeros((n + 1, m + 1), dtype=np.int32)
    cost[:, 0] = np.arange(n + 1)
    cost[0, :] = np.arange(m + 1)
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            cost[i, j] = min(cost[i - 1, j] + 1, cost[i, j - 1] + 1,
                             cost[i - 1, j - 1] + (a[i - 1] != b[j - 1]))
    return cost


def fold_case(matrix, labels):
    """Merges the columns whose labels differ only by case (log-sum-exp)."""
    keys, groups = [], {}
    for i, label in enumerate(labels):
        key = label.lower()
        if key not in groups:
            keys.append(key)
            groups[key] = []
        groups[key].append(i)
    merged = np.stack([np.logaddexp.reduce(matrix[:, groups[k]], axis=1)
                       for k in keys], axis=1)
    return np.ascontiguousarray(merged, dtype=np.float32), keys


def load_lines(data_dir, case):
    with open(os.path.join(data_dir, "manifest.jsonl"), encoding="utf-8") as f:
        manifest = [json.loads(line) for line in f if line.strip()]
    lines, labels = [], None
    for entry in manifest:
        base = os.path.join(data_dir, entry["name"])
        with open(base + ".shape") as f:
            frames, columns = map(int, f.read().split())
        matrix = np.fromfile(base + ".f32", dtype="<f4").reshape(frames, columns)
        with open(base + ".labels", encoding="utf-8") as f:
            line_labels = f.read().split("\n")[:-1]
        if case == "folded":
            matrix, line_labels = fold_case(matrix, line_labels)
            reference_file = base + ".ref.lower"
        else:
            matrix = np.ascontiguousarray(matrix, dtype=np.float32)
            reference_file = base + ".ref"
        if labels is None:
            labels = line_labels
        elif labels != line_labels:
            sys.exit(f"{entry['name']}: labels differ from the first line's")
        with open(reference_file, encoding="utf-8") as f:
            reference = " ".join(f.read().split())
        lines.append({"name": entry["name"], "domain": entry["domain"],
                      "matrix": matrix, "reference": reference})
    return lines, labels


def parse_config(config):
    name, _, rest = config.partition(":")
    if name not in ("none", "lm"):
        sys.exit(f"unknown configuration {config!r}: use none or lm[:key=value,...]")
    extra = {}
    for item in filter(None, rest.split(",")):
        key, _, value = item.partition("=")
        for convert in (int, float):
            try:
                value = convert(value)
                break
            except ValueError:
                pass
        extra[key] = value
    return name, extra


def decode_all(lines, labels, config, lm_path, beam_width):
    name, extra = parse_config(config)
    kwargs = dict(extra)
    # The search settings go to each decode call, the rest to the decoder.
    search = {"beam_width": beam_width}
    for key in ("beam_width", "beam_threshold", "token_threshold"):
        if key in kwargs:
            search[key] = kwargs.pop(key)
    if name == "lm":
        kwargs["lm_path"] = lm_path
    with quarn.Decoder(labels, **kwargs) as decoder:
        texts, seconds = [], 0.0
        for line in lines:
            start = time.perf_counter()
            beams = decoder.decode(line["matrix"], **search)
            seconds += time.perf_counter() - start
            texts.append(" ".join(beams[0].text.split()) if beams else "")
    return texts, seconds


def time_ratios(lines, labels, configs, lm_path, beam_width, rounds):
    """Decode time of each configuration relative to the first: the
    configurations run one after the other within a round (their order
    turning from round to round), so a slow spell of a shared machine
    falls on all of them; the median over rounds of the per-round ratio."""
    decoders = []
    for config in configs:
        name, extra = parse_config(config)
        kwargs = dict(extra)
        if name == "lm":
            kwargs["lm_path"] = lm_path
        decoders.append(quarn.Decoder(labels, **kwargs))
    matrices = [line["matrix"] for line in lines]
    for decoder in decoders:  # warm-up: page in the model, fill caches
        for matrix in matrices:
            decoder.decode(matrix, beam_width=beam_width)
    ratios = [[] for _ in configs]
    for r in range(rounds):
        seconds = [0.0] * len(configs)
        order = list(range(len(configs)))
        order = order[r % len(order):] + order[:r % len(order)]
        for i in order:
            start = time.perf_counter()
            for matrix in matrices:
                decoders[i].decode(matrix, beam_width=beam_width)
            seconds[i] = time.perf_counter() - start
        for i in range(len(configs)):
            ratios[i].append(seconds[i] / seconds[0])
    print(f"{len(lines)} lines, beam {beam_width}, {rounds} rounds")
    print()
    print(f"| configuration | median time / {configs[0]} | min | max |")
    print("|---|---|---|---|")
    for config, values in zip(configs, ratios):
        print(f"| {config} | {float(np.median(values)):.3f} | {min(values):.3f} | "
              f"{max(values):.3f} |")
    for decoder in decoders:
        decoder.close()


def rates(pairs):
    word_edits = word_total = char_edits = char_total = 0
    for hypothesis, reference in pairs:
        word_edits += edit_distance(hypothesis.split(), reference.split())
        word_total += len(reference.split())
        char_edits += edit_distance(hypothesis, reference)
        char_total += len(reference)
    return (100.0 * word_edits / max(word_total, 1),
            100.0 * char_edits / max(char_total, 1), word_total)


def model_vocabulary(lm_path):
    """The unigrams of an ARPA file (plain or gzip)."""
    opener = gzip.open if lm_path.endswith(".gz") else open
    words, in_unigrams = set(), False
    with opener(lm_path, "rt", encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("\\1-grams:"):
                in_unigrams = True
            elif line.startswith("\\"):
                if in_unigrams:
                    break
            elif in_unigrams and line:
                fields = line.split("\t")
                if len(fields) >= 2:
                    words.add(fields[1])
    return words


def strip_word(word):
    """Leading and trailing characters of categories P* and S* removed."""
    keep = [i for i, c in enumerate(word)
            if unicodedata.category(c)[0] not in "PS"]
    return word[keep[0]:keep[-1] + 1] if keep else ""


def known_word_shares(lines, vocabulary):
    """Per domain: shares of reference words the model knows as spelled,
    stripped, and stripped and lower-cased; and the share of words that are
    only punctuation and symbols."""
    out = {}
    for domain in sorted({line["domain"] for line in lines}):
        words = [w for line in lines if line["domain"] == domain
                 for w in line["reference"].split()]
        stripped = [strip_word(w) for w in words]
        n = max(len(words), 1)
        out[domain] = (
            100.0 * sum(w in vocabulary for w in words) / n,
            100.0 * sum(w in vocabulary for w in stripped) / n,
            100.0 * sum(w.lower() in vocabulary for w in stripped) / n,
            100.0 * sum(not w for w in stripped) / n)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", help="ocr-emissions output folder")
    parser.add_argument("--lm", default=DEFAULT_LM, help="ARPA model")
    parser.add_argument("--case", choices=("folded", "cased"), default="folded")
    parser.add_argument("--config", action="append",
                        help="none | lm[:key=value,...]; repeatable "
                             "(default: none and lm)")
    parser.add_argument("--beam-width", type=int, default=100)
    parser.add_argument("--every", type=int, default=1, metavar="K",
                        help="decode only every K-th line (a quicker sample)")
    parser.add_argument("--known-words", action="store_true",
                        help="also print how many reference words the model knows")
    parser.add_argument("--dump", help="write every line's outputs here (JSONL)")
    parser.add_argument("--time", type=int, metavar="ROUNDS",
                        help="instead of error rates: decode every line with each "
                             "configuration in turn, ROUNDS times, and print each "
                             "configuration's median per-round time ratio to the first's")
    args = parser.parse_args()
    configs = args.config or ["none", "lm"]

    lines, labels = load_lines(args.data, args.case)
    lines = lines[::args.every]
    if args.time:
        time_ratios(lines, labels, configs, args.lm, args.beam_width, args.time)
        return
    domains = sorted({line["domain"] for line in lines})
    results = {}
    counts = ", ".join(
        f"{d} {sum(line['domain'] == d for line in lines)} lines / "
        f"{sum(len(line['reference'].split()) for line in lines if line['domain'] == d)} words"
        for d in domains)
    print(f"{len(lines)} lines ({counts}), case {args.case}, "
          f"beam {args.beam_width}, model {os.path.basename(args.lm)}")
    print()
    print("| configuration | " + " | ".join(f"{d} WER | {d} CER" for d in domains)
          + " | decode s |")
    print("|---|" + "---|---|" * len(domains) + "---|")
    for config in configs:
        texts, seconds = decode_all(lines, labels, config, args.lm, args.beam_width)
        results[config] = texts
        cells = []
        for domain in domains:
            pairs = [(t, l["reference"]) for t, l in zip(texts, lines)
                     if l["domain"] == domain]
            wer, cer, _ = rates(pairs)
            cells.append(f"{wer:.1f} % | {cer:.1f} %")
        print(f"| {config} | " + " | ".join(cells) + f" | {seconds:.2f} |",
              flush=True)
    if args.known_words:
        print()
        print("| domain | known as spelled | stripped | stripped, lower case "
              "| no model word |")
        print("|---|---|---|---|---|")
        for domain, shares in known_word_shares(lines, model_vocabulary(args.lm)).items():
            print(f"| {domain} | " + " | ".join(f"{s:.1f} %" for s in shares) + " |")
    if args.dump:
        with open(args.dump, "w", encoding="utf-8") as f:
            for i, line in enumerate(lines):
                f.write(json.dumps({"name": line["name"], "domain": line["domain"],
                                    "reference": line["reference"],
                                    **{config: results[config][i] for config in configs}},
                                   ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
