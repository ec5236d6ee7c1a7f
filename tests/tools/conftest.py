"""Shared helpers of the quarn-decode end-to-end tests.

The build passes where things are through the environment: QUARN_DECODE (the
tool) and QUARN_SAMPLE_DIR (the generated sample).  Small test data is in the
repository (tests/data); large data is found through QUARN_TEST_DATA (the
large_data fixture).
"""
import json
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

# Column order of the sample's labels.txt: blank, space, a-z, apostrophe.
SAMPLE_ALPHABET = " abcdefghijklmnopqrstuvwxyz'"


def _required_path(variable):
    value = os.environ.get(variable)
    if not value:
        pytest.fail(f"{variable} is not set; run these tests through ctest")
    path = Path(value)
    if not path.exists():
        pytest.fail(f"{variable}={value} does not exist; build the project "
                    f"(cmake --build) and run these tests through ctest")
    return path


@dataclass
class Sample:
    dir: Path
    labels: Path
    manifest: Path
    lm: Path
    files: list          # matrix paths in manifest order
    references: list     # what was said
    best_paths: list     # what the best frame labels spell
    alignments: dict     # file name -> [(word, start, end)]
    lm_words: set        # unigrams of the sample model

    def rare_words(self):
        """Said words the model does not know: only a hotword can fix them."""
        return sorted({w for ref in self.references for w in ref.split()} - self.lm_words)


def _arpa_unigrams(path):
    words, in_unigrams = set(), False
    for line in path.read_text().splitlines():
        if line.startswith("\\"):
            in_unigrams = line == "\\1-grams:"
            continue
        if in_unigrams and line.strip():
            words.add(line.split("\t")[1])
    return words


@pytest.fixture(scope="session")
def sample():
    d = _required_path("QUARN_SAMPLE_DIR")
    names = (d / "manifest.txt").read_text().split()
    alignments = {}
    for row in (d / "alignments.tsv").read_text().splitlines()[1:]:
        name, word, start, end = row.split("\t")
        alignments.setdefault(name, []).append((word, int(start), int(end)))
    return Sample(
        dir=d,
        labels=d / "labels.txt",
        manifest=d / "manifest.txt",
        lm=d / "sample.arpa",
        files=[d / n for n in names],
        references=(d / "references.txt").read_text().splitlines(),
        best_paths=(d / "best_paths.txt").read_text().splitlines(),
        alignments=alignments,
        lm_words=_arpa_unigrams(d / "sample.arpa"),
    )


REPO_ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def repo_data():
    """tests/data: the small data kept in the repository."""
    return REPO_ROOT / "tests" / "data"


def large_data_path(relative):
    """Path of a large test file, from QUARN_TEST_DATA (default: ../shared/data
    beside the repository when it exists).  Missing, the test is skipped with
    the reason, or fails when CI=true."""
    setting = os.environ.get("QUARN_TEST_DATA")
    beside = REPO_ROOT.parent / "shared" / "data"
    directory = Path(setting) if setting else (beside if beside.exists() else None)
    if directory is None:
        reason = (f"needs {relative} from the large test data: set QUARN_TEST_DATA "
                  f"to its directory (default ../shared/data beside the repository)")
    elif not (directory / relative).exists():
        reason = f"needs {relative}, which is not in QUARN_TEST_DATA={directory}"
    else:
        return directory / relative
    if os.environ.get("CI") == "true":
        pytest.fail(f"{reason} (CI=true: large data required)")
    pytest.skip(reason)


@pytest.fixture(scope="session")
def large_data():
    """large_data("lm/bible_3gram.arpa.gz") -> path, or skip/fail as above."""
    return large_data_path


@pytest.fixture(scope="session")
def tool():
    return _required_path("QUARN_DECODE")


@pytest.fixture
def run(tool):
    """Runs the tool; returns the completed process with bytes output."""
    def _run(*args, stdin=None, cwd=None, stderr=subprocess.PIPE):
        return subprocess.run([str(tool), *map(str, args)], input=stdin, cwd=cwd,
                              stdout=subprocess.PIPE, stderr=stderr, timeout=120)
    return _run


def lines(output):
    return output.decode("utf-8").splitlines()


def json_lines(output):
    return [json.loads(line) for line in output.decode("utf-8").splitlines()]


def one_hot_matrix(columns, n_columns, low=-30.0):
    """Log-probabilities whose frame t puts all mass on columns[t]."""
    m = np.full((len(columns), n_columns), low, dtype=np.float32)
    m[np.arange(len(columns)), columns] = 0.0
    return m
