"""Decoder(model_words=...): words meet the language model and the hotwords
without their punctuation (and case); the texts keep every character."""

import os

import numpy as np
import pytest

import quarn
from support import DATA, emission, spell

MODEL = os.path.join(DATA, "lm", "model_words.arpa")


def test_the_handwritten_full_stop_stays_with_the_model(library):
    line = emission("bentham-brain")
    assert line.reference == "brain."

    def best(**options):
        with quarn.Decoder(line.labels, MODEL, library=library, **options) as decoder:
            return decoder.decode(line.log_probs)[0].text

    assert best() == "brain."  # the front ends strip trailing marks by default
    assert best(model_words="as-spelled") == "brain"
    assert best(model_words="strip-trailing") == "brain."
    assert best(model_words="strip-both-ends+lower-case") == "brain."


def test_decoders_with_other_weights_keep_the_form(library):
    labels = ["", " "] + list("abdeghinrt,.-")
    path = spell("the - brain.", labels)
    frames = np.full((len(path), len(labels)), -30.0, dtype=np.float32)
    frames[np.arange(len(path)), path] = 0.0
    with quarn.Decoder(labels, MODEL, model_words="strip-trailing", library=library) as base, \
            quarn.Decoder(labels, MODEL, model_words="as-spelled",
                          library=library) as as_spelled:
        with base.with_weights(word_bonus=3.0) as heavier:
            got = heavier.decode(frames)[0]
        with as_spelled.with_weights(word_bonus=3.0) as heavier_as_spelled:
            plain = heavier_as_spelled.decode(frames)[0]
        with quarn.Decoder(labels, MODEL, word_bonus=3.0, model_words="strip-trailing",
                           library=library) as direct:
            expected = direct.decode(frames)[0]
    assert got.text == "the - brain."
    assert (got.text, got.score) == (expected.text, expected.score)
    assert got.score != plain.score


@pytest.mark.parametrize("form,error,message", [
    ("strip", ValueError, "model_words 'strip'"),
    ("lower-case+lower-case", ValueError, "model_words"),
    ("strip-trailing+strip-both-ends", ValueError, "model_words"),
    (1, TypeError, "model_words must be a string"),
])
def test_unknown_forms_are_refused(library, form, error, message):
    with pytest.raises(error, match=message):
        quarn.Decoder(["", " ", "a"], MODEL, model_words=form, library=library)


def test_a_form_needs_a_model(library):
    with pytest.raises(ValueError, match="model_words only apply with a language model"):
        quarn.Decoder(["", " ", "a"], model_words="lower-case", library=library)
    with quarn.Decoder(["", " ", "a"], model_words="as-spelled", library=library):
        pass
