"""An explicit blank column: the fairseq letter dictionary as given."""

import warnings

import numpy as np
import pytest

import quarn
from support import emission

FAIRSEQ = ["<s>", "<pad>", "</s>", "<unk>", "|", "a", "b", "_"]


def one_hot(path, n_columns):
    scores = np.full((len(path), n_columns), -30.0, dtype=np.float32)
    scores[np.arange(len(path)), path] = 0.0
    return scores


def test_explicit_blank_keeps_padding_and_underscore_as_labels(library):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no padding warning with blank=
        decoder = quarn.Decoder(FAIRSEQ, blank=0, library=library)
    with decoder:
        assert decoder.blank_id == 0
        assert decoder.n_columns == len(FAIRSEQ)
        # a, <pad>, _, |, b, blank
        best = decoder.decode(one_hot([5, 1, 7, 4, 6, 0], len(FAIRSEQ)), beam_width=4)[0]
        assert best.text == "a<pad>_ b"


def test_explicit_blank_with_folded_labels(library):
    labels = ["<s>", "A", "a", "|", "B"]
    with quarn.Decoder(labels, blank=0, lowercase_labels=True, library=library) as decoder:
        assert decoder.blank_id == 0
        best = decoder.decode(one_hot([1, 0, 2, 3, 4], len(labels)), beam_width=4)[0]
        assert best.text == "aa b"


@pytest.mark.parametrize("blank, error, message", [
    (8, ValueError, "blank column 8 is out of range for 8 labels"),
    (-1, ValueError, "blank column -1 is out of range"),
    ("0", TypeError, "blank must be a column index"),
])
def test_bad_blank_is_refused(library, blank, error, message):
    with pytest.raises(error, match=message):
        quarn.Decoder(FAIRSEQ, blank=blank, library=library)


def test_second_empty_label_is_refused(library):
    with pytest.raises(ValueError, match="label 2 is empty, but the blank is column 0"):
        quarn.Decoder(["<s>", "a", ""], blank=0, library=library)


def test_real_emission_with_the_blank_named(library):
    w = emission("wav2vec2")
    assert w.blank == 0
    # The same network's columns written the fairseq way round: by the
    # conventions "<pad>" in column 1 would be taken for the blank.
    fairseq = ["<s>", "<pad>"] + list(w.labels[2:])
    with quarn.Decoder(w.labels, library=library) as by_convention, \
            quarn.Decoder(fairseq, blank=0, library=library) as named:
        assert named.blank_id == 0
        expected = by_convention.decode(w.log_probs, beam_width=16)
        got = named.decode(w.log_probs, beam_width=16)
        assert [b.text for b in got] == [b.text for b in expected]
        assert got[0].text and got == expected
