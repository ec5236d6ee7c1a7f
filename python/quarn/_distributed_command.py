"""python3 -m quarn.distributed: a manifest decoded on a Dask cluster into a
JSON-lines file, with quarn-decode's options, records and summary."""

import argparse
import contextlib
import json
import math
import os
import sys
import tempfile
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from . import files
from ._library import LibraryNotFoundError, decode_defaults, model_defaults
from .decoder import FRONT_END_MODEL_DEFAULTS
from .distributed import (DecodeOptions, DecoderConfig, DecoderSetupError,
                          iter_decode_files, seconds_at)

PROGRAM = "quarn.distributed"
EXIT_SOME_FAILED = 1
EXIT_SETUP_ERROR = 2
EXIT_INTERRUPTED = 130


class UsageError(Exception):
    pass


def report(message: str) -> None:
    print(f"{PROGRAM}: {message}", file=sys.stderr, flush=True)


# --- options ------------------------------------------------------------------

def _whole_number(option: str, minimum: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"{option}: '{text}' is not a whole number") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"{option} must be at least {minimum}")
        return value
    return parse


def _number(option: str, allow_infinite: bool = False) -> Callable[[str], float]:
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if math.isnan(value):
            raise argparse.ArgumentTypeError(f"{option}: '{text}' is not a number")
        if math.isinf(value) and not allow_infinite:
            raise argparse.ArgumentTypeError(f"{option}: '{text}' must be finite")
        return value
    return parse


def _library_defaults() -> Tuple[Any, Any]:
    """The decode and model defaults for the help text: those of the library
    found here, None when there is none (the workers' library decides)."""
    try:
        return decode_defaults(), model_defaults()
    except LibraryNotFoundError:
        return None, None


def _default(defaults: Any, name: str) -> str:
    if defaults is None:
        return "the workers' library's"
    value = getattr(defaults, name)
    return f"{value:g}" if isinstance(value, float) else str(value)


def _parser() -> argparse.ArgumentParser:
    search = DecodeOptions()
    decode_default, _ = _library_defaults()
    p = argparse.ArgumentParser(
        prog=f"python3 -m {PROGRAM}",
        description="Decodes the matrices of a manifest on a Dask cluster "
        "(every worker builds its decoder once and reads the matrices itself) "
        "and writes one JSON object per input, with its index in the input "
        "list, to --output as results arrive.  Matrix, model and word-list "
        "paths must be readable at the same place on every worker.",
        epilog="Exit status: 0 when every input decoded, 1 when some input "
        "failed (the others are still decoded), 2 for a usage, label, model "
        "or cluster error, 130 when interrupted (resume with --resume).")
    add = p.add_argument
    add("inputs", nargs="*", metavar="MATRIX", help="matrix files to decode")
    g = p.add_argument_group("Cluster")
    g.add_argument("--scheduler", required=True, metavar="ADDRESS",
                   help="the Dask scheduler, e.g. tcp://10.0.0.1:8786")
    g.add_argument("--chunk-size", type=_whole_number("--chunk-size", 1), metavar="N",
                   help="files per task (default: up to 16, fewer when a "
                   "worker thread would get under 4 tasks)")
    g.add_argument("--library", metavar="PATH",
                   help="libquarn.so on the workers (default: their "
                   "QUARN_LIBRARY or system library path)")
    g = p.add_argument_group("Input")
    g.add_argument("--labels", required=True, metavar="FILE",
                   help="labels, one per line in column order; an empty line is "
                   "the blank (read here and sent to the workers)")
    g.add_argument("--manifest", metavar="FILE",
                   help="decode the matrices listed in FILE, one path per line "
                   "(relative paths are taken from FILE's directory; '-' reads "
                   "standard input)")
    g.add_argument("--columns", type=_whole_number("--columns", 1), metavar="C",
                   help="columns per frame of raw float32 input (not needed for .npy)")
    g.add_argument("--frames", type=_whole_number("--frames", 1), metavar="N",
                   help="frames of raw float32 input (default: as many as the file holds)")
    g.add_argument("--prepare", action="store_true",
                   help="turn raw scores into log-probabilities (log-softmax) first")
    g.add_argument("--lowercase-labels", action="store_true",
                   help="fold the label texts to lower case; labels that become "
                   "equal are merged into one column holding the sum of their "
                   "probabilities")
    g = p.add_argument_group("Search")
    g.add_argument("--beam-width", type=_whole_number("--beam-width", 1),
                   default=search.beam_width, metavar="N",
                   help=f"beams kept after each frame (default "
                   f"{_default(decode_default, 'beam_width')})")
    g.add_argument("--beam-threshold", type=_number("--beam-threshold", True),
                   default=search.beam_threshold, metavar="X",
                   help=f"drop beams scoring below the best + X (default "
                   f"{_default(decode_default, 'beam_threshold')}; -inf keeps all)")
    g.add_argument("--token-threshold", type=_number("--token-threshold", True),
                   default=search.token_threshold, metavar="X",
                   help=f"try a label on a frame when its log-probability is at "
                   f"least X (default {_default(decode_default, 'token_threshold')}; "
                   f"-inf, every label, with a closed vocabulary)")
    g.add_argument("--prune-history", action="store_true",
                   help="keep only the best beam among those with the same recent words")
    g.add_argument("--hotword", action="append", default=[], metavar="PHRASE",
                   help="boost the words of PHRASE; repeatable")
    g.add_argument("--hotwords-file", metavar="FILE",
                   help="boost the words of every line of FILE (read here)")
    g.add_argument("--hotword-weight", type=_number("--hotword-weight"),
                   default=search.hotword_weight, metavar="X",
                   help=f"boost of a whole hotword (default "
                   f"{_default(decode_default, 'hotword_weight')})")
    g = p.add_argument_group("Language model (files read on the workers)")
    g.add_argument("--lm", metavar="FILE",
                   help="n-gram model: ARPA text (plain or gzip) or KenLM binary")
    g.add_argument("--words-file", metavar="FILE",
                   help="only the words listed in FILE count as known")
    # The model's defaults are the front ends' (quarn.Decoder's), not the
    # library's.
    front = FRONT_END_MODEL_DEFAULTS
    g.add_argument("--lm-weight", type=_number("--lm-weight"), metavar="X",
                   help=f"weight of the model's score (default {front['lm_weight']:g})")
    g.add_argument("--word-bonus", type=_number("--word-bonus"), metavar="X",
                   help=f"added for every word (default {front['word_bonus']:g})")
    g.add_argument("--unknown-word-score", type=_number("--unknown-word-score"),
                   metavar="X", help=f"added (log10) for a word the model does not "
                   f"know (default {front['unknown_word_score']:g})")
    g.add_argument("--spelling-weight", type=_number("--spelling-weight"), metavar="X",
                   help="times the log10 probability of an unknown word's spelling "
                   f"(default {front['spelling_weight']:g}; 0 scores unknown words flat)")
    g.add_argument("--spelling-text", metavar="FILE",
                   help="also estimate the spelling model from the words of FILE "
                   "(text like the output that the model never saw; default: the "
                   "model's words alone)")
    g.add_argument("--model-words", metavar="FORM",
                   help="how words meet the model: as-spelled, strip-trailing, "
                   "strip-both-ends, optionally +lower-case "
                   f"(default {front['model_words']})")
    g.add_argument("--no-sentence-boundaries", action="store_true",
                   help="score utterances without <s> and </s>")
    g = p.add_argument_group("Output")
    g.add_argument("--output", required=True, metavar="FILE.jsonl",
                   help="JSON lines, one per input, in the order results arrive")
    g.add_argument("--resume", action="store_true",
                   help="keep the decoded records already in --output and decode "
                   "only the other inputs (failed ones are tried again)")
    g.add_argument("--nbest", type=_whole_number("--nbest", 1), default=search.nbest,
                   metavar="N", help=f"transcriptions per input (default {search.nbest})")
    g.add_argument("--frame-seconds", type=_number("--frame-seconds"), metavar="S",
                   help="duration of one frame; adds word times in seconds and "
                   "the real-time factor to the summary")
    g.add_argument("--word-confidence", action="store_true",
                   help="a \"confidence\" in [0, 1] for every word, an estimate of "
                   "the probability that it is right")
    g.add_argument("--label-times", action="store_true",
                   help="\"labels\" for every transcription: each emitted label's "
                   "score column, the frame where it was emitted and the last "
                   "frame of its run")
    g.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bar and no summary line")
    return p


def _check_options(args: argparse.Namespace) -> None:
    if not args.inputs and not args.manifest:
        raise UsageError("nothing to decode: give matrix files or --manifest FILE")
    if args.frame_seconds is not None and args.frame_seconds <= 0:
        raise UsageError("--frame-seconds must be positive")
    if args.beam_threshold is not None and args.beam_threshold > 0:
        raise UsageError(
            f"--beam-threshold {args.beam_threshold:g}: must be 0 or below: beams "
            f"scoring below the best + X are dropped, so a positive X would drop "
            f"every beam, the best one too")
    if args.lm is None:
        # Model options without a model would be silently ignored.
        for given, option in ((args.words_file, "--words-file"),
                              (args.lm_weight, "--lm-weight"),
                              (args.word_bonus, "--word-bonus"),
                              (args.unknown_word_score, "--unknown-word-score"),
                              (args.spelling_weight, "--spelling-weight"),
                              (args.spelling_text, "--spelling-text"),
                              (args.model_words, "--model-words"),
                              (args.no_sentence_boundaries or None,
                               "--no-sentence-boundaries")):
            if given is not None:
                raise UsageError(f"{option} needs --lm FILE")


def _read(reader: Callable[[str], Any], path: str) -> Any:
    try:
        return reader(path)
    except files.FileProblem as problem:
        name = "standard input" if path == "-" else path
        raise UsageError(f"{name}: {problem}") from None


def _manifest_entries(path: str) -> List[str]:
    # Entries are relative to the manifest, so that a test set can be moved
    # as one directory.
    entries = [os.fsdecode(entry) for entry in _read(files.read_list, path)]
    directory = "" if path == "-" else os.path.dirname(path)
    if not entries:
        raise UsageError(f"{path}: lists no matrix files")
    return [os.path.join(directory, entry) if directory else entry
            for entry in entries]


def _job(args: argparse.Namespace) -> Tuple[List[str], DecoderConfig, DecodeOptions]:
    labels = _read(files.read_labels, args.labels)
    hotwords = [os.fsencode(phrase) for phrase in args.hotword]
    if args.hotwords_file:
        hotwords += _read(files.read_list, args.hotwords_file)
    inputs = list(args.inputs)
    if args.manifest:
        inputs += _manifest_entries(args.manifest)
    model = {}
    if args.lm is not None:
        model["lm_path"] = os.path.abspath(args.lm)
        if args.words_file is not None:
            model["words_path"] = os.path.abspath(args.words_file)
        if args.spelling_text is not None:
            model["spelling_text"] = os.path.abspath(args.spelling_text)
        for name in ("lm_weight", "word_bonus", "unknown_word_score", "spelling_weight",
                     "model_words"):
            if getattr(args, name) is not None:
                model[name] = getattr(args, name)
        model["sentence_boundaries"] = not args.no_sentence_boundaries
    config = DecoderConfig(labels, library=args.library,
                           lowercase_labels=args.lowercase_labels,
                           labels_name=args.labels, **model)
    options = DecodeOptions(
        beam_width=args.beam_width, beam_threshold=args.beam_threshold,
        token_threshold=args.token_threshold, prune_history=args.prune_history,
        hotwords=tuple(hotwords), hotword_weight=args.hotword_weight, nbest=args.nbest,
        frame_seconds=args.frame_seconds, columns=args.columns,
        frames=args.frames, prepare=args.prepare,
        word_confidence=args.word_confidence, label_times=args.label_times)
    return inputs, config, options


# --- records ------------------------------------------------------------------

def _json_text(name: str) -> str:
    # Paths that are not UTF-8 show U+FFFD, so that every line parses.
    return os.fsencode(name).decode("utf-8", "replace")


def _number_or_null(value: float) -> Optional[float]:
    return value if math.isfinite(value) else None


def _words(beam: Any, frame_seconds: Optional[float]) -> List[Dict[str, Any]]:
    # As quarn-decode pairs them: the text's words (split at spaces, empty
    # pieces dropped) go with the spans when the counts agree.
    texts = [word for word in beam.text.split(" ") if word]
    paired = len(texts) == len(beam.words)
    out = []
    for i, word in enumerate(beam.words):
        entry = {"word": texts[i]} if paired else {}
        entry["start_frame"] = word.start_frame
        entry["end_frame"] = word.end_frame
        if frame_seconds:
            entry["start_seconds"] = seconds_at(word.start_frame, frame_seconds)
            entry["end_seconds"] = seconds_at(word.end_frame, frame_seconds)
        if word.confidence is not None:
            entry["confidence"] = word.confidence
        out.append(entry)
    return out


def _beam(beam: Any, frame_seconds: Optional[float]) -> Dict[str, Any]:
    out: Dict[str, Any] = {"text": beam.text,
                           "log_prob": _number_or_null(beam.log_prob),
                           "score": _number_or_null(beam.score),
                           "words": _words(beam, frame_seconds)}
    if beam.labels is not None:
        out["labels"] = [{"column": label.column, "first_frame": label.first_frame,
                          "last_frame": label.last_frame} for label in beam.labels]
    return out


def record(result: Any, frame_seconds: Optional[float] = None) -> Dict[str, Any]:
    """The JSON object of one result: quarn-decode's fields, after "index"."""
    if result.error is not None:
        return {"index": result.index, "file": _json_text(result.file),
                "error": result.error}
    return {"index": result.index, "file": _json_text(result.file),
            "frames": result.frames,
            "nbest": [_beam(beam, frame_seconds) for beam in result.beams]}


def json_line(obj: Any) -> str:
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"),
                      allow_nan=False) + "\n"


# --- resuming -----------------------------------------------------------------

def _kept_records(output: str, names: Sequence[str]) -> Tuple[List[bytes], Dict[int, int]]:
    """The lines of `output` to keep when resuming, with their indices and
    frame counts: decoded records of the current inputs, each index once.
    A last line without its newline (the write a killed run left half done)
    and error records (to be tried again) are dropped; a record that does
    not belong to these inputs stops the run, so that two jobs' results
    never mix."""
    try:
        with open(output, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return [], {}
    except OSError as error:
        raise UsageError(f"{output}: cannot read: {error.strerror}") from None
    lines = data.split(b"\n")
    lines.pop()   # empty after a final newline, else the unfinished line
    kept, done = [], {}
    for number, line in enumerate(lines, 1):
        try:
            obj = json.loads(line)
            index, name = obj["index"], obj["file"]
            if type(index) is not int or not 0 <= index < len(names):
                raise ValueError
        except (ValueError, KeyError, TypeError):
            raise UsageError(f"{output}: line {number} is not a record of this "
                             f"command; give another --output, or remove it") from None
        if name != _json_text(names[index]):
            raise UsageError(
                f"{output}: line {number} holds input {index} as {name!r}, but the "
                f"inputs now list {names[index]!r} there: resume with the same "
                f"inputs, or give another --output")
        if "error" in obj or index in done:
            continue
        done[index] = obj.get("frames", 0)
        kept.append(line + b"\n")
    return kept, done


def _rewrite(output: str, lines: List[bytes]) -> None:
    """Replaces `output` by `lines` atomically: a crash meanwhile leaves the
    old file or the new one, never a mix."""
    directory = os.path.dirname(os.path.abspath(output))
    fd, temporary = tempfile.mkstemp(prefix=".resume-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.writelines(lines)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, output)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


# --- progress -----------------------------------------------------------------

class ProgressBar:
    """quarn-decode's bar on standard error, drawn only on a terminal."""

    WIDTH = 30

    def __init__(self, total: int, enabled: bool) -> None:
        self.total = total
        self.active = enabled and total > 0 and sys.stderr.isatty()
        self.drawn = False

    def show(self, done: int, failed: int) -> None:
        if not self.active:
            return
        filled = done * self.WIDTH // self.total
        line = f"\r[{'#' * filled}{'.' * (self.WIDTH - filled)}] {done}/{self.total}"
        if failed:
            line += f" ({failed} failed)"
        sys.stderr.write(line + "\033[K")
        sys.stderr.flush()
        self.drawn = True

    def clear(self) -> None:
        if self.drawn:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
            self.drawn = False


def summary_line(utterances: int, failed: int, frames: int, seconds: float,
                 frame_seconds: Optional[float], resumed: int = 0) -> str:
    """quarn-decode's summary; inputs kept from an earlier run are counted
    among the utterances and named, the frames and time are this run's."""
    counts = f"{failed} failed" + (f", {resumed} already done" if resumed else "")
    line = f"{utterances} utterances ({counts}), {frames} frames, {seconds:.2f} s"
    if frame_seconds and frames > 0:
        line += f", real-time factor {seconds / (frames * frame_seconds):.4f}"
    return line


# --- the run ------------------------------------------------------------------

def run(args: argparse.Namespace) -> int:
    inputs, config, options = _job(args)
    kept, done = _kept_records(args.output, inputs) if args.resume else ([], {})
    try:
        from distributed import Client
    except ImportError:
        raise UsageError("the Dask distributed package is not installed "
                         "(Debian: python3-distributed)") from None
    try:
        client = Client(args.scheduler, set_as_default=False)
    except (OSError, TimeoutError, ValueError) as error:
        raise UsageError(f"cannot reach the scheduler at {args.scheduler}: {error}") from None

    try:
        if args.resume:
            _rewrite(args.output, kept)
        out = open(args.output, "a" if args.resume else "w", encoding="utf-8")
    except OSError as error:
        client.close()
        raise UsageError(f"{args.output}: cannot write: {error.strerror}") from None

    progress = ProgressBar(len(inputs), not args.quiet)
    finished, failed, frames = len(done), 0, 0
    started = time.perf_counter()
    results = iter_decode_files(client, inputs, config, options,
                                chunk_size=args.chunk_size, skip=done)
    try:
        # The results close first, cancelling their pending tasks while the
        # client is still connected.
        with client, out, contextlib.closing(results):
            progress.show(finished, failed)
            for result in results:
                try:
                    out.write(json_line(record(result, options.frame_seconds)))
                    out.flush()
                except OSError as error:
                    progress.clear()
                    report(f"{args.output}: cannot write: {error.strerror}")
                    return EXIT_SOME_FAILED
                finished += 1
                if result.error is not None:
                    failed += 1
                    progress.clear()
                    report(result.error)
                else:
                    frames += result.frames or 0
                progress.show(finished, failed)
    except DecoderSetupError as error:
        progress.clear()
        report(str(error))
        return EXIT_SETUP_ERROR
    except KeyboardInterrupt:
        progress.clear()
        report(f"interrupted: {finished} of {len(inputs)} inputs are in "
               f"{args.output}; add --resume to go on")
        return EXIT_INTERRUPTED
    progress.clear()
    if not args.quiet:
        report(summary_line(len(inputs), failed, frames,
                            time.perf_counter() - started, options.frame_seconds,
                            resumed=len(done)))
    return EXIT_SOME_FAILED if failed else 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        _check_options(args)
        return run(args)
    except UsageError as error:
        report(str(error))
        return EXIT_SETUP_ERROR
