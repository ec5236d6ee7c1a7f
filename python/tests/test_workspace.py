"""Decoder workspaces: one per thread, reused by the thread's decode calls.
The results are exactly those without; threads never share one; each is
freed once, when its thread ends or the decoder closes."""

import ctypes
import gc
import threading

import numpy as np
import pytest

import quarn
from support import TINY_LM, emission


class RecordingLibrary:
    """The real library, recording each decode call's thread and workspace,
    and the workspaces made and freed."""

    def __init__(self, library):
        self._library = library
        self.calls = []  # (thread, workspace address or None)
        self.created = []
        self.freed = []
        self._lock = threading.Lock()

    def __getattr__(self, name):
        return getattr(self._library, name)

    def quarn_decode_with_options(self, decoder, logits, rows, columns, options, *rest):
        workspace = self._library.quarn_decode_options_get_workspace(options)
        with self._lock:
            self.calls.append((threading.current_thread(), _address(workspace)))
        return self._library.quarn_decode_with_options(decoder, logits, rows, columns, options,
                                                       *rest)

    def quarn_workspace_create(self):
        workspace = self._library.quarn_workspace_create()
        with self._lock:
            self.created.append(_address(workspace))
        return workspace

    def quarn_workspace_free(self, workspace):
        with self._lock:
            self.freed.append(_address(workspace))
        self._library.quarn_workspace_free(workspace)


def _address(pointer):
    return ctypes.cast(pointer, ctypes.c_void_p).value if pointer else None


@pytest.fixture(scope="module")
def ds2():
    return emission("ds2")


def _windows(matrix, count=10):
    """Windows of the matrix, long and short alternating, so that a call
    follows both larger and smaller ones in its workspace."""
    rng = np.random.default_rng(11)
    lengths = sorted(int(rng.integers(1, len(matrix) + 1)) for _ in range(count))
    order = [lengths[i // 2] if i % 2 else lengths[-1 - i // 2] for i in range(count)]
    starts = [int(rng.integers(0, len(matrix) - n + 1)) for n in order]
    return [matrix[s:s + n].copy() for s, n in zip(starts, order)]


OPTIONS = [
    {},
    {"beam_width": 7, "prune_history": True, "frame_seconds": 0.02},
    {"beam_width": 64, "hotwords": ["ten seconds"], "hotword_weight": 4.0,
     "beam_threshold": -20.0, "token_threshold": -8.0},
    {"label_times": True, "word_confidence": True, "nbest": 3},
]


@pytest.mark.parametrize("key", ["ds2", "wav2vec2", "iam"])
@pytest.mark.parametrize("with_lm", [False, True])
def test_results_are_those_without_a_workspace(library, key, with_lm):
    source = emission(key)
    lm = {"lm_path": TINY_LM} if with_lm else {}
    recording = RecordingLibrary(library)
    items = _windows(source.log_probs)
    with quarn.Decoder(source.labels, library=recording, lowercase_labels=True, **lm) as reused, \
            quarn.Decoder(source.labels, library=library, lowercase_labels=True, **lm) as plain:
        plain._workspaces = None
        for options in OPTIONS:
            expected = [plain.decode(item, **options) for item in items]
            assert [reused.decode(item, **options) for item in items] == expected
            assert reused.decode_batch(items, jobs=3, **options) == expected
    # Every call of `reused` had a workspace: each thread one, made once.
    assert recording.calls and all(workspace for _, workspace in recording.calls)
    by_thread = {}
    for thread, workspace in recording.calls:
        by_thread.setdefault(thread, set()).add(workspace)
    assert all(len(workspaces) == 1 for workspaces in by_thread.values())
    assert len(recording.created) == len(by_thread) > 1
    assert sorted(recording.freed) == sorted(recording.created)


def test_threads_sharing_a_decoder_give_the_results_of_one(library, ds2):
    items = _windows(ds2.log_probs, count=8)
    with quarn.Decoder(ds2.labels, lm_path=TINY_LM, library=library) as decoder:
        decoder._workspaces = None
        expected = [decoder.decode(item, beam_width=32) for item in items]
    recording = RecordingLibrary(library)
    results = {}
    failures = []
    with quarn.Decoder(ds2.labels, lm_path=TINY_LM, library=recording) as decoder:
        start = threading.Barrier(4)

        def work(t):
            try:
                start.wait(60)
                # Each thread its own order, three rounds.
                order = [(t + i) % len(items) for i in range(len(items))] * 3
                results[t] = [(i, decoder.decode(items[i], beam_width=32)) for i in order]
            except BaseException as error:
                failures.append(error)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
    assert not failures
    for t in range(4):
        assert [beams for _, beams in results[t]] == [expected[i] for i, _ in results[t]]
    assert len({workspace for _, workspace in recording.calls}) == 4
    assert sorted(recording.freed) == sorted(recording.created)


def _settled(recording, count):
    # A finished thread's thread-local values are dropped as it exits.
    gc.collect()
    return len(recording.freed) == count


def test_each_workspace_is_freed_once_with_its_thread_or_its_decoder(library, ds2):
    recording = RecordingLibrary(library)
    item = ds2.log_probs[:100]
    decoder = quarn.Decoder(ds2.labels, library=recording)
    decoder.decode(item)
    assert len(recording.created) == 1 and recording.freed == []
    assert len(decoder._workspaces) == 1
    # A thread that ends takes its workspace with it.
    thread = threading.Thread(target=lambda: [decoder.decode(item) for _ in range(3)])
    thread.start()
    thread.join(60)
    del thread
    assert len(recording.created) == 2 and _settled(recording, 1)
    # decode_batch's workers (those that took an item) end with the batch.
    decoder.decode_batch([item] * 6, jobs=3)
    assert len(recording.created) > 2 and _settled(recording, len(recording.created) - 1)
    assert len(decoder._workspaces) == 1
    # A thread still alive when the decoder closes: freed by close(), not
    # again when the thread ends; the closed decoder refuses its calls.
    go_on, decoded = threading.Event(), threading.Event()
    outcome = []

    def lingering():
        decoder.decode(item)
        decoded.set()
        go_on.wait(60)
        try:
            decoder.decode(item)
        except ValueError as error:
            outcome.append(str(error))

    thread = threading.Thread(target=lingering)
    thread.start()
    assert decoded.wait(60)
    decoder.close()
    assert sorted(recording.freed) == sorted(recording.created)
    go_on.set()
    thread.join(60)
    del thread
    gc.collect()
    assert outcome == ["decoder is closed"]
    assert sorted(recording.freed) == sorted(recording.created)
    assert len(decoder._workspaces) == 0


def test_a_decoder_sharing_the_model_has_workspaces_of_its_own(library, ds2):
    recording = RecordingLibrary(library)
    item = ds2.log_probs[:100]
    decoder = quarn.Decoder(ds2.labels, lm_path=TINY_LM, library=recording)
    other = decoder.with_weights(lm_weight=0.5)
    first = other.decode(item)
    decoder.decode(item)
    decoder.close()  # frees its own workspace only
    assert len(recording.freed) == 1
    assert other.decode(item) == first
    other.close()
    assert sorted(recording.freed) == sorted(recording.created)
    assert len(recording.created) == 2
