"""Test inputs: the small data kept in the repository (tests/data), the large
data found through QUARN_TEST_DATA, and small synthetic matrices."""

import os
from typing import List, NamedTuple

import numpy as np
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(REPO, "tests", "data")
TINY_LM = os.path.join(DATA, "lm", "tiny_3gram.arpa")

EMISSIONS = {
    "wav2vec2": ("wav2vec2-librispeech", "121-121726-0000"),
    "ds2": ("openseq2seq-ds2", "ten_seconds"),
    "iam": ("htr-ctcwordbeamsearch", "iam_0"),
    "bentham": ("htr-ctcwordbeamsearch", "bentham_2"),
    "bentham-brain": ("htr-ctcwordbeamsearch", "bentham_0"),
}


def large_data(relative):
    """Path of a large test file, from QUARN_TEST_DATA (default: ../shared/data
    beside the repository when it exists).  Missing, the calling test is
    skipped with the reason, or fails when CI=true."""
    setting = os.environ.get("QUARN_TEST_DATA")
    beside = os.path.normpath(os.path.join(REPO, "..", "shared", "data"))
    directory = setting or (beside if os.path.isdir(beside) else None)
    if directory is None:
        reason = (f"needs {relative} from the large test data: set QUARN_TEST_DATA "
                  f"to its directory (default ../shared/data beside the repository)")
    elif not os.path.exists(os.path.join(directory, relative)):
        reason = f"needs {relative}, which is not in QUARN_TEST_DATA={directory}"
    else:
        return os.path.join(directory, relative)
    if os.environ.get("CI") == "true":
        pytest.fail(f"{reason} (CI=true: large data required)")
    pytest.skip(reason)


class Emission(NamedTuple):
    labels: List[str]
    log_probs: np.ndarray   # frames x columns, log-softmax applied
    logits: np.ndarray      # the raw scores the model wrote
    blank: int
    reference: str


def _read(path, mode="r"):
    text_mode = {} if "b" in mode else {"encoding": "utf-8", "newline": ""}
    with open(path, mode, **text_mode) as f:
        return f.read()


def emission(key):
    source, name = EMISSIONS[key]
    base = os.path.join(DATA, "emissions", source, name)
    rows, columns = map(int, _read(base + ".shape").split())
    # One label per line; an empty line is the blank, so only "\n" separates.
    labels = _read(base + ".labels").split("\n")
    if labels and labels[-1] == "":
        labels.pop()
    assert len(labels) == columns, f"{base}.labels does not match its shape"
    if key == "wav2vec2":
        # fairseq's blank is "<s>", written here as ""; its padding symbol,
        # which the model never emits, would count as a second blank.
        labels[labels.index("<pad>")] = "<fairseq-pad>"

    def matrix(suffix):
        values = np.fromfile(base + suffix, dtype="<f4")
        return values.reshape(rows, columns).astype(np.float32)

    return Emission(labels, matrix(".f32"), matrix(".logits.f32"),
                    int(_read(base + ".blank")), _read(base + ".ref").strip())


def log_softmax(scores):
    scores = np.asarray(scores, dtype=np.float64)
    shifted = scores - scores.max(axis=1, keepdims=True)
    return shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))


def peaky(n_columns, path, peak=9.0):
    """Log-probabilities of frames that each favour one column of `path`."""
    scores = np.zeros((len(path), n_columns))
    scores[np.arange(len(path)), path] = peak
    return log_softmax(scores).astype(np.float32)


def greedy_text(log_probs, labels, blank):
    """Best path: the best column per frame, repeats merged, blanks dropped,
    "|" read as the word delimiter when no " " label exists."""
    best = np.argmax(log_probs, axis=1)
    delimiter = "|" if " " not in labels else " "
    out = []
    previous = None
    for column in best:
        if column != previous and column != blank:
            label = labels[column]
            out.append(" " if label == delimiter else label)
        previous = column
    return " ".join(word for word in "".join(out).split(" ") if word)


def spell(text, labels):
    """The columns of a path spelling `text`, one label per character, each
    followed by a blank so that doubled letters stay apart."""
    blank = labels.index("")
    path = []
    for character in text:
        path += [labels.index(character), blank]
    return path
