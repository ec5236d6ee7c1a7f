"""The package with the large Bible models (found through QUARN_TEST_DATA)."""

import numpy as np
import pytest

import quarn
from support import large_data, peaky, spell

CHARACTERS = ["", " "] + [chr(c) for c in range(ord("a"), ord("z") + 1)]


@pytest.mark.parametrize("model", ["lm/bible_3gram.arpa.gz",
                                   "lm/bible_5gram_pruned.arpa.gz"])
def test_a_bible_model_settles_what_the_frames_leave_open(model):
    # "in the beginning god": the frame of "h" is as likely "x", so the frames
    # alone cannot choose between "the" and "txe"; the model knows "the".
    text = "in the beginning god"
    path = spell(text, CHARACTERS)
    log_probs = peaky(len(CHARACTERS), path)
    h_frame = 2 * text.index("h")
    log_probs[h_frame, CHARACTERS.index("x")] = log_probs[h_frame, CHARACTERS.index("h")]
    log_probs = np.ascontiguousarray(log_probs)
    with quarn.Decoder(CHARACTERS) as plain:
        tied = plain.decode(log_probs)[:2]
    assert {beam.text for beam in tied} == {text, "in txe beginning god"}
    assert tied[0].log_prob == tied[1].log_prob
    with quarn.Decoder(CHARACTERS, lm_path=large_data(model)) as decoder:
        beams = decoder.decode(log_probs)
    assert beams[0].text == text
