"""Decoders that share one loaded model with other weights."""

import numpy as np
import pytest

import quarn
from support import TINY_LM

LABELS = ["", " ", "'"] + [chr(c) for c in range(ord("a"), ord("z") + 1)]


def noisy_matrix(text, seed):
    """Log-probabilities spelling `text` with noise that keeps rival
    spellings in the beam."""
    rng = np.random.default_rng(seed)
    path = []
    for character in text:
        column = LABELS.index(character)
        path += [column, column, 0]
    scores = rng.random((len(path), len(LABELS)), dtype=np.float32) * 3.5
    scores[np.arange(len(path)), path] += 4.0
    return quarn.prepare(scores)


SETTINGS = [(0.5, 1.5, -10.0, True), (1.2, -0.5, -4.0, False), (0.0, 3.0, -1.0, True)]


def test_shared_decoder_decodes_as_a_fresh_one(library):
    base = quarn.Decoder(LABELS, TINY_LM, library=library)
    try:
        for weight, bonus, unknown, boundaries in SETTINGS:
            shared = base.with_weights(weight, bonus, unknown, boundaries)
            fresh = quarn.Decoder(LABELS, TINY_LM, None, weight, bonus, unknown,
                                  boundaries, library=library)
            with shared, fresh:
                for seed, text in enumerate(["let there be light", "god saw the zebra"]):
                    matrix = noisy_matrix(text, seed)
                    assert shared.decode(matrix, beam_width=8, nbest=4) == \
                        fresh.decode(matrix, beam_width=8, nbest=4)
    finally:
        base.close()


def test_shared_decoder_outlives_its_base_and_keeps_unset_settings(library):
    base = quarn.Decoder(LABELS, TINY_LM, None, 1.2, -0.5, -4.0, False, library=library)
    shared = base.with_weights(word_bonus=-0.5)  # the rest from the base
    base.close()
    fresh = quarn.Decoder(LABELS, TINY_LM, None, 1.2, -0.5, -4.0, False, library=library)
    matrix = noisy_matrix("face of the waters", 3)
    with shared, fresh:
        assert shared.decode(matrix, beam_width=8) == fresh.decode(matrix, beam_width=8)
    with pytest.raises(ValueError, match="decoder is closed"):
        base.with_weights(1.0)


@pytest.mark.parametrize("kwargs, message", [
    ({"lm_weight": float("nan")}, "lm_weight must be a finite number"),
    ({"word_bonus": float("inf")}, "word_bonus must be a finite number"),
])
def test_invalid_settings_are_refused(library, kwargs, message):
    with quarn.Decoder(LABELS, TINY_LM, library=library) as base:
        with pytest.raises(ValueError, match=message):
            base.with_weights(**kwargs)
    with quarn.Decoder(LABELS, library=library) as plain:
        with pytest.raises(ValueError, match="needs a decoder with a language model"):
            plain.with_weights(1.0)
