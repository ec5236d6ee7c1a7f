"""closed_vocabulary=True, and compiled hotword sets in one-shot decodes."""

import pytest

import quarn
from support import TINY_LM
from test_shared_model import LABELS, noisy_matrix

TEXTS = ["let there be light", "god saw the zebra", "lite theer"]


def tiny_lm_words():
    words, in_unigrams = set(), False
    with open(TINY_LM, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("\\"):
                in_unigrams = line == "\\1-grams:"
            elif in_unigrams and line:
                words.add(line.split("\t")[1])
    return words - {"<s>", "</s>", "<unk>"}


def output_words(beams):
    return {word.text for beam in beams for word in beam.words}


def test_model_words_close_the_vocabulary(library):
    known = tiny_lm_words()
    with quarn.Decoder(LABELS, TINY_LM, library=library) as open_decoder, \
            quarn.Decoder(LABELS, TINY_LM, closed_vocabulary=True,
                          library=library) as closed:
        unlisted_when_open = set()
        for seed, text in enumerate(TEXTS):
            matrix = noisy_matrix(text, seed)
            unlisted_when_open |= output_words(open_decoder.decode(matrix, beam_width=16)) - known
            beams = closed.decode(matrix, beam_width=16)
            assert output_words(beams) <= known
            # A stream uses the same closed vocabulary.
            with closed.stream(beam_width=16) as stream:
                stream.push(matrix)
                assert stream.finish() == beams
        assert unlisted_when_open  # the check above has something to catch
        with closed.with_weights(lm_weight=1.0) as shared:
            for seed, text in enumerate(TEXTS):
                assert output_words(shared.decode(noisy_matrix(text, seed), beam_width=16)) <= known


def test_a_word_list_closes_the_vocabulary_with_or_without_a_model(library):
    listed = ["let", "there", "be", "lit"]
    for lm_path in (None, TINY_LM):
        with quarn.Decoder(LABELS, lm_path, words=listed, closed_vocabulary=True,
                           library=library) as decoder:
            matrix = noisy_matrix("let there be light", 3)
            assert output_words(decoder.decode(matrix, beam_width=16)) <= set(listed)
            # The words of the call's hotwords count as listed.
            beams = decoder.decode(matrix, beam_width=16, hotwords=["light"], hotword_weight=5.0)
            assert beams[0].text == "let there be light"


def test_closed_vocabulary_tries_every_column_by_default(library):
    # Where the recogniser misreads, the listed word's letter is often below
    # the usual token threshold: a closed vocabulary tries every column
    # unless a threshold is given; an open one keeps -5.
    every = float("-inf")
    with quarn.Decoder(LABELS, TINY_LM, closed_vocabulary=True, library=library) as closed, \
            quarn.Decoder(LABELS, TINY_LM, library=library) as open_decoder:
        matrices = [noisy_matrix(text, seed) for seed, text in enumerate(TEXTS)]
        told_apart = False
        for matrix in matrices:
            beams = closed.decode(matrix, beam_width=16)
            assert beams == closed.decode(matrix, beam_width=16, token_threshold=every)
            told_apart |= beams != closed.decode(matrix, beam_width=16, token_threshold=-5.0)
            with closed.stream(beam_width=16) as stream:
                stream.push(matrix)
                assert stream.finish() == beams
            same_weight = float(quarn.decoder.FRONT_END_MODEL_DEFAULTS["lm_weight"])
            with closed.with_weights(lm_weight=same_weight) as shared:
                assert shared.decode(matrix, beam_width=16) == beams
            assert open_decoder.decode(matrix, beam_width=16) == \
                open_decoder.decode(matrix, beam_width=16, token_threshold=-5.0)
        # The matrices tell the two thresholds apart.
        assert told_apart
        assert closed.decode_batch(matrices, beam_width=16) == \
            [closed.decode(m, beam_width=16, token_threshold=every) for m in matrices]


def test_closed_vocabulary_needs_words(library):
    with pytest.raises(ValueError, match="a closed vocabulary needs a word list or a "
                                         "language model path"):
        quarn.Decoder(LABELS, closed_vocabulary=True, library=library)
    with pytest.raises(ValueError, match="words only apply with a language model"):
        quarn.Decoder(LABELS, words=["a"], library=library)


@pytest.mark.parametrize("lm_path", [None, TINY_LM])
def test_compiled_hotwords_decode_as_phrases_given_per_call(library, lm_path):
    phrases = ["light", "zebra", "go", "let there"]
    with quarn.Decoder(LABELS, lm_path, library=library) as decoder, \
            quarn.HotwordSet(phrases, 4.0, library=library) as hot:
        matrices = [noisy_matrix(text, seed) for seed, text in enumerate(TEXTS)]
        for prune in (False, True):
            for matrix in matrices:
                expected = decoder.decode(matrix, beam_width=8, prune_history=prune,
                                          hotwords=phrases, hotword_weight=4.0)
                # The set's own weight applies; hotword_weight is not read.
                assert decoder.decode(matrix, beam_width=8, prune_history=prune,
                                      hotwords=hot, hotword_weight=0.0) == expected
        assert decoder.decode_batch(matrices, jobs=2, beam_width=8, hotwords=hot) == \
            decoder.decode_batch(matrices, jobs=2, beam_width=8, hotwords=phrases,
                                 hotword_weight=4.0)
    with pytest.raises(ValueError, match="hotword set is closed"):
        with quarn.Decoder(LABELS, library=library) as decoder:
            decoder.decode(matrices[0], hotwords=hot)
