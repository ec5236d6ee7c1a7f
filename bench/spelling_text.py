#!/usr/bin/python3
"""A spelling text for the print-recognition lines: text files, lower case,
without every line that shares three consecutive words with a reference
line of the given data sets, so that the text teaches the spelling model
words, never the test lines.

    /usr/bin/python3 bench/spelling_text.py /tmp/spelling-text.txt \\
        /usr/share/common-licenses/* \\
        --exclude /tmp/conf-ocr/out --exclude /tmp/spell-ocr-4242/out

Prints how many lines were kept and dropped, and how many words were kept.
"""
import argparse
import json
import os
from typing import List, Set, Tuple

Shingle = Tuple[str, ...]


def shingles(words: List[str], n: int = 3) -> List[Shingle]:
    return [tuple(words[i:i + n]) for i in range(len(words) - n + 1)]


def reference_shingles(data_dirs: List[str]) -> Set[Shingle]:
    found: Set[Shingle] = set()
    for data in data_dirs:
        with open(os.path.join(data, "manifest.jsonl"), encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    found.update(shingles(json.loads(line)["ref"].lower().split()))
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="the text to write")
    parser.add_argument("sources", nargs="+", help="text files to take lines from")
    parser.add_argument("--exclude", action="append", default=[], metavar="DATA",
                        help="ocr-emissions output folder whose reference lines "
                             "the text must not share three words with; repeatable")
    args = parser.parse_args()
    excluded = reference_shingles(args.exclude)
    kept = dropped = words = 0
    with open(args.out, "w", encoding="utf-8") as out:
        for path in args.sources:
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    lowered = line.lower()
                    if any(s in excluded for s in shingles(lowered.split())):
                        dropped += 1
                        continue
                    kept += 1
                    words += len(lowered.split())
                    out.write(lowered)
    print(f"kept {kept} lines ({words} words), dropped {dropped}")


if __name__ == "__main__":
    main()
