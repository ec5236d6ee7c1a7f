"""lm_read_whole: a binary model read whole instead of memory-mapped gives
the very same results; without a model the setting is refused."""

import os

import numpy as np
import pytest

import quarn
from support import DATA, TINY_LM, log_softmax, spell

LETTERS = ["", " "] + list("abcdefghijklmnopqrstuvwxyz")
BINARIES = [os.path.join(DATA, "lm", "kenlm-binary", name)
            for name in ("tiny_3gram.probing.bin", "tiny_3gram.trie-a64.bin",
                         "tiny_3gram.trie-q4b4.bin")]


def noisy_spelling(text, seed):
    """Frames favouring a spelling of `text`, with enough noise that the
    model decides between beams."""
    path = spell(text, LETTERS)
    rng = np.random.default_rng(seed)
    scores = rng.normal(0.0, 2.0, (len(path), len(LETTERS)))
    scores[np.arange(len(path)), path] += 4.0
    return log_softmax(scores).astype(np.float32)


def mapped_into_this_process(path):
    with open("/proc/self/maps") as maps:
        return any(line.rstrip("\n").endswith(os.path.realpath(path)) for line in maps)


def exact(beams):
    # Floats by their bits: the results must agree to the last bit.
    return [(b.text, b.log_prob.hex(), b.score.hex(),
             [(w.text, w.start_frame, w.end_frame) for w in b.words]) for b in beams]


@pytest.mark.parametrize("model", BINARIES + [TINY_LM], ids=os.path.basename)
def test_read_whole_decodes_exactly_as_mapped(library, model):
    frames = [noisy_spelling("in the beginning god created the heaven", seed)
              for seed in (1, 2, 3)]
    settings = dict(lm_weight=0.8, word_bonus=1.2, unknown_word_score=-6.0, library=library)
    with quarn.Decoder(LETTERS, model, lm_read_whole=True, **settings) as whole:
        if os.path.exists("/proc/self/maps"):
            assert not mapped_into_this_process(model)
        with quarn.Decoder(LETTERS, model, **settings) as mapped:
            if os.path.exists("/proc/self/maps"):
                assert mapped_into_this_process(model) == model.endswith(".bin")
            for logits in frames:
                assert exact(whole.decode(logits, beam_width=16)) == \
                    exact(mapped.decode(logits, beam_width=16))


def test_read_whole_with_an_explicit_blank(library):
    labels = ["a", "b", "<blank>", " "] + list("cdefghijklmnopqrstuvwxyz")
    logits = np.full((4, len(labels)), -20.0, dtype=np.float32)
    logits[np.arange(4), [labels.index("g"), 2, labels.index("o"), labels.index("d")]] = 0.0
    with quarn.Decoder(labels, BINARIES[0], blank=2, lm_read_whole=True,
                       library=library) as decoder:
        assert decoder.blank_id == 2
        assert decoder.decode(logits, beam_width=4)[0].text == "god"


def test_read_whole_without_a_model_is_refused(library):
    with pytest.raises(ValueError, match="lm_read_whole only applies with a language model"):
        quarn.Decoder(LETTERS, lm_read_whole=True, library=library)
