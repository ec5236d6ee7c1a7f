"""Bad input never crashes the tool: one clear line naming the file and the
problem, and a non-zero exit status."""
import struct

import numpy as np
import pytest

from conftest import json_lines, lines

NPY_MAGIC = b"\x93NUMPY"


def npy_bytes(header, data=b"", version=(1, 0)):
    """A .npy file with a hand-written header dict."""
    text = header.encode("latin1")
    text += b" " * ((64 - (10 + len(text) + 1) % 64) % 64) + b"\n"
    size = struct.pack("<H", len(text)) if version[0] == 1 else struct.pack("<I", len(text))
    return NPY_MAGIC + bytes(version) + size + text + data


def sample_npy(sample):
    return sample.files[0].read_bytes()


def f32_header(shape):
    return "{'descr': '<f4', 'fortran_order': False, 'shape': %s, }" % (shape,)


# (name, bytes of a matrix file named x.npy, expected problem after "PATH: ")
BAD_NPY = [
    ("not-npy", lambda s: b"frame,scores\n1,2\n", "not a NumPy .npy file"),
    ("empty", lambda s: b"", "not a NumPy .npy file"),
    ("truncated-header", lambda s: sample_npy(s)[:40], "malformed .npy file: truncated header"),
    ("truncated-data", lambda s: npy_bytes(f32_header((3, 29)), bytes(3 * 29 * 4 - 6)),
     "malformed .npy file: shape (3, 29) of float32 needs 348 data bytes, the file holds 342"),
    ("trailing-data", lambda s: npy_bytes(f32_header((3, 29)), bytes(3 * 29 * 4 + 8)),
     "malformed .npy file: shape (3, 29) of float32 needs 348 data bytes, the file holds 356"),
    ("truncated-float64", lambda s: npy_bytes(
        "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 29), }", bytes(3 * 29 * 4)),
     "malformed .npy file: shape (3, 29) of float64 needs 696 data bytes, the file holds 348"),
    ("version", lambda s: npy_bytes(f32_header((1, 29)), version=(9, 0)),
     "unsupported .npy format version 9.0"),
    ("int-dtype", lambda s: npy_bytes(
        "{'descr': '<i4', 'fortran_order': False, 'shape': (2, 29), }", bytes(232)),
     "unsupported dtype '<i4': need float32 ('<f4') or float64 ('<f8')"),
    ("half-dtype", lambda s: npy_bytes(
        "{'descr': '<f2', 'fortran_order': False, 'shape': (2, 29), }", bytes(116)),
     "unsupported dtype '<f2'"),
    ("structured", lambda s: npy_bytes(
        "{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (2, 29), }"),
     "malformed .npy header: structured dtypes are not supported"),
    ("fortran", lambda s: npy_bytes(
        "{'descr': '<f4', 'fortran_order': True, 'shape': (2, 29), }", bytes(232)),
     "Fortran-order array: save it in C order"),
    ("one-dim", lambda s: npy_bytes(f32_header((29,)), bytes(116)),
     "1-dimensional array: need 2 dimensions (frames x columns)"),
    ("three-dim", lambda s: npy_bytes(f32_header((2, 29, 1)), bytes(232)),
     "3-dimensional array: need 2 dimensions (frames x columns)"),
    ("scalar", lambda s: npy_bytes(f32_header(()), bytes(4)),
     "0-dimensional array: need 2 dimensions (frames x columns)"),
    ("header-garbage", lambda s: npy_bytes("{'descr': '<f4', 'fortran_order': maybe}"),
     "malformed .npy header: 'fortran_order' is neither True nor False"),
    ("header-unclosed", lambda s: npy_bytes("{'descr': '<f4', 'shape': (2, 29"),
     "malformed .npy header: expected ')' to close 'shape'"),
    ("header-no-shape", lambda s: npy_bytes("{'descr': '<f4', 'fortran_order': False}"),
     "malformed .npy header: no 'shape'"),
    ("negative-dim", lambda s: npy_bytes(f32_header("(-2, 29)")),
     "malformed .npy header: 'shape' holds something other than non-negative integers"),
    ("huge-shape", lambda s: npy_bytes(f32_header((2**31 - 1, 2**31 - 1)), bytes(64)),
     "malformed .npy file: shape (2147483647, 2147483647) of float32 needs"),
    ("too-large", lambda s: npy_bytes(f32_header((2**40, 29)), bytes(64)),
     "array of shape (1099511627776, 29) is too large"),
    ("wrong-columns", lambda s: npy_bytes(f32_header((2, 28)), bytes(224)),
     "logits have 28 columns, vocabulary needs 29"),
    ("no-frames", lambda s: npy_bytes(f32_header((0, 29))), "no frames to decode"),
]


@pytest.mark.parametrize("content,problem", [c[1:] for c in BAD_NPY],
                         ids=[c[0] for c in BAD_NPY])
def test_bad_npy_file(run, sample, tmp_path, content, problem):
    path = tmp_path / "x.npy"
    path.write_bytes(content(sample))
    r = run("--labels", sample.labels, path)
    assert r.returncode == 1
    [line] = lines(r.stderr)
    assert line.startswith(f"quarn-decode: {path}: {problem}")


@pytest.mark.parametrize("setup,options,problem", [
    (lambda d: None, [], "cannot open: No such file or directory"),
    (lambda d: (d / "x.f32").mkdir(), ["--columns", 29], "is a directory, not a file"),
    (lambda d: (d / "x.f32").write_bytes(bytes(4 * 29 * 3 + 8)), ["--columns", 29],
     "356 bytes are not a whole number of frames of 29 float32 columns"),
    (lambda d: (d / "x.f32").write_bytes(bytes(4 * 29 * 3)), ["--columns", 29, "--frames", 4],
     "holds 3 frames of 29 columns, --frames says 4"),
    (lambda d: (d / "x.f32").write_bytes(bytes(4 * 28 * 3)), ["--columns", 28],
     "logits have 28 columns, vocabulary needs 29"),
    (lambda d: (d / "x.f32").write_bytes(b""), ["--columns", 29], "no frames to decode"),
    (lambda d: (d / "x.f32").write_bytes(bytes(8)), [],
     "raw float32 input needs --columns"),
], ids=["missing", "directory", "ragged", "frame-count", "wrong-columns", "empty", "no-shape"])
def test_bad_raw_file(run, sample, tmp_path, setup, options, problem):
    setup(tmp_path)
    path = tmp_path / "x.f32"
    r = run("--labels", sample.labels, *options, path)
    assert r.returncode == 1
    [line] = lines(r.stderr)
    assert line.startswith(f"quarn-decode: {path}: {problem}")


def test_missing_blank_is_explained(run, sample, tmp_path):
    # 29 lines without an empty one: the library appends a blank column.
    labels = tmp_path / "labels.txt"
    labels.write_text("\n".join(["_x"] + [" "] + list("abcdefghijklmnopqrstuvwxyz'")) + "\n")
    r = run("--labels", labels, sample.files[0])
    assert r.returncode == 1
    assert lines(r.stderr) == [
        f"quarn-decode: {sample.files[0]}: logits have 29 columns, vocabulary needs 30 "
        "(the labels file has 29 labels and no blank, so a blank column was added)"]


def write(path, content):
    path.write_bytes(content)
    return path


# Problems with the files every input needs: reported once, exit status 2.
@pytest.mark.parametrize("make_args,problem", [
    (lambda d, s: ["--labels", d / "none.txt"], "{d}/none.txt: cannot open: No such file"),
    (lambda d, s: ["--labels", d], "{d}: is a directory, not a file"),
    (lambda d, s: ["--labels", write(d / "l.txt", b"")],
     "{d}/l.txt: no labels: the file is empty"),
    (lambda d, s: ["--labels", write(d / "l.txt", b"\na\0b\n")],
     "{d}/l.txt: line 2 contains a NUL byte"),
    (lambda d, s: ["--labels", write(d / "l.txt", b"\na\na\n")],
     "{d}/l.txt: vocabulary contains duplicate labels"),
    (lambda d, s: ["--labels", write(d / "l.txt", b"\na\n##b\n")],
     "{d}/l.txt: '##'-style sub-word vocabularies are not supported"),
    (lambda d, s: ["--labels", write(d / "l.txt", b"\na\na\n"), "--lm", s.lm],
     "{d}/l.txt: vocabulary contains duplicate labels"),
    (lambda d, s: ["--labels", s.labels, "--lm", d / "none.arpa"],
     "could not load language model {d}/none.arpa: "),
    (lambda d, s: ["--labels", s.labels, "--lm", write(d / "bad.arpa", b"not a model\n")],
     "could not load language model {d}/bad.arpa: "),
    (lambda d, s: ["--labels", s.labels, "--lm", s.lm, "--words-file", d / "w.txt"],
     "{d}/w.txt: cannot open: No such file"),
    (lambda d, s: ["--labels", s.labels, "--hotwords-file", d / "h.txt"],
     "{d}/h.txt: cannot open: No such file"),
    (lambda d, s: ["--labels", s.labels, "--manifest", d / "m.txt"],
     "{d}/m.txt: cannot open: No such file"),
    (lambda d, s: ["--labels", s.labels, "--manifest", write(d / "m.txt", b"\n\n")],
     "{d}/m.txt: lists no matrix files"),
], ids=["labels-missing", "labels-directory", "labels-empty", "labels-nul", "labels-duplicate",
        "labels-wordpiece", "labels-checked-before-model", "model-missing", "model-malformed",
        "words-missing", "hotwords-missing", "manifest-missing", "manifest-empty"])
def test_setup_errors(run, sample, tmp_path, make_args, problem):
    r = run(*make_args(tmp_path, sample), sample.files[0])
    assert r.returncode == 2
    [line] = lines(r.stderr)
    assert line.startswith("quarn-decode: " + problem.format(d=tmp_path))
    assert r.stdout == b""


def bad_batch(sample, tmp_path):
    broken = tmp_path / "broken.npy"
    broken.write_bytes(sample.files[1].read_bytes()[:100])
    manifest = tmp_path / "manifest.txt"
    entries = [sample.files[0], tmp_path / "missing.npy", sample.files[2], broken,
               sample.files[4]]
    manifest.write_text("".join(f"{p}\n" for p in entries))
    return manifest, entries


def test_batch_reports_bad_utterances_and_decodes_the_rest(run, sample, tmp_path):
    manifest, entries = bad_batch(sample, tmp_path)
    r = run("--labels", sample.labels, "--manifest", manifest)
    assert r.returncode == 1
    assert lines(r.stdout) == [sample.best_paths[0], "", sample.best_paths[2], "",
                               sample.best_paths[4]]
    errors = lines(r.stderr)
    assert errors[:2] == [
        f"quarn-decode: {entries[1]}: cannot open: No such file or directory",
        f"quarn-decode: {entries[3]}: malformed .npy file: truncated header"]
    assert errors[2].startswith("quarn-decode: 5 utterances (2 failed), ")
    assert len(errors) == 3


def test_batch_json_marks_failed_utterances(run, sample, tmp_path):
    manifest, entries = bad_batch(sample, tmp_path)
    r = run("--labels", sample.labels, "--manifest", manifest, "--format", "json", "--quiet",
            "--jobs", 2)
    assert r.returncode == 1
    records = json_lines(r.stdout)
    assert [rec["file"] for rec in records] == [str(p) for p in entries]
    assert records[1] == {"file": str(entries[1]),
                          "error": f"{entries[1]}: cannot open: No such file or directory"}
    assert "nbest" not in records[3] and "truncated header" in records[3]["error"]
    assert [records[i]["nbest"][0]["text"] for i in (0, 2, 4)] == \
        [sample.best_paths[i] for i in (0, 2, 4)]
    assert len(lines(r.stderr)) == 2  # the two problems, no summary with --quiet
