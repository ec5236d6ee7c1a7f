"""Choosing the language model weight, word bonus and unknown-word handling
on a development set."""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Iterable, List, NamedTuple, Optional, Sequence, Union, cast

from . import vocabulary
from .decoder import Decoder, Label, LibraryArg, _batch_items, _default_jobs, _resolve
from .error_rate import ErrorCounts, error_counts

__all__ = ["Setting", "TuningResult", "tune", "grid"]


class Setting(NamedTuple):
    """One setting of the grid and its errors over the whole set."""
    lm_weight: float
    word_bonus: float
    errors: ErrorCounts
    # The unknown-word handling of the setting (the decoder's when not
    # searched).
    unknown_word_score: Optional[float] = None
    spelling_weight: Optional[float] = None

    @property
    def wer(self) -> float:
        return self.errors.wer

    @property
    def cer(self) -> float:
        return self.errors.cer


class TuningResult(NamedTuple):
    # in grid order: lm_weight, then word_bonus, unknown_word_score,
    # spelling_weight
    settings: List[Setting]
    best: Setting             # fewest word errors, then character errors


def grid(start: float, stop: float, step: float) -> List[float]:
    """start, start + step, ... up to stop included (up to rounding), each
    rounded to 12 significant digits so that 0.2 + 3 x 0.1 is 0.5."""
    if not step > 0:
        raise ValueError(f"step must be positive, got {step}")
    if stop < start:
        raise ValueError(f"stop {stop} is below start {start}")
    count = int((stop - start) / step + 1e-9) + 1
    if count > 1000:
        raise ValueError(f"the grid {start}:{stop}:{step} has more than 1000 values")
    return [float(f"{start + i * step:.12g}") for i in range(count)]


def tune(labels: Sequence[Label], batch: Any, references: Iterable[str],
         lm_path: Union[str, os.PathLike], *,
         lm_weights: Sequence[float], word_bonuses: Sequence[float],
         lengths: Optional[Sequence[int]] = None,
         words: Optional[Sequence[Label]] = None,
         unknown_word_score: Optional[float] = None,
         unknown_word_scores: Optional[Sequence[float]] = None,
         spelling_weights: Optional[Sequence[float]] = None,
         spelling_text: Union[None, str, os.PathLike] = None,
         sentence_boundaries: Optional[bool] = None, lowercase_labels: bool = False,
         jobs: Optional[int] = None, library: LibraryArg = None,
         beam_width: Optional[int] = None, beam_threshold: Optional[float] = None,
         token_threshold: Optional[float] = None, prune_history: Optional[bool] = None,
         hotwords: Sequence[Label] = (),
         hotword_weight: Optional[float] = None) -> TuningResult:
    """Decodes `batch` (as decode_batch takes it) once per setting of
    `lm_weights` x `word_bonuses` (x `unknown_word_scores` x
    `spelling_weights` when given: the unknown-word handling is searched
    too) and counts word and character errors of the best transcriptions
    against `references` (one per item, compared exactly; folded to lower
    case too with `lowercase_labels`).  `unknown_word_score` is the one
    value when `unknown_word_scores` is not given; give one or neither.
    `spelling_text` is Decoder's: every setting with a spelling weight
    other than 0 learns it (one spelling model, built once), those at 0
    score unknown words flat; it needs at least one such setting.

    The model is loaded once; every setting gets a decoder of its own that
    shares it (Decoder.with_weights).  Settings run side by side on `jobs`
    threads (default: the usable cores).  The matrices are checked and
    converted once.  See grid() for ranges of values.  Settings left None
    take the library's defaults, as in Decoder and Decoder.decode.
    """
    wanted: List[str] = list(references)
    if lowercase_labels:
        # Folded as the labels are, by the library.
        wanted = cast(List[str], vocabulary.lower_labels(_resolve(library), wanted))
    weights, bonuses = list(lm_weights), list(word_bonuses)
    if not weights or not bonuses:
        raise ValueError("lm_weights and word_bonuses need at least one value each")
    if unknown_word_scores is not None and unknown_word_score is not None:
        raise ValueError("give unknown_word_score or unknown_word_scores, not both")
    unknowns: List[Optional[float]] = (
        [unknown_word_score] if unknown_word_scores is None else list(unknown_word_scores))
    spellings: List[Optional[float]] = (
        [None] if spelling_weights is None else list(spelling_weights))
    if not unknowns or not spellings:
        raise ValueError("unknown_word_scores and spelling_weights need at least one "
                         "value each when given")
    # The first decoder reports label and model problems (and warns) before
    # any work, and serves the first setting; the others share its loaded
    # model.  With a spelling text it needs a spelling weight other than 0,
    # so that the text reaches the decoders that use it.
    first_spelling = spellings[0]
    if spelling_text is not None and first_spelling == 0.0:
        first_spelling = next((s for s in spellings if s != 0.0), 0.0)
        if first_spelling == 0.0:
            raise ValueError("a spelling text needs a spelling weight other than 0")
    first = Decoder(labels, lm_path, words, weights[0], bonuses[0],
                    unknowns[0], sentence_boundaries,
                    lowercase_labels=lowercase_labels, spelling_weight=first_spelling,
                    spelling_text=spelling_text, library=library)

    def make(weight: float, bonus: float, unknown: Optional[float],
             spelling: Optional[float]) -> Decoder:
        if lm_path is None:
            return first
        return first.with_weights(weight, bonus, unknown, spelling_weight=spelling)
    options = None
    try:
        options = call_options = first._options(hotwords, beam_width, beam_threshold,
                                                token_threshold, prune_history,
                                                hotword_weight=hotword_weight,
                                                frame_seconds=None, nbest=1)
        items = _batch_items(batch, lengths)
        if len(items) != len(wanted):
            raise ValueError(f"{len(wanted)} references for a batch of "
                             f"{len(items)} items")
        matrices = [first._library_matrix(item, f"batch item {i}")
                    for i, item in enumerate(items)]
        pairs = [(w, b, u, s) for w in weights for b in bonuses
                 for u in unknowns for s in spellings]
        # The values each setting decodes with, as the first decoder reads
        # those left to the defaults.
        model_settings = first._model_settings

        def run(index: int) -> Setting:
            weight, bonus, unknown, spelling = pairs[index]
            own = index == 0 and first_spelling == spellings[0]
            decoder = first if own else make(weight, bonus, unknown, spelling)
            try:
                total = ErrorCounts(0, 0, 0, 0)
                for matrix, reference in zip(matrices, wanted):
                    beams = decoder._decode(matrix, call_options, "", checked=True)
                    total = total + error_counts(reference, beams[0].text if beams else "")
                return Setting(float(weight), float(bonus), total,
                               float(model_settings[2] if unknown is None else unknown),
                               float(model_settings[4] if spelling is None else spelling))
            finally:
                if decoder is not first:
                    decoder.close()

        jobs = _default_jobs() if jobs is None else jobs
        if jobs < 1:
            raise ValueError(f"jobs must be at least 1, got {jobs}")
        with ThreadPoolExecutor(max_workers=min(jobs, len(pairs)),
                                thread_name_prefix="quarn-tune") as pool:
            settings = list(pool.map(run, range(len(pairs))))
    finally:
        if options is not None:
            options.close()
        first.close()
    best = min(settings, key=lambda s: (s.errors.word_errors, s.errors.char_errors))
    return TuningResult(settings, best)
