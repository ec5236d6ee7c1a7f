"""Output for pipelines: --format tsv, and the progress bar on a terminal."""
import os
import re
import select
import subprocess

import numpy as np

from conftest import json_lines, lines


def test_tsv_has_file_text_and_score(run, sample, tmp_path):
    broken = tmp_path / "broken.npy"
    broken.write_bytes(b"not a matrix")
    odd_name = tmp_path / "tab\there.npy"
    odd_name.write_bytes(sample.files[1].read_bytes())
    files = [sample.files[0], broken, odd_name]
    r = run("--labels", sample.labels, "--lm", sample.lm, "--format", "tsv", "--quiet", *files)
    assert r.returncode == 1
    rows = [line.split("\t") for line in lines(r.stdout)]
    assert rows[0] == ["file", "text", "score"]
    assert all(len(row) == 3 for row in rows)
    as_json = json_lines(run("--labels", sample.labels, "--lm", sample.lm, "--format", "json",
                             "--quiet", sample.files[0], sample.files[1]).stdout)
    assert rows[1][:2] == [str(files[0]), as_json[0]["nbest"][0]["text"]]
    assert float(rows[1][2]) == as_json[0]["nbest"][0]["score"]
    assert rows[2] == [str(broken), "", ""]
    assert rows[3][0] == str(odd_name).replace("\t", "\\t")
    assert rows[3][1] == as_json[1]["nbest"][0]["text"]


def test_tsv_escapes_tabs_in_texts(run, tmp_path):
    labels = tmp_path / "labels.txt"
    labels.write_text("\n \na\n\t\n")   # blank, space, 'a', a tab label
    matrix = np.full((3, 4), np.log(1e-6), dtype=np.float32)
    matrix[[0, 1, 2], [2, 3, 2]] = 0.0
    np.save(tmp_path / "m.npy", matrix)
    r = run("--labels", labels, "--format", "tsv", tmp_path / "m.npy")
    assert r.returncode == 0, r.stderr
    assert lines(r.stdout)[1].split("\t")[1] == "a\\ta"


def test_progress_bar_shows_rate_and_time_left(tool, sample):
    # The bar is drawn only when standard error is a terminal.
    manifest = sample.dir / "manifest.txt"
    controller, terminal = os.openpty()
    try:
        process = subprocess.Popen(
            [str(tool), "--labels", str(sample.labels), "--manifest", str(manifest),
             "--lm", str(sample.lm)],
            stdout=subprocess.PIPE, stderr=terminal)
        os.close(terminal)
        terminal = None
        drawn = b""
        while True:
            ready, _, _ = select.select([controller], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal closes when the tool exits
                break
            if not chunk:
                break
            drawn += chunk
        process.communicate(timeout=60)
    finally:
        os.close(controller)
        if terminal is not None:
            os.close(terminal)
    assert process.returncode == 0
    frames = drawn.decode().split("\r")
    # One frame after each of the first four inputs: count, rate, time left.
    assert re.search(r"\] 1/5 [0-9.e+]+/s \d+:\d\d left", drawn.decode()), frames
    assert re.search(r"\] 5/5 [0-9.e+]+/s\x1b\[K", drawn.decode()), frames
