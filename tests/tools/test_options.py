"""Command-line options: documented defaults, and that each option reaches
the library (an ignored option would leave the output unchanged)."""
import re

import pytest

from conftest import json_lines, lines

# The defaults users of CTC decoders expect, as the tool must document them.
DEFAULTS = [
    ("--beam-width", "100"),
    ("--beam-threshold", "-10"),
    ("--token-threshold", "-5"),
    ("--hotword-weight", "10"),
    ("--lm-weight", "0.35"),
    ("--word-bonus", "3.5"),
    ("--unknown-word-score", "0"),
    ("--spelling-weight", "0.7"),
    ("--nbest", "1"),
    ("--jobs", "1"),
]


# The library's model settings, which the tool's defaults were before the
# spelling of unknown words: every unknown word scores flat.
FLAT = ["--lm-weight", "0.5", "--word-bonus", "1.5", "--unknown-word-score", "-10",
        "--spelling-weight", "0", "--model-words", "as-spelled"]


def help_entry(help_text, option):
    """The help paragraph of one option."""
    match = re.search(r"^  (?:-\w, )?" + re.escape(option) + r"\b.*?(?=^  -|^\S|\Z)",
                      help_text, re.S | re.M)
    assert match, f"{option} missing from --help"
    return " ".join(match.group(0).split())


@pytest.mark.parametrize("option,default", DEFAULTS)
def test_help_shows_each_default(run, option, default):
    r = run("--help")
    assert r.returncode == 0
    assert f"(default {default}" in help_entry(r.stdout.decode(), option)


def test_help_lists_every_option(run):
    text = run("--help").stdout.decode()
    for option in ["--labels", "--manifest", "--columns", "--frames", "--prepare",
                   "--prune-history", "--hotword", "--hotwords-file", "--lm", "--words-file",
                   "--no-sentence-boundaries", "--lm-read-whole", "--format", "--frame-seconds", "--quiet"]:
        help_entry(text, option)
    assert "off" in help_entry(text, "--prune-history")
    assert "empty line" in help_entry(text, "--labels")


def test_explicit_defaults_change_nothing(run, sample):
    common = ["--labels", sample.labels, "--manifest", sample.manifest, "--lm", sample.lm,
              "--hotword", "okafor", "--format", "json", "--quiet"]
    implicit = run(*common)
    explicit = run(*common, *[a for option, value in DEFAULTS for a in (option, value)])
    assert implicit.returncode == 0, implicit.stderr
    assert explicit.stdout == implicit.stdout


def test_both_value_spellings_are_accepted(run, sample):
    a = run("--labels", sample.labels, "--beam-width", "3", sample.files[0])
    b = run(f"--labels={sample.labels}", "--beam-width=3", sample.files[0])
    assert a.returncode == 0 and a.stdout == b.stdout


def decode_json(run, sample, *options, files=None):
    r = run("--labels", sample.labels, "--format", "json", "--quiet", *options,
            *(files or sample.files))
    assert r.returncode == 0, r.stderr
    return json_lines(r.stdout)


def test_beam_width_bounds_the_nbest(run, sample):
    wide = decode_json(run, sample, "--nbest", 5)
    narrow = decode_json(run, sample, "--nbest", 5, "--beam-width", 1)
    assert max(len(rec["nbest"]) for rec in wide) > 1
    assert all(len(rec["nbest"]) == 1 for rec in narrow)


def count_hypotheses(records):
    return sum(len(rec["nbest"]) for rec in records)


def test_beam_threshold_drops_weak_beams(run, sample):
    counts = [count_hypotheses(decode_json(run, sample, "--nbest", 100, "--beam-threshold", t))
              for t in (-1, -3, -10)]
    assert counts[0] < counts[1] < counts[2]
    assert count_hypotheses(decode_json(run, sample, "--nbest", 100)) == counts[2]


def test_token_threshold_limits_the_labels_tried(run, sample):
    loose = decode_json(run, sample, "--nbest", 100, "--beam-threshold", -3)
    strict = decode_json(run, sample, "--nbest", 100, "--beam-threshold", -3,
                         "--token-threshold", -2)
    best_only = decode_json(run, sample, "--nbest", 100, "--token-threshold", "inf")
    assert count_hypotheses(loose) > count_hypotheses(strict) > count_hypotheses(best_only)
    assert [len(rec["nbest"]) for rec in best_only] == [1] * len(sample.files)
    assert [rec["nbest"][0]["text"] for rec in best_only] == sample.best_paths


def test_prune_history_keeps_one_beam_per_recent_word(run, sample):
    # Without a model the history is the last word, so hypotheses that differ
    # only in earlier words are thinned out while the search runs.
    def earlier_words(records):
        return {(rec["file"], " ".join(h["text"].split()[:-1]))
                for rec in records for h in rec["nbest"]}
    full = decode_json(run, sample, "--nbest", 100)
    pruned = decode_json(run, sample, "--nbest", 100, "--prune-history")
    assert len(earlier_words(pruned)) < len(earlier_words(full))
    assert [r["nbest"][0]["text"] for r in pruned] == [r["nbest"][0]["text"] for r in full]


def test_language_model_options_reach_the_model(run, sample):
    base = decode_json(run, sample, "--lm", sample.lm)
    texts = lambda records: [rec["nbest"][0]["text"] for rec in records]
    scores = lambda records: [rec["nbest"][0]["score"] for rec in records]
    # A weight of 0 silences the model: the best path is read again (every
    # word earns the same bonus).
    assert texts(decode_json(run, sample, "--lm", sample.lm, "--lm-weight", 0)) == \
        sample.best_paths
    for option, value in [("--word-bonus", 4), ("--unknown-word-score", -3)]:
        assert scores(decode_json(run, sample, "--lm", sample.lm, option, value)) != scores(base)
    assert scores(decode_json(run, sample, "--lm", sample.lm, "--no-sentence-boundaries")) != \
        scores(base)


def test_lm_read_whole_decodes_as_the_mapped_binary(run, sample, tmp_path):
    import os
    import subprocess
    binary = tmp_path / "sample.bin"
    built = subprocess.run([os.environ["QUARN_LM"], "build", "trie", str(sample.lm), str(binary)],
                           capture_output=True)
    assert built.returncode == 0, built.stderr
    common = ["--labels", sample.labels, "--manifest", sample.manifest, "--lm", binary,
              "--format", "json", "--nbest", "3", "--quiet"]
    mapped, whole = run(*common), run(*common, "--lm-read-whole")
    assert mapped.returncode == 0 and whole.returncode == 0, whole.stderr
    assert whole.stdout == mapped.stdout


def test_word_list_decides_which_words_are_known(run, sample, tmp_path):
    import math
    plain = decode_json(run, sample, "--lm", sample.lm, *FLAT)
    everything = tmp_path / "all.txt"
    everything.write_text("\n".join(sorted(sample.lm_words)) + "\n")
    assert [rec["nbest"][0]["text"] for rec in decode_json(
        run, sample, "--lm", sample.lm, *FLAT, "--words-file", everything)] == \
        [rec["nbest"][0]["text"] for rec in plain]
    # Unlisted, a word the model knows counts as unknown: the unknown-word
    # score is added (log10, weighted) for each of its occurrences.
    dropped = {"ten", "some"}
    listing = tmp_path / "partial.txt"
    listing.write_text("\n".join(sorted(sample.lm_words - dropped)) + "\n")
    reduced = decode_json(run, sample, "--lm", sample.lm, *FLAT, "--words-file", listing)
    for before, after in zip(plain, reduced):
        b, a = before["nbest"][0], after["nbest"][0]
        assert a["text"] == b["text"]
        unlisted = sum(word in dropped for word in a["text"].split())
        assert a["score"] - b["score"] == pytest.approx(unlisted * -10 * 0.5 * math.log(10))
    assert any(word in dropped for rec in reduced for word in rec["nbest"][0]["text"].split())


def test_prepare_normalises_raw_scores(run, sample, tmp_path):
    import numpy as np
    matrix = np.load(sample.files[1])
    # Scaled and shifted per row: no longer log-probabilities, same softmax
    # up to the temperature, so the same best path.
    raw = (matrix * 1.5 + np.arange(len(matrix))[:, None] + 3.0).astype(np.float32)
    raw_path = tmp_path / "raw.npy"
    np.save(raw_path, raw)
    prepared = decode_json(run, sample, "--prepare", files=[raw_path])[0]["nbest"][0]
    original = decode_json(run, sample, files=[sample.files[1]])[0]["nbest"][0]
    unprepared = decode_json(run, sample, files=[raw_path])[0]["nbest"][0]
    assert prepared["text"] == original["text"]
    assert prepared["log_prob"] < 0
    assert unprepared["log_prob"] > 0  # read as given, the scores are not log-probabilities


@pytest.mark.parametrize("args,message", [
    ([], "missing --labels FILE"),
    (["--labels", "L"], "nothing to decode: give matrix files or --manifest FILE"),
    (["--labels", "L", "x.npy", "--bogus"], "unknown option '--bogus'"),
    (["--labels", "L", "x.npy", "--beam-width", "wide"], "--beam-width: 'wide' is not a whole number"),
    (["--labels", "L", "x.npy", "--beam-width", "0"], "--beam-width must be at least 1"),
    (["--labels", "L", "x.npy", "--lm-weight", "heavy"], "--lm-weight: 'heavy' is not a number"),
    (["--labels", "L", "x.npy", "--lm-weight", "nan"], "--lm-weight: 'nan' is not a number"),
    (["--labels", "L", "x.npy", "--jobs", "0"], "--jobs must be at least 1"),
    (["--labels", "L", "x.npy", "--frame-seconds", "-1"], "--frame-seconds must be positive"),
    (["--labels", "L", "x.npy", "--format", "xml"], "--format: 'xml' is none of text, json and tsv"),
    (["--labels", "L", "x.npy", "--nbest", "3"], "--nbest needs --format json"),
    (["--labels", "L", "x.npy", "--lm-weight", "2"], "--lm-weight needs --lm FILE"),
    (["--labels", "L", "x.npy", "--words-file", "w"], "--words-file needs --lm FILE"),
    (["--labels", "L", "x.npy", "--no-sentence-boundaries"],
     "--no-sentence-boundaries needs --lm FILE"),
    (["--labels", "L", "x.npy", "--lm-read-whole"], "--lm-read-whole needs --lm FILE"),
    (["--labels", "L", "x.npy", "--prepare=yes"], "--prepare takes no value"),
    (["--labels", "L", "x.npy", "--hotword"], "--hotword needs a value (PHRASE)"),
])
def test_usage_errors(run, args, message):
    r = run(*args)
    assert r.returncode == 2
    [line] = lines(r.stderr)
    assert line.startswith(f"quarn-decode: {message}")
    assert r.stdout == b""
