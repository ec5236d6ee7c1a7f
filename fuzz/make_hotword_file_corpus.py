"""Writes the seed corpus of fuzz_hotword_file: a few small hotword sets as
quarn_hotwords_save() writes them (one weight, a weight per phrase with a
suppressed word, a set whose busy nodes find children by table, an empty
set).  The files are in this machine's byte order and the library's current
format; run it again when that format changes:

    QUARN_LIBRARY=build/rel/libquarn.so PYTHONPATH=python \\
        /usr/bin/python3 fuzz/make_hotword_file_corpus.py fuzz/corpus/fuzz_hotword_file
"""
import os
import sys
from typing import Any, Dict

import quarn

SETS: Dict[str, Any] = {
    "one-weight": (["darnell dan", "darn", "boat"], 2.5),
    "per-phrase": ({"okafor": 12.0, "darn": -8.0, "\u00e9t\u00e9 a": 3.0, "bo": 0.0}, None),
    "busy-nodes": (["ba", "bad", "bat", "be", "bed", "bo", "bob", "bt", "da", "de", "do"], 1.5),
    "empty": ([], 2.0),
}


def main(directory: str) -> None:
    os.makedirs(directory, exist_ok=True)
    for name, (phrases, weight) in SETS.items():
        with quarn.HotwordSet(phrases, weight) as hotwords:
            hotwords.save(os.path.join(directory, name + ".qhw"))


if __name__ == "__main__":
    main(sys.argv[1])
