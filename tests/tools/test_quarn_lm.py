"""quarn-lm end to end: build writes KenLM's bytes, query prints KenLM's
numbers, info describes the file, and bad input is refused plainly.

The build passes the tool as QUARN_LM; the data is the repository's
(tests/data).
"""
import os
import struct
import subprocess
from pathlib import Path

import pytest


def _env_path(variable):
    value = os.environ.get(variable)
    if not value:
        pytest.fail(f"{variable} is not set; run these tests through ctest")
    return Path(value)


@pytest.fixture(scope="module")
def tool():
    path = _env_path("QUARN_LM")
    if not path.exists():
        pytest.fail(f"QUARN_LM={path} does not exist; build quarn-lm first")
    return path


@pytest.fixture(scope="module")
def data(repo_data):
    return repo_data


def run(tool, *args, stdin=b""):
    return subprocess.run([str(tool), *map(str, args)], input=stdin,
                          capture_output=True, timeout=120)


@pytest.mark.parametrize("options,arpa,binary", [
    (["probing"], "test.arpa", "test.probing.bin"),
    (["-q", "8", "-b", "8", "-a", "22", "trie"], "test.arpa", "test.trie-q8b8-a22.bin"),
    (["-a", "64", "trie"], "tiny_3gram.arpa", "tiny_3gram.trie-a64.bin"),
])
def test_build_writes_kenlm_bytes(tool, data, tmp_path, options, arpa, binary):
    out = tmp_path / binary
    done = run(tool, "build", *options, data / "lm" / arpa, out)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stderr == b""  # no progress lines unless on a terminal
    assert out.read_bytes() == (data / "lm" / "kenlm-binary" / binary).read_bytes()


def table_rows(path):
    rows = {}
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        next(f)
        next(f)
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[1] != "bos":
                continue
            rows.setdefault(int(fields[0]), []).append(
                (int(fields[6]), int(fields[9]), fields[8]))
    return rows


def f32(text):
    return struct.unpack("f", struct.pack("f", float(text)))[0]


def test_query_prints_kenlm_scores(tool, data):
    model = data / "lm" / "kenlm-binary" / "tiny_3gram.trie-q4b4.bin"
    sentences = (data / "kenlm-scores" / "sentences_tiny.txt").read_bytes().split(b"\n")
    # Sentences of plain words, so query's splitting matches the table's.
    chosen = [i for i, s in enumerate(sentences[:400])
              if s and b"  " not in s and not s.startswith(b" ") and not s.endswith(b" ")
              and all(32 < c < 127 for c in s.replace(b" ", b"x"))][:40]
    assert len(chosen) >= 10
    stdin = b"".join(sentences[i] + b"\n" for i in chosen)
    done = run(tool, "query", model, stdin=stdin)
    assert done.returncode == 0, done.stderr.decode()
    lines = done.stdout.decode().split("\n")
    rows = table_rows(data / "kenlm-scores" / "tiny_3gram.trie-q4b4.tiny.tsv")
    for line_number, sentence in enumerate(chosen):
        line = lines[line_number]
        words, total = line.split("\tTotal: ")
        printed = [w.rsplit("=", 1)[1].split(" ") for w in words.split("\t")]
        expected = rows[sentence]
        assert len(printed) == len(expected)
        for (index, length, score), (kindex, klength, kscore) in zip(printed, expected):
            assert int(index) == kindex
            assert int(length) == klength
            assert f32(score) == f32(kscore)
            assert len(score) <= len(kscore)  # the shortest text that reads back
    assert lines[len(chosen)].startswith("Perplexity including OOVs:\t")
    assert lines[len(chosen) + 3] == f"Tokens:\t{sum(len(rows[i]) for i in chosen)}"


def test_info_describes_the_file(tool, data):
    done = run(tool, "info", data / "lm" / "kenlm-binary" / "test.trie-q8b8-a22.bin")
    assert done.returncode == 0
    text = done.stdout.decode()
    for part in ["trie with quantization and array-compressed pointers", "order: 5",
                 "ngram 1=37", "ngram 2=52", "8 probability bits, 8 back-off bits",
                 "size: 8816 bytes"]:
        assert part in text


def test_bad_input(tool, data, tmp_path):
    done = run(tool, "info", data / "lm" / "bad" / "truncated_binary.probing.bin")
    assert done.returncode == 1
    assert b"cut short" in done.stderr
    done = run(tool, "build", "trie", data / "lm" / "bad" / "nan_prob.arpa", tmp_path / "x.bin")
    assert done.returncode == 1
    assert b"line 21" in done.stderr
    assert not (tmp_path / "x.bin").exists()
    done = run(tool, "build", "-q", "trie", data / "lm" / "test.arpa", tmp_path / "y.bin")
    assert done.returncode == 2
    done = run(tool, "frobnicate")
    assert done.returncode == 2
    assert b"usage:" in done.stderr
