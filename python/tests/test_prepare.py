"""prepare(): raw frame scores to bounded log-probabilities, in place."""

import re

import numpy as np
import pytest

import quarn
from support import EMISSIONS, emission, log_softmax

FLOOR = np.float32(np.log(1e-15))


@pytest.mark.parametrize("key", sorted(EMISSIONS))
def test_raw_scores_become_the_models_log_probabilities(key):
    data = emission(key)
    matrix = data.logits.copy()
    with quarn.Decoder(data.labels) as decoder:
        assert decoder.prepare(matrix) is matrix
    expected = np.clip(log_softmax(data.logits), FLOOR, 0.0)
    np.testing.assert_allclose(matrix, expected, atol=2e-5, rtol=0)
    assert matrix.min() >= FLOOR and matrix.max() <= 0.0


@pytest.mark.parametrize("which", ["default", "path", "loaded"])
def test_only_the_rows_of_a_view_change(which, library_path, library):
    chosen = {"default": None, "path": library_path, "loaded": library}[which]
    matrix = np.arange(40, dtype=np.float32).reshape(8, 5)
    original = matrix.copy()
    quarn.prepare(matrix[2:5], library=chosen)
    np.testing.assert_array_equal(matrix[:2], original[:2])
    np.testing.assert_array_equal(matrix[5:], original[5:])
    np.testing.assert_allclose(matrix[2:5], log_softmax(original[2:5]), atol=1e-6)


@pytest.mark.parametrize("bad,name", [(np.nan, "NaN"), (np.inf, "+inf")])
def test_a_row_without_a_distribution_is_refused(bad, name):
    # The library would make the row flat (all the floor) without a word.
    matrix = np.zeros((3, 4), np.float32)
    matrix[1, 2] = bad
    before = matrix.copy()
    with pytest.raises(ValueError, match=re.escape(f"raw score at frame 1, column 2 is {name}")):
        quarn.prepare(matrix)
    np.testing.assert_array_equal(matrix, before)


def test_no_frames_is_nothing_to_do():
    matrix = np.zeros((0, 4), np.float32)
    assert quarn.prepare(matrix) is matrix


def _read_only():
    matrix = np.ones((3, 4), np.float32)
    matrix.setflags(write=False)
    return matrix


def _misaligned():
    matrix = np.empty(3 * 4 * 4 + 1, np.uint8)[1:].view(np.float32).reshape(3, 4)
    matrix[...] = 1.0
    return matrix


@pytest.mark.parametrize("make, error, match", [
    (_read_only, ValueError, "read-only"),
    (lambda: np.ones((4, 3), np.float32).T, ValueError, "C-contiguous"),
    (lambda: np.ones((3, 8), np.float32)[:, ::2], ValueError, "C-contiguous"),
    (lambda: np.asfortranarray(np.ones((3, 4), np.float32)), ValueError,
     "C-contiguous"),
    (_misaligned, ValueError, "aligned"),
    (lambda: np.ones((3, 4), np.float64), ValueError, "dtype float64"),
    (lambda: np.ones((3, 4), ">f4"), ValueError, "dtype >f4"),
    (lambda: np.ones(4, np.float32), ValueError, r"2-D .* shape \(4,\)"),
    (lambda: np.ones((2, 3, 4), np.float32), ValueError, "2-D"),
    (lambda: [[1.0, 2.0, 3.0]], TypeError, "got list"),
])
def test_refuses_what_it_cannot_change_in_place(make, error, match):
    matrix = make()
    before = np.array(matrix, copy=True)
    with pytest.raises(error, match=match):
        quarn.prepare(matrix)
    np.testing.assert_array_equal(np.asarray(matrix), before)


def test_decoder_checks_the_column_count():
    with quarn.Decoder(["", "a", "b"]) as decoder:
        with pytest.raises(ValueError) as caught:
            decoder.prepare(np.zeros((2, 4), np.float32))
    assert str(caught.value) == "logits have 4 columns, vocabulary needs 3"
