"""Label times from Python: Beam.labels, asked for with label_times=True,
spell each beam's text and bound its word spans, change nothing else, and a
stream gives the one-shot labels."""

import pytest

import quarn
from support import TINY_LM
from test_shared_model import LABELS, noisy_matrix


def _spelled(beam, labels):
    words, spans = [], []
    for label in beam.labels:
        text = labels[label.column]
        if text == " ":
            if words and words[-1]:
                words.append("")
            continue
        if not words or not words[-1]:
            if not words:
                words.append("")
            spans.append([label.first_frame, label.last_frame + 1])
        words[-1] += text
        spans[-1][1] = label.last_frame + 1
    return " ".join(w for w in words if w), [tuple(s) for s in spans]


@pytest.mark.parametrize("lm_path", [None, TINY_LM])
def test_labels_spell_the_text_and_change_nothing_else(library, lm_path):
    with quarn.Decoder(LABELS, lm_path, library=library) as decoder:
        for seed, text in enumerate(["let there be light", "god saw the zebra"]):
            matrix = noisy_matrix(text, seed)
            plain = decoder.decode(matrix, beam_width=8)
            timed = decoder.decode(matrix, beam_width=8, label_times=True)
            assert [b[:5] for b in timed] == [b[:5] for b in plain]
            assert all(b.labels is None for b in plain)
            assert decoder.decode(matrix, beam_width=8, label_times=True,
                                  nbest=2) == timed[:2]
            for beam in timed:
                assert all(t.first_frame <= t.last_frame < len(matrix) for t in beam.labels)
                assert all(a.last_frame < b.first_frame
                           for a, b in zip(beam.labels, beam.labels[1:]))
                spelled, spans = _spelled(beam, LABELS)
                assert spelled == beam.text
                assert spans == [(w.start_frame, w.end_frame) for w in beam.words]
            batch = decoder.decode_batch([matrix, matrix], jobs=2, beam_width=8,
                                         label_times=True)
            assert batch == [timed, timed]
            with decoder.stream(beam_width=8, label_times=True) as stream:
                for at in range(0, len(matrix), 3):
                    stream.push(matrix[at:at + 3])
                    best = stream.best()
                    assert _spelled(best, LABELS) == (
                        best.text, [(w.start_frame, w.end_frame) for w in best.words])
                assert stream.finish() == timed


@pytest.mark.parametrize("lm_path", [None, TINY_LM])
def test_word_confidences_are_bounded_and_change_nothing_else(library, lm_path):
    with quarn.Decoder(LABELS, lm_path, library=library) as decoder:
        matrix = noisy_matrix("let there be light", 2)
        plain = decoder.decode(matrix, beam_width=8)
        rated = decoder.decode(matrix, beam_width=8, word_confidence=True)
        assert [[w[:5] for w in b.words] for b in rated] == [[w[:5] for w in b.words]
                                                             for b in plain]
        assert [b[:3] for b in rated] == [b[:3] for b in plain]
        assert all(w.confidence is None for b in plain for w in b.words)
        assert all(0 < w.confidence <= 1 for b in rated for w in b.words)
        with decoder.stream(beam_width=8, word_confidence=True) as stream:
            stream.push(matrix)
            assert stream.best().words[0].confidence is None
            assert stream.finish() == rated
