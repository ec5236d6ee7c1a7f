"""What pipelines need: nbest, padded 3-D batches, tuning of the model
weight and word bonus, error rates, and typed signatures."""

import inspect
import typing

import numpy as np
import pytest

import quarn
from support import TINY_LM, emission


@pytest.fixture(scope="module")
def ds2():
    return emission("ds2")


# --- nbest ------------------------------------------------------------------

@pytest.mark.parametrize("nbest", [1, 3, 1000])
def test_nbest_keeps_the_best_beams(ds2, nbest):
    with quarn.Decoder(ds2.labels) as decoder:
        every = decoder.decode(ds2.log_probs)
        assert len(every) > 3
        assert decoder.decode(ds2.log_probs, nbest=nbest) == every[:nbest]
        assert decoder.decode_batch([ds2.log_probs], nbest=nbest) == [every[:nbest]]


@pytest.mark.parametrize("nbest,error", [(0, ValueError), (-2, ValueError), (1.5, TypeError)])
def test_nbest_must_be_a_positive_count(ds2, nbest, error):
    with quarn.Decoder(ds2.labels) as decoder, pytest.raises(error):
        decoder.decode(ds2.log_probs, nbest=nbest)


# --- padded 3-D batches -----------------------------------------------------

def padded_batch(matrix, lengths, padding=np.nan):
    """Windows of `matrix` stacked into batch x frames x columns, padded
    past each length with values that would spoil any decode reading them."""
    frames = max(lengths)
    batch = np.full((len(lengths), frames, matrix.shape[1]), padding, dtype=np.float32)
    windows = []
    for i, n in enumerate(lengths):
        window = matrix[i * 7:i * 7 + n]
        batch[i, :n] = window
        windows.append(window)
    return batch, windows


@pytest.mark.parametrize("jobs", [1, 2])
def test_padded_batch_with_lengths_equals_each_matrix(ds2, jobs):
    lengths = [120, 177, 35, 150]
    batch, windows = padded_batch(ds2.log_probs, lengths)
    with quarn.Decoder(ds2.labels) as decoder:
        expected = [decoder.decode(window) for window in windows]
        assert decoder.decode_batch(batch, lengths=lengths, jobs=jobs) == expected
        # Any integer sequence, other real dtypes, and no copy needed for the
        # padding to stay unread.
        assert decoder.decode_batch(batch.astype(np.float64), lengths=np.array(lengths),
                                    jobs=jobs) == expected


def test_batch_without_lengths_uses_every_frame(ds2):
    batch = np.stack([ds2.log_probs[:100], ds2.log_probs[50:150]])
    with quarn.Decoder(ds2.labels) as decoder:
        assert decoder.decode_batch(batch) == [decoder.decode(m) for m in batch]


@pytest.mark.parametrize("batch,lengths,message", [
    (np.zeros((2, 5, 29), np.float32), [5], "1 lengths for a batch of 2 items"),
    (np.zeros((2, 5, 29), np.float32), [5, 6], r"lengths\[1\] is 6: each length must be 1 to 5"),
    (np.zeros((2, 5, 29), np.float32), [0, 5], r"lengths\[0\] is 0"),
    (np.zeros((5, 29), np.float32), None, r"a batch array must be 3-D .* got shape \(5, 29\)"),
    ([np.zeros((5, 29), np.float32)], [5], "lengths apply to a 3-D batch array"),
])
def test_bad_batches(ds2, batch, lengths, message):
    with quarn.Decoder(ds2.labels) as decoder, pytest.raises(ValueError, match=message):
        decoder.decode_batch(batch, lengths=lengths)


def test_nan_inside_a_length_is_still_found(ds2):
    batch, _ = padded_batch(ds2.log_probs, [30, 40])
    batch[1, 39, 3] = np.nan
    with quarn.Decoder(ds2.labels) as decoder, pytest.raises(
            ValueError, match="^batch item 1: log-probability at frame 39, column 3 is NaN"):
        decoder.decode_batch(batch, lengths=[30, 40])


# --- error rates ------------------------------------------------------------

@pytest.mark.parametrize("reference,hypothesis,counts", [
    ("turn on the light", "turn on the light", (0, 4, 0, 17)),
    ("turn on the light", "turn on the light now", (1, 4, 4, 17)),
    ("turn on the light", "burn on the light", (1, 4, 1, 17)),
    ("turn  on\tthe light ", "turn on the light", (0, 4, 0, 17)),
    ("turn off the light", "turn on the light", (1, 4, 2, 18)),
    ("the light turn on", "turn on the light", (4, 4, 15, 17)),
    ("tùrn on", "turn on", (1, 2, 1, 7)),          # characters are code points
    ("turnon the", "turn on the", (2, 2, 1, 10)),
    ("", "a b", (2, 0, 3, 0)),
    ("a b", "", (2, 2, 3, 3)),
])
def test_error_counts_on_known_pairs(reference, hypothesis, counts):
    errors = quarn.error_counts(reference, hypothesis)
    assert tuple(errors) == counts
    if counts[1]:
        assert errors.wer == counts[0] / counts[1] and errors.cer == counts[2] / counts[3]
    else:
        assert np.isnan(errors.wer) and np.isnan(errors.cer)


def test_total_errors_are_corpus_rates():
    total = quarn.total_errors(["a b c d", "e"], ["a x c d", "f"])
    assert tuple(total) == (2, 5, 2, 8)
    assert total.wer == 0.4
    with pytest.raises(ValueError, match="2 references for 1 transcriptions"):
        quarn.total_errors(["a", "b"], ["a"])


# --- tuning -----------------------------------------------------------------

def test_grid_values():
    assert quarn.grid(0.2, 1.2, 0.1) == [0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2]
    assert quarn.grid(0, 3, 0.5) == [0, 0.5, 1, 1.5, 2, 2.5, 3]
    for bad in [(0, 1, 0), (1, 0, 0.1), (0, 1, 1e-6)]:
        with pytest.raises(ValueError):
            quarn.grid(*bad)


LETTERS = ["", " "] + list("abcdefghijklmnopqrstuvwxyz")


def spoken(text, confusions):
    """Frames spelling `text`, each letter followed by a blank frame; at the
    positions of `confusions` a wrong letter gets 0.6 and the right one 0.4,
    so that only the language model can put them right."""
    rows = []
    for i, character in enumerate(text):
        row = np.full(len(LETTERS), 1e-4)
        row[LETTERS.index(character)] = 1.0
        if i in confusions:
            row[LETTERS.index(character)], row[LETTERS.index(confusions[i])] = 0.4, 0.6
        blank = np.full(len(LETTERS), 1e-4)
        blank[0] = 1.0
        rows += [row / row.sum(), blank / blank.sum()]
    return np.log(np.array(rows)).astype(np.float32)


DEV_SET = [("god said let there be light", {2: "t", 26: "k"}),
           ("the earth was without form", {4: "a"})]


@pytest.mark.parametrize("jobs", [1, 2])
def test_tune_reports_each_settings_errors_and_the_best(jobs):
    matrices = [spoken(text, confusions) for text, confusions in DEV_SET]
    references = [text for text, _ in DEV_SET]
    weights, bonuses = [0.0, 0.5, 2.0], [0.0, 3.0]
    result = quarn.tune(LETTERS, matrices, references, TINY_LM, lm_weights=weights,
                        word_bonuses=bonuses, jobs=jobs)
    assert [(s.lm_weight, s.word_bonus) for s in result.settings] == \
        [(a, b) for a in weights for b in bonuses]
    for setting in result.settings:
        with quarn.Decoder(LETTERS, TINY_LM, lm_weight=setting.lm_weight,
                           word_bonus=setting.word_bonus) as decoder:
            texts = [decoder.decode(m, nbest=1)[0].text for m in matrices]
        assert setting.errors == quarn.total_errors(references, texts)
    # Without the model the confusions stay: "got ... lighk", "aarth".
    assert tuple(result.settings[0].errors) == (3, 11, 3, 53)
    assert (result.best.lm_weight, result.best.word_bonus) == (0.5, 0.0)
    assert result.best.errors.word_errors == 0 and result.best.wer == 0.0


def test_tune_searches_the_unknown_word_handling():
    matrices = [spoken(text, confusions) for text, confusions in DEV_SET]
    references = [text for text, _ in DEV_SET]
    unknowns, spellings = [-10.0, 0.0], [0.0, 1.0]
    result = quarn.tune(LETTERS, matrices, references, TINY_LM, lm_weights=[0.5],
                        word_bonuses=[1.0], unknown_word_scores=unknowns,
                        spelling_weights=spellings, jobs=2)
    assert [(s.unknown_word_score, s.spelling_weight) for s in result.settings] == \
        [(u, w) for u in unknowns for w in spellings]
    for setting in result.settings:
        with quarn.Decoder(LETTERS, TINY_LM, lm_weight=0.5, word_bonus=1.0,
                           unknown_word_score=setting.unknown_word_score,
                           spelling_weight=setting.spelling_weight) as decoder:
            texts = [decoder.decode(m, nbest=1)[0].text for m in matrices]
        assert setting.errors == quarn.total_errors(references, texts)
    # Not searched: the decoder's own values are reported.
    plain = quarn.tune(LETTERS, matrices, references, TINY_LM, lm_weights=[0.5],
                       word_bonuses=[1.0])
    assert [(s.unknown_word_score, s.spelling_weight) for s in plain.settings] == [(0.0, 0.7)]
    with pytest.raises(ValueError, match="not both"):
        quarn.tune(LETTERS, matrices, references, TINY_LM, lm_weights=[0.5],
                   word_bonuses=[1.0], unknown_word_score=-1.0, unknown_word_scores=[-2.0])


@pytest.mark.parametrize("kwargs, message", [
    ({"spelling_weight": -0.5}, "spelling_weight must be a finite number of at least 0"),
    ({"spelling_weight": float("nan")}, "spelling_weight must be a finite number of at least 0"),
])
def test_bad_spelling_weights_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        quarn.Decoder(LETTERS, TINY_LM, **kwargs)
    with pytest.raises(ValueError, match="a spelling weight needs a language model path"):
        quarn.Decoder(LETTERS, spelling_weight=0.5)


def test_spelling_text_makes_its_words_plausible_and_with_weights_keeps_it(tmp_path):
    text = tmp_path / "words.txt"
    text.write_text("xqzj xqzj\nxqzj zzvq\n", encoding="utf-8")
    matrix = spoken("god said xqzj", {})
    with quarn.Decoder(LETTERS, TINY_LM) as plain, \
            quarn.Decoder(LETTERS, TINY_LM, spelling_text=text) as learnt, \
            quarn.Decoder(LETTERS, TINY_LM, spelling_text=str(text), word_bonus=2.0) as fresh:
        best_plain, best_learnt = plain.decode(matrix)[0], learnt.decode(matrix)[0]
        assert best_plain.text == best_learnt.text == "god said xqzj"
        assert best_learnt.score > best_plain.score
        # A decoder from with_weights() learns the same text (one shared model).
        with learnt.with_weights(word_bonus=2.0) as shared:
            assert [(b.text, b.score) for b in shared.decode(matrix)] == \
                [(b.text, b.score) for b in fresh.decode(matrix)]
        with learnt.with_weights(spelling_weight=0.0) as flat:  # no text then
            assert flat.decode(matrix)[0].text == "god said xqzj"
    with pytest.raises(ValueError, match="a spelling text needs a spelling weight"):
        quarn.Decoder(LETTERS, TINY_LM, spelling_weight=0.0, spelling_text=text)
    with pytest.raises(quarn.ModelFileError, match="could not read spelling text"):
        quarn.Decoder(LETTERS, TINY_LM, spelling_text=tmp_path / "missing.txt")
    with pytest.raises(ValueError, match="NUL"):
        quarn.Decoder(LETTERS, TINY_LM, spelling_text="a\0b")


def test_tune_passes_the_spelling_text_to_the_settings_that_spell(tmp_path):
    # "xqzj" read as "xkzj": only a spelling model that learnt "xqzj" puts
    # it right; the setting at spelling weight 0 (first in the grid, so the
    # text must still reach the later ones) scores it flat.
    text = tmp_path / "words.txt"
    text.write_text("xqzj xqzj\nxqzj zzvq\n", encoding="utf-8")
    references = ["god said xqzj"]
    matrices = [spoken(references[0], {10: "k"})]
    spellings = [0.0, 1.0]
    result = quarn.tune(LETTERS, matrices, references, TINY_LM, lm_weights=[0.5],
                        word_bonuses=[1.0], spelling_weights=spellings,
                        spelling_text=text, jobs=1)
    for setting in result.settings:
        learnt = {"spelling_text": text} if setting.spelling_weight else {}
        with quarn.Decoder(LETTERS, TINY_LM, lm_weight=0.5, word_bonus=1.0,
                           spelling_weight=setting.spelling_weight, **learnt) as decoder:
            texts = [decoder.decode(m, nbest=1)[0].text for m in matrices]
        assert setting.errors == quarn.total_errors(references, texts)
    assert [s.errors.word_errors for s in result.settings] == [1, 0]
    without = quarn.tune(LETTERS, matrices, references, TINY_LM, lm_weights=[0.5],
                         word_bonuses=[1.0], spelling_weights=[1.0])
    assert without.settings[0].errors.word_errors == 1
    with pytest.raises(ValueError, match="a spelling text needs a spelling weight"):
        quarn.tune(LETTERS, matrices, references, TINY_LM, lm_weights=[0.5],
                   word_bonuses=[1.0], spelling_weights=[0.0], spelling_text=text)


def wav2vec2_set():
    w = emission("wav2vec2")
    return w, [w.log_probs, w.log_probs[:200], w.log_probs[150:]]


def test_tune_takes_padded_batches_and_checks_its_inputs():
    w, _ = wav2vec2_set()
    batch = np.full((2, 300, 32), np.nan, np.float32)
    batch[0, :300], batch[1, :120] = w.log_probs[:300], w.log_probs[:120]
    result = quarn.tune(w.labels, batch, ["a", "b"], TINY_LM, lengths=[300, 120],
                        lm_weights=[0.5], word_bonuses=[1.0], lowercase_labels=True)
    assert len(result.settings) == 1
    with pytest.raises(ValueError, match="batch item 1: log-probability at frame 120"):
        quarn.tune(w.labels, batch, ["a", "b"], TINY_LM, lm_weights=[0.5],
                   word_bonuses=[1.0], lowercase_labels=True)
    with pytest.raises(ValueError, match="1 references for a batch of 2 items"):
        quarn.tune(w.labels, batch, ["a"], TINY_LM, lengths=[300, 120], lm_weights=[0.5],
                   word_bonuses=[1.0], lowercase_labels=True)


# --- typed signatures -------------------------------------------------------

def public_functions():
    for name in quarn.__all__:
        thing = getattr(quarn, name)
        if inspect.isfunction(thing):
            yield name, thing
        elif inspect.isclass(thing) and thing.__module__.startswith("quarn"):
            for member, function in vars(thing).items():
                if inspect.isfunction(function) and (not member.startswith("_")
                                                     or member == "__init__"):
                    yield f"{name}.{member}", function


@pytest.mark.parametrize("name,function", list(public_functions()))
def test_public_functions_are_typed(name, function):
    hints = typing.get_type_hints(function)
    parameters = [p for p in inspect.signature(function).parameters.values()
                  if p.name not in ("self", "cls")
                  and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    assert [p.name for p in parameters if p.name not in hints] == []
    assert "return" in hints


def test_tune_warns_about_hotwords_once():
    matrices = [spoken(text, confusions) for text, confusions in DEV_SET]
    with pytest.warns(quarn.MismatchWarning, match="hotword 'GOD' holds 'G', 'O', 'D'") as caught:
        quarn.tune(LETTERS, matrices, [text for text, _ in DEV_SET], TINY_LM,
                   lm_weights=[0.5, 1.0], word_bonuses=[0.0], hotwords=["GOD"])
    assert len(caught) == 1 and caught[0].filename == __file__
