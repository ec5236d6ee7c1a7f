"""Batch mode: manifests, worker threads, input order, progress and summary."""
import os
import pty
import re
import subprocess

import pytest

from conftest import json_lines, lines


def repeated_manifest(sample, tmp_path, times=4):
    """The sample several times over, long and short utterances interleaved,
    so that workers finish out of order."""
    files = [f for _ in range(times) for f in sample.files[::-1] + sample.files]
    manifest = tmp_path / "many.txt"
    manifest.write_text("".join(f"{f}\n" for f in files))
    return manifest, files


@pytest.mark.parametrize("jobs", [2, 3, 8])
def test_workers_keep_input_order(run, sample, tmp_path, jobs):
    manifest, files = repeated_manifest(sample, tmp_path)
    options = ["--labels", sample.labels, "--lm", sample.lm, "--format", "json",
               "--nbest", 3, "--quiet", "--manifest", manifest]
    serial = run(*options, "--jobs", 1)
    parallel = run(*options, "--jobs", jobs)
    assert serial.returncode == 0 and parallel.returncode == 0, parallel.stderr
    assert parallel.stdout == serial.stdout
    assert [rec["file"] for rec in json_lines(parallel.stdout)] == [str(f) for f in files]
    # Each record is what decoding that file alone gives.
    alone = {str(f): run(*options[:8], f).stdout for f in sample.files}
    for line in parallel.stdout.splitlines(keepends=True):
        assert alone[json_lines(line)[0]["file"]] == line


def test_manifest_entries_are_relative_to_the_manifest(run, sample, tmp_path):
    listing = tmp_path / "lists" / "set.txt"
    listing.parent.mkdir()
    listing.write_text("".join(f"{os.path.relpath(f, listing.parent)}\n"
                               for f in sample.files))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    r = run("--labels", sample.labels, "--manifest", os.path.relpath(listing, elsewhere),
            "--quiet", cwd=elsewhere)
    assert r.returncode == 0, r.stderr
    assert lines(r.stdout) == sample.best_paths


def test_manifest_from_standard_input_after_positional_files(run, sample):
    names = "".join(f"{f.name}\n" for f in sample.files[1:])
    r = run("--labels", sample.labels, "--quiet", sample.files[0], "--manifest", "-",
            stdin=names.encode(), cwd=sample.dir)
    assert r.returncode == 0, r.stderr
    assert lines(r.stdout) == [sample.best_paths[0]] + sample.best_paths[1:]


def summary_pattern(utterances, failed, frames):
    return (rf"quarn-decode: {utterances} utterances \({failed} failed\), {frames} frames, "
            r"\d+\.\d\d s")


def total_frames(run, sample):
    r = run("--labels", sample.labels, "--format", "json", "--quiet", *sample.files)
    return sum(rec["frames"] for rec in json_lines(r.stdout))


def test_summary_line(run, sample):
    frames = total_frames(run, sample)
    r = run("--labels", sample.labels, "--manifest", sample.manifest)
    assert re.fullmatch(summary_pattern(5, 0, frames), lines(r.stderr)[-1])
    r = run("--labels", sample.labels, "--manifest", sample.manifest, "--frame-seconds", 0.02)
    [summary] = lines(r.stderr)
    assert re.fullmatch(summary_pattern(5, 0, frames) + r", real-time factor \d+\.\d{4}",
                        summary)
    # Progress and summary belong to batches; --quiet and single inputs have none.
    assert run("--labels", sample.labels, "--manifest", sample.manifest, "-q").stderr == b""
    assert run("--labels", sample.labels, sample.files[0]).stderr == b""


def run_with_terminal_stderr(tool, *args):
    master, slave = pty.openpty()
    process = subprocess.Popen([str(tool), *map(str, args)], stdout=subprocess.PIPE,
                               stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:  # the terminal is gone once the tool has exited
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    stdout = process.stdout.read()
    process.wait(timeout=60)
    return process.returncode, stdout, b"".join(chunks).decode()


def test_progress_bar_only_on_a_terminal(tool, run, sample, tmp_path):
    manifest, files = repeated_manifest(sample, tmp_path, times=2)
    rc, stdout, terminal = run_with_terminal_stderr(
        tool, "--labels", sample.labels, "--manifest", manifest, "--jobs", 2)
    assert rc == 0
    assert lines(stdout) == (sample.best_paths[::-1] + sample.best_paths) * 2
    n = len(files)
    assert f"] {n}/{n}" in terminal
    assert all(f"] {i}/{n}" in terminal for i in range(1, n + 1))
    assert terminal.rstrip().splitlines()[-1].split("\r")[-1].startswith(
        f"\x1b[Kquarn-decode: {n} utterances (0 failed)")
    piped = run("--labels", sample.labels, "--manifest", manifest, "--jobs", 2)
    assert b"\r" not in piped.stderr and b"/" not in piped.stderr
    assert piped.stdout == stdout
