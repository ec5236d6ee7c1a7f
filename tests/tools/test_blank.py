"""--blank INDEX: the named column is the blank, whatever the labels say."""
import numpy as np
import pytest

from conftest import json_lines, lines
from test_front_end_checks import read_emission, warnings_of, write_labels, write_npy


def decode_json(run, labels, matrix, *options):
    r = run("--labels", labels, "--format", "json", "--nbest", 3, "--quiet", *options, matrix)
    assert r.returncode == 0, r.stderr
    return json_lines(r.stdout)[0]


def test_fairseq_dictionary_decodes_with_its_blank_named(run, repo_data, tmp_path):
    labels, log_probs, _, reference = read_emission(
        repo_data, "wav2vec2-librispeech", "121-121726-0000")
    matrix = write_npy(tmp_path / "w2v.npy", log_probs)
    # fairseq's own list: '<s>' (its blank) first, '<pad>' a never-emitted label.
    fairseq = write_labels(tmp_path / "fairseq.labels", ["<s>"] + labels[1:])
    r = run("--labels", fairseq, "--blank", 0, "--quiet", matrix)
    assert r.returncode == 0, r.stderr
    assert warnings_of(r) == []
    assert lines(r.stdout)[0].lower() == reference.lower()
    # The same as the list hand-edited into the label conventions.
    edited = write_labels(tmp_path / "edited.labels",
                          ["<unused-pad>" if l == "<pad>" else l for l in labels])
    assert decode_json(run, fairseq, matrix, "--blank", 0)["nbest"] == \
        decode_json(run, edited, matrix)["nbest"]


@pytest.mark.parametrize("blank_label", ["<eps>", "_", "<pad>", "x"])
def test_blank_in_the_last_column(run, sample, tmp_path, blank_label):
    """The sample with its blank column moved last: same transcriptions."""
    labels = sample.labels.read_text().split("\n")[:-1]
    assert labels[0] == ""
    moved_labels = write_labels(tmp_path / "moved.labels", labels[1:] + [blank_label])
    blank = len(labels) - 1
    for f in sample.files[:2]:
        m = np.load(f)
        moved = write_npy(tmp_path / "moved.npy", np.concatenate([m[:, 1:], m[:, :1]], axis=1))
        for options in [(), ("--lm", sample.lm, "--hotword", "okafor")]:
            expected = decode_json(run, sample.labels, f, *options)["nbest"]
            got = decode_json(run, moved_labels, moved, "--blank", blank, *options)["nbest"]
            assert got == expected


def test_explicit_blank_keeps_padding_names_ordinary(run, tmp_path):
    # Without --blank, '<pad>' would be a second blank beside the empty line.
    labels = write_labels(tmp_path / "l.labels", ["<s>", "<pad>", "a", "b"])
    matrix = np.full((4, 4), -30.0, dtype=np.float32)
    matrix[[0, 1, 2, 3], [2, 0, 3, 0]] = 0.0
    path = write_npy(tmp_path / "m.npy", matrix)
    r = run("--labels", labels, "--blank", 0, path)
    assert r.returncode == 0, r.stderr
    assert lines(r.stdout) == ["ab"]
    assert warnings_of(r) == []
    # The warning about such lists now points to the option.
    r = run("--labels", labels, path)
    [warning] = warnings_of(r)
    assert "--blank INDEX" in warning


@pytest.mark.parametrize("options,problem", [
    (["--blank", "-1"], "--blank must be at least 0"),
    (["--blank", "two"], "--blank: 'two' is not a whole number"),
    (["--blank", "4"], "blank column 4 is out of range for 4 labels"),
    (["--blank", "3", "--lowercase-labels"],
     "--blank cannot be combined with --lowercase-labels when labels merge"),
])
def test_blank_errors(run, tmp_path, options, problem):
    labels = write_labels(tmp_path / "l.labels", ["<s>", "a", "A", "b"])
    path = write_npy(tmp_path / "m.npy", np.log(np.full((3, 4), 0.25)))
    r = run("--labels", labels, *options, path)
    assert r.returncode == 2
    assert problem in r.stderr.decode()
