"""Text as the package reads it: labels, references and hotwords are folded
to lower case by the library (quarn.lower_case), and a model's words are
listed by it (Decoder.model_words), so the package agrees with the library
and the command-line decoder on every byte; and Python's own UTF-8 codec,
which the package decodes results with, agrees with the library on what is
UTF-8.  The tables are the ones their tests read too (tests/data/text/)."""

import os
import re
import warnings

import numpy as np
import pytest

import quarn
from support import DATA, TINY_LM

LOWER_CASE_TABLE = os.path.join(DATA, "text", "lower_case.tsv")
UTF8_TABLE = os.path.join(DATA, "text", "utf8.tsv")


def _unescaped(field):
    def byte(match):
        return b"\\" if match.group(0) == b"\\\\" else bytes([int(match.group(1), 16)])
    return re.sub(rb"\\x([0-9A-Fa-f]{2})|\\\\", byte, field.encode("utf-8"))


def _table(path, name):
    """The rows of a table of tests/data/text: (line number, fields)."""
    with open(path, encoding="utf-8") as table:
        rows = [(number, row.split("\t"))
                for number, row in enumerate(table.read().splitlines(), 1)
                if row and not row.startswith("#")]
    assert len(rows) >= 20, f"the {name} table was not read whole"
    return rows


def _cases():
    return [pytest.param(_unescaped(text), _unescaped(lower), id=f"line{number}", marks=())
            for number, (text, lower, why) in _table(LOWER_CASE_TABLE, "lower-case")]


@pytest.mark.parametrize("text,lower", _cases())
def test_lower_case_agrees_with_the_table(library, text, lower):
    assert quarn.lower_case(text, library) == lower
    # str in, str out, byte for byte the same (bytes that are not UTF-8 as
    # surrogate escapes).
    as_str = text.decode("utf-8", "surrogateescape")
    assert quarn.lower_case(as_str, library) == lower.decode("utf-8", "surrogateescape")


@pytest.mark.parametrize("text,lower", _cases())
def test_lowercase_labels_fold_as_the_table_says(library, text, lower):
    # One frame that is surely the case's label: the text is the label as
    # the library got it (shown, as every result text, with bytes that are
    # not UTF-8 replaced).
    frame = np.log(np.array([[1e-6, 1e-6, 1.0]], dtype=np.float32))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quarn.MismatchWarning)
        with quarn.Decoder([b"", b" ", text], lowercase_labels=True, library=library) as decoder:
            [best] = decoder.decode(frame, beam_width=1)
    assert best.text == lower.decode("utf-8", "replace")


def _utf8_cases():
    return [pytest.param(_unescaped(text), reads_as.split(" "), id=f"line{number}")
            for number, (text, reads_as, why) in _table(UTF8_TABLE, "UTF-8")]


@pytest.mark.parametrize("text,reads_as", _utf8_cases())
def test_pythons_utf8_codec_agrees_with_the_table(text, reads_as):
    # Valid for Python exactly when the library finds no stray byte.
    well_formed = all(item.startswith("U+") for item in reads_as)
    try:
        text.decode("utf-8")
        decodes = True
    except UnicodeDecodeError:
        decodes = False
    assert decodes == well_formed
    # Item by item: surrogateescape turns each byte that is not part of a
    # well-formed sequence into U+DC80..U+DCFF, the library's stray bytes.
    items = [f"x{ord(c) - 0xDC00:02X}" if 0xDC80 <= ord(c) <= 0xDCFF else f"U+{ord(c):04X}"
             for c in text.decode("utf-8", "surrogateescape")]
    assert items == reads_as


@pytest.mark.parametrize("text,reads_as", _utf8_cases())
def test_result_text_is_the_label_decoded_by_python(library, text, reads_as):
    # The package's result text: the library's bytes through Python's codec,
    # stray bytes replaced.  Python replaces a cut-short sequence by one
    # U+FFFD (the command-line decoder's JSON, by one per byte): the same
    # characters kept, the stray bytes marked more coarsely.
    frame = np.log(np.array([[1e-6, 1e-6, 1.0]], dtype=np.float32))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quarn.MismatchWarning)
        with quarn.Decoder([b"", b" ", text], library=library) as decoder:
            [best] = decoder.decode(frame, beam_width=1)
    assert best.text == text.decode("utf-8", "replace")
    kept = [chr(int(item[2:], 16)) for item in reads_as if item.startswith("U+")]
    assert [c for c in best.text if c != "\ufffd"] == kept


def test_lower_case_differs_from_str_lower_where_the_library_does():
    # The cases that made the package's own str.lower disagree.
    assert quarn.lower_case("İ") == "i" != "İ".lower()
    assert quarn.lower_case("ΣΟΦΟΣ") == "σοφοσ" != "ΣΟΦΟΣ".lower()


def test_lower_case_refuses_what_is_not_text(library):
    with pytest.raises(TypeError, match="str or bytes"):
        quarn.lower_case(5, library)


def test_model_words_are_the_models_unigrams(library):
    expected = []
    with open(TINY_LM, encoding="utf-8") as model:
        lines = iter(model.read().splitlines())
        for line in lines:
            if line == "\\1-grams:":
                break
        for line in lines:
            if not line or line.startswith("\\"):
                break
            word = line.split("\t")[1]
            if word not in ("<s>", "</s>", "<unk>"):
                expected.append(word)
    binary = os.path.join(DATA, "lm", "kenlm-binary", "tiny_3gram.probing.bin")
    for model in (TINY_LM, binary):
        with quarn.Decoder(["", " ", "a"], model, library=library) as decoder:
            assert sorted(decoder.model_words()) == sorted(expected), model
            # A word list changes what is known, not the model's words.
        with quarn.Decoder(["", " ", "a"], model, words=["a"], library=library) as decoder:
            assert sorted(decoder.model_words()) == sorted(expected), model


def test_model_words_need_a_model(library):
    with quarn.Decoder(["", " ", "a"], library=library) as decoder:
        with pytest.raises(quarn.ArgumentError, match="^the decoder has no language model$"):
            decoder.model_words()
    decoder.close()
    with pytest.raises(ValueError, match="closed"):
        decoder.model_words()
