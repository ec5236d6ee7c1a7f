"""--word-confidence and --label-times: what they add to JSON and TSV output,
that they change nothing else, that chunked decoding gives the same, and
the formats that have no room for them refused."""
import copy
import math

import pytest

from conftest import json_lines, lines

# The sample's labels.txt: blank, then space (see conftest.SAMPLE_ALPHABET).
SAMPLE_SPACE_COLUMN = 1


def decode(run, sample, *options, fmt="json"):
    extra = ("--nbest", 5) if fmt == "json" else ()
    r = run("--labels", sample.labels, "--format", fmt, *extra, "--quiet", *options,
            *sample.files)
    assert r.returncode == 0, r.stderr
    return r.stdout


def without_added_fields(records):
    records = copy.deepcopy(records)
    for record in records:
        for beam in record["nbest"]:
            beam.pop("labels", None)
            for word in beam["words"]:
                word.pop("confidence", None)
    return records


@pytest.mark.parametrize("model", [False, True])
def test_json_confidences_bounded_and_nothing_else_changed(run, sample, model):
    options = ("--lm", sample.lm) if model else ()
    plain = json_lines(decode(run, sample, *options))
    asked = json_lines(decode(run, sample, *options, "--word-confidence", "--label-times"))
    assert without_added_fields(asked) == plain
    sure = 0
    for record in asked:
        for beam in record["nbest"]:
            assert "labels" in beam
            for word in beam["words"]:
                assert 0.0 <= word["confidence"] <= 1.0, word
                sure += word["confidence"] > 0.9
    # The sample's speech is clear: most best words are sure.
    assert sure > 0
    # Fed to a stream in pieces, the same record.
    chunked = json_lines(decode(run, sample, *options, "--word-confidence", "--label-times",
                                "--chunk-frames", 7))
    assert chunked == asked


def test_label_times_rebuild_the_word_spans(run, sample):
    # A character vocabulary: a word runs from its first label's first frame
    # to one past its last label's last frame; the space labels between
    # words are labels too.
    records = json_lines(decode(run, sample, "--label-times"))
    space = SAMPLE_SPACE_COLUMN
    for record in records:
        for beam in record["nbest"]:
            labels = beam["labels"]
            for before, after in zip(labels, labels[1:]):
                assert before["first_frame"] <= before["last_frame"] < after["first_frame"]
            words, current = [], []
            for label in labels:
                if label["column"] == space:
                    if current:
                        words.append(current)
                    current = []
                else:
                    current.append(label)
            if current:
                words.append(current)
            spans = [(w[0]["first_frame"], w[-1]["last_frame"] + 1) for w in words]
            assert spans == [(w["start_frame"], w["end_frame"]) for w in beam["words"]]


def test_tsv_column_holds_the_best_words_confidences(run, sample):
    plain = lines(decode(run, sample, fmt="tsv"))
    rows = lines(decode(run, sample, "--word-confidence", fmt="tsv"))
    assert rows[0] == "file\ttext\tscore\tword_confidences"
    assert plain[0] == "file\ttext\tscore"
    best = json_lines(decode(run, sample, "--word-confidence"))
    assert len(rows) == len(plain) == len(best) + 1
    for row, plain_row, record in zip(rows[1:], plain[1:], best):
        fields = row.split("\t")
        assert len(fields) == 4
        assert "\t".join(fields[:3]) == plain_row
        confidences = [float(x) for x in fields[3].split()] if fields[3] else []
        assert confidences == [w["confidence"] for w in record["nbest"][0]["words"]]
        assert all(0.0 <= c <= 1.0 and not math.isnan(c) for c in confidences)


@pytest.mark.parametrize("options, message", [
    (("--word-confidence",), "--word-confidence needs --format json or tsv"),
    (("--label-times",), "--label-times needs --format json"),
    (("--label-times", "--format", "tsv"), "--label-times needs --format json"),
])
def test_formats_without_room_refused(run, sample, options, message):
    r = run("--labels", sample.labels, *options, *sample.files[:1])
    assert r.returncode != 0
    assert message in r.stderr.decode()
