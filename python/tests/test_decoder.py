"""Decoder creation, decoding, results, errors and the handle's lifetime."""

import gc
import math
import os
import pathlib
import threading

import numpy as np
import pytest

import quarn
from quarn import Word
from quarn._library import ERROR_BUFFER_BYTES, call_checked
from quarn.decoder import as_logits
from support import (DATA, EMISSIONS, TINY_LM, emission, greedy_text,
                     log_softmax, peaky, spell)

ABC = ["", " ", "a", "b", "c"]
BLANK, SPACE, A, B, C = range(5)
LIBRARY_MESSAGES_ARE_EXACT = "the library's message, verbatim"


@pytest.fixture
def abc():
    with quarn.Decoder(ABC) as decoder:
        yield decoder


@pytest.fixture(scope="module")
def ds2():
    return emission("ds2")


# --- creation ---------------------------------------------------------------

@pytest.mark.parametrize("labels, n_columns, blank_id", [
    (ABC, 5, 0),
    (["a", "b", " "], 4, 3),        # no blank: one is appended
    (["a", "_", "b", " "], 4, 1),   # the first "_" of a character vocabulary
    (["<pad>", "A", "|"], 3, 0),
])
@pytest.mark.parametrize("as_bytes", [False, True])
def test_columns_and_blank(labels, n_columns, blank_id, as_bytes):
    if as_bytes:
        labels = [label.encode() for label in labels]
    with quarn.Decoder(labels) as decoder:
        assert (decoder.n_columns, decoder.blank_id) == (n_columns, blank_id)


@pytest.mark.parametrize("labels, message", [
    ([], "no labels given"),
    (["a", None, "b"], "null label"),
    (["", "##a", "b"], "'##'-style sub-word vocabularies are not supported"),
    (["", "a", "a"], "vocabulary contains duplicate labels: labels 1 ('a') and 2 ('a') "
                     "are both 'a'"),
    (["", "a", b"a"], "vocabulary contains duplicate labels: labels 1 ('a') and 2 ('a') "
                      "are both 'a'"),
])
@pytest.mark.parametrize("lm_path", [None, TINY_LM, ""])
def test_refused_vocabularies(labels, message, lm_path):
    # Labels are examined before the model, even an absent one.
    with pytest.raises(ValueError) as caught:
        quarn.Decoder(labels, lm_path=lm_path)
    assert str(caught.value) == message


@pytest.mark.parametrize("lm_path", ["", b""])
def test_empty_model_path(lm_path):
    with pytest.raises(ValueError) as caught:
        quarn.Decoder(ABC, lm_path=lm_path)
    assert str(caught.value) == "no language model path given"


@pytest.mark.parametrize("name", ["missing.arpa", "bad/truncated_midline.arpa",
                                  "bad/order7.arpa", "bad/empty.arpa"])
def test_unloadable_model(name):
    path = os.path.join(DATA, "lm", name)
    with pytest.raises(RuntimeError) as caught:
        quarn.Decoder(ABC, lm_path=path)
    assert type(caught.value) is quarn.ModelFileError
    assert str(caught.value).startswith(f"could not load language model {path}: ")


def test_a_message_longer_than_the_buffer_is_cut():
    path = "/nonexistent" + "/directory" * 500
    with pytest.raises(RuntimeError) as caught:
        quarn.Decoder(ABC, lm_path=path)
    message = str(caught.value)
    assert message.startswith("could not load language model /nonexistent/")
    assert len(message.encode()) == ERROR_BUFFER_BYTES - 1


@pytest.mark.parametrize("kwargs, error, match", [
    ({"labels": "abc"}, TypeError, "not a single string"),
    ({"labels": ["", 3]}, TypeError, r"labels\[1\] must be str or bytes"),
    ({"labels": ["", "a\0b"]}, ValueError, r"labels\[1\] contains a NUL"),
    ({"labels": ABC, "words": ["a"]}, ValueError, "give lm_path too"),
    ({"labels": ABC, "lm_path": "x\0y"}, ValueError, "NUL"),
    ({"labels": ABC, "lm_path": TINY_LM, "words": "the"}, TypeError,
     "not a single string"),
])
def test_refused_before_the_library_is_asked(kwargs, error, match):
    with pytest.raises(error, match=match):
        quarn.Decoder(**kwargs)


# --- decoding ---------------------------------------------------------------

def test_round_trip(abc):
    frames = [C, A, B, BLANK, A]
    log_probs = peaky(abc.n_columns, frames)
    beams = abc.decode(log_probs, beam_width=16, beam_threshold=-math.inf,
                       token_threshold=-math.inf)
    best = beams[0]
    assert best.text == "caba" and best.text_bytes == b"caba"
    assert best.words == (Word("caba", 0, 5),)
    # The best prefix gathers at least the probability of its best path.
    path = float(log_probs[np.arange(len(frames)), frames].astype(np.float64).sum())
    assert path - 1e-9 <= best.log_prob <= 0.0
    # Without a model or hotwords the ranking score is the log-probability.
    assert all(beam.score == beam.log_prob for beam in beams)
    scores = [beam.score for beam in beams]
    assert 1 < len(beams) <= 16 and scores == sorted(scores, reverse=True)


@pytest.mark.parametrize("frame_seconds", [None, 0.02, 0.25])
def test_word_spans_and_times(abc, frame_seconds):
    # A span runs from a word's first label to one past its last non-blank one.
    frames = [A, A, BLANK, B, BLANK, SPACE, C, BLANK]
    best = abc.decode(peaky(abc.n_columns, frames), frame_seconds=frame_seconds)[0]
    assert best.text == "ab c"
    assert [word[:3] for word in best.words] == [("ab", 0, 4), ("c", 6, 7)]
    for word in best.words:
        if frame_seconds is None:
            assert word.start_time is None and word.end_time is None
        else:
            assert word.start_time == pytest.approx(word.start_frame * frame_seconds)
            assert word.end_time == pytest.approx(word.end_frame * frame_seconds)


@pytest.mark.parametrize("labels, frames, text, spans", [
    # A space inside a committed word: one span, two words of text.
    (["", "\u2581a", "b", " "], [1, 3, 2], "a b", [(0, 3)]),
    (["", "a", "x y", " "], [1, 2, 0, 3, 1], "ax y a", [(0, 2), (4, 5)]),
])
def test_words_holding_spaces_keep_their_spans(labels, frames, text, spans):
    with quarn.Decoder(labels) as decoder:
        best = decoder.decode(peaky(decoder.n_columns, frames))[0]
    assert best.text == text
    assert [(w.start_frame, w.end_frame) for w in best.words] == spans
    assert all(word.text is None for word in best.words)


def test_text_that_is_not_utf8_comes_back_byte_for_byte():
    # A lone lead byte and a byte that never occurs in UTF-8.
    labels = [b"", b" ", b"\xe2", b"\xff", b"a"]
    with quarn.Decoder(labels) as decoder:
        best = decoder.decode(peaky(decoder.n_columns, [2, 4, 0, 1, 3, 4]))[0]
    assert best.text_bytes == b"\xe2a \xffa"
    assert best.text == "\ufffda \ufffda"
    assert [word.text for word in best.words] == ["\ufffda", "\ufffda"]


@pytest.mark.parametrize("key", sorted(EMISSIONS))
def test_single_path_search_gives_the_greedy_transcript(key):
    data = emission(key)
    with quarn.Decoder(data.labels) as decoder:
        assert decoder.blank_id == data.blank
        # Only each frame's best column is tried, so one path remains.
        beams = decoder.decode(data.log_probs, token_threshold=math.inf,
                               frame_seconds=0.02)
    assert len(beams) == 1
    best = beams[0]
    assert best.text == greedy_text(data.log_probs, data.labels, data.blank)
    if key == "wav2vec2":
        assert best.text == data.reference
    assert [word.text for word in best.words] == best.text.split(" ")
    previous_end = 0
    for word in best.words:
        assert previous_end <= word.start_frame < word.end_frame <= len(data.log_probs)
        previous_end = word.end_frame


def _misaligned(matrix):
    out = np.empty(matrix.nbytes + 1, np.uint8)[1:].view(np.float32)
    out = out.reshape(matrix.shape)
    out[...] = matrix
    assert not out.flags.aligned
    return out


def _read_only(matrix):
    out = matrix.copy()
    out.setflags(write=False)
    return out


LAYOUTS = {
    "float64": lambda m: m.astype(np.float64),
    "float16": lambda m: m.astype(np.float16),
    "fortran": np.asfortranarray,
    "every_other_row": lambda m: np.repeat(m, 2, axis=0)[::2],
    "column_slice": lambda m: np.hstack([m, m])[:, :m.shape[1]],
    "big_endian": lambda m: m.astype(">f4"),
    "misaligned": _misaligned,
    "read_only": _read_only,
    "nested_lists": lambda m: m.tolist(),
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_other_layouts_decode_like_float32(ds2, layout):
    variant = LAYOUTS[layout](ds2.log_probs)
    plain = np.array(variant, dtype=np.float32, order="C")
    with quarn.Decoder(ds2.labels) as decoder:
        expected = decoder.decode(plain, beam_width=20)
        assert decoder.decode(variant, beam_width=20) == expected
    assert len(expected) > 1


def test_float32_matrix_is_read_where_it_is(ds2):
    matrix = ds2.log_probs.copy()
    assert as_logits(matrix) is matrix
    with quarn.Decoder(ds2.labels) as decoder:
        decoder.decode(matrix)
    np.testing.assert_array_equal(matrix, ds2.log_probs)


ROWS = np.zeros((3, 5), np.float32)


@pytest.mark.parametrize("logits, kwargs, message", [
    (np.zeros((0, 5), np.float32), {}, "no frames to decode"),
    (np.zeros((3, 4), np.float32), {}, "logits have 4 columns, vocabulary needs 5"),
    (np.zeros((3, 0), np.float32), {}, "logits have 0 columns, vocabulary needs 5"),
    (np.zeros((0, 4), np.float32), {}, "no frames to decode"),
    (ROWS, {"beam_width": 0}, "beam_width must be positive"),
    (ROWS, {"beam_width": -2**40}, "beam_width must be positive"),
])
@pytest.mark.parametrize("batch", [False, True])
def test_calls_the_library_refuses(abc, logits, kwargs, message, batch):
    with pytest.raises(ValueError) as caught:
        if batch:
            abc.decode_batch([ROWS, logits], jobs=2, **kwargs)
        else:
            abc.decode(logits, **kwargs)
    assert str(caught.value) == message, LIBRARY_MESSAGES_ARE_EXACT


def test_null_arguments_reach_the_library_message(library):
    # The package never passes a null handle; the raw call shows the message
    # and its exception class all the same.
    with pytest.raises(ValueError) as caught:
        call_checked(library.quarn_decode_with_options, None, None, 0, 0, None)
    assert str(caught.value) == "null decoder or logits"


def test_beam_width_beyond_int_range_keeps_every_beam(abc):
    logits = peaky(abc.n_columns, [A, B, C], peak=1.0)
    unlimited = abc.decode(logits, beam_width=2**40, beam_threshold=-math.inf)
    assert unlimited == abc.decode(logits, beam_width=2**31 - 1,
                                   beam_threshold=-math.inf)
    assert len(unlimited) > 1


@pytest.mark.parametrize("logits, kwargs, error, match", [
    (np.zeros(5, np.float32), {}, ValueError, r"2-D .* shape \(5,\)"),
    (np.zeros((2, 3, 5), np.float32), {}, ValueError, r"2-D .* shape \(2, 3, 5\)"),
    (np.zeros((3, 5), np.complex64), {}, ValueError, "complex64"),
    (np.zeros((3, 5), bool), {}, ValueError, "dtype bool"),
    (np.full((3, 5), "x"), {}, ValueError, "dtype <U1"),
    (np.full((3, 5), None), {}, ValueError, "dtype object"),
    ([[0.0] * 5, [0.0] * 4], {}, ValueError, "cannot be read as an array"),
    (ROWS, {"frame_seconds": 0}, ValueError, "frame_seconds"),
    (ROWS, {"frame_seconds": -0.02}, ValueError, "frame_seconds"),
    (ROWS, {"frame_seconds": math.nan}, ValueError, "frame_seconds"),
    (ROWS, {"hotwords": "abc"}, TypeError, "not a single string"),
    (ROWS, {"hotwords": ["a\0"]}, ValueError, "NUL"),
    (ROWS, {"beam_width": 2.5}, TypeError, ""),
])
def test_calls_refused_before_the_library_is_asked(abc, logits, kwargs, error,
                                                   match):
    with pytest.raises(error, match=match):
        abc.decode(logits, **kwargs)


def test_beam_width_and_threshold_bound_the_list(ds2):
    with quarn.Decoder(ds2.labels) as decoder:
        wide = decoder.decode(ds2.log_probs, beam_width=7,
                              beam_threshold=-math.inf,
                              token_threshold=-math.inf)
        narrow = decoder.decode(ds2.log_probs, beam_width=1)
        tight = decoder.decode(ds2.log_probs, beam_threshold=0.0)
    assert 1 < len(wide) <= 7 and len(narrow) == 1
    assert all(beam.score == tight[0].score for beam in tight)
    assert len(tight) < len(wide)


def test_prune_history_keeps_one_beam_per_recent_word(abc):
    # The first word is a tie between a and b; the second word, c, is clear.
    scores = np.zeros((4, abc.n_columns))
    scores[0, [A, B]] = 6.0
    scores[[1, 2, 3], [SPACE, C, SPACE]] = 9.0
    logits = log_softmax(scores).astype(np.float32)
    every = abc.decode(logits, beam_threshold=-math.inf)
    pruned = abc.decode(logits, beam_threshold=-math.inf, prune_history=True)
    assert sorted(beam.text for beam in every) == ["a c", "b c"]
    assert [beam.text for beam in pruned] == [every[0].text]


@pytest.mark.parametrize("hotwords, weight", [
    (("ten",), 10.0),
    (("ten seconds",), 2.5),      # a phrase boosts each of its words
    ((b"seconds", None), -3.0),   # bytes; null entries are skipped
])
def test_hotwords_add_their_weight_per_occurrence(ds2, hotwords, weight):
    listed = {word for phrase in hotwords if phrase is not None
              for word in (phrase.decode() if isinstance(phrase, bytes)
                           else phrase).split()}
    with quarn.Decoder(ds2.labels) as decoder:
        beams = decoder.decode(ds2.log_probs, beam_width=16,
                               beam_threshold=-math.inf, hotwords=hotwords,
                               hotword_weight=weight)
    counts = [sum(word in listed for word in beam.text.split()) for beam in beams]
    assert any(counts)
    for beam, count in zip(beams, counts):
        assert beam.score - beam.log_prob == pytest.approx(weight * count)


# --- language model options -------------------------------------------------

NEUTRAL = {"lm_weight": 0.0, "word_bonus": 0.0, "unknown_word_score": 0.0}
KNOWN_WORDS = "in the beginning god created the heaven"
CHARACTERS = ["", " "] + [chr(c) for c in range(ord("a"), ord("z") + 1)]


def _model_term(**options):
    """What the model adds to the score of one fixed transcription: the
    search may only follow the best column of each frame."""
    path = spell(KNOWN_WORDS, CHARACTERS)
    options.setdefault("lm_path", TINY_LM)
    with quarn.Decoder(CHARACTERS, **options) as decoder:
        beams = decoder.decode(peaky(decoder.n_columns, path),
                               token_threshold=math.inf)
    assert [beam.text for beam in beams] == [KNOWN_WORDS]
    return beams[0].score - beams[0].log_prob


def test_a_neutral_model_leaves_the_score_acoustic():
    assert _model_term(**NEUTRAL) == 0.0


def test_word_bonus_is_paid_per_word():
    term = _model_term(**{**NEUTRAL, "word_bonus": 1.25})
    assert term == pytest.approx(1.25 * len(KNOWN_WORDS.split()))


def test_model_scores_scale_with_lm_weight():
    once = _model_term(**{**NEUTRAL, "lm_weight": 1.0})
    assert once < 0.0
    assert _model_term(**{**NEUTRAL, "lm_weight": 2.5}) == pytest.approx(2.5 * once)


@pytest.mark.parametrize("words, unknown", [
    (None, 0),
    (KNOWN_WORDS.split(), 0),
    ([], len(KNOWN_WORDS.split())),          # an empty list knows no word
    (["in", "the", "god"], 3),               # beginning, created, heaven
])
def test_words_outside_the_list_pay_the_unknown_word_score(words, unknown):
    # Flat: without the spelling of unknown words.
    options = {"lm_weight": 0.75, "word_bonus": 0.0, "unknown_word_score": -4.0,
               "spelling_weight": 0.0}
    term = _model_term(**options, words=words)
    every_word_known = _model_term(**options)
    assert term - every_word_known == pytest.approx(
        unknown * -4.0 * 0.75 * math.log(10))


@pytest.mark.parametrize("form", [str, os.fsencode, pathlib.Path])
def test_model_path_forms(form):
    assert _model_term(lm_path=form(TINY_LM)) == _model_term()


def test_sentence_boundaries_reach_the_model():
    assert _model_term(sentence_boundaries=False) != \
        pytest.approx(_model_term(sentence_boundaries=True))


# --- lifetime ---------------------------------------------------------------

class CountingLibrary:
    """The real library, with quarn_free calls counted."""

    def __init__(self, library):
        self._library = library
        self.freed = []

    def __getattr__(self, name):
        return getattr(self._library, name)

    def quarn_free(self, handle):
        self.freed.append(handle)
        self._library.quarn_free(handle)


def _close_twice(decoder):
    decoder.close()
    decoder.close()


def _with_block_then_close(decoder):
    with decoder:
        pass
    decoder.close()


def _garbage_collected(decoder):
    pass


@pytest.mark.parametrize("end", [_close_twice, _with_block_then_close,
                                 _garbage_collected])
def test_handle_is_freed_exactly_once(library, end):
    counting = CountingLibrary(library)
    decoder = quarn.Decoder(ABC, library=counting)
    end(decoder)
    del decoder
    gc.collect()
    assert len(counting.freed) == 1


def test_failed_creation_frees_nothing(library):
    counting = CountingLibrary(library)
    with pytest.raises(ValueError):
        quarn.Decoder([], library=counting)
    gc.collect()
    assert counting.freed == []


def test_closed_decoder_refuses_work(abc):
    abc.close()
    assert abc.closed and "closed" in repr(abc)
    for call in (lambda: abc.decode(ROWS), lambda: abc.decode_batch([ROWS] * 3)):
        with pytest.raises(ValueError, match="decoder is closed"):
            call()


class BlockingLibrary(CountingLibrary):
    """Holds every decode call until released."""

    def __init__(self, library):
        super().__init__(library)
        self.entered = threading.Event()
        self.release = threading.Event()

    def quarn_decode_with_options(self, *args):
        self.entered.set()
        self.release.wait()
        return self._library.quarn_decode_with_options(*args)


def test_close_waits_for_decode_calls_under_way(library):
    blocking = BlockingLibrary(library)
    decoder = quarn.Decoder(ABC, library=blocking)
    logits = peaky(5, [A, B])
    results = []
    decoding = threading.Thread(target=lambda: results.append(decoder.decode(logits)))
    closing = threading.Thread(target=decoder.close)
    try:
        decoding.start()
        assert blocking.entered.wait(60)
        closing.start()
        closing.join(0.2)
        assert closing.is_alive() and blocking.freed == []
        with pytest.raises(ValueError, match="decoder is closed"):
            decoder.decode(logits)
    finally:
        blocking.release.set()
        decoding.join(60)
        closing.join(60)
    assert results[0][0].text == "ab"
    assert len(blocking.freed) == 1
