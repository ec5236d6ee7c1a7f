"""Text as quarn-decode reads it: --lowercase-labels folds every label
exactly as the library lower-cases words for the model, and UTF-8 is told
from stray bytes by the library's own rules, checked with the tables the
library's and the Python package's tests read too (tests/data/text/)."""
import json
import re

import numpy as np


def _unescaped(field):
    def byte(match):
        return b"\\" if match.group(0) == b"\\\\" else bytes([int(match.group(1), 16)])
    return re.sub(rb"\\x([0-9A-Fa-f]{2})|\\\\", byte, field.encode("utf-8"))


def _table(path, name):
    """The rows of a table of tests/data/text: (line number, fields)."""
    rows = [(number, row.split("\t"))
            for number, row in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
            if row and not row.startswith("#")]
    assert len(rows) >= 20, f"the {name} table was not read whole"
    return rows


def lower_case_cases(repo_data):
    return [(_unescaped(text), _unescaped(lower), f"line {number}: {why}")
            for number, (text, lower, why)
            in _table(repo_data / "text" / "lower_case.tsv", "lower-case")]


def test_lowercase_labels_fold_as_the_library_does(run, repo_data, tmp_path):
    # One label per case beside the blank and the space; one frame that is
    # surely that label, so the output is the label as the library got it.
    matrix = tmp_path / "m.npy"
    np.save(matrix, np.log(np.array([[1e-6, 1e-6, 1.0]], dtype=np.float32)))
    for text, lower, why in lower_case_cases(repo_data):
        labels = tmp_path / "labels.txt"
        labels.write_bytes(b"\n \n" + text + b"\n")
        r = run("--labels", labels, "--lowercase-labels", "--quiet", matrix)
        assert r.returncode == 0, (why, r.stderr)
        assert r.stdout == lower + b"\n", why
        # Unfolded, the label comes back as it was written.
        r = run("--labels", labels, "--quiet", matrix)
        assert r.returncode == 0, (why, r.stderr)
        assert r.stdout == text + b"\n", why


def utf8_cases(repo_data):
    """tests/data/text/utf8.tsv: (bytes, items they read as, why)."""
    return [(_unescaped(text), reads_as.split(" "), f"line {number}: {why}")
            for number, (text, reads_as, why) in _table(repo_data / "text" / "utf8.tsv", "UTF-8")]


def _item_bytes(item):
    """A table item as bytes: the character's UTF-8 or the stray byte."""
    value = int(item[2:] if item.startswith("U+") else item[1:], 16)
    return chr(value).encode("utf-8") if item.startswith("U+") else bytes([value])


def test_json_keeps_well_formed_utf8_and_replaces_each_stray_byte(run, repo_data, tmp_path):
    # Every case a label; one input per case whose one frame is surely it.
    cases = utf8_cases(repo_data)
    labels = tmp_path / "labels.txt"
    labels.write_bytes(b"\n \n" + b"\n".join(text for text, _, _ in cases) + b"\n")
    files = []
    for i in range(len(cases)):
        frame = np.full((1, 2 + len(cases)), 1e-6, dtype=np.float32)
        frame[0, 2 + i] = 1.0
        files.append(tmp_path / f"case{i:02}.npy")
        np.save(files[-1], np.log(frame))
    r = run("--labels", labels, "--format", "json", "--quiet", *files)
    assert r.returncode == 0, r.stderr
    records = [json.loads(line) for line in r.stdout.splitlines()]
    assert len(records) == len(cases)
    for record, (text, reads_as, why) in zip(records, cases):
        expected = "".join(_item_bytes(item).decode("utf-8") if item.startswith("U+")
                           else "\ufffd" for item in reads_as)
        assert record["nbest"][0]["text"] == expected, why


def test_hotword_warnings_name_each_stray_byte(run, repo_data, tmp_path):
    # Labels that write none of the cases' characters: the warning names
    # every character once and every stray byte where it stands.
    labels = tmp_path / "labels.txt"
    labels.write_bytes(b"\n \nz\n")
    matrix = tmp_path / "m.npy"
    np.save(matrix, np.log(np.array([[1e-6, 1e-6, 1.0]], dtype=np.float32)))
    for text, reads_as, why in utf8_cases(repo_data):
        missing = []
        for item in reads_as:
            if item.startswith("x") or _item_bytes(item) not in missing:
                missing.append(_item_bytes(item))
        # Bytes that are not UTF-8 reach the tool's arguments as they are.
        hotword = text.decode("utf-8", "surrogateescape")
        r = run("--labels", labels, "--hotword", hotword, "--quiet", matrix)
        assert r.returncode == 0, (why, r.stderr)
        warning = (b"quarn-decode: warning: hotword '" + text + b"' holds " +
                   b", ".join(b"'" + piece + b"'" for piece in missing) +
                   b", which no label writes, so it can never match")
        assert r.stderr.splitlines() == [warning], why
