"""Word and character error counts: the edit distance (substitutions,
insertions and deletions, each costing 1) between a reference and a
transcription, over words and over characters."""

from __future__ import annotations

import math
from typing import Iterable, NamedTuple, Sequence

__all__ = ["ErrorCounts", "error_counts", "total_errors"]


class ErrorCounts(NamedTuple):
    """Errors against a reference and its size, with the rates they give."""
    word_errors: int
    words: int
    char_errors: int
    chars: int

    @property
    def wer(self) -> float:
        """Word errors per reference word; NaN for an empty reference."""
        return self.word_errors / self.words if self.words else math.nan

    @property
    def cer(self) -> float:
        """Character errors per reference character; NaN for an empty reference."""
        return self.char_errors / self.chars if self.chars else math.nan

    def __add__(self, other: "ErrorCounts") -> "ErrorCounts":  # type: ignore[override]
        return ErrorCounts(*(a + b for a, b in zip(self, other)))


def _edit_distance(a: Sequence, b: Sequence) -> int:
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        diagonal, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            above = row[j]
            row[j] = min(above + 1, row[j - 1] + 1, diagonal + (x != y))
            diagonal = above
    return row[-1]


def error_counts(reference: str, hypothesis: str) -> ErrorCounts:
    """Words are the pieces between white space; characters are those of
    the words joined by single spaces (so spaces count, and runs of white
    space count as one).  Texts are compared exactly as written."""
    ref_words, hyp_words = reference.split(), hypothesis.split()
    ref_chars, hyp_chars = " ".join(ref_words), " ".join(hyp_words)
    return ErrorCounts(_edit_distance(ref_words, hyp_words), len(ref_words),
                       _edit_distance(ref_chars, hyp_chars), len(ref_chars))


def total_errors(references: Iterable[str],
                 hypotheses: Iterable[str]) -> ErrorCounts:
    """The sum of error_counts over pairs; the rates are then corpus rates
    (all errors over all reference words or characters)."""
    references, hypotheses = list(references), list(hypotheses)
    if len(references) != len(hypotheses):
        raise ValueError(f"{len(references)} references for "
                         f"{len(hypotheses)} transcriptions")
    total = ErrorCounts(0, 0, 0, 0)
    for reference, hypothesis in zip(references, hypotheses):
        total = total + error_counts(reference, hypothesis)
    return total
