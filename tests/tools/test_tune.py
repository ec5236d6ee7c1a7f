"""--tune: error rates per setting of the model weight and word bonus grids,
and the best setting."""

import numpy as np
import pytest

from conftest import json_lines, lines


def levenshtein(a, b):
    """Plain edit distance, written independently of the tool's."""
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        current = [i]
        for j, y in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x != y)))
        previous = current
    return previous[-1]


def tune(run, sample, references, tmp_path, *options, files=None):
    path = tmp_path / "references.txt"
    path.write_text("".join(r + "\n" for r in references), encoding="utf-8")
    return run("--labels", sample.labels, "--lm", sample.lm, "--tune", "--references", path,
               "--quiet", *options, *(files or []))


def decode_best(run, sample, file, *options):
    r = run("--labels", sample.labels, "--lm", sample.lm, *options, file)
    assert r.returncode == 0, r.stderr
    return lines(r.stdout)[0]


# References against the sample's first utterance, decoded as
# "turn on the kitchen light": (reference, word errors, char errors).
KNOWN_PAIRS = [
    ("turn on the kitchen light", 0, 0),
    ("turn on the kitchen light now", 1, 4),
    ("burn on the kitchen light", 1, 1),
    ("turn  on the\tkitchen light ", 0, 0),     # whitespace runs count as one space
    ("turn off the kitchen light", 1, 2),
    ("the kitchen light turn on", 4, None),
    ("tùrn on the kitchen light", 1, 1),        # characters are code points, not bytes
    ("turnon the kitchen light", 2, 1),
]


@pytest.mark.parametrize("reference,word_errors,char_errors", KNOWN_PAIRS)
def test_error_counts_on_known_pairs(run, sample, tmp_path, reference, word_errors,
                                     char_errors):
    hypothesis = decode_best(run, sample, sample.files[0])
    assert hypothesis == "turn on the kitchen light"
    r = tune(run, sample, [reference], tmp_path, "--format", "json", files=[sample.files[0]])
    assert r.returncode == 0, r.stderr
    [row] = json_lines(r.stdout)
    ref_words, hyp_words = reference.split(), hypothesis.split()
    ref_chars = " ".join(ref_words)
    assert row["word_errors"] == word_errors == levenshtein(ref_words, hyp_words)
    assert row["words"] == len(ref_words)
    assert row["char_errors"] == levenshtein(ref_chars, hypothesis)
    if char_errors is not None:
        assert row["char_errors"] == char_errors
    assert row["chars"] == len(ref_chars)
    assert row["wer"] == pytest.approx(row["word_errors"] / row["words"])
    assert row["cer"] == pytest.approx(row["char_errors"] / row["chars"])


def test_empty_reference_has_no_rate(run, sample, tmp_path):
    r = tune(run, sample, [""], tmp_path, "--format", "json", files=[sample.files[0]])
    assert r.returncode == 0, r.stderr
    [row] = json_lines(r.stdout)
    assert (row["words"], row["word_errors"], row["wer"]) == (0, 5, None)
    r = tune(run, sample, [""], tmp_path, files=[sample.files[0]])
    assert "n/a" in lines(r.stdout)[1]


def test_grid_table_and_best_setting(run, sample, tmp_path):
    options = ["--manifest", sample.manifest, "--lm-weight", "0:1:0.5", "--word-bonus", "0:2:1"]
    r = tune(run, sample, sample.references, tmp_path, *options)
    assert r.returncode == 0, r.stderr
    out = lines(r.stdout)
    assert out[0].split() == ["lm_weight", "word_bonus", "WER", "CER", "word", "errors", "char",
                              "errors"]
    rows = [line.split() for line in out[1:-1]]
    assert [(row[0], row[1]) for row in rows] == [
        (w, b) for w in ("0", "0.5", "1") for b in ("0", "1", "2")]

    as_json = json_lines(tune(run, sample, sample.references, tmp_path, *options,
                              "--format", "json").stdout)
    # Each setting's errors are those of an ordinary decode with its options.
    for row in as_json[::4]:
        weight, bonus = str(row["lm_weight"]), str(row["word_bonus"])
        hypotheses = [decode_best(run, sample, f, "--lm-weight", weight, "--word-bonus", bonus)
                      for f in sample.files]
        assert row["word_errors"] == sum(levenshtein(ref.split(), hyp.split())
                                         for ref, hyp in zip(sample.references, hypotheses))
    best = min(as_json, key=lambda row: (row["word_errors"], row["char_errors"]))
    assert best["word_errors"] < max(row["word_errors"] for row in as_json)
    assert out[-1].startswith(f"best: --lm-weight {best['lm_weight']:g} "
                              f"--word-bonus {best['word_bonus']:g} (WER ")

    threaded = tune(run, sample, sample.references, tmp_path, *options, "--jobs", 2)
    assert threaded.returncode == 0 and threaded.stdout == r.stdout


def test_unknown_word_handling_is_searched_too(run, sample, tmp_path):
    options = ["--manifest", sample.manifest, "--lm-weight", "0.5", "--word-bonus", "1",
               "--unknown-word-score", "-10:0:10", "--spelling-weight", "0:1:1"]
    r = tune(run, sample, sample.references, tmp_path, *options, "--format", "tsv")
    assert r.returncode == 0, r.stderr
    out = lines(r.stdout)
    assert out[0].startswith("lm_weight\tword_bonus\tunknown_word_score\tspelling_weight\twer")
    assert [row.split("\t")[:4] for row in out[1:]] == [
        ["0.5", "1", u, s] for u in ("-10", "0") for s in ("0", "1")]
    as_json = json_lines(tune(run, sample, sample.references, tmp_path, *options,
                              "--format", "json").stdout)
    # Each setting's errors are those of an ordinary decode with its options.
    for row in as_json:
        hypotheses = [decode_best(run, sample, f, "--lm-weight", "0.5", "--word-bonus", "1",
                                  "--unknown-word-score", str(row["unknown_word_score"]),
                                  "--spelling-weight", str(row["spelling_weight"]))
                      for f in sample.files]
        assert row["word_errors"] == sum(levenshtein(ref.split(), hyp.split())
                                         for ref, hyp in zip(sample.references, hypotheses))
    assert "--unknown-word-score " in lines(r.stderr)[-1]
    assert "--spelling-weight " in lines(r.stderr)[-1]


def test_a_spelling_text_serves_a_grid_that_begins_with_spelling_off(run, sample, tmp_path):
    # The grid's first point (weight 0) has no spelling model to give the
    # text to; the other points still learn it.
    text = tmp_path / "spelling.txt"
    text.write_text(" ".join(sample.references) + "\n", encoding="utf-8")
    options = ["--manifest", sample.manifest, "--lm-weight", "0.5", "--word-bonus", "1",
               "--spelling-weight", "0:2:2", "--spelling-text", text]
    rows = json_lines(tune(run, sample, sample.references, tmp_path, *options,
                           "--format", "json").stdout)
    assert [row["spelling_weight"] for row in rows] == [0, 2]
    for row in rows:
        with_text = [] if row["spelling_weight"] == 0 else ["--spelling-text", text]
        hypotheses = [decode_best(run, sample, f, "--lm-weight", "0.5", "--word-bonus", "1",
                                  "--spelling-weight", str(row["spelling_weight"]), *with_text)
                      for f in sample.files]
        assert row["word_errors"] == sum(levenshtein(ref.split(), hyp.split())
                                         for ref, hyp in zip(sample.references, hypotheses))


def test_tsv_table_keeps_the_best_line_off_standard_output(run, sample, tmp_path):
    r = tune(run, sample, sample.references, tmp_path, "--manifest", sample.manifest,
             "--lm-weight", "0.25:0.75:0.25", "--format", "tsv")
    assert r.returncode == 0, r.stderr
    out = lines(r.stdout)
    assert out[0] == "lm_weight\tword_bonus\twer\tcer\tword_errors\twords\tchar_errors\tchars"
    assert [row.split("\t")[:2] for row in out[1:]] == [["0.25", "3.5"], ["0.5", "3.5"],
                                                         ["0.75", "3.5"]]
    assert lines(r.stderr)[-1].startswith("quarn-decode: best: --lm-weight ")


def test_lowercase_labels_fold_the_references_too(run, repo_data, tmp_path):
    base = repo_data / "emissions" / "wav2vec2-librispeech" / "121-121726-0000"
    labels = base.with_suffix(".labels").read_text().split("\n")[:-1]
    labels = ["<unused-pad>" if label == "<pad>" else label for label in labels]
    labels_path = tmp_path / "labels.txt"
    labels_path.write_text("".join(label + "\n" for label in labels))
    matrix = tmp_path / "m.npy"
    np.save(matrix, np.fromfile(str(base) + ".f32", "<f4").reshape(422, 32))
    references = tmp_path / "refs.txt"
    references.write_text(base.with_suffix(".ref").read_text())  # upper case
    r = run("--labels", labels_path, "--lowercase-labels", "--lm",
            repo_data / "lm" / "tiny_3gram.arpa", "--tune", "--references", references,
            "--lm-weight", "0", "--format", "json", matrix)
    assert r.returncode == 0, r.stderr
    [row] = json_lines(r.stdout)
    assert (row["word_errors"], row["char_errors"], row["words"]) == (0, 0, 17)


@pytest.mark.parametrize("options,problem", [
    (["--tune", "--references", "R"], "--tune needs --lm FILE (the model to tune for)"),
    (["--tune", "--lm", "M"], "--tune needs --references FILE (one reference text per "
                                      "input)"),
    (["--lm", "M", "--references", "R"], "--references needs --tune"),
    (["--lm", "M", "--lm-weight", "0:1:0.5"], "a --lm-weight grid needs --tune"),
    (["--lm", "M", "--word-bonus", "0:1:0.5"], "a --word-bonus grid needs --tune"),
    (["--lm", "M", "--unknown-word-score", "-4:0:2"], "a --unknown-word-score grid needs --tune"),
    (["--lm", "M", "--spelling-weight", "0:1:0.5"], "a --spelling-weight grid needs --tune"),
    (["--lm", "M", "--lm-weight", "0:1"], "--lm-weight: '0:1' is neither a number nor "
                                          "START:STOP:STEP"),
    (["--lm", "M", "--lm-weight", "0:1:0"], "--lm-weight: the STEP of '0:1:0' must be positive"),
    (["--lm", "M", "--lm-weight", "1:0:0.1"], "--lm-weight: STOP is below START in '1:0:0.1'"),
    (["--lm", "M", "--word-bonus", "0:1:1e-6"], "--word-bonus: '0:1:1e-6' makes more than "
                                                "1000 settings"),
    (["--lm", "M", "--lm-weight", "0:x:1"], "--lm-weight: 'x' is not a number"),
    (["--tune", "--lm", "M", "--references", "R", "--nbest", "2", "--format", "json"],
     "--tune scores the best transcription: drop --nbest"),
])
def test_tuning_usage_errors(run, options, problem):
    r = run("--labels", "L", *options, "x.npy")
    assert r.returncode == 2
    assert lines(r.stderr) == [f"quarn-decode: {problem}"]


def test_references_must_match_the_inputs(run, sample, tmp_path):
    r = tune(run, sample, sample.references[:4], tmp_path, "--manifest", sample.manifest)
    assert r.returncode == 2 and r.stdout == b""
    assert lines(r.stderr) == [f"quarn-decode: {tmp_path / 'references.txt'}: has 4 lines, but "
                               "there are 5 inputs (one reference per input, in input order)"]


def test_tuning_needs_every_input(run, sample, tmp_path):
    spoiled = np.load(sample.files[2])
    spoiled[3, 4] = np.nan
    np.save(tmp_path / "spoiled.npy", spoiled)
    files = [sample.files[0], tmp_path / "spoiled.npy"]
    r = tune(run, sample, sample.references[:2], tmp_path, files=files)
    assert r.returncode == 1 and r.stdout == b""
    assert lines(r.stderr) == [
        f"quarn-decode: {files[1]}: log-probability at frame 3, column 4 is NaN: scores must "
        "be log-probabilities (numbers, or -inf for probability 0)",
        "quarn-decode: tuning needs every input: 1 of 2 failed"]


def test_grid_steps_land_on_round_values(run, sample, tmp_path):
    r = tune(run, sample, sample.references[:1], tmp_path, "--lm-weight", "0.2:1.2:0.1",
             "--word-bonus", "-1", "--format", "tsv", files=[sample.files[0]])
    assert r.returncode == 0, r.stderr
    assert [row.split("\t")[:2] for row in lines(r.stdout)[1:]] == [
        [w, "-1"] for w in ["0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9", "1", "1.1",
                            "1.2"]]
