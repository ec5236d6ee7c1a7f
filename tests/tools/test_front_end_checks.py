"""The tool's own checks: input the library would decode into nothing useful
is refused with a reason, and mismatches between labels, model and hotwords
are warned about (never refused)."""

import numpy as np
import pytest

from conftest import json_lines, lines


def write_npy(path, array):
    np.save(path, np.asarray(array, dtype=np.float32))
    return path


def read_emission(repo_data, source, name):
    base = repo_data / "emissions" / source / name
    frames, columns = map(int, base.with_suffix(".shape").read_text().split())
    read = lambda suffix: np.fromfile(str(base) + suffix, "<f4").reshape(frames, columns)
    labels = base.with_suffix(".labels").read_text().split("\n")[:-1]
    return labels, read(".f32"), read(".logits.f32"), base.with_suffix(".ref").read_text().strip()


def write_labels(path, labels):
    path.write_text("".join(label + "\n" for label in labels))
    return path


@pytest.fixture
def ds2(repo_data):
    return read_emission(repo_data, "openseq2seq-ds2", "ten_seconds")


@pytest.fixture
def wav2vec2(repo_data, tmp_path):
    """Upper-case letters; fairseq's never-emitted '<pad>' renamed so that
    only the empty line is the blank."""
    labels, log_probs, logits, reference = read_emission(
        repo_data, "wav2vec2-librispeech", "121-121726-0000")
    renamed = ["<unused-pad>" if label == "<pad>" else label for label in labels]
    return (write_labels(tmp_path / "w2v.labels", renamed),
            write_npy(tmp_path / "w2v.npy", log_probs), reference, labels)


def warnings_of(r):
    return [line for line in lines(r.stderr) if line.startswith("quarn-decode: warning: ")]


# --- No silent failures -----------------------------------------------------

# (name, how the matrix is spoiled, --prepare?, the problem after "PATH: ")
SPOILED = [
    ("nan-rows", lambda m: m.__setitem__(slice(40, 50), np.nan), False,
     "log-probability at frame 40, column 0 is NaN (10 frames hold NaN or +inf): "
     "scores must be log-probabilities (numbers, or -inf for probability 0)"),
    ("one-inf", lambda m: m.__setitem__((7, 3), np.inf), False,
     "log-probability at frame 7, column 3 is +inf: scores must be log-probabilities"),
    ("raw-nan", lambda m: m.__setitem__((12, 5), np.nan), True,
     "raw score at frame 12, column 5 is NaN: --prepare would turn such a frame into a "
     "flat one"),
    ("raw-inf", lambda m: m.__setitem__((0, 28), np.inf), True,
     "raw score at frame 0, column 28 is +inf"),
    ("raw-all-minus-inf", lambda m: m.__setitem__(100, -np.inf), True,
     "every raw score of frame 100 is -inf: --prepare cannot make a distribution of it"),
]


@pytest.mark.parametrize("spoil,prepare,problem", [c[1:] for c in SPOILED],
                         ids=[c[0] for c in SPOILED])
def test_unusable_scores_are_refused_naming_frame_and_column(run, ds2, tmp_path, spoil,
                                                             prepare, problem):
    labels, log_probs, logits, _ = ds2
    matrix = (logits if prepare else log_probs).copy()
    spoil(matrix)
    path = write_npy(tmp_path / "spoiled.npy", matrix)
    good = write_npy(tmp_path / "good.npy", logits if prepare else log_probs)
    labels_path = write_labels(tmp_path / "labels.txt", labels)
    options = ["--prepare"] if prepare else []
    r = run("--labels", labels_path, *options, "--quiet", good, path, good)
    assert r.returncode == 1
    [line] = lines(r.stderr)
    assert line.startswith(f"quarn-decode: {path}: {problem}")
    # The other inputs still decode; the refused one keeps its (empty) line.
    out = lines(r.stdout)
    assert out[0] == out[2] != "" and out[1] == ""


def test_minus_infinity_is_a_proper_log_probability(run, ds2, tmp_path):
    labels, log_probs, logits, _ = ds2
    labels_path = write_labels(tmp_path / "labels.txt", labels)
    expected = lines(run("--labels", labels_path, write_npy(tmp_path / "a.npy", log_probs)).stdout)
    # Probability 0 for a column that was already hopeless changes nothing.
    zeroed = log_probs.copy()
    zeroed[log_probs < -60] = -np.inf
    assert (zeroed == -np.inf).any()
    r = run("--labels", labels_path, write_npy(tmp_path / "b.npy", zeroed))
    assert r.returncode == 0, r.stderr
    assert lines(r.stdout) == expected
    # A raw score of -inf is a probability of 0 as well.
    raw = logits.copy()
    raw[:, 5] = -np.inf
    r = run("--labels", labels_path, "--prepare", write_npy(tmp_path / "c.npy", raw))
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("threshold", ["5", "0.001", "inf"])
def test_positive_beam_threshold_is_refused_with_the_reason(run, sample, threshold):
    r = run("--labels", sample.labels, "--beam-threshold", threshold, sample.files[0])
    assert r.returncode == 2 and r.stdout == b""
    [line] = lines(r.stderr)
    assert line.startswith(f"quarn-decode: --beam-threshold {threshold}: must be 0 or below")
    assert "would drop every beam" in line


def test_zero_beam_threshold_keeps_the_best_beam(run, sample):
    r = run("--labels", sample.labels, "--beam-threshold", "0", sample.files[0])
    assert r.returncode == 0
    assert lines(r.stdout) == [sample.best_paths[0]]


@pytest.mark.parametrize("labels,detail", [
    # The sample's labels with one more newline at the end.
    (None, "lines 1 ('') and 30 ('') are both the blank (an empty line, '<pad>' and '[PAD]' "
           "are blanks); the last line is empty: does the file end with an extra newline?"),
    (["", "<pad>", "a", "b"], "lines 1 ('') and 2 ('<pad>') are both the blank (an empty "
                              "line, '<pad>' and '[PAD]' are blanks)"),
    (["", " ", "a", "|", "a"], "lines 3 ('a') and 5 ('a') are both 'a'"),
    (["", " ", "a", " "], "lines 2 (' ') and 4 (' ') are both the word delimiter (a line "
                          "holding one space; '|' is read as it when there is none)"),
    (["", "<unk>", "a", "[UNK]"], "lines 2 ('<unk>') and 4 ('[UNK]') are both the unknown token"),
], ids=["trailing-empty-line", "pad-and-empty", "repeated", "two-spaces", "two-unknowns"])
def test_duplicate_labels_are_named(run, sample, tmp_path, labels, detail):
    path = tmp_path / "labels.txt"
    if labels is None:
        path.write_bytes(sample.labels.read_bytes() + b"\n")
    else:
        write_labels(path, labels)
    r = run("--labels", path, sample.files[0])
    assert r.returncode == 2
    assert lines(r.stderr)[-1] == (
        f"quarn-decode: {path}: vocabulary contains duplicate labels: {detail}")


# --- Mismatch warnings ------------------------------------------------------

def test_upper_case_labels_with_lower_case_model_name_the_fix(run, wav2vec2, large_data):
    labels, matrix, reference, _ = wav2vec2
    model = large_data("lm/bible_3gram.arpa.gz")
    r = run("--labels", labels, "--lm", model, "--format", "json", matrix)
    assert r.returncode == 0, r.stderr
    [warning] = warnings_of(r)
    assert "can spell 0% of the language model's 18826 words, but 99% once folded to lower " \
           "case" in warning
    assert warning.endswith("add --lowercase-labels")
    [record] = json_lines(r.stdout)
    assert record["nbest"][0]["text"] == reference
    unknown = record["nbest"][0]["score"]  # every word unknown

    r = run("--labels", labels, "--lm", model, "--format", "json", "--lowercase-labels", matrix)
    assert r.returncode == 0 and warnings_of(r) == []
    [record] = json_lines(r.stdout)
    assert record["nbest"][0]["text"] == reference.lower()
    # The model now knows the words: 17 of them, each worth more than 3.
    assert record["nbest"][0]["score"] > unknown + 17 * 3


def test_case_check_reads_plain_models_and_word_lists(run, wav2vec2, repo_data, tmp_path):
    labels, matrix, _, _ = wav2vec2
    plain = repo_data / "lm" / "tiny_3gram.arpa"
    r = run("--labels", labels, "--lm", plain, "--quiet", matrix)
    assert r.returncode == 0 and "--lowercase-labels" in warnings_of(r)[0]
    # The word list is what the decoder knows, so it is what is checked.
    words = tmp_path / "words.txt"
    words.write_text("ALSO\nA\nPOPULAR\nSEASON\n")
    r = run("--labels", labels, "--lm", plain, "--words-file", words, "--quiet", matrix)
    assert r.returncode == 0 and warnings_of(r) == []


def test_binary_models_are_checked_with_the_words_the_library_lists(run, wav2vec2, repo_data):
    # The words come from the loaded model, so a binary model warns exactly
    # as the ARPA file it was built from.
    labels, matrix, _, _ = wav2vec2
    plain = repo_data / "lm" / "tiny_3gram.arpa"
    expected = warnings_of(run("--labels", labels, "--lm", plain, "--quiet", matrix))
    assert len(expected) == 1 and "of the language model's 203 words" in expected[0]
    for binary in ("tiny_3gram.probing.bin", "tiny_3gram.trie-a64.bin"):
        r = run("--labels", labels, "--lm", repo_data / "lm" / "kenlm-binary" / binary,
                "--quiet", matrix)
        assert r.returncode == 0, r.stderr
        assert warnings_of(r) == expected, binary


def test_matching_case_gives_no_warning(run, sample):
    r = run("--labels", sample.labels, "--lm", sample.lm, "--hotword", "okafor",
            "--quiet", *sample.files)
    assert r.returncode == 0 and r.stderr == b""


@pytest.mark.parametrize("hotword,warning", [
    ("TEN", "hotword 'TEN' holds 'T', 'E', 'N', which no label writes, so it can never "
            "match; the labels are lower case: write it 'ten'"),
    ("r2d2 unit", "hotword 'r2d2 unit' holds '2', which no label writes, so it can never "
                  "match"),
    ("ten minutes", None),
])
def test_hotwords_the_labels_cannot_spell(run, sample, hotword, warning):
    r = run("--labels", sample.labels, "--hotword", hotword, "--quiet", sample.files[1])
    assert r.returncode == 0
    expected = [] if warning is None else [f"quarn-decode: warning: {warning}"]
    assert warnings_of(r) == expected


def test_fairseq_padding_label_is_pointed_out(run, wav2vec2, tmp_path):
    _, matrix, _, original = wav2vec2
    # fairseq's own dictionary: '<s>' (its CTC blank) first, then '<pad>'.
    fairseq = write_labels(tmp_path / "fairseq.labels", ["<s>"] + original[1:])
    r = run("--labels", fairseq, "--quiet", matrix)
    [warning] = warnings_of(r)
    assert "line 2 '<pad>' is taken as the blank for its padding name, but line 1 is '<s>'" \
        in warning
    assert "or name the blank column with --blank INDEX (counted from 0)" in warning
    # The emission file's form: the blank as an empty line and '<pad>' kept.
    as_shipped = write_labels(tmp_path / "shipped.labels", original)
    r = run("--labels", as_shipped, matrix)
    assert r.returncode == 2
    [warning] = warnings_of(r)
    assert "line 2 '<pad>' has a padding name, which makes it a blank, but line 1 (empty) " \
           "is already the blank" in warning


def test_hugging_face_padding_blank_gives_no_warning(run, tmp_path):
    labels = write_labels(tmp_path / "hf.labels", ["<pad>", "<s>", "</s>", "<unk>", "|", "A"])
    matrix = write_npy(tmp_path / "m.npy", np.log(np.full((3, 6), 1 / 6)))
    r = run("--labels", labels, matrix)
    assert r.returncode == 0 and warnings_of(r) == []


# --- --lowercase-labels -----------------------------------------------------

def log_probs(rows):
    return np.log(np.asarray(rows, dtype=np.float64))


def test_lowercase_merges_columns_by_adding_probabilities(run, tmp_path):
    labels = write_labels(tmp_path / "cased.labels", ["", " ", "a", "b", "A", "B"])
    # 'a' and 'A' together (0.6) outweigh 'b' (0.4); neither does alone.
    matrix = write_npy(tmp_path / "m.npy", log_probs([[1e-9, 1e-9, 0.3, 0.4, 0.3, 1e-9]]))
    cased = json_lines(run("--labels", labels, "--format", "json", matrix).stdout)
    assert cased[0]["nbest"][0]["text"] == "b"
    r = run("--labels", labels, "--lowercase-labels", "--format", "json", "--nbest", 5, matrix)
    assert r.returncode == 0, r.stderr
    [record] = json_lines(r.stdout)
    best = record["nbest"][0]
    assert best["text"] == "a"
    assert best["log_prob"] == pytest.approx(np.log(0.6), abs=1e-6)


def test_lowercase_keeps_an_appended_blank_column(run, tmp_path):
    # No blank among the labels: the library appends one, the caller's last column.
    labels = write_labels(tmp_path / "noblank.labels", ["a", "A", "b"])
    rows = [[0.2, 0.2, 0.1, 0.5], [0.05, 0.05, 0.8, 0.1], [0.3, 0.3, 0.2, 0.2]]
    matrix = write_npy(tmp_path / "m.npy", log_probs(rows))
    r = run("--labels", labels, "--lowercase-labels", matrix)
    assert r.returncode == 0, r.stderr
    assert lines(r.stdout) == ["ba"]
    wrong = write_npy(tmp_path / "w.npy", log_probs([[0.5, 0.5, 1e-9]]))
    r = run("--labels", labels, "--lowercase-labels", wrong)
    assert r.returncode == 1
    assert lines(r.stderr) == [
        f"quarn-decode: {wrong}: logits have 3 columns, vocabulary needs 4 (the labels file "
        "has 3 labels and no blank, so a blank column was added)"]


def test_lowercase_folds_letters_beyond_ascii(run, tmp_path):
    labels = write_labels(tmp_path / "de.labels", ["", " ", "Ä", "ß", "Ω"])
    matrix = write_npy(tmp_path / "m.npy",
                       log_probs([[0.01, 0.01, 0.96, 0.01, 0.01], [0.96, 0.01, 0.01, 0.01, 0.01],
                                  [0.01, 0.01, 0.01, 0.96, 0.01], [0.01, 0.01, 0.01, 0.01, 0.96]]))
    r = run("--labels", labels, "--lowercase-labels", matrix)
    assert r.returncode == 0, r.stderr
    assert lines(r.stdout) == ["äßω"]
