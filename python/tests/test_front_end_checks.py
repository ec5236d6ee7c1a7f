"""The package's own checks: matrices and options the library would decode
into nothing useful raise ValueError with the reason, and labels, model and
hotwords that do not fit together give MismatchWarning (never an error)."""

import gzip
import os
import re
import warnings

import numpy as np
import pytest

import quarn
from support import DATA, TINY_LM, emission, large_data, peaky

BIBLE_3GRAM = "lm/bible_3gram.arpa.gz"  # large test data (QUARN_TEST_DATA)
BINARY_LM = os.path.join(DATA, "lm", "kenlm-binary", "tiny_3gram.probing.bin")
ABC = ["", " ", "a", "b", "c"]


@pytest.fixture(scope="module")
def ds2():
    return emission("ds2")


@pytest.fixture(scope="module")
def wav2vec2():
    return emission("wav2vec2")


def mismatch_warnings(caught):
    return [str(w.message) for w in caught if issubclass(w.category, quarn.MismatchWarning)]


# --- No silent failures -----------------------------------------------------

SPOILED = [
    ("nan-rows", lambda m: m.__setitem__(slice(40, 50), np.nan),
     "log-probability at frame 40, column 0 is NaN (10 frames hold NaN or +inf): scores "
     "must be log-probabilities (numbers, or -inf for probability 0)"),
    ("one-inf", lambda m: m.__setitem__((7, 3), np.inf),
     "log-probability at frame 7, column 3 is +inf: scores must be log-probabilities"),
    ("inf-after-nan", lambda m: (m.__setitem__((9, 1), np.inf), m.__setitem__((20, 2), np.nan)),
     "log-probability at frame 9, column 1 is +inf (2 frames hold NaN or +inf)"),
]


@pytest.mark.parametrize("spoil,problem", [c[1:] for c in SPOILED],
                         ids=[c[0] for c in SPOILED])
def test_decode_refuses_unusable_scores(ds2, spoil, problem):
    matrix = ds2.log_probs.copy()
    spoil(matrix)
    with quarn.Decoder(ds2.labels) as decoder:
        with pytest.raises(ValueError) as caught:
            decoder.decode(matrix)
        assert str(caught.value).startswith(f"logits: {problem}")
        # float64 input is checked the same way.
        with pytest.raises(ValueError, match=re.escape(problem)):
            decoder.decode(matrix.astype(np.float64))
        with pytest.raises(ValueError) as caught:
            decoder.decode_batch([ds2.log_probs, matrix], jobs=2)
        assert str(caught.value).startswith(f"batch item 1: {problem}")


def test_minus_infinity_is_a_proper_log_probability(ds2):
    zeroed = ds2.log_probs.copy()
    zeroed[ds2.log_probs < -60] = -np.inf
    assert (zeroed == -np.inf).any()
    with quarn.Decoder(ds2.labels) as decoder:
        assert [b.text for b in decoder.decode(zeroed)] == \
            [b.text for b in decoder.decode(ds2.log_probs)]
    raw = ds2.logits.copy()
    raw[:, 5] = -np.inf
    quarn.prepare(raw)
    assert np.isfinite(raw).all()


@pytest.mark.parametrize("spoil,problem", [
    (lambda m: m.__setitem__((12, 5), np.nan),
     "logits: raw score at frame 12, column 5 is NaN: prepare() would turn such a frame "
     "into a flat one"),
    (lambda m: m.__setitem__((0, 28), np.inf), "logits: raw score at frame 0, column 28 is +inf"),
    (lambda m: m.__setitem__(100, -np.inf),
     "logits: every raw score of frame 100 is -inf: prepare() cannot make a distribution "
     "of it"),
], ids=["nan", "inf", "all-minus-inf"])
def test_prepare_checks_raw_scores_first(ds2, spoil, problem):
    raw = ds2.logits.copy()
    spoil(raw)
    before = raw.copy()
    for prepare in (quarn.prepare, quarn.Decoder(ds2.labels).prepare):
        with pytest.raises(ValueError) as caught:
            prepare(raw)
        assert str(caught.value).startswith(problem)
        np.testing.assert_array_equal(raw, before)  # untouched


def test_check_scores_is_usable_alone():
    quarn.check_scores(np.zeros((0, 3)))
    quarn.check_scores(np.arange(6).reshape(2, 3))
    with pytest.raises(ValueError, match=r"^item 7: log-probability at frame 1, column 2 is NaN"):
        quarn.check_scores(np.array([[0, 0, 0], [0, 0, np.nan]]), what="item 7")


@pytest.mark.parametrize("threshold", [5, 1e-9, float("inf"), float("nan")])
def test_positive_beam_threshold_is_refused_with_the_reason(threshold):
    matrix = peaky(5, [2, 0, 3])
    with quarn.Decoder(ABC) as decoder:
        for call in (lambda: decoder.decode(matrix, beam_threshold=threshold),
                     lambda: decoder.decode_batch([matrix], beam_threshold=threshold)):
            with pytest.raises(ValueError, match="beam_threshold must be 0 or below") as caught:
                call()
            assert "would drop every beam" in str(caught.value)
        assert decoder.decode(matrix, beam_threshold=0.0)[0].text == "ab"
        assert decoder.decode(matrix, beam_threshold=-np.inf)[0].text == "ab"


@pytest.mark.parametrize("labels,detail", [
    (ABC + [""], "labels 0 ('') and 5 ('') are both the blank ('', '<pad>' and '[PAD]' are "
                 "blanks)"),
    (["", "<PAD>", "a"], "labels 0 ('') and 1 ('<PAD>') are both the blank"),
    (["", "<unk>", "a", "[UNK]"], "labels 1 ('<unk>') and 3 ('[UNK]') are both the unknown "
                                  "token"),
])
def test_duplicate_labels_are_named(labels, detail):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quarn.MismatchWarning)
        with pytest.raises(ValueError) as caught:
            quarn.Decoder(labels)
    assert str(caught.value).startswith(f"vocabulary contains duplicate labels: {detail}")


# --- Mismatch warnings ------------------------------------------------------

def test_upper_case_labels_with_lower_case_model(wav2vec2):
    with pytest.warns(quarn.MismatchWarning) as caught:
        decoder = quarn.Decoder(wav2vec2.labels, large_data(BIBLE_3GRAM))
    [message] = mismatch_warnings(caught)
    assert "can spell 0% of the language model's 18826 words, but 99% once folded to " \
           "lower case" in message
    assert message.endswith("pass lowercase_labels=True")
    [best] = decoder.decode(wav2vec2.log_probs, nbest=1)
    assert best.text == wav2vec2.reference
    unknown = best.score  # every word unknown

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        folded = quarn.Decoder(wav2vec2.labels, large_data(BIBLE_3GRAM), lowercase_labels=True)
        [best] = folded.decode(wav2vec2.log_probs, nbest=1)
    assert mismatch_warnings(caught) == []
    # The model now knows the words: 17 of them, each worth more than 3.
    assert best.text == wav2vec2.reference.lower() and best.score > unknown + 17 * 3


def test_case_check_reads_plain_models_and_word_lists(wav2vec2, tmp_path):
    with pytest.warns(quarn.MismatchWarning, match="lowercase_labels=True"):
        quarn.Decoder(wav2vec2.labels, TINY_LM)
    # A gzip file whatever its name.
    packed = tmp_path / "model.arpa"
    with open(TINY_LM, "rb") as source, gzip.open(packed, "wb") as target:
        target.write(source.read())
    with pytest.warns(quarn.MismatchWarning, match="lowercase_labels=True"):
        quarn.Decoder(wav2vec2.labels, str(packed))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        quarn.Decoder(wav2vec2.labels, TINY_LM, words=["ALSO", "A", "SEASON"])
    assert mismatch_warnings(caught) == []


def test_binary_models_are_checked_with_the_words_the_library_lists(wav2vec2):
    # The words come from the loaded model, so a binary model warns exactly
    # as the ARPA file it was built from.
    def warnings_for(model):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with quarn.Decoder(wav2vec2.labels, model) as decoder:
                assert decoder.decode(wav2vec2.log_probs)
        return mismatch_warnings(caught)

    expected = warnings_for(TINY_LM)
    assert len(expected) == 1 and "of the language model's 203 words" in expected[0]
    assert warnings_for(BINARY_LM) == expected


@pytest.mark.parametrize("hotwords,expected", [
    (["TEN"], ["hotword 'TEN' holds 'T', 'E', 'N', which no label writes, so it can never "
               "match; the labels are lower case: write it 'ten'"]),
    (["r2d2 unit", "ten"], ["hotword 'r2d2 unit' holds '2', which no label writes, so it "
                            "can never match"]),
    (("ten", "seconds"), []),
    ((word for word in ["TEN"]), ["hotword 'TEN' holds"]),   # any iterable
])
def test_hotwords_the_labels_cannot_spell(ds2, hotwords, expected):
    with quarn.Decoder(ds2.labels) as decoder:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            beams = decoder.decode(ds2.log_probs, hotwords=hotwords)
        messages = mismatch_warnings(caught)
        assert len(messages) == len(expected)
        assert all(m.startswith(e) for m, e in zip(messages, expected))
        assert beams
        if expected:  # pointing at the caller's line
            assert caught[0].filename == __file__


def test_fairseq_padding_label_is_pointed_out(wav2vec2):
    fairseq = ["<s>", "<pad>"] + wav2vec2.labels[2:]
    with pytest.warns(quarn.MismatchWarning) as caught:
        quarn.Decoder(fairseq)
    [message] = mismatch_warnings(caught)
    assert message.startswith("label 1 '<pad>' is taken as the blank for its padding name, "
                              "but label 0 is '<s>'")
    assert message.endswith("or name the blank column with blank=COLUMN")
    as_shipped = [""] + fairseq[1:]
    with pytest.warns(quarn.MismatchWarning, match="label 0 \\(''\\) is already the blank"):
        with pytest.raises(ValueError, match="duplicate labels"):
            quarn.Decoder(as_shipped)


def test_hugging_face_padding_blank_gives_no_warning():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        decoder = quarn.Decoder(["<pad>", "<s>", "</s>", "<unk>", "|", "A"])
    assert mismatch_warnings(caught) == [] and decoder.blank_id == 0


# --- lowercase_labels -------------------------------------------------------

def probabilities(rows):
    return np.log(np.asarray(rows, dtype=np.float64)).astype(np.float32)


def test_lowercase_merges_columns_by_adding_probabilities():
    labels = ["", " ", "a", "b", "A", "B"]
    matrix = probabilities([[1e-9, 1e-9, 0.3, 0.4, 0.3, 1e-9]])
    assert quarn.Decoder(labels).decode(matrix)[0].text == "b"
    with quarn.Decoder(labels, lowercase_labels=True) as decoder:
        assert (decoder.n_columns, decoder.blank_id) == (6, 0)
        best = decoder.decode(matrix)[0]
        assert best.text == "a"
        assert best.log_prob == pytest.approx(np.log(0.6), abs=1e-6)
        with pytest.raises(ValueError, match="logits have 4 columns, vocabulary needs 6"):
            decoder.decode(matrix[:, :4])
    # The same through bytes labels.
    with quarn.Decoder([label.encode() for label in labels], lowercase_labels=True) as decoder:
        assert decoder.decode(matrix)[0].text == "a"


def test_lowercase_keeps_an_appended_blank_column():
    with quarn.Decoder(["a", "A", "b"], lowercase_labels=True) as decoder:
        assert (decoder.n_columns, decoder.blank_id) == (4, 3)
        rows = [[0.2, 0.2, 0.1, 0.5], [0.05, 0.05, 0.8, 0.1], [0.3, 0.3, 0.2, 0.2]]
        assert decoder.decode(probabilities(rows))[0].text == "ba"


def test_lowercase_without_merging_only_renames():
    labels = ["", " ", "A", "B"]
    matrix = peaky(4, [2, 0, 3, 1, 2])
    with quarn.Decoder(labels, lowercase_labels=True) as decoder:
        [folded] = decoder.decode(matrix, nbest=1)
    [cased] = quarn.Decoder(labels).decode(matrix, nbest=1)
    assert folded.text == cased.text.lower() == "ab a"

    def frames(beam):
        return [(w.start_frame, w.end_frame) for w in beam.words]

    assert (folded.log_prob, frames(folded)) == (cased.log_prob, frames(cased))
