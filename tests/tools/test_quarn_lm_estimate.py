"""quarn-lm estimate end to end: lmplz's ARPA bytes for the same corpus and
options, and its refusals with exit status 2 and nothing at the output path.

The references are lmplz's output (tests/data/lm/estimate, and the larger
ones through QUARN_TEST_DATA).  The build passes the tool as QUARN_LM.
"""
import gzip
import os
import subprocess
from pathlib import Path

import pytest


@pytest.fixture(scope="module")
def tool():
    value = os.environ.get("QUARN_LM")
    if not value or not Path(value).exists():
        pytest.fail("QUARN_LM is not set to the built quarn-lm; run these tests through ctest")
    return Path(value)


def read(path):
    path = Path(path)
    data = path.read_bytes()
    return gzip.decompress(data) if path.suffix == ".gz" else data


def run(tool, *args, stdin=b""):
    return subprocess.run([str(tool), "estimate", *map(str, args)], input=stdin,
                          capture_output=True, timeout=600)


SMALL = [
    ("kjv_5verses.txt", ["-o", "4", "--discount_fallback"], "kjv_5verses.o4-discount-fallback.arpa"),
    ("kjv_small.txt.gz", ["-o", "2"], "kjv_small.o2.arpa.gz"),
    ("kjv_small.txt.gz", ["-o", "4", "--prune", "0", "1", "1", "2"], "kjv_small.o4p.arpa.gz"),
]
LARGE = [
    ("kjv_ot.txt.gz", ["-o", "3", "-S", "1G"], "kjv_ot.o3.arpa.gz"),
    ("kjv_ot.txt.gz", ["-o", "5", "-S", "1G", "--prune", "0", "0", "1", "1"], "kjv_ot.o5p.arpa.gz"),
]


def three_verses_twice(repo_data):
    lines = (repo_data / "lm" / "estimate" / "kjv_5verses.txt").read_bytes().splitlines(True)
    return b"".join(lines[:3] * 2)


# A corner where lmplz's own bookkeeping shows in its output: the last
# n-gram of each lower order enters the discount statistics under its raw
# count, visible when whole sentences repeat.
def test_repeated_sentences_give_lmplz_bytes(tool, repo_data):
    done = run(tool, "-o", "3", "--discount_fallback", stdin=three_verses_twice(repo_data))
    assert done.returncode == 0, done.stderr.decode()
    reference = repo_data / "lm" / "estimate" / "kjv_3verses_twice.o3-discount-fallback.arpa"
    assert done.stdout == reference.read_bytes()


# lmplz gives a last line without its newline no </s>, and then hands that
# line's last n-grams back-off weights meant for later contexts: a wrong
# model.  Such a text is read as if the newline were there, so it gives
# lmplz's bytes for the text with its newline, pruned or not.
@pytest.mark.parametrize("options", [
    ["-o", "4", "--discount_fallback"],
    ["-o", "3", "--discount_fallback", "--prune", "0", "0", "1"],
])
def test_last_line_without_newline_reads_as_ended(tool, repo_data, options):
    text = (repo_data / "lm" / "estimate" / "kjv_5verses.txt").read_bytes()
    assert text.endswith(b"\n")
    ended = run(tool, *options, stdin=text)
    unended = run(tool, *options, stdin=text.rstrip(b"\n"))
    assert ended.returncode == 0 and unended.returncode == 0, unended.stderr.decode()
    assert unended.stdout == ended.stdout
    if options[1] == "4":
        reference = repo_data / "lm" / "estimate" / "kjv_5verses.o4-discount-fallback.arpa"
        assert unended.stdout == reference.read_bytes()


@pytest.mark.parametrize("corpus,options,reference", SMALL)
def test_small_corpora_give_lmplz_bytes(tool, repo_data, tmp_path, corpus, options, reference):
    base = repo_data / "lm" / "estimate"
    # Through standard input and output, as lmplz is usually run.
    done = run(tool, *options, stdin=read(base / corpus))
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout == read(base / reference)


@pytest.mark.parametrize("corpus,options,reference", LARGE)
def test_old_testament_gives_lmplz_bytes(tool, large_data, tmp_path, corpus, options, reference):
    text = large_data("lm/estimate/" + corpus)
    want = read(large_data("lm/estimate/" + reference))
    plain = tmp_path / "corpus.txt"
    plain.write_bytes(read(text))
    out = tmp_path / "model.arpa"
    done = run(tool, *options, "--text", plain, "--arpa", out)
    assert done.returncode == 0, done.stderr.decode()
    assert out.read_bytes() == want
    assert sorted(p.name for p in tmp_path.iterdir()) == ["corpus.txt", "model.arpa"]


@pytest.mark.parametrize("options,corpus,message", [
    (["-o", "4"], "five verses",
     "2-gram discount out of range for adjusted count 3: -0.68000007"),
    (["-o", "4"], "three verses",
     "Could not calculate Kneser-Ney discounts for 3-grams with adjusted count 4 because we "
     "didn't observe any 3-grams with adjusted count 3"),
    (["-o", "2"], b"in the <s> beginning\n", "Special word <s> is not allowed"),
    (["-o", "2"], b"in the beginning </s>\n", "Special word </s> is not allowed"),
    (["-o", "2"], b"<unk> in the beginning\n", "Special word <unk> is not allowed"),
    (["-o", "3"], b"", "the corpus has no words"),
    (["-o", "3"], b"\n \t\n\n", "the corpus has no words"),
    (["-o", "0"], "five verses", "the order must be 1 to 6"),
    (["-o", "7"], "five verses", "the order must be 1 to 6"),
    (["-o", "x"], "five verses", "bad order: x"),
    ([], "five verses", "estimate needs the order"),
    (["-o", "3", "--prune", "0", "2", "1"], "five verses", "non-decreasing"),
    (["-o", "2", "--prune", "0", "1", "1"], "five verses",
     "pruning thresholds for orders 1 through 3 but the model only has order 2"),
    (["-o", "2", "--prune", "one"], "five verses", "Bad pruning threshold one"),
    (["-o", "2", "--prune"], "five verses", "--prune needs at least one threshold"),
    (["-o", "4", "--discount_fallback", "1.5"], "five verses",
     "The discount for count 1 was parsed as 1.5 which is not in the range [0, 1]"),
    (["-o", "4", "--discount_fallback", "0.5", "1", "1.5", "2"], "five verses",
     "at most three fallback discounts"),
    (["-o", "2", "--interpolate_unigrams", "maybe"], "five verses", "takes 0 or 1"),
    (["-o", "2", "--verbose"], "five verses", "unknown option --verbose"),
    (["-o", "2", "--text"], "five verses", "--text needs a value"),
    (["-o", "2", "--binary", "hash", "x.bin"], "five verses", "--binary takes probing or trie"),
    (["-o", "2", "--binary", "trie"], "five verses", "--binary needs an output file"),
    (["-o", "2", "--binary", "trie", "-q", "300", "x.bin"], "five verses", "bad number of bits"),
])
def test_refusals(tool, repo_data, tmp_path, options, corpus, message):
    lines = (repo_data / "lm" / "estimate" / "kjv_5verses.txt").read_bytes().splitlines(True)
    if corpus == "five verses":
        corpus = b"".join(lines)
    elif corpus == "three verses":
        corpus = b"".join(lines[:3])
    # A file already at the output path is left as it was.
    out = tmp_path / "model.arpa"
    out.write_bytes(b"earlier model\n")
    if options[-1:] != ["--text"]:
        options = options + ["--arpa", out]
    done = run(tool, *options, stdin=corpus)
    assert done.returncode == 2
    assert message in done.stderr.decode()
    assert done.stdout == b""
    assert out.read_bytes() == b"earlier model\n"
    assert [p.name for p in tmp_path.iterdir()] == ["model.arpa"]
    # Nor does a refusal leave anything where there was nothing.
    out.unlink()
    done = run(tool, *options, stdin=corpus)
    assert done.returncode == 2
    assert list(tmp_path.iterdir()) == []


def test_options_in_their_other_spellings_change_nothing(tool, repo_data, tmp_path):
    base = repo_data / "lm" / "estimate"
    corpus = tmp_path / "corpus.txt"
    corpus.write_bytes(read(base / "kjv_small.txt.gz"))
    out = tmp_path / "model.arpa"
    done = run(tool, "--order=4", "--prune=0", "--prune", "0", "1", "1", "2",
               "--interpolate_unigrams", "1", "-T", tmp_path, "--text", corpus, "--arpa", out)
    assert done.returncode == 0, done.stderr.decode()
    assert out.read_bytes() == read(base / "kjv_small.o4p.arpa.gz")
    # Fallback discounts given explicitly, the defaults.
    done = run(tool, "-o", "4", "--discount_fallback", "0.5", "1", "1.5",
               stdin=(base / "kjv_5verses.txt").read_bytes())
    assert done.stdout == (base / "kjv_5verses.o4-discount-fallback.arpa").read_bytes()


def test_skipped_symbols_and_unigrams_not_interpolated(tool, repo_data):
    verses = (repo_data / "lm" / "estimate" / "kjv_5verses.txt").read_bytes()
    marked = verses.replace(b" the ", b" the <unk> ", 1).replace(b"\n", b" </s>\n", 2)
    plain = run(tool, "-o", "3", "--discount_fallback", stdin=verses)
    skipped = run(tool, "-o", "3", "--discount_fallback", "--skip_symbols", stdin=marked)
    assert skipped.returncode == 0
    assert skipped.stdout == plain.stdout
    assert skipped.stderr.decode().count("are read as whitespace") == 1
    # Without interpolation the uniform share goes to <unk>: it rises, the
    # others fall.
    sri = run(tool, "-o", "3", "--discount_fallback", "--interpolate_unigrams", "0",
              stdin=verses)
    assert sri.returncode == 0

    def unigrams(arpa):
        part = arpa.decode().split("\\1-grams:\n")[1].split("\n\n")[0]
        return {f[1]: float(f[0]) for f in (line.split("\t") for line in part.splitlines())}
    a, b = unigrams(plain.stdout), unigrams(sri.stdout)
    assert b["<unk>"] > a["<unk>"]
    assert all(b[w] < a[w] for w in a if w not in ("<unk>", "<s>"))


def test_estimated_model_loads_for_query(tool, repo_data, tmp_path):
    out = tmp_path / "model.arpa"
    done = run(tool, "-o", "3", "--arpa", out,
               stdin=read(repo_data / "lm" / "estimate" / "kjv_small.txt.gz"))
    assert done.returncode == 0, done.stderr.decode()
    query = subprocess.run([str(tool), "query", str(out)], input=b"in the beginning god\n",
                           capture_output=True, timeout=60)
    assert query.returncode == 0, query.stderr.decode()
    first = query.stdout.decode().splitlines()[0]
    # Every word known, the trigram "the beginning god" found whole.
    assert first.endswith("OOV: 0")
    assert "god=6 3 " in first


@pytest.mark.parametrize("binary_options", [
    ["probing"],
    ["trie"],
    ["trie", "-q", "8", "-b", "8", "-a", "22"],
])
def test_binary_output_is_the_estimate_built(tool, repo_data, tmp_path, binary_options):
    """--binary writes what `build` writes from the estimate's ARPA text
    (whose bytes are lmplz's, and `build`'s are build_binary's)."""
    corpus = (repo_data / "lm" / "estimate" / "kjv_5verses.txt").read_bytes()
    out = tmp_path / "direct.bin"
    arpa = tmp_path / "model.arpa"
    done = run(tool, "-o", "4", "--discount_fallback", "--arpa", arpa,
               "--binary", *binary_options, out, stdin=corpus)
    assert done.returncode == 0, done.stderr.decode()
    assert arpa.read_bytes() == (repo_data / "lm" / "estimate" /
                                 "kjv_5verses.o4-discount-fallback.arpa").read_bytes()
    built = tmp_path / "built.bin"
    kind, bits = binary_options[0], binary_options[1:]
    done = subprocess.run([str(tool), "build", *bits, kind, str(arpa), str(built)],
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    assert out.read_bytes() == built.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["built.bin", "direct.bin", "model.arpa"]
    # Only the binary model asked for: no ARPA file is left behind.
    only = tmp_path / "only.bin"
    done = run(tool, "-o", "4", "--discount_fallback", "--binary", *binary_options, only,
               stdin=corpus)
    assert done.returncode == 0, done.stderr.decode()
    assert only.read_bytes() == built.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "built.bin", "direct.bin", "model.arpa", "only.bin"]


def test_binary_output_is_lmplz_then_build_binary(tool, repo_data, tmp_path):
    base = repo_data / "lm" / "estimate"
    out = tmp_path / "model.bin"
    done = run(tool, "-o", "4", "--discount_fallback", "--binary", "trie", "-q", "8", "-b", "8",
               "-a", "22", out, stdin=(base / "kjv_5verses.txt").read_bytes())
    assert done.returncode == 0, done.stderr.decode()
    assert out.read_bytes() == (base / "kjv_5verses.o4-discount-fallback.trie-q8b8-a22.bin").read_bytes()
