"""quarn.estimate_lm: text to a model lmplz would write, byte for byte, that
a Decoder loads as it is; refusals raise with the tool's reason and leave
nothing at the output path."""
import gzip
import os

import numpy as np
import pytest

import quarn
from support import DATA, log_softmax, peaky, spell

ESTIMATE = os.path.join(DATA, "lm", "estimate")


def verses():
    with open(os.path.join(ESTIMATE, "kjv_5verses.txt"), "rb") as f:
        return f.read()


def reference(name):
    with open(os.path.join(ESTIMATE, name), "rb") as f:
        data = f.read()
    return gzip.decompress(data) if name.endswith(".gz") else data


@pytest.mark.parametrize("source", ["path", "str lines", "bytes lines without newlines"])
def test_every_form_of_text_gives_lmplz_bytes(library_path, tmp_path, source):
    if source == "path":
        text = os.path.join(ESTIMATE, "kjv_5verses.txt")
    elif source == "str lines":
        text = verses().decode("utf-8").splitlines(True)
    else:
        text = iter(verses().splitlines())  # a generator: read once
    out = tmp_path / "model.arpa"
    got = quarn.estimate_lm(text, 4, out, discount_fallback=True, library=library_path)
    assert got == os.fspath(out)
    assert out.read_bytes() == reference("kjv_5verses.o4-discount-fallback.arpa")


def test_pruned_estimate_gives_lmplz_bytes(library_path, tmp_path):
    corpus = tmp_path / "corpus.txt"
    corpus.write_bytes(reference("kjv_small.txt.gz"))
    out = quarn.estimate_lm(corpus, 4, tmp_path / "model.arpa", prune=[0, 1, 1, 2],
                            library=library_path)
    with open(out, "rb") as f:
        assert f.read() == reference("kjv_small.o4p.arpa.gz")


def test_binary_model_gives_build_binary_bytes_and_decodes(library_path, tmp_path):
    out = quarn.estimate_lm(os.path.join(ESTIMATE, "kjv_5verses.txt"), 4,
                            tmp_path / "model.bin", discount_fallback=True, binary="trie",
                            quantize_bits=8, backoff_bits=8, pointer_bits=22,
                            library=library_path)
    with open(out, "rb") as f:
        assert f.read() == reference("kjv_5verses.o4-discount-fallback.trie-q8b8-a22.bin")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.bin"]


def test_estimated_model_guides_a_decode(library_path, tmp_path):
    # A word the frames leave in doubt between two spellings: the model
    # estimated from text holding one of them picks it.
    labels = ["", " "] + list("abcdefghijklmnopqrstuvwxyz")
    lines = ["the light was good", "god saw the light", "let there be light"] * 3
    model = quarn.estimate_lm(lines, 3, tmp_path / "model.arpa", discount_fallback=True,
                              library=library_path)
    col = labels.index
    scores = np.array(peaky(len(labels), spell("god saw the light", labels)), dtype=np.float64)
    # The frame of the "i" of "light" is as likely an "e".
    rows = [i for i, row in enumerate(scores) if row.argmax() == col("i")]
    assert len(rows) == 1
    scores[rows[0], col("e")] = scores[rows[0], col("i")]
    logits = log_softmax(scores).astype(np.float32)
    with quarn.Decoder(labels, library=library_path) as plain, \
            quarn.Decoder(labels, lm_path=model, library=library_path) as guided:
        assert guided.decode(logits)[0].text == "god saw the light"
        texts = {beam.text for beam in plain.decode(logits)}
        assert "god saw the leght" in texts  # the frames alone allow both


@pytest.mark.parametrize("text,options,error,words", [
    (["in the <s> beginning"], {}, quarn.InputError, "Special word <s>"),
    ([" ", ""], {}, quarn.InputError, "the corpus has no words"),
    (None, {}, quarn.InputError, "discount"),  # five verses, no fallback
    (["a b"], {"order": 7}, quarn.ArgumentError, "order must be 1 to 6"),
    (["a b"], {"binary": "hash"}, quarn.ArgumentError, "binary must be"),
    (["a b"], {"quantize_bits": 8}, quarn.ArgumentError, "give binary='trie'"),
])
def test_refusals_raise_and_write_nothing(library_path, tmp_path, text, options, error, words):
    out = tmp_path / "model.arpa"
    order = options.pop("order", 4)
    with pytest.raises(error, match=words):
        quarn.estimate_lm(verses().decode("utf-8").splitlines() if text is None else text,
                          order, out, library=library_path, **options)
    assert list(tmp_path.iterdir()) == []


def test_tool_named_by_environment_must_exist(library_path, tmp_path, monkeypatch):
    monkeypatch.setenv("QUARN_LM", str(tmp_path / "missing"))
    with pytest.raises(quarn.ToolNotFoundError, match="QUARN_LM"):
        quarn.estimate_lm(["a b"], 2, tmp_path / "m.arpa", library=library_path)
