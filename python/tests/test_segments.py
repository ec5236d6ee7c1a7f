"""Decoder.segments(): a live source cut into utterances by the library's
endpoint rules, each segment the decode of exactly its frames."""

import numpy as np
import pytest

import quarn
from support import TINY_LM
from test_shared_model import LABELS, noisy_matrix


def pause(frames):
    m = np.full((frames, len(LABELS)), np.log(0.001 / (len(LABELS) - 1)), dtype=np.float32)
    m[:, 0] = np.log(0.999)
    return m


TEXTS = ["let there be light", "and there was light", "god saw the light"]


def talk():
    parts = [pause(12)]
    for seed, text in enumerate(TEXTS):
        parts += [noisy_matrix(text, seed), pause(30 + 7 * seed)]
    return np.concatenate(parts)


def chunks(matrix, rng):
    at = 0
    while at < len(matrix):
        step = int(rng.integers(1, 40))
        yield matrix[at:at + step]
        at += step


def shifted(beam, first, seconds):
    words = [w._replace(start_frame=w.start_frame + first, end_frame=w.end_frame + first,
                        start_time=(w.start_frame + first) * seconds,
                        end_time=(w.end_frame + first) * seconds) for w in beam.words]
    return beam._replace(words=words)


@pytest.mark.parametrize("lm_path", [None, TINY_LM])
def test_each_utterance_is_one_segment_equal_to_its_own_decode(library, lm_path):
    matrix = talk()
    rng = np.random.default_rng(5)
    seconds = 0.04
    with quarn.Decoder(LABELS, lm_path, library=library) as decoder:
        settings = dict(beam_width=8, word_confidence=True)
        segments = list(decoder.segments(chunks(matrix, rng), frame_seconds=seconds,
                                         trailing_silence=0.8, **settings))
        assert [s.text for s in segments] == TEXTS
        assert [s.ended_by for s in segments] == ["trailing_silence"] * 3
        previous_end = 0
        for s in segments:
            assert s.first_frame == previous_end
            previous_end = s.end_frame
            assert s.start_seconds == s.first_frame * seconds
            alone = decoder.decode(matrix[s.first_frame:s.end_frame], frame_seconds=seconds,
                                   **settings)
            assert len(s.beams) == len(alone)
            for got, want in zip(s.beams, alone):
                want = shifted(want, s.first_frame, seconds)
                assert got.text == want.text and got.score == want.score
                assert [(w.text, w.start_frame, w.end_frame, w.confidence) for w in got.words] \
                    == [(w.text, w.start_frame, w.end_frame, w.confidence) for w in want.words]
                assert [w.start_time for w in got.words] == \
                    pytest.approx([w.start_time for w in want.words])


def test_segmenter_pushes_return_what_ended(library):
    matrix = talk()
    with quarn.Decoder(LABELS, library=library) as decoder:
        segmenter = decoder.segmenter(frame_seconds=0.04, max_length=2.0)
        ended = []
        for at in range(0, len(matrix), 25):
            ended += segmenter.push(matrix[at:at + 25])
            assert segmenter.frames == min(at + 25, len(matrix))
        ended += segmenter.end()
        words = " ".join(s.text for s in ended).split()
        assert words == " ".join(TEXTS).split()  # no word split by a cut
        assert all(s.end_frame - s.first_frame <= 50 for s in ended)
        assert segmenter.best() is not None  # an empty segment in progress
    with pytest.raises(ValueError, match="segmenter is closed"):
        segmenter.push(matrix[:1])  # closing the decoder closed it


def test_rules_are_checked_and_defaults_read_from_the_library(library):
    defaults = quarn.endpoint_defaults(library)
    assert defaults == dict(frame_seconds=0.02, trailing_silence=0.8,
                            silence_without_text=5.0, max_length=20.0,
                            non_speech_threshold=0.9, delimiter_non_speech=True,
                            context_words=0)
    with quarn.Decoder(LABELS, library=library) as decoder:
        with pytest.raises(quarn.ArgumentError, match="max_length must be a positive"):
            decoder.segmenter(max_length=0)
        with pytest.raises(quarn.ArgumentError, match="between 0 and 1"):
            list(decoder.segments([pause(3)], non_speech_threshold=-1))
        with pytest.raises(quarn.ArgumentError, match="context_words must not be negative"):
            decoder.segmenter(context_words=-1)
        # Silence alone gives no segment.
        assert list(decoder.segments([pause(400)], frame_seconds=0.02)) == []


def test_context_words_carry_the_model_state_into_the_next_segment(library):
    # The first segment has no segment before it; the later ones start the
    # model after the words before, which changes their scores (not their
    # words here).  Without a model the setting changes nothing.
    matrix = talk()
    for lm_path in (TINY_LM, None):
        with quarn.Decoder(LABELS, lm_path, library=library) as decoder:
            runs = {n: list(decoder.segments([matrix], frame_seconds=0.04, trailing_silence=0.8,
                                             beam_width=8, context_words=n))
                    for n in (0, 2)}
            assert [s.text for s in runs[0]] == [s.text for s in runs[2]] == TEXTS
            scores = {n: [s.beams[0].score for s in runs[n]] for n in runs}
            assert scores[0][0] == scores[2][0]
            if lm_path is None:
                assert scores[0] == scores[2]
            else:
                assert all(a != b for a, b in zip(scores[0][1:], scores[2][1:]))
