"""Streaming decodes and compiled hotword sets from Python."""

import numpy as np
import pytest

import quarn
from support import TINY_LM
from test_shared_model import LABELS, noisy_matrix


@pytest.mark.parametrize("lm_path", [None, TINY_LM])
@pytest.mark.parametrize("phrases", [None, ["light", "zebra", "go"]])
def test_stream_in_any_pieces_finishes_as_decode(library, lm_path, phrases):
    rng = np.random.default_rng(4)
    with quarn.Decoder(LABELS, lm_path, library=library) as decoder:
        for seed, text in enumerate(["let there be light", "god saw the zebra"]):
            matrix = noisy_matrix(text, seed)
            settings = dict(beam_width=8, prune_history=bool(seed % 2))
            per_call = dict(hotwords=phrases, hotword_weight=4.0) if phrases else {}
            expected = decoder.decode(matrix, **settings, **per_call)
            hot = quarn.HotwordSet(phrases, 4.0, library=library) if phrases else None
            for one_frame in (False, True):
                with decoder.stream(**settings, hotwords=hot) as stream:
                    at = 0
                    while at < len(matrix):
                        step = 1 if one_frame else int(rng.integers(0, 7))
                        stream.push(matrix[at:at + step])
                        at += step
                        stream.best()
                    assert stream.frames == len(matrix)
                    assert stream.finish() == expected
            if hot is not None:
                hot.close()


def test_best_shows_the_word_in_progress(library):
    with quarn.Decoder(LABELS, library=library) as decoder:
        columns = [LABELS.index(c) for c in "gg"] + [LABELS.index("o"), 0, 1, 6]
        matrix = np.full((len(columns), len(LABELS)), -30.0, dtype=np.float32)
        matrix[np.arange(len(columns)), columns] = 0.0
        with decoder.stream(beam_width=4, frame_seconds=0.02) as stream:
            assert stream.best().text == ""
            stream.push(matrix[:3])
            best = stream.best()
            assert best.text == "go"
            assert (best.words[0].start_frame, best.words[0].end_frame) == (0, 3)
            stream.push(matrix[3:])
            assert stream.best().text == "go d"
            assert stream.finish()[0].text == "go d"
            with pytest.raises(ValueError, match="the stream is finished"):
                stream.push(matrix[:1])
        with pytest.raises(ValueError, match="stream is closed"):
            stream.best()


def test_closing_the_decoder_closes_its_streams(library):
    decoder = quarn.Decoder(LABELS, library=library)
    stream = decoder.stream()
    decoder.close()
    with pytest.raises(ValueError, match="stream is closed"):
        stream.push(np.zeros((1, len(LABELS)), dtype=np.float32))
    with pytest.raises(ValueError, match="decoder is closed"):
        decoder.stream()
    with pytest.raises(TypeError, match="HotwordSet"):
        quarn.Decoder(LABELS, library=library).stream(hotwords=["a"])


def test_hotword_set_weights_per_phrase(library):
    with quarn.Decoder(LABELS, library=library) as decoder:
        matrix = noisy_matrix("let there be light", 3)
        plain = decoder.decode(matrix, beam_width=8)
        # Equal weights of 0 or more: the one-weight set, in every form.
        with quarn.HotwordSet(["light", "zebra"], 4.0, library=library) as one, \
                quarn.HotwordSet({"light": 4.0, "zebra": 4.0}, library=library) as mapped, \
                quarn.HotwordSet([("light", 4.0), "zebra"], 4.0, library=library) as pairs:
            expected = decoder.decode(matrix, beam_width=8, hotwords=one)
            assert decoder.decode(matrix, beam_width=8, hotwords=mapped) == expected
            assert decoder.decode(matrix, beam_width=8, hotwords=pairs) == expected
        # Suppressing the best transcription's words pushes it out of first
        # place; a suppressed word never spelled whole changes no score.
        best_words = plain[0].text.split()
        with quarn.HotwordSet({w: -30.0 for w in best_words}, library=library) as down, \
                quarn.HotwordSet({"lightning": -30.0, "beer": -5.0}, library=library) as unseen:
            assert decoder.decode(matrix, beam_width=8, hotwords=down)[0].text != plain[0].text
            assert decoder.decode(matrix, beam_width=8, hotwords=unseen) == plain


@pytest.mark.parametrize("phrases, message", [
    ({"okafor": float("nan")}, "hotword phrase 0 has a weight that is not finite"),
    ([("fine", 1.0), ("darn", float("inf"))], "hotword phrase 1 has a weight that is not finite"),
    ({"ok": 1.0, "  ": 2.0}, "hotword phrase 1 is empty"),
])
def test_hotword_set_refuses_bad_weights_and_phrases(library, phrases, message):
    with pytest.raises(ValueError, match=message):
        quarn.HotwordSet(phrases, library=library)
    with pytest.raises(TypeError, match="pair"):
        quarn.HotwordSet([("a", 1.0, 2.0)], library=library)


def test_hotword_set_saved_and_loaded_decodes_alike(library, tmp_path):
    with quarn.Decoder(LABELS, library=library) as decoder:
        matrix = noisy_matrix("god saw the light", 5)
        path = tmp_path / "set.qhw"
        with quarn.HotwordSet({"light": 4.0, "saw": -3.0, "zebra": 2.0},
                              library=library) as hot:
            expected = decoder.decode(matrix, beam_width=8, hotwords=hot)
            hot.save(path)
        with quarn.HotwordSet.load(path, decoder) as loaded:
            assert decoder.decode(matrix, beam_width=8, hotwords=loaded) == expected
        with quarn.HotwordSet.load(str(path), library=library) as loaded:
            assert decoder.decode(matrix, beam_width=8, hotwords=loaded) == expected
        path.write_bytes(path.read_bytes()[:-9])
        with pytest.raises(quarn.InputError, match="is not a usable hotword set file"):
            quarn.HotwordSet.load(path, decoder)
