"""quarn.distributed on a real Dask cluster of two worker processes: results
equal to decoding in one process, one decoder per worker, bad inputs, a
worker killed mid-job, and the command with its resumable output."""

import json
import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

try:
    import distributed
except ImportError:
    # CI installs it (scripts/install-deps.sh): there, a missing package fails.
    if os.environ.get("CI") == "true":
        raise
    pytest.skip("needs Dask's distributed package (Debian: python3-distributed)",
                allow_module_level=True)

import quarn  # noqa: E402
import quarn.distributed as qd  # noqa: E402
from support import TINY_LM, log_softmax  # noqa: E402

LABELS = ["", " "] + [chr(c) for c in range(ord("a"), ord("z") + 1)] + ["'"]
PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start_cluster():
    cluster = distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1,
        dashboard_address=":0", silence_logs=50)
    return cluster, distributed.Client(cluster, set_as_default=False)


@pytest.fixture(scope="module")
def client():
    cluster, client = start_cluster()
    with cluster, client:
        yield client


def noisy_scores(rng, frames):
    """Log-probabilities with several plausible columns per frame, so that
    every matrix decodes to its own text and the search has work to do."""
    return log_softmax(rng.normal(scale=3.0, size=(frames, len(LABELS))))


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """24 matrices of 20 to 120 frames in every accepted form: .npy float32,
    float64 and Fortran order, and raw float32 (29 columns)."""
    directory = tmp_path_factory.mktemp("corpus")
    rng = np.random.default_rng(17)
    paths, matrices = [], []
    for i in range(24):
        matrix = noisy_scores(rng, int(rng.integers(20, 121)))
        form = i % 4
        if form == 3:
            path = directory / f"u{i:02d}.f32"
            matrix.astype("<f4").tofile(path)
        else:
            path = directory / f"u{i:02d}.npy"
            stored = {0: matrix.astype(np.float32), 1: matrix,
                      2: np.asfortranarray(matrix.astype(np.float32))}[form]
            np.save(path, stored)
        paths.append(str(path))
        matrices.append(matrix.astype(np.float32))
    return paths, matrices


def local_beams(matrices, config, options):
    """What one process with quarn.Decoder gives: the reference."""
    words = None
    if config.words_path:
        with open(config.words_path, encoding="utf-8") as f:
            words = f.read().split()
    with quarn.Decoder(config.labels, lm_path=config.lm_path, words=words,
                       lm_weight=config.lm_weight, word_bonus=config.word_bonus) as decoder:
        out = []
        for matrix in matrices:
            matrix = matrix.copy()
            if options.prepare:
                decoder.prepare(matrix)
            beams = decoder.decode(
                matrix, beam_width=options.beam_width,
                beam_threshold=options.beam_threshold,
                token_threshold=options.token_threshold,
                prune_history=options.prune_history, hotwords=options.hotwords,
                hotword_weight=options.hotword_weight,
                frame_seconds=options.frame_seconds,
                word_confidence=options.word_confidence, label_times=options.label_times)
            out.append(tuple(beams[:options.nbest]))
        return out


# --- results ------------------------------------------------------------------

def job_settings(tmp_path, name):
    words = tmp_path / "words.txt"
    words.write_text("the\nand\nof\nlord\ngod\n")
    return {
        "plain": (qd.DecoderConfig(LABELS), qd.DecodeOptions(columns=29), None),
        "model": (qd.DecoderConfig(LABELS, lm_path=TINY_LM, lm_weight=0.8,
                                   word_bonus=0.5, words_path=str(words)),
                  qd.DecodeOptions(beam_width=24, nbest=3, prune_history=True,
                                   hotwords=("lord god",), hotword_weight=4.0,
                                   frame_seconds=0.02, columns=29), 3),
        "prepare": (qd.DecoderConfig(LABELS, lm_path=TINY_LM),
                    qd.DecodeOptions(prepare=True, nbest=None,
                                     beam_threshold=-20.0, token_threshold=-8.0,
                                     columns=29), 1),
    }[name]


@pytest.mark.parametrize("name", ["plain", "model", "prepare"])
def test_results_equal_single_process(client, corpus, tmp_path, name):
    paths, matrices = corpus
    config, options, chunk_size = job_settings(tmp_path, name)
    if options.prepare:
        # Raw scores: the workers must apply the log-softmax themselves.
        matrices = [m * 1.7 + 3.0 for m in matrices]
        paths = []
        for i, matrix in enumerate(matrices):
            paths.append(str(tmp_path / f"raw{i}.npy"))
            np.save(paths[-1], matrix)
    results = qd.decode_files(client, paths, config, options, chunk_size=chunk_size)
    expected = local_beams(matrices, config, options)
    assert [r.index for r in results] == list(range(len(paths)))
    assert [r.file for r in results] == paths
    assert all(r.error is None for r in results)
    assert [r.frames for r in results] == [len(m) for m in matrices]
    assert [r.beams for r in results] == expected
    # Distinct texts: a mix-up of inputs would show.
    assert len({r.beams[0].text for r in results}) == len(paths)
    if options.nbest and options.nbest > 1:
        assert all(len(r.beams) == options.nbest for r in results)


def test_each_worker_builds_its_decoder_once(client, corpus):
    paths, _ = corpus
    # A configuration of its own, so that earlier tests do not count.
    config = qd.DecoderConfig(LABELS, lm_path=TINY_LM, labels_name="builds-once")
    first = qd.warm_up(client, config)
    assert sorted(first) == sorted(client.nthreads())
    results = qd.decode_files(client, paths * 2, config, qd.DecodeOptions(columns=29),
                              chunk_size=2)
    assert all(r.error is None for r in results)
    assert qd.warm_up(client, config) == dict.fromkeys(first, 0.0)
    builds = client.run(qd.worker_decoder_builds)
    counts = [count for per_worker in builds.values()
              for built, count, _ in per_worker if built == config]
    # Two warm-ups and 24 tasks: one build in each worker.
    assert counts == [1, 1]
    # No configuration of any test was built twice in one process.
    assert all(count == 1 for per_worker in builds.values()
               for _, count, _ in per_worker)


BAD_INPUTS = [
    # (name, how to make it, message after "PATH: ")
    ("missing.npy", None, "cannot open: No such file or directory"),
    ("directory.npy", lambda p: os.mkdir(p), "is a directory, not a file"),
    ("text.npy", lambda p: p.write_bytes(b"not numpy at all"),
     "not a NumPy .npy file (it does not start with \\x93NUMPY)"),
    ("cube.npy", lambda p: np.save(p, np.zeros((2, 3, 29), np.float32)),
     "3-dimensional array: need 2 dimensions (frames x columns)"),
    ("ints.npy", lambda p: np.save(p, np.zeros((4, 29), np.int32)),
     "unsupported dtype '<i4': need float32 ('<f4') or float64 ('<f8')"),
    ("narrow.npy", lambda p: np.save(p, np.zeros((4, 5), np.float32)),
     "logits have 5 columns, vocabulary needs 29"),
    ("empty.npy", lambda p: np.save(p, np.zeros((0, 29), np.float32)),
     "no frames to decode"),
    ("truncated.npy", lambda p: p.write_bytes(_npy_bytes(np.zeros((4, 29), np.float32))[:-8]),
     "malformed .npy file: shape (4, 29) of float32 needs 464 data bytes, "
     "the file holds 456"),
    ("ragged.f32", lambda p: p.write_bytes(b"\0" * 30),
     "30 bytes are not a whole number of frames of 29 float32 columns"),
    ("nan.npy", lambda p: np.save(p, _with(3, 5, np.nan)),
     "log-probability at frame 3, column 5 is NaN: scores must be "
     "log-probabilities (numbers, or -inf for probability 0)"),
    ("inf.f32", lambda p: _with(7, 0, np.inf).astype("<f4").tofile(p),
     "log-probability at frame 7, column 0 is +inf: scores must be "
     "log-probabilities (numbers, or -inf for probability 0)"),
]


def _npy_bytes(array):
    import io
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


def _with(frame, column, value):
    matrix = noisy_scores(np.random.default_rng(frame), 10)
    matrix[frame, column] = value
    matrix[frame + 1:, 2] = -np.inf    # -inf is a probability of 0: fine
    return matrix


def test_bad_inputs_get_their_own_records(client, corpus, tmp_path):
    paths, matrices = corpus
    inputs, expected = [], {}
    for i, (name, make, message) in enumerate(BAD_INPUTS):
        path = tmp_path / name
        if make:
            make(path)
        inputs += [str(path), paths[i]]   # a good file after each bad one
        expected[2 * i] = f"{path}: {message}"
    options = qd.DecodeOptions(columns=29)
    config = qd.DecoderConfig(LABELS)
    results = qd.decode_files(client, inputs, config, options, chunk_size=3)
    assert {r.index: r.error for r in results if r.error} == expected
    good = [r for r in results if r.error is None]
    assert [r.beams for r in good] == \
        local_beams(matrices[:len(BAD_INPUTS)], config, options)


def test_note_when_a_blank_column_was_added(client, tmp_path):
    path = tmp_path / "u.npy"
    np.save(path, np.zeros((3, 28), np.float32))
    config = qd.DecoderConfig(LABELS[1:])   # no blank: one is appended
    [result] = qd.decode_files(client, [str(path)], config)
    assert result.error == (f"{path}: logits have 28 columns, vocabulary needs 29 "
                            f"(the labels file has 28 labels and no blank, so a "
                            f"blank column was added)")


@pytest.mark.parametrize("config, message", [
    (qd.DecoderConfig(["", "a", "a"], labels_name="labels.txt"),
     "labels.txt: vocabulary contains duplicate labels"),
    (qd.DecoderConfig(["", "a", "a"], lm_path="/nowhere/lm.arpa",
                      labels_name="labels.txt"),
     "labels.txt: vocabulary contains duplicate labels"),
    (qd.DecoderConfig(LABELS, lm_path="/nowhere/lm.arpa"),
     "could not load language model /nowhere/lm.arpa: "),
    (qd.DecoderConfig(LABELS, lm_path=TINY_LM, words_path="/nowhere/words"),
     "/nowhere/words: cannot open: No such file or directory"),
    (qd.DecoderConfig(LABELS, lm_path=TINY_LM, spelling_text="/nowhere/text"),
     "could not read spelling text /nowhere/text"),
])
def test_setup_errors_stop_the_job(client, corpus, config, message):
    paths, _ = corpus
    with pytest.raises(qd.DecoderSetupError) as caught:
        qd.warm_up(client, config)
    assert str(caught.value).startswith(message)
    with pytest.raises(qd.DecoderSetupError) as caught:
        qd.decode_files(client, paths, config, qd.DecodeOptions(columns=29),
                        chunk_size=1)
    assert str(caught.value).startswith(message)
    # The job's other tasks were cancelled, not left running.
    deadline = time.monotonic() + 10
    while client.processing() and any(client.processing().values()):
        assert time.monotonic() < deadline, client.processing()
        time.sleep(0.05)


# --- a worker killed mid-job --------------------------------------------------

def test_worker_killed_mid_job_loses_and_repeats_nothing(tmp_path):
    rng = np.random.default_rng(3)
    matrices = [noisy_scores(rng, 150).astype(np.float32) for _ in range(40)]
    paths = []
    for i, matrix in enumerate(matrices):
        paths.append(str(tmp_path / f"k{i:02d}.npy"))
        np.save(paths[-1], matrix)
    config = qd.DecoderConfig(LABELS, lm_path=TINY_LM)
    options = qd.DecodeOptions(beam_width=48)
    cluster, client = start_cluster()
    with cluster, client:
        pids = client.run(os.getpid)
        seen, killed = [], None
        for result in qd.iter_decode_files(client, paths, config, options,
                                           chunk_size=2):
            seen.append(result)
            if killed is None:
                # After the first result, every worker still has tasks: kill
                # one that the scheduler has given work to.
                busy = [address for address, keys in client.processing().items()
                        if keys and address in pids]
                assert busy, "the job ended before a worker could be killed"
                killed = busy[0]
                os.kill(pids[killed], signal.SIGKILL)
        # The scheduler noticed: the killed worker is gone from its list.
        assert killed not in client.nthreads()
    assert sorted(r.index for r in seen) == list(range(len(paths)))
    assert all(r.error is None for r in seen)
    seen.sort(key=lambda r: r.index)
    assert [r.beams for r in seen] == local_beams(matrices, config, options)


# --- the command --------------------------------------------------------------

def run_command(client, *args, check_status=None):
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    process = subprocess.run(
        [sys.executable, "-m", "quarn.distributed",
         "--scheduler", client.scheduler.address, *map(str, args)],
        env=env, capture_output=True, text=True, timeout=120)
    if check_status is not None:
        assert process.returncode == check_status, process.stderr
    return process


def read_records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


@pytest.fixture
def command_job(corpus, tmp_path):
    """Labels, and a manifest with relative entries: the corpus's .npy files
    and one missing file."""
    paths, matrices = corpus
    labels = tmp_path / "labels.txt"
    labels.write_text("\n".join(LABELS) + "\n")
    chosen = [i for i, p in enumerate(paths) if p.endswith(".npy")]
    data = tmp_path / "data"
    data.mkdir()
    entries = []
    for i in chosen:
        os.symlink(paths[i], data / os.path.basename(paths[i]))
        entries.append(os.path.basename(paths[i]))
    entries.insert(3, "gone.npy")
    manifest = data / "list.txt"
    manifest.write_text("\n".join(entries) + "\n")
    names = [str(data / entry) for entry in entries]
    return labels, manifest, names, [matrices[i] for i in chosen]


SUMMARY = re.compile(r"quarn\.distributed: (\d+) utterances \((\d+) failed(?:, "
                     r"(\d+) already done)?\), (\d+) frames, [0-9.]+ s"
                     r"(?:, real-time factor [0-9.]+)?$")


def own_lines(stderr: str) -> list[str]:
    """The command's own lines of standard error: a loaded machine can make
    Dask's client log warnings (an unresponsive event loop) among them."""
    return [line for line in stderr.splitlines()
            if line.startswith("quarn.distributed: ")]


def test_command_writes_one_record_per_input(client, command_job, tmp_path):
    labels, manifest, names, matrices = command_job
    output = tmp_path / "out.jsonl"
    process = run_command(client, "--labels", labels, "--manifest", manifest,
                          "--lm", TINY_LM, "--nbest", 2, "--frame-seconds", 0.02,
                          "--hotword", "god", "--output", output, check_status=1)
    stderr = own_lines(process.stderr)
    assert stderr[0] == f"quarn.distributed: {names[3]}: cannot open: No such file or directory"
    utterances, failed, _, frames = SUMMARY.match(stderr[-1]).groups()[:4]
    assert (int(utterances), int(failed)) == (len(names), 1)
    assert int(frames) == sum(len(m) for m in matrices)

    records = sorted(read_records(output), key=lambda r: r["index"])
    assert [r["index"] for r in records] == list(range(len(names)))
    assert [r["file"] for r in records] == names
    assert records[3] == {"index": 3, "file": names[3],
                          "error": f"{names[3]}: cannot open: No such file or directory"}
    del records[3]
    options = qd.DecodeOptions(nbest=2, hotwords=("god",), frame_seconds=0.02)
    expected = local_beams(matrices, qd.DecoderConfig(LABELS, lm_path=TINY_LM), options)
    for got, beams, matrix in zip(records, expected, matrices):
        assert got["frames"] == len(matrix)
        assert [(b["text"], b["log_prob"], b["score"]) for b in got["nbest"]] == \
            [(b.text, b.log_prob, b.score) for b in beams]
        for b, beam in zip(got["nbest"], beams):
            assert [(w["word"], w["start_frame"], w["end_frame"],
                     w["start_seconds"], w["end_seconds"]) for w in b["words"]] == \
                [(w.text, w.start_frame, w.end_frame, round(w.start_time, 6),
                  round(w.end_time, 6)) for w in beam.words]


def test_command_records_confidences_and_label_times(client, command_job, tmp_path):
    labels, manifest, names, matrices = command_job
    output = tmp_path / "out.jsonl"
    run_command(client, "--labels", labels, "--manifest", manifest, "--lm", TINY_LM,
                "--nbest", 3, "--word-confidence", "--label-times", "--output", output,
                check_status=1)
    records = [r for r in sorted(read_records(output), key=lambda r: r["index"])
               if "error" not in r]
    options = qd.DecodeOptions(nbest=3, word_confidence=True, label_times=True)
    expected = local_beams(matrices, qd.DecoderConfig(LABELS, lm_path=TINY_LM), options)
    assert len(records) == len(expected)
    for got, beams in zip(records, expected):
        assert len(got["nbest"]) == len(beams)
        for b, beam in zip(got["nbest"], beams):
            assert [w["confidence"] for w in b["words"]] == [w.confidence for w in beam.words]
            assert all(0 <= w["confidence"] <= 1 for w in b["words"])
            assert [(x["column"], x["first_frame"], x["last_frame"]) for x in b["labels"]] == \
                [tuple(label) for label in beam.labels]
    # Without the options the records have neither field.
    plain = tmp_path / "plain.jsonl"
    run_command(client, "--labels", labels, "--manifest", manifest, "--lm", TINY_LM,
                "--output", plain, check_status=1)
    for record in read_records(plain):
        for b in record.get("nbest", []):
            assert "labels" not in b
            assert all("confidence" not in w for w in b["words"])


def test_command_resumes_where_a_run_stopped(client, command_job, tmp_path):
    labels, manifest, names, _ = command_job
    output = tmp_path / "out.jsonl"
    common = ("--labels", labels, "--manifest", manifest, "--output", output)
    run_command(client, *common, "--quiet", check_status=1)
    lines = output.read_text(encoding="utf-8").splitlines(keepends=True)
    by_index = {json.loads(line)["index"]: line for line in lines}
    full = {i: json.loads(line) for i, line in by_index.items()}

    # What a run killed mid-write leaves: some records (one marked, to show
    # that it is kept rather than decoded again), the error record, and half
    # a line.
    kept = [0, 1, 5, 8]
    marked = json.loads(by_index[5])
    marked["nbest"][0]["text"] = "kept from the first run"
    partial = by_index[9][:len(by_index[9]) // 2]
    output.write_text(by_index[0] + by_index[1] + json.dumps(marked) + "\n"
                      + by_index[3] + by_index[8] + partial, encoding="utf-8")

    process = run_command(client, *common, "--resume", check_status=1)
    utterances, failed, resumed, _ = SUMMARY.match(
        own_lines(process.stderr)[-1]).groups()
    assert (int(utterances), int(failed), int(resumed)) == (len(names), 1, len(kept))
    records = read_records(output)
    assert sorted(r["index"] for r in records) == list(range(len(names)))
    assert records[:len(kept)] == [marked if i == 5 else full[i] for i in kept]
    assert {r["index"]: r for r in records} == {**full, 5: marked}

    # Resuming again decodes only the failed input, which still fails.
    process = run_command(client, *common, "--resume", check_status=1)
    utterances, failed, resumed, _ = SUMMARY.match(
        own_lines(process.stderr)[-1]).groups()
    assert (int(utterances), int(failed), int(resumed)) == \
        (len(names), 1, len(names) - 1)
    assert sorted(r["index"] for r in read_records(output)) == list(range(len(names)))


def test_command_refuses_to_resume_another_job(client, command_job, tmp_path):
    labels, manifest, names, _ = command_job
    output = tmp_path / "out.jsonl"
    line = json.dumps({"index": 2, "file": "/elsewhere/u.npy", "frames": 1,
                       "nbest": []}) + "\n"
    output.write_text(line)
    process = run_command(client, "--labels", labels, "--manifest", manifest,
                          "--output", output, "--resume", check_status=2)
    assert process.stderr == (
        f"quarn.distributed: {output}: line 1 holds input 2 as '/elsewhere/u.npy', "
        f"but the inputs now list '{names[2]}' there: resume with the same "
        f"inputs, or give another --output\n")
    assert output.read_text() == line


@pytest.mark.parametrize("args, message", [
    (["--lm-weight", "0.3"], "--lm-weight needs --lm FILE"),
    (["--spelling-text", "text.txt"], "--spelling-text needs --lm FILE"),
    (["--lm", TINY_LM, "--spelling-text", "/nowhere/text"],
     "could not read spelling text /nowhere/text"),
    (["--lm", "/nowhere/lm.arpa"], "could not load language model /nowhere/lm.arpa: "),
    (["--beam-threshold", "5"], "--beam-threshold 5: must be 0 or below: "),
])
def test_command_setup_errors(client, command_job, tmp_path, args, message):
    labels, manifest, _, _ = command_job
    process = run_command(client, "--labels", labels, "--manifest", manifest,
                          "--output", tmp_path / "out.jsonl", *args, check_status=2)
    assert process.stderr.startswith(f"quarn.distributed: {message}")
