"""Decoding archives of matrix files on a Dask cluster.

    from distributed import Client
    import quarn.distributed as qd
    client = Client("tcp://scheduler:8786")
    config = qd.DecoderConfig(labels, lm_path="/shared/lm.arpa.gz")
    for result in qd.iter_decode_files(client, paths, config):
        print(result.index, result.file, result.error or result.beams[0].text)

The client sends file paths and a small configuration, never matrices or
models.  Each worker process builds its decoder (loading the model) the first
time a task with a given configuration reaches it, and reuses it for every
later task; matrices are read on the workers, in chunks of several files per
task.  Every path, the model and the word list must therefore be readable
at the same location on every worker (a shared file system), and the quarn
package and libquarn.so must be installed there.

A worker that dies has its tasks run again elsewhere by the scheduler; the
client hands out each input's result exactly once (by index), so nothing is
lost or repeated.  A file that cannot be decoded gives a result carrying an
error message; the others still decode.

The command `python3 -m quarn.distributed` runs a whole job from a manifest
to a JSON-lines file; see `--help`.
"""

import inspect
import math
import os
import threading
import time
import uuid
from dataclasses import dataclass
from typing import (Any, Dict, Generator, Iterable, List, NamedTuple, Optional, Tuple, Union,
                    cast)

from . import files
from ._library import LibraryNotFoundError
from .checks import check_scores
from .decoder import Beam, Decoder, _CallOptions

# Defaults come from Decoder, so that every front end agrees with it: None
# for the settings whose default is the library's (the workers' library
# then applies it).
_DECODER_DEFAULTS = {name: p.default for name, p in
                     inspect.signature(Decoder.__init__).parameters.items()}
_SEARCH_DEFAULTS = {name: p.default for name, p in
                    inspect.signature(Decoder.decode).parameters.items()}

# Files per task when the caller gives no chunk size: enough that the
# scheduler's few milliseconds per task are small beside the decodes, few
# enough that every worker thread gets several tasks to balance the load.
MAX_AUTO_CHUNK = 16
TASKS_PER_THREAD = 4


@dataclass(frozen=True)
class DecoderConfig:
    """What a worker needs to build its decoder; equal configurations share
    one decoder per worker process.

    labels       one label per column (str or bytes); "" is the blank
    lm_path      the language model, at this path on every worker, or None
    words_path   a file of known words (one per line), read on the workers
    spelling_text  a text file for the spelling model (Decoder's
                 spelling_text), at this path on every worker, or None
    library      libquarn.so on the workers (default: their QUARN_LIBRARY
                 or system library path)
    labels_name  how messages name the labels (e.g. the labels file)
    """
    labels: Tuple
    lm_path: Optional[str] = None
    words_path: Optional[str] = None
    lm_weight: Optional[float] = _DECODER_DEFAULTS["lm_weight"]
    word_bonus: Optional[float] = _DECODER_DEFAULTS["word_bonus"]
    unknown_word_score: Optional[float] = _DECODER_DEFAULTS["unknown_word_score"]
    sentence_boundaries: Optional[bool] = _DECODER_DEFAULTS["sentence_boundaries"]
    spelling_weight: Optional[float] = _DECODER_DEFAULTS["spelling_weight"]
    model_words: Optional[str] = _DECODER_DEFAULTS["model_words"]
    spelling_text: Optional[str] = None
    lowercase_labels: bool = False
    library: Optional[str] = None
    labels_name: str = "labels"

    def __post_init__(self) -> None:
        # A tuple keeps the configuration hashable: it is the workers' key.
        object.__setattr__(self, "labels", tuple(self.labels))
        if self.words_path is not None and self.lm_path is None:
            raise ValueError("words_path only applies with a language model; "
                             "give lm_path too")


@dataclass(frozen=True)
class DecodeOptions:
    """How each file is read and decoded, and how much of the result is kept.

    The search options are decode()'s.  nbest keeps that many beams per
    file (None: all); frame_seconds adds word times; word_confidence sets
    each Word's confidence and label_times each Beam's labels (as decode()
    does); columns and frames shape raw float32 files; prepare applies the
    log-softmax to raw scores first.
    """
    beam_width: Optional[int] = _SEARCH_DEFAULTS["beam_width"]
    beam_threshold: Optional[float] = _SEARCH_DEFAULTS["beam_threshold"]
    token_threshold: Optional[float] = _SEARCH_DEFAULTS["token_threshold"]
    prune_history: Optional[bool] = _SEARCH_DEFAULTS["prune_history"]
    hotwords: Tuple = ()
    hotword_weight: Optional[float] = _SEARCH_DEFAULTS["hotword_weight"]
    nbest: Optional[int] = 1
    frame_seconds: Optional[float] = None
    columns: Optional[int] = None
    frames: Optional[int] = None
    prepare: bool = False
    word_confidence: bool = False
    label_times: bool = False

    def __post_init__(self) -> None:
        object.__setattr__(self, "hotwords", tuple(self.hotwords))
        # Refused here as decode() would refuse them, rather than once per
        # file on the workers.
        _CallOptions(None, self.beam_width, self.beam_threshold, self.token_threshold,
                     self.prune_history, self.hotwords, self.hotword_weight,
                     self.frame_seconds, self.nbest)


class FileResult(NamedTuple):
    """The outcome for one input: its beams (best first, at most nbest) and
    frame count, or an error message naming the file."""
    # Shadows tuple.index(), as the field has since the class was written.
    index: int  # type: ignore[assignment]
    file: str
    frames: Optional[int]
    beams: Optional[Tuple[Beam, ...]]
    error: Optional[str]


class DecoderSetupError(RuntimeError):
    """A worker could not build its decoder (labels, model, word list or
    library); no file of the job can be decoded."""


# --- worker side --------------------------------------------------------------

# One decoder per configuration per worker process, built by the first task
# that needs it; later tasks, on any of the worker's threads, share it.
_decoders: Dict[DecoderConfig, Decoder] = {}
# configuration -> (times built, seconds spent building)
_builds: Dict[DecoderConfig, Tuple[int, float]] = {}
_decoders_lock = threading.Lock()


def _build_decoder(config: DecoderConfig) -> Decoder:
    try:
        words = None
        if config.words_path is not None:
            try:
                words = files.read_list(config.words_path)
            except files.FileProblem as problem:
                raise DecoderSetupError(f"{config.words_path}: {problem}") from None
        try:
            return Decoder(config.labels, lm_path=config.lm_path, words=words,
                           lm_weight=config.lm_weight,
                           word_bonus=config.word_bonus,
                           unknown_word_score=config.unknown_word_score,
                           sentence_boundaries=config.sentence_boundaries,
                           spelling_weight=config.spelling_weight,
                           model_words=config.model_words,
                           spelling_text=config.spelling_text,
                           lowercase_labels=config.lowercase_labels,
                           library=config.library)
        except (ValueError, RuntimeError) as error:
            if config.lm_path is None:
                raise DecoderSetupError(f"{config.labels_name}: {error}") from None
            # The library checks the labels before the model; asking again
            # without the model tells which of the two the message is about.
            try:
                Decoder(config.labels, lowercase_labels=config.lowercase_labels,
                        library=config.library).close()
            except (ValueError, RuntimeError) as label_error:
                raise DecoderSetupError(
                    f"{config.labels_name}: {label_error}") from None
            raise DecoderSetupError(str(error)) from None
    except LibraryNotFoundError as error:
        raise DecoderSetupError(str(error)) from None


def worker_decoder(config: DecoderConfig) -> Decoder:
    """This process's decoder for `config`, built on first use."""
    with _decoders_lock:
        decoder = _decoders.get(config)
        if decoder is None:
            started = time.perf_counter()
            decoder = _build_decoder(config)
            count, seconds = _builds.get(config, (0, 0.0))
            _builds[config] = (count + 1, seconds + time.perf_counter() - started)
            _decoders[config] = decoder
        return decoder


def worker_decoder_builds() -> List[Tuple[DecoderConfig, int, float]]:
    """[(configuration, times built, seconds spent building)] of this
    process, for every configuration it has built a decoder for; run it on
    the workers with client.run(quarn.distributed.worker_decoder_builds)."""
    with _decoders_lock:
        return [(config, count, seconds)
                for config, (count, seconds) in _builds.items()]


def _build_now(config: DecoderConfig) -> float:
    """Seconds this call spent building the decoder for `config` (0 when
    the process already had it)."""
    before = worker_decoder_builds()
    worker_decoder(config)
    after = {built: seconds for built, _, seconds in worker_decoder_builds()}
    return after[config] - dict((b, s) for b, _, s in before).get(config, 0.0)


class _NamedProblem(ValueError):
    """A problem whose message already names the file."""


def _decode_file(decoder: Decoder, config: DecoderConfig, options: DecodeOptions, name: str,
                 path: str) -> Tuple[int, Tuple[Beam, ...]]:
    """(frames, beams) of one file; raises FileProblem, _NamedProblem or
    ValueError."""
    matrix = files.read_matrix(path, options.columns, options.frames)
    try:
        check_scores(matrix, raw=options.prepare, what=name)
    except ValueError as problem:
        raise _NamedProblem(str(problem)) from None
    if matrix.shape[1] != decoder.n_columns:
        message = (f"logits have {matrix.shape[1]} columns, vocabulary needs "
                   f"{decoder.n_columns}")
        if decoder.n_columns != len(config.labels):
            message += (f" (the labels file has {len(config.labels)} labels and "
                        f"no blank, so a blank column was added)")
        raise files.FileProblem(message)
    if options.prepare:
        decoder.prepare(matrix)
    beams = decoder.decode(
        matrix, beam_width=options.beam_width,
        beam_threshold=options.beam_threshold,
        token_threshold=options.token_threshold,
        prune_history=options.prune_history, hotwords=options.hotwords,
        hotword_weight=options.hotword_weight,
        frame_seconds=options.frame_seconds, nbest=options.nbest,
        word_confidence=options.word_confidence, label_times=options.label_times)
    return matrix.shape[0], tuple(beams)


def decode_chunk(config: DecoderConfig, options: DecodeOptions,
                 items: List[Tuple[int, str, str]]) -> List[FileResult]:
    """The task run on a worker: decodes each (index, name, path) of
    `items`; `name` is how results and messages name the file.  Raises
    DecoderSetupError when no decoder can be built."""
    decoder = worker_decoder(config)
    results = []
    for index, name, path in items:
        try:
            frames, beams = _decode_file(decoder, config, options, name, path)
            results.append(FileResult(index, name, frames, beams, None))
        except _NamedProblem as problem:
            results.append(FileResult(index, name, None, None, str(problem)))
        except MemoryError:
            results.append(FileResult(index, name, None, None,
                                      f"{name}: out of memory"))
        except Exception as error:  # noqa: BLE001 - each file gets its record
            results.append(FileResult(index, name, None, None, f"{name}: {error}"))
    return results


# --- client side --------------------------------------------------------------

def auto_chunk_size(n_inputs: int, n_threads: int) -> int:
    """Files per task: up to MAX_AUTO_CHUNK, fewer when that would leave a
    worker thread with fewer than TASKS_PER_THREAD tasks."""
    return max(1, min(MAX_AUTO_CHUNK, n_inputs // max(1, TASKS_PER_THREAD * n_threads)))


def _normalise_inputs(paths: Iterable[Union[str, Tuple[str, str]]]) -> List[Tuple[str, str]]:
    """(name, path to open) pairs: names as given, paths made absolute so
    that workers with another working directory find them."""
    pairs = []
    for entry in paths:
        if isinstance(entry, tuple):
            name, path = entry
        else:
            name = path = entry
        name, path = os.fsdecode(name), os.fsdecode(path)
        pairs.append((name, os.path.abspath(path)))
    return pairs


def iter_decode_files(client: Any, paths: Iterable, config: DecoderConfig,
                      options: DecodeOptions = DecodeOptions(), *,
                      chunk_size: Optional[int] = None,
                      skip: Iterable[int] = (),
                      max_tasks_in_flight: Optional[int] = None
                      ) -> Generator[FileResult, None, None]:
    """Decodes every file of `paths` on the cluster of `client` (a
    distributed.Client) and yields one FileResult per input as results
    arrive, in no particular order (FileResult.index is the position in
    `paths`).

    paths     file paths, or (name, path) pairs when results should name a
              file other than by the path workers open
    skip      indices already done (e.g. by an interrupted run): not decoded
    chunk_size          files per task (default: auto_chunk_size)
    max_tasks_in_flight tasks submitted at once (default: four per worker
              thread, at least 8); more are submitted as results arrive, so
              an archive of millions of files never floods the scheduler

    Raises DecoderSetupError when the workers cannot build the decoder;
    the tasks still pending are then cancelled.
    """
    from distributed import KilledWorker, as_completed

    pairs = _normalise_inputs(paths)
    # One byte per input rather than a set of ints: archives run to millions.
    delivered = bytearray(len(pairs))
    for index in skip:
        delivered[index] = 1
    todo = [(i, name, path) for i, (name, path) in enumerate(pairs)
            if not delivered[i]]
    if not todo:
        return
    n_threads = sum(client.nthreads().values()) or 1
    if chunk_size is None:
        chunk_size = auto_chunk_size(len(todo), n_threads)
    if chunk_size < 1:
        raise ValueError(f"chunk_size must be at least 1, got {chunk_size}")
    if max_tasks_in_flight is None:
        max_tasks_in_flight = max(8, TASKS_PER_THREAD * n_threads)
    chunks = [todo[at:at + chunk_size] for at in range(0, len(todo), chunk_size)]
    job = uuid.uuid4().hex[:12]

    def submit(number: int) -> Any:
        return client.submit(decode_chunk, config, options, chunks[number],
                             key=f"quarn-decode-{job}-{number}", pure=False)

    in_flight = {}   # task key -> (future, chunk number)
    running = as_completed(loop=client.loop)
    next_chunk = 0

    def submit_next() -> None:
        nonlocal next_chunk
        future = submit(next_chunk)
        in_flight[future.key] = (future, next_chunk)
        running.add(future)
        next_chunk += 1

    while next_chunk < min(len(chunks), max_tasks_in_flight):
        submit_next()
    try:
        for future in running:
            entry = in_flight.pop(future.key, None)
            if entry is None:   # already handled: a repeated completion
                continue
            number = entry[1]
            try:
                results = future.result()
            except KilledWorker as error:
                # The scheduler gave up after the chunk's workers died
                # several times: possibly one of its files kills them.
                results = [FileResult(i, name, None, None,
                                      f"{name}: not decoded: the workers running "
                                      f"its task died repeatedly ({error})")
                           for i, name, _ in chunks[number]]
            future.release()
            if next_chunk < len(chunks):
                submit_next()
            for result in results:
                # Each index once, whatever the scheduler delivers twice.
                if not delivered[result.index]:
                    delivered[result.index] = 1
                    yield result
    finally:
        # Stopped early (a setup error, the caller breaking off, an
        # interruption): nothing of this job should keep the cluster busy.
        if in_flight:
            client.cancel([future for future, _ in in_flight.values()])


def warm_up(client: Any, config: DecoderConfig) -> Dict[str, float]:
    """Builds the decoder for `config` on every worker connected now, one
    pinned task each, so that the model loads everywhere at once before a
    job; returns each worker's build seconds (0 when it had the decoder).
    Workers that join later build theirs with their first task.  Raises
    DecoderSetupError."""
    workers = list(client.nthreads())
    futures = [client.submit(_build_now, config, workers=[address],
                             allow_other_workers=False, pure=False)
               for address in workers]
    return dict(zip(workers, client.gather(futures)))


def decode_files(client: Any, paths: Iterable, config: DecoderConfig,
                 options: DecodeOptions = DecodeOptions(), *,
                 chunk_size: Optional[int] = None) -> List[FileResult]:
    """iter_decode_files(), collected in input order."""
    pairs = list(paths)
    results: List[Optional[FileResult]] = [None] * len(pairs)
    for result in iter_decode_files(client, pairs, config, options,
                                    chunk_size=chunk_size):
        results[result.index] = result
    # iter_decode_files yields one result for every index.
    return cast(List[FileResult], results)


def seconds_at(frame: int, frame_seconds: float) -> float:
    """A frame's time rounded to the microsecond (half away from zero), as
    quarn-decode writes it, so that 3 x 0.02 reads 0.06."""
    value = frame * frame_seconds * 1e6
    return math.copysign(math.floor(abs(value) + 0.5), value) / 1e6


if __name__ == "__main__":
    # Run as `python3 -m quarn.distributed`: the command imports this module
    # by its package name, so that tasks refer to quarn.distributed (which
    # the workers import) rather than to this __main__ copy.
    import sys
    from quarn._distributed_command import main
    sys.exit(main())
