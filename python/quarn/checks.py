"""Checks of frame matrices before they reach the library.

The library decodes NaN and +inf as it finds them, which quietly gives an
empty or meaningless transcription, and preparation turns a frame holding
them into a flat one; these checks refuse such matrices instead, naming the
first bad frame and column.  -inf is a proper log-probability (probability
0) and passes.
"""

from __future__ import annotations

import math

import numpy as np

__all__ = ["check_scores"]


def check_scores(scores: np.ndarray, *, raw: bool = False,
                 what: str = "logits") -> None:
    """Raises ValueError when `scores` (frames x columns) hold NaN or +inf.

    With `raw`, for scores about to be prepared (log-softmax), a frame whose
    scores are all -inf is refused too: it has no distribution.  `what`
    names the matrix in the message.  Costs one pass over the matrix (two
    when something is wrong); an array without elements passes.
    """
    if not isinstance(scores, np.ndarray):
        scores = np.asarray(scores)
    if scores.size == 0 or scores.dtype.kind != "f":
        return  # integers cannot hold NaN or infinities
    if scores.ndim != 2:
        raise ValueError(f"{what} must be a 2-D array of frames x columns, got "
                         f"shape {scores.shape}")
    # The maximum is NaN when any value is, +inf when any value is: one
    # reduction finds out whether anything needs looking at.
    if raw:
        row_peaks = scores.max(axis=1)
        peak = float(row_peaks.max())
    else:
        peak = float(scores.max())
    if peak != peak or peak == math.inf:
        bad = np.isnan(scores) | (scores == np.inf)
        bad_frames = bad.any(axis=1)
        frame = int(np.argmax(bad_frames))
        column = int(np.argmax(bad[frame]))
        value = "NaN" if np.isnan(scores[frame, column]) else "+inf"
        count = int(bad_frames.sum())
        kind = "raw score" if raw else "log-probability"
        message = (f"{what}: {kind} at frame {frame}, column {column} is {value}")
        if count > 1:
            message += f" ({count} frames hold NaN or +inf)"
        if raw:
            message += ": prepare() would turn such a frame into a flat one"
        else:
            message += (": scores must be log-probabilities (numbers, or -inf "
                        "for probability 0)")
        raise ValueError(message)
    if raw and float(row_peaks.min()) == -math.inf:
        frame = int(np.argmax(row_peaks == -np.inf))
        raise ValueError(f"{what}: every raw score of frame {frame} is -inf: "
                         f"prepare() cannot make a distribution of it")
