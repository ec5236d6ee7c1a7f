"""--chunk-frames N: inputs decoded as a live source feeds them, N frames at a
time, with the best so far after each chunk under --partial."""
import math

import numpy as np
import pytest

from conftest import json_lines


OPTION_SETS = [
    (),
    ("--lm", "LM"),
    ("--lm", "LM", "--hotword", "okafor", "--prune-history", "--beam-width", 8),
]


def with_lm(options, sample):
    return [sample.lm if o == "LM" else o for o in options]


def decode(run, sample, *options):
    r = run("--labels", sample.labels, "--format", "json", "--nbest", 4, "--quiet", *options,
            *sample.files)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.mark.parametrize("options", OPTION_SETS)
def test_chunked_output_equals_whole_matrix_output(run, sample, options):
    options = with_lm(options, sample)
    whole = decode(run, sample, *options)
    for chunk in (1, 3, 16, 10000):
        assert decode(run, sample, *options, "--chunk-frames", chunk) == whole, chunk


def test_partial_records_precede_each_final_record(run, sample):
    chunk = 16
    whole = json_lines(decode(run, sample, "--lm", sample.lm))
    out = json_lines(decode(run, sample, "--lm", sample.lm, "--chunk-frames", chunk,
                            "--partial"))
    finals = [r for r in out if "partial" not in r]
    assert finals == whole
    position = 0
    for final in whole:
        frames = final["frames"]
        n_chunks = math.ceil(frames / chunk)
        partials = out[position:position + n_chunks]
        assert all(p["partial"] is True and p["file"] == final["file"] for p in partials)
        assert [p["frames"] for p in partials] == \
            [min((k + 1) * chunk, frames) for k in range(n_chunks)]
        assert all(len(p["nbest"]) == 1 for p in partials)
        # Before every frame is in the text is still being spelled; the last
        # partial already reads as the final transcription.
        assert len(partials[0]["nbest"][0]["text"]) < len(final["nbest"][0]["text"])
        assert partials[-1]["nbest"][0]["text"] == final["nbest"][0]["text"]
        assert out[position + n_chunks] == final
        position += n_chunks + 1
    assert position == len(out)
    # Threads keep each input's records together and in input order.
    threaded = decode(run, sample, "--lm", sample.lm, "--chunk-frames", chunk, "--partial",
                      "--jobs", 2)
    assert json_lines(threaded) == out


def test_chunked_refusals_name_the_file_as_before(run, sample, tmp_path):
    wrong = tmp_path / "wrong.npy"
    np.save(wrong, np.log(np.full((5, 7), 1 / 7, dtype=np.float32)))
    plain = run("--labels", sample.labels, wrong)
    chunked = run("--labels", sample.labels, "--chunk-frames", 2, wrong)
    assert plain.returncode == chunked.returncode == 1
    assert chunked.stderr == plain.stderr


@pytest.mark.parametrize("options,problem", [
    (["--chunk-frames", "0"], "--chunk-frames must be at least 1"),
    (["--partial", "--format", "json"], "--partial needs --chunk-frames N"),
    (["--partial", "--chunk-frames", "4"], "--partial needs --format json"),
    (["--chunk-frames", "4", "--tune", "--lm", "LM", "--references", "R"],
     "--tune decodes whole matrices: drop --chunk-frames"),
])
def test_chunk_usage_errors(run, sample, options, problem):
    r = run("--labels", sample.labels, *with_lm(options, sample), sample.files[0])
    assert r.returncode == 2
    assert problem in r.stderr.decode()
