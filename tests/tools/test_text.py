"""Text as quarn-decode reads it: --lowercase-labels folds every label
exactly as the library lower-cases words for the model, checked with the
table the library's and the Python package's tests read too
(tests/data/text/lower_case.tsv)."""
import re

import numpy as np
import pytest


def _unescaped(field):
    def byte(match):
        return b"\\" if match.group(0) == b"\\\\" else bytes([int(match.group(1), 16)])
    return re.sub(rb"\\x([0-9A-Fa-f]{2})|\\\\", byte, field.encode("utf-8"))


def lower_case_cases(repo_data):
    cases = []
    table = repo_data / "text" / "lower_case.tsv"
    for number, row in enumerate(table.read_text(encoding="utf-8").splitlines(), 1):
        if not row or row.startswith("#"):
            continue
        text, lower, why = row.split("\t")
        cases.append((_unescaped(text), _unescaped(lower), f"line {number}: {why}"))
    assert len(cases) >= 20, "the lower-case table was not read whole"
    return cases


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
