"""decode_batch(): many matrices on several threads sharing one decoder."""

import numpy as np
import pytest

import quarn
from support import TINY_LM, emission


@pytest.fixture(scope="module")
def ds2():
    return emission("ds2")


def _corpus(matrix, count=12):
    """Distinct utterances: windows of the matrix of different lengths and
    starts, some converted from float64 so that conversion runs on the
    worker threads too."""
    rng = np.random.default_rng(7)
    items = []
    for i in range(count):
        start = int(rng.integers(0, len(matrix) // 3))
        stop = int(rng.integers(start + 1, len(matrix) + 1))
        window = matrix[start:stop]
        items.append(window.astype(np.float64) if i % 3 == 0 else window.copy())
    return items


OPTIONS = [
    {},
    {"beam_width": 7, "prune_history": True, "frame_seconds": 0.02},
    {"hotwords": ["ten seconds"], "hotword_weight": 4.0, "beam_threshold": -20.0,
     "token_threshold": -8.0},
]


@pytest.mark.parametrize("jobs", [1, 2, 3, None])
@pytest.mark.parametrize("with_lm", [False, True])
@pytest.mark.parametrize("options", OPTIONS)
def test_batch_equals_one_by_one(ds2, jobs, with_lm, options):
    items = _corpus(ds2.log_probs)
    lm = {"lm_path": TINY_LM} if with_lm else {}
    with quarn.Decoder(ds2.labels, **lm) as decoder:
        one_by_one = [decoder.decode(item, **options) for item in items]
        batch = decoder.decode_batch(items, jobs=jobs, **options)
    assert batch == one_by_one
    # The windows differ, so a mix-up of the order would show.
    assert len({tuple(beam.text for beam in beams) for beams in batch}) > 1


def test_any_iterable_and_empty_batches(ds2):
    items = _corpus(ds2.log_probs, count=4)
    with quarn.Decoder(ds2.labels) as decoder:
        assert decoder.decode_batch([], jobs=2) == []
        assert decoder.decode_batch(iter(items), jobs=2) == \
            [decoder.decode(item) for item in items]


def test_first_failure_in_input_order_is_raised(ds2):
    good = ds2.log_probs
    items = [good, good[:, :5], good, np.zeros((0, good.shape[1]), np.float32),
             good]
    with quarn.Decoder(ds2.labels) as decoder:
        for jobs in (1, 2, 5):
            with pytest.raises(ValueError) as caught:
                decoder.decode_batch(items, jobs=jobs)
            assert str(caught.value) == \
                f"logits have 5 columns, vocabulary needs {good.shape[1]}"


@pytest.mark.parametrize("jobs, error", [(0, ValueError), (-1, ValueError),
                                         (1.5, TypeError)])
def test_refused_job_counts(ds2, jobs, error):
    with quarn.Decoder(ds2.labels) as decoder:
        with pytest.raises(error):
            decoder.decode_batch([ds2.log_probs], jobs=jobs)
