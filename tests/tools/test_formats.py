"""Every accepted way to give frame matrices and labels reads the same."""
import json

import numpy as np
import pytest

from conftest import json_lines, lines, one_hot_matrix


def decode(run, labels, *files, options=()):
    r = run("--labels", labels, "--format", "json", "--nbest", 3, "--quiet", *options, *files)
    assert r.returncode == 0, r.stderr
    return [{k: v for k, v in rec.items() if k != "file"} for rec in json_lines(r.stdout)]


@pytest.fixture
def utterance(sample):
    return np.load(sample.files[3])


def write_npy(path, array, version=None):
    with open(path, "wb") as f:
        np.lib.format.write_array(f, array, version=version)
    return path


@pytest.mark.parametrize("dtype,version", [
    ("<f8", None), (">f4", None), (">f8", None), ("<f4", (2, 0)), ("<f4", (3, 0)),
])
def test_npy_variants_read_like_float32(run, sample, utterance, tmp_path, dtype, version):
    variant = write_npy(tmp_path / "variant.npy", utterance.astype(dtype), version)
    assert decode(run, sample.labels, variant) == decode(run, sample.labels, sample.files[3])


def test_raw_float32_with_shape_from_the_command_line(run, sample, utterance, tmp_path):
    raw = tmp_path / "utterance.f32"
    utterance.astype("<f4").tofile(raw)
    frames, columns = utterance.shape
    expected = decode(run, sample.labels, sample.files[3])
    assert decode(run, sample.labels, raw, options=["--columns", columns]) == expected
    assert decode(run, sample.labels, raw,
                  options=["--columns", columns, "--frames", frames]) == expected


@pytest.mark.parametrize("rewrite", [
    pytest.param(lambda text: text.rstrip(b"\n"), id="no-final-newline"),
    pytest.param(lambda text: text.replace(b"\n", b"\r\n"), id="crlf"),
    pytest.param(lambda text: text.replace(b"\n \n", b"\n|\n", 1), id="bar-delimiter"),
])
def test_label_file_spellings(run, sample, tmp_path, rewrite):
    labels = tmp_path / "labels.txt"
    labels.write_bytes(rewrite(sample.labels.read_bytes()))
    assert decode(run, labels, *sample.files) == decode(run, sample.labels, *sample.files)


def test_an_extra_empty_line_is_an_extra_blank(run, sample, tmp_path):
    labels = tmp_path / "labels.txt"
    labels.write_bytes(sample.labels.read_bytes() + b"\n")
    r = run("--labels", labels, sample.files[0])
    assert r.returncode == 2
    assert lines(r.stderr) == [
        f"quarn-decode: {labels}: vocabulary contains duplicate labels: lines 1 ('') and 30 ('') "
        "are both the blank (an empty line, '<pad>' and '[PAD]' are blanks); the last line is "
        "empty: does the file end with an extra newline?"]


@pytest.mark.parametrize("name", ["ten_seconds"])
def test_real_matrix_with_its_label_file_as_is(run, repo_data, tmp_path, name):
    base = repo_data / "emissions" / "openseq2seq-ds2" / name
    frames, columns = map(int, base.with_suffix(".shape").read_text().split())
    labels = base.with_suffix(".labels")
    raw = base.with_suffix(".f32")
    r = run("--labels", labels, "--columns", columns, raw)
    assert r.returncode == 0, r.stderr
    reference = base.with_suffix(".ref").read_text().split()
    assert reference[-1] in lines(r.stdout)[0].split()
    as_npy = write_npy(tmp_path / "m.npy", np.fromfile(raw, "<f4").reshape(frames, columns))
    assert decode(run, labels, as_npy) == decode(run, labels, raw, options=["--columns", columns])


# Label bytes and how JSON must carry them: escaped where JSON requires it,
# UTF-8 as is, and U+FFFD for each byte that is not well-formed UTF-8.
TEXT_CASES = [
    (b'"', '"'),
    (b"\\", "\\"),
    (b"\t", "\t"),
    (b"\x01", "\x01"),
    (b"\x1f", "\x1f"),
    (b"\x7f", "\x7f"),
    ("é".encode(), "é"),
    ("€".encode(), "€"),
    ("😀".encode(), "😀"),
    ("\u2028".encode(), "\u2028"),
    (b"\xff", "\ufffd"),
    (b"\x80", "\ufffd"),
    (b"\xe2\x82", "\ufffd\ufffd"),        # cut short
    (b"\xc0\xaf", "\ufffd\ufffd"),        # overlong
    (b"\xed\xa0\x80", "\ufffd" * 3),      # surrogate
    (b"\xf4\x90\x80\x80", "\ufffd" * 4),  # above U+10FFFF
]


def test_json_text_escaping(run, tmp_path):
    labels = [b"", b" ", b"a"] + [raw for raw, _ in TEXT_CASES]
    labels_path = tmp_path / "labels.txt"
    labels_path.write_bytes(b"\n".join(labels) + b"\n")
    files = []
    for i, _ in enumerate(TEXT_CASES):
        # a, the case, a, space, the case: the case inside a word and alone.
        column = 3 + i
        path = tmp_path / f"case{i:02}.npy"
        np.save(path, one_hot_matrix([2, column, 2, 1, column], len(labels)))
        files.append(path)
    r = run("--labels", labels_path, "--format", "json", "--quiet", *files)
    assert r.returncode == 0, r.stderr
    raw_lines = r.stdout.split(b"\n")[:-1]
    assert len(raw_lines) == len(TEXT_CASES)
    for raw_line, (_, text) in zip(raw_lines, TEXT_CASES):
        assert not any(b < 0x20 for b in raw_line)
        raw_line.decode("utf-8")  # a JSON text is UTF-8
        record = json.loads(raw_line)
        assert record["nbest"][0]["text"] == f"a{text}a {text}"
        assert [w["word"] for w in record["nbest"][0]["words"]] == [f"a{text}a", text]
    # Plain text passes the bytes through untouched.
    r = run("--labels", labels_path, "--quiet", *files)
    assert r.stdout.split(b"\n")[:-1] == [b"a" + raw + b"a " + raw for raw, _ in TEXT_CASES]


def test_file_names_are_escaped_too(run, sample, tmp_path):
    odd = tmp_path / 'quote"back\\slash\ttab.npy'
    odd.write_bytes(sample.files[0].read_bytes())
    [record] = json_lines(run("--labels", sample.labels, "--format", "json", odd).stdout)
    assert record["file"] == str(odd)
