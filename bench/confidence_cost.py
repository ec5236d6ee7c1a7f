#!/usr/bin/python3
"""The instruction cost of word confidences: decodes the first `lines`
print lines once without and once with confidences, for running under
callgrind; then decode_with's inclusive count less add_word_confidences'
is twice the decodes without (the search is the same both times).

    QUARN_LIBRARY=build/libquarn.so PYTHONPATH=python:bench \\
        valgrind --tool=callgrind --callgrind-out-file=/tmp/conf.cg \\
        /usr/bin/python3 bench/confidence_cost.py /tmp/conf-ocr/out 100 [lm]
    callgrind_annotate --inclusive=yes /tmp/conf.cg | \\
        grep -E 'decode_with\\(|add_word_confidences'
"""
import sys

import quarn
from model_words_eval import DEFAULT_LM, load_lines


def main():
    lines, labels = load_lines(sys.argv[1], "folded")
    lm = DEFAULT_LM if len(sys.argv) > 3 and sys.argv[3] == "lm" else None
    with quarn.Decoder(labels, lm) as decoder:
        for line in lines[:int(sys.argv[2])]:
            decoder.decode(line["matrix"])
            decoder.decode(line["matrix"], word_confidence=True)


if __name__ == "__main__":
    main()
