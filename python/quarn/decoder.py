"""The decoder object, its results, and frame score preparation."""

from __future__ import annotations

import contextlib
import ctypes
import functools
import itertools
import math
import operator
import os
import threading
import warnings
import weakref
from concurrent.futures import ThreadPoolExecutor
from typing import (Any, Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional,
                    Sequence, Tuple, Union, cast)

import numpy as np

from . import _library, vocabulary
from ._library import (INT_MAX, ArgumentError, InputError, Library, OutOfMemoryError,
                       SharedHandle, call_checked, call_status, load_library, string_array)
from .checks import check_scores
from . import segments
from .segments import Segment, Segmenter
from .streaming import HotwordSet, Stream
from ._workspace import ThreadWorkspaces
from .vocabulary import MismatchWarning

LibraryArg = Union[None, str, os.PathLike, Library]
Label = Union[str, bytes]

_FLOAT32 = np.dtype(np.float32)

# The forms of Decoder(model_words=...): names as the command-line decoder's
# --model-words takes them, and the library's values (quarn.h).
MODEL_WORD_FORMS = {"as-spelled": 0, "strip-trailing": 1, "strip-both-ends": 2}
MODEL_WORDS_LOWER_CASE = 4

# The front ends' model settings (Decoder, quarn.distributed, tune and the
# command-line decoder): chosen on print-recognition lines of two seeds (see
# bench/README.md, "Spelling of unknown words" and "Open vocabulary: the
# spelling model's training weights"), where the library's own
# defaults (quarn_options_create: weight 0.5, bonus 1.5, unknown word -10,
# no spelling, words as spelled) lose to no model at all on text unlike the
# model's.  Give those values to decode as before.
FRONT_END_MODEL_DEFAULTS: Dict[str, Union[float, str]] = {
    "lm_weight": 0.35,
    "word_bonus": 3.5,
    "unknown_word_score": 0.0,
    "spelling_weight": 0.7,
    "model_words": "strip-trailing",
}


def model_words_value(form: str) -> int:
    """The library's value for a model word form: "as-spelled",
    "strip-trailing" or "strip-both-ends", optionally with "+lower-case"
    (or "lower-case" alone)."""
    if not isinstance(form, str):
        raise TypeError(f"model_words must be a string, not {type(form).__name__}")
    parts = form.split("+")
    value = 0
    strip = None
    for part in parts:
        if part == "lower-case" and not value & MODEL_WORDS_LOWER_CASE:
            value |= MODEL_WORDS_LOWER_CASE
        elif part in MODEL_WORD_FORMS and strip is None:
            strip = MODEL_WORD_FORMS[part]
            value |= strip
        else:
            raise ValueError(
                f"model_words {form!r}: use as-spelled, strip-trailing or "
                "strip-both-ends, optionally with +lower-case")
    return value


class Word(NamedTuple):
    """One committed word and its frames [start_frame, end_frame).

    `text` is None when the beam's words cannot be paired with its spans (see
    Beam).  start_time and end_time are the frames times `frame_seconds`
    when the decode call was given one, else None.  `confidence`, with
    word_confidence=True, is in [0, 1]: an estimate of the probability that
    the word is right, from the share of the final beams' probability held
    by beams with an equal word at an overlapping span, calibrated by a
    fixed map when a language model scored (quarn.h, "Word confidences");
    else None.
    """
    text: Optional[str]
    start_frame: int
    end_frame: int
    start_time: Optional[float] = None
    end_time: Optional[float] = None
    confidence: Optional[float] = None


class LabelTime(NamedTuple):
    """One label a beam emitted: its score column (the library's column:
    with lowercase_labels, a column of the folded labels), the frame where it
    was emitted and the last frame of its run (the same column on the frames
    right after, with no blank between).  Word separators are labels too;
    blanks are never listed."""
    column: int
    first_frame: int
    last_frame: int


class Beam(NamedTuple):
    """One transcription of an n-best list.

    text        the words separated by single spaces; bytes that are not
                UTF-8 (possible with bytes labels) show as U+FFFD
    log_prob    acoustic natural-log probability
    score       ranking score: log_prob plus language model and hotword terms
    words       one Word per word span the search committed, oldest first.
                A committed word normally is one word of `text`, and when
                the counts agree span i goes with word i.  A label holding a
                space can make one committed word several words of `text`,
                or none; when the counts then differ, the spans cannot be
                matched to words and every Word's text is None (its frames
                are still right).
    text_bytes  the text exactly as the library wrote it
    labels      with label_times=True, every label emitted, in order, as
                LabelTime tuples; else None
    """
    text: str
    log_prob: float
    score: float
    words: Tuple[Word, ...]
    text_bytes: bytes
    labels: Optional[Tuple[LabelTime, ...]] = None


def _resolve(library: Any) -> Any:
    # A Library, or any object with its functions, is used as it is.
    return library if hasattr(library, "quarn_decode") else load_library(library)


def _check_size(shape: Tuple[int, ...]) -> None:
    if shape[0] > INT_MAX or shape[1] > INT_MAX:
        raise ValueError(f"logits of shape {shape} are too large: frames and "
                         f"columns are limited to {INT_MAX}")


def as_logits(logits: Any) -> np.ndarray:
    """The matrix as a C-contiguous, aligned, native float32 array.

    Returns the argument itself when it already is one; anything else that
    holds real numbers is converted with a single copy.
    """
    array = logits
    if not isinstance(array, np.ndarray):
        try:
            array = np.asarray(logits)
        except (TypeError, ValueError) as error:
            raise ValueError(f"logits cannot be read as an array: {error}") from error
    if array.ndim != 2:
        raise ValueError(f"logits must be a 2-D array of frames x columns, got "
                         f"shape {array.shape}")
    if array.dtype.kind not in "fiu":
        raise ValueError(f"logits must hold real numbers; dtype {array.dtype} "
                         f"cannot be converted to float32")
    _check_size(array.shape)
    if (array.dtype == _FLOAT32 and array.flags.c_contiguous
            and array.flags.aligned):
        return array
    return np.array(array, dtype=np.float32, order="C")


def lower_case(text: Label, library: LibraryArg = None) -> Label:
    """`text` lower-cased exactly as the library lower-cases labels and words
    (lowercase_labels=True, model_words="lower-case"): Unicode's simple
    mapping, one character to one, so "İ" becomes "i" (not "i" and a
    combining dot as str.lower gives) and a final sigma stays final.  Bytes
    that are not UTF-8 are kept.  str stays str, bytes stay bytes."""
    return vocabulary.lower_case(_resolve(library), text)


def prepare(logits: np.ndarray, library: LibraryArg = None) -> np.ndarray:
    """Turns raw frame scores into bounded log-probabilities, in place.

    Each row becomes its log-softmax, clamped to [ln 1e-15, 0].  Scores
    holding NaN or +inf, or a frame of only -inf, raise ValueError naming
    the frame and column (preparation would silently make such a frame
    flat); the array is then left as it was.  `logits` must be a writable,
    C-contiguous, native float32 NumPy array of frames x columns: anything
    else is refused, since converting it would change a copy the caller never
    sees.  Returns `logits`.
    """
    if not isinstance(logits, np.ndarray):
        raise TypeError(
            f"prepare() converts a NumPy array in place, got "
            f"{type(logits).__name__}; build one with "
            f"numpy.array(x, dtype=numpy.float32) (for a torch tensor, pass "
            f"tensor.numpy(), which shares its memory)")
    if logits.ndim != 2:
        raise ValueError(f"prepare() needs a 2-D array of frames x columns, got "
                         f"shape {logits.shape}")
    if logits.dtype != _FLOAT32:
        raise ValueError(f"prepare() works in place on float32 values, got "
                         f"dtype {logits.dtype}; convert with "
                         f"logits.astype(numpy.float32) and prepare the result")
    if not logits.flags.writeable:
        raise ValueError("prepare() works in place, but the array is read-only")
    if not logits.flags.c_contiguous or not logits.flags.aligned:
        raise ValueError("prepare() works in place and needs the rows stored "
                         "back to back (C-contiguous, aligned); use "
                         "numpy.ascontiguousarray(logits) and prepare the result")
    _check_size(logits.shape)
    check_scores(logits, raw=True)
    lib = _resolve(library)
    rows, columns = logits.shape
    lib.quarn_prepare(logits.ctypes.data_as(_library.FloatPtr), rows, columns)
    return logits


def _clamped_int(value: Any) -> int:
    # Wider values would wrap around in the C int; clamping keeps their
    # meaning ("keep every beam") and their sign.
    value = operator.index(value)
    return max(-INT_MAX - 1, min(INT_MAX, value))


class _CallOptions:
    """The arguments shared by every matrix of one decode or decode_batch
    call (or one stream start), checked and held in the library's decode
    options object once.  A setting given as None keeps the library's
    default.  close() releases the object.  Without a library (`lib` None)
    the arguments are only checked."""

    __slots__ = ("lib", "handle", "n_hotwords", "hotword_set", "frame_seconds", "nbest",
                 "label_times", "word_confidence", "_settings", "_phrases", "_owner",
                 "_copies", "_copies_lock", "_local")
    lib: Any  # the loaded library (ctypes), or None
    handle: Any  # the library's decode options object, or None
    n_hotwords: int
    hotword_set: Optional[HotwordSet]
    frame_seconds: Optional[float]
    nbest: Optional[int]
    label_times: bool
    word_confidence: bool

    def __init__(self, lib: Any, beam_width: Optional[int], beam_threshold: Optional[float],
                 token_threshold: Optional[float], prune_history: Optional[bool],
                 hotwords: Union[Iterable[Label], HotwordSet],
                 hotword_weight: Optional[float], frame_seconds: Optional[float],
                 nbest: Optional[int] = None, label_times: bool = False,
                 word_confidence: bool = False) -> None:
        # Everything that can refuse an argument runs before the object is
        # made, so a refusal leaves nothing to release.
        settings: List[Tuple[Callable[..., Any], Any]] = []
        self._copies: List[Any] = []  # other threads' handles (for_thread)

        def setter(name: str) -> Callable[..., Any]:
            if lib is None:
                return lambda *args: None
            return cast(Callable[..., Any], getattr(lib, "quarn_decode_options_set_" + name))

        if beam_width is not None:
            settings.append((setter("beam_width"), _clamped_int(beam_width)))
        if beam_threshold is not None:
            value = float(beam_threshold)
            if not value <= 0:
                raise ArgumentError(
                    f"beam_threshold must be 0 or below, got {beam_threshold}: "
                    f"beams scoring below the best + beam_threshold are dropped, so "
                    f"a positive value would drop every beam, the best one too")
            settings.append((setter("beam_threshold"), value))
        if token_threshold is not None:
            settings.append((setter("token_threshold"), float(token_threshold)))
        if prune_history is not None:
            settings.append((setter("prune_history"), 1 if prune_history else 0))
        if hotword_weight is not None:
            settings.append((setter("hotword_weight"), float(hotword_weight)))
        self.label_times = bool(label_times)
        if self.label_times:
            settings.append((setter("label_times"), 1))
        self.word_confidence = bool(word_confidence)
        if self.word_confidence:
            settings.append((setter("word_confidence"), 1))
        # A compiled set carries its own weight.
        self.hotword_set = hotwords if isinstance(hotwords, HotwordSet) else None
        phrases, self.n_hotwords = (None, 0) if isinstance(hotwords, HotwordSet) else \
            string_array(hotwords, "hotwords")
        if frame_seconds is not None:
            frame_seconds = float(frame_seconds)
            if not (frame_seconds > 0 and math.isfinite(frame_seconds)):
                raise ValueError(f"frame_seconds must be a positive number of "
                                 f"seconds, got {frame_seconds}")
        self.frame_seconds = frame_seconds
        if nbest is not None:
            nbest = operator.index(nbest)
            if nbest < 1:
                raise ValueError(f"nbest must be at least 1, got {nbest}")
        self.nbest = nbest
        self.lib = lib
        self.handle = None
        self._settings = settings
        self._phrases = phrases
        self._owner = threading.get_ident()
        self._copies_lock = threading.Lock()
        self._local = threading.local()
        if lib is None:
            return
        self.handle = self._new_handle()

    def _new_handle(self) -> Any:
        """A library options object holding these settings."""
        lib = self.lib
        handle = lib.quarn_decode_options_create()
        if not handle:
            raise OutOfMemoryError("out of memory")
        try:
            for set_value, value in self._settings:
                set_value(handle, value)
            if self.hotword_set is not None:
                # The options keep the set's pointer; every call using them
                # holds the set open again while it runs.
                with self.hotword_set._held_for(lib) as hotword_handle:
                    lib.quarn_decode_options_set_hotword_set(handle, hotword_handle)
            else:
                lib.quarn_decode_options_set_hotwords(handle, self._phrases, self.n_hotwords)
        except BaseException:
            lib.quarn_decode_options_free(handle)
            raise
        return handle

    def for_thread(self, workspace: Any) -> Any:
        """The options for a decode on this thread using `workspace`, this
        thread's own.  Options holding a workspace serve one call at a time,
        so the thread that made them uses them and every other thread (the
        workers of decode_batch) a copy of its own, released by close()."""
        if threading.get_ident() == self._owner:
            handle = self.handle
        else:
            handle = getattr(self._local, "handle", None)
            if handle is None:
                handle = self._new_handle()
                with self._copies_lock:
                    self._copies.append(handle)
                self._local.handle = handle
        self.lib.quarn_decode_options_set_workspace(handle, workspace)
        return handle

    def close(self) -> None:
        """Releases the options and their copies; no call may be using them."""
        handle, self.handle = self.handle, None
        if handle:
            self.lib.quarn_decode_options_free(handle)
        copies, self._copies = self._copies, []
        for copy in copies:
            self.lib.quarn_decode_options_free(copy)


# Builds results without running Word.__new__ in Python: unpacking holds the
# interpreter lock, so it is the part of decode_batch that cannot overlap.
_make_word = cast(Callable[[Iterable[Any]], Word], functools.partial(tuple.__new__, Word))
_make_beam = cast(Callable[[Iterable[Any]], Beam], functools.partial(tuple.__new__, Beam))


def _words(text: str, starts: Sequence[int], ends: Sequence[int],
           frame_seconds: Optional[float],
           confidences: Optional[Sequence[float]] = None) -> Tuple[Word, ...]:
    # The library joins words with single spaces and never starts or ends a
    # text with one.  A space byte always decodes to a space, even beside
    # malformed UTF-8, so splitting the decoded text equals decoding the
    # split bytes.
    split = text.split(" ") if text else []
    texts: Iterable[Optional[str]] = \
        split if len(split) == len(starts) else itertools.repeat(None)
    word_confidences: Iterable[Optional[float]] = \
        itertools.repeat(None) if confidences is None else confidences
    if frame_seconds is None:
        nones = itertools.repeat(None)
        return tuple(map(_make_word, zip(texts, starts, ends, nones, nones, word_confidences)))
    return tuple(map(_make_word, zip(
        texts, starts, ends, [start * frame_seconds for start in starts],
        [end * frame_seconds for end in ends], word_confidences)))


_make_label = cast(Callable[[Iterable[Any]], LabelTime],
                   functools.partial(tuple.__new__, LabelTime))


def _labels(lib: Any, result: Any, n_beams: int, kept: int) -> List[Tuple[LabelTime, ...]]:
    """The LabelTime tuples of each of the first `kept` beams, from a result
    decoded with label times."""
    n_labels = ctypes.c_int()
    call_status(lib.quarn_result_label_sizes, result, ctypes.byref(n_labels))
    size = max(n_labels.value, 1)
    counts = (ctypes.c_int * n_beams)()
    columns, firsts, lasts = ((ctypes.c_int * size)() for _ in range(3))
    call_status(lib.quarn_result_pack_labels, result, counts, columns, firsts, lasts)
    used = sum(counts[:kept])
    labels = tuple(map(_make_label, zip(columns[:used], firsts[:used], lasts[:used])))
    per_beam: List[Tuple[LabelTime, ...]] = []
    at = 0
    for count in counts[:kept]:
        per_beam.append(labels[at:at + count])
        at += count
    return per_beam


def _unpack(lib: Any, result: Any, frame_seconds: Optional[float], limit: Optional[int] = None,
            label_times: bool = False, word_confidence: bool = False) -> List[Beam]:
    """The result's beams as Beam tuples, the first `limit` of them (all for
    None); beams past the limit are never turned into Python objects.  With
    `label_times`, each beam carries its labels."""
    beam_count, pair_count, n_text = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    lib.quarn_sizes(result, ctypes.byref(beam_count), ctypes.byref(pair_count),
                    ctypes.byref(n_text))
    n_beams, n_pairs = beam_count.value, pair_count.value
    if n_beams == 0:
        return []
    texts = ctypes.create_string_buffer(n_text.value)
    counts = (ctypes.c_int * n_beams)()
    pairs = (ctypes.c_int * max(2 * n_pairs, 1))()
    log_probs = (ctypes.c_double * n_beams)()
    scores = (ctypes.c_double * n_beams)()
    lib.quarn_pack(result, texts, counts, pairs, log_probs, scores)

    flat = pairs[:2 * n_pairs]
    starts, ends = flat[0::2], flat[1::2]
    beams: List[Beam] = []
    at = 0
    kept = n_beams if limit is None else min(limit, n_beams)
    labels: Iterable[Optional[Tuple[LabelTime, ...]]] = \
        _labels(lib, result, n_beams, kept) if label_times else itertools.repeat(None)
    confidences: Optional[List[float]] = None
    if word_confidence:
        buffer = (ctypes.c_double * max(n_pairs, 1))()
        call_status(lib.quarn_result_pack_confidences, result, buffer)
        confidences = buffer[:n_pairs]
    for raw, count, log_prob, score, beam_labels in zip(
            texts.raw.split(b"\0", kept), counts[:kept], log_probs[:kept], scores[:kept],
            labels):
        text = raw.decode("utf-8", "replace")
        words = _words(text, starts[at:at + count], ends[at:at + count],
                       frame_seconds,
                       None if confidences is None else confidences[at:at + count])
        at += count
        beams.append(_make_beam((text, log_prob, score, words, raw, beam_labels)))
    return beams


def _default_jobs() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class Decoder(SharedHandle):
    """A CTC decoder for one label vocabulary, optionally with an n-gram model.

    labels      one label per score column, in column order; str (encoded
                UTF-8) or bytes.  "" is the CTC blank; see the README for the
                vocabulary conventions the library recognises.
    lm_path     an ARPA model (plain or gzip) to guide the search, or None
    words       with a model: the words that count as known, or None for
                every word of the model; with closed_vocabulary, the words
                that may be output (then a model is optional)
    lm_weight, word_bonus, unknown_word_score, sentence_boundaries
                the model's weighting; None takes the front ends' default
                (FRONT_END_MODEL_DEFAULTS: 0.35, 3.5, 0.0; sentence
                boundaries on), which the command-line decoder uses too.
                The library's own defaults (quarn_options_create in
                quarn.h: 0.5, 1.5, -10.0), the front ends' before the
                spelling of unknown words, are had with lm_weight=0.5,
                word_bonus=1.5, unknown_word_score=-10, spelling_weight=0,
                model_words="as-spelled".
    lowercase_labels
                fold the label texts to lower case (for a lower-case model
                with a cased network); labels that become equal, such as
                "A" and "a", are merged into one column holding the sum of
                their probabilities.  Matrices keep the caller's columns.
    blank       the column of the CTC blank (the caller's column), whatever
                its label; then no other label is a blank by its name ("<pad>"
                and "_" stay ordinary labels and no column is appended).  None
                finds the blank by the label conventions.
    lm_read_whole
                read a KenLM binary model whole into private memory at
                creation instead of memory-mapping it (no page faults while
                decoding, no sharing between processes); results are the
                same.  ARPA models are parsed either way.  Needs lm_path.
    closed_vocabulary
                output only listed words: those of `words` when given (then
                lm_path is optional), else the words of the model.  A
                hypothesis whose word being spelled begins no listed word is
                dropped, and an unlisted word is never committed, so results
                may hold fewer beams.  The words of the hotwords of a decode
                count as listed.  Decoders from with_weights() keep it.
    model_words
                how words are looked up in the model, the word list and the
                hotwords: "as-spelled" (the default), "strip-trailing"
                (punctuation and symbols at the end of a word left out:
                "brain." is "brain"), "strip-both-ends" (also at its
                start), each optionally with "+lower-case" (Unicode simple
                lower case), or "lower-case" alone.  Result texts keep every
                character; a word that is only punctuation gets no model
                term at all (see quarn_options_set_model_words in quarn.h).
                None: "strip-trailing" with lm_path, "as-spelled" without.
                Needs lm_path; decoders from with_weights() keep the form.
    spelling_weight
                with a model: a word the model does not know also scores
                this times the log10 probability of its spelling under
                character 5-grams of the model's words, and a word in
                progress is charged by its spelling so far, so a plausible
                new word costs less than garbage
                (quarn_options_set_spelling_weight in quarn.h); 0 scores
                unknown words flat.  None: 0.7 with lm_path.
    spelling_text
                a file of UTF-8 text whose words the spelling model learns
                besides the model's, each as often as it occurs (text like
                the output that the model never saw; in the output's case)
                (quarn_options_set_spelling_text in quarn.h).  Needs a
                spelling weight other than 0.  None: the model's words alone.
    library     where libquarn.so is (see load_library), or a loaded library

    Creation warns (MismatchWarning) when the labels cannot spell the
    model's words unless folded to lower case (the model's unigrams are read
    from ARPA files, or `words` when given), and when a padding label such
    as "<pad>" is probably not the network's blank; decode calls warn about
    hotwords holding characters no label writes.

    One decoder serves any number of threads at once.  Close it with close()
    or a `with` block; it is also closed when garbage-collected.

    Each thread that decodes with it gets a workspace of its own
    (quarn_workspace_create in quarn.h): decode calls on that thread build
    their tables in the storage the previous call left, instead of
    touching fresh pages, and the results are exactly the same.  A
    workspace keeps the storage of the largest call its thread made until
    the thread ends or the decoder is closed (decode_batch's worker threads
    end with the batch).  Streams and segmenters keep their own state.
    """

    def __init__(self, labels: Sequence[Label],
                 lm_path: Union[None, str, os.PathLike] = None,
                 words: Optional[Sequence[Label]] = None,
                 lm_weight: Optional[float] = None,
                 word_bonus: Optional[float] = None,
                 unknown_word_score: Optional[float] = None,
                 sentence_boundaries: Optional[bool] = None, *,
                 lowercase_labels: bool = False,
                 blank: Optional[int] = None,
                 lm_read_whole: bool = False,
                 closed_vocabulary: bool = False,
                 model_words: Optional[str] = None,
                 spelling_weight: Optional[float] = None,
                 spelling_text: Union[None, str, os.PathLike] = None,
                 library: LibraryArg = None,
                 _check_vocabulary: bool = True) -> None:
        # Set first, so that close() from __del__ works whatever fails below.
        self._start_sharing()
        self._streams: weakref.WeakSet[Union[Stream, Segmenter]] = weakref.WeakSet()
        lib = _resolve(library)
        self._lib = lib
        # None: decodes without workspaces (the results are the same).
        self._workspaces: Optional[ThreadWorkspaces] = ThreadWorkspaces(lib)
        if isinstance(labels, (str, bytes, bytearray)):
            raise TypeError("labels must be a sequence of strings, not a single string")
        labels = list(labels)
        label_array, n_labels = string_array(labels, "labels")  # types first
        self._folding = vocabulary.FoldedLabels(labels, lib) if lowercase_labels else None
        library_labels = self._folding.labels if self._folding else labels
        if blank is not None:
            if isinstance(blank, bool) or not isinstance(blank, int):
                raise TypeError(f"blank must be a column index, not {type(blank).__name__}")
            if not 0 <= blank < len(labels):
                raise ArgumentError(f"blank column {blank} is out of range for "
                                    f"{len(labels)} labels")
        if lm_path is not None:
            # The front ends' settings where the caller gives none.
            defaults = FRONT_END_MODEL_DEFAULTS
            if lm_weight is None:
                lm_weight = cast(float, defaults["lm_weight"])
            if word_bonus is None:
                word_bonus = cast(float, defaults["word_bonus"])
            if unknown_word_score is None:
                unknown_word_score = cast(float, defaults["unknown_word_score"])
            if spelling_weight is None:
                spelling_weight = cast(float, defaults["spelling_weight"])
            if model_words is None:
                model_words = cast(str, defaults["model_words"])
        model_words_form = model_words_value(
            "as-spelled" if model_words is None else model_words)
        if _check_vocabulary:
            self._warn_about_labels(labels, blank is None)
        self._alphabet = vocabulary.alphabet(
            label for label in library_labels if label is not None)
        if self._folding is not None:
            label_array, n_labels = string_array(library_labels, "labels")
        if lm_path is None and words is not None and not closed_vocabulary:
            raise ArgumentError("words only apply with a language model; "
                                "give lm_path too")
        if lm_path is None and lm_read_whole:
            raise ArgumentError("lm_read_whole only applies with a language model; "
                                "give lm_path too")
        if lm_path is None and model_words_form:
            raise ArgumentError("model_words only apply with a language model; "
                                "give lm_path too")
        path = None
        if lm_path is not None:
            path = os.fsencode(lm_path)
            if b"\0" in path:
                raise ValueError("lm_path contains a NUL character")
        text_path = None
        if spelling_text is not None:
            text_path = os.fsencode(spelling_text)
            if b"\0" in text_path:
                raise ValueError("spelling_text contains a NUL character")
        self._spelling_text = text_path
        if blank is None:
            library_blank = -1  # found by the label conventions
        else:
            library_blank = self._folding.target[blank] if self._folding else blank
        try:
            if path == b"":
                # The labels are examined before the model is looked at.
                lib.quarn_free(self._create_with_options(
                    lib, label_array, n_labels, library_blank, None, None,
                    (None, None, None, None, None))[0])
                raise ArgumentError("no language model path given")
            handle, model_settings = self._create_with_options(
                lib, label_array, n_labels, library_blank, path, words,
                (lm_weight, word_bonus, unknown_word_score, sentence_boundaries,
                 spelling_weight),
                bool(lm_read_whole), bool(closed_vocabulary), model_words_form,
                text_path)
        except InputError as error:
            # Label positions only match the caller's when no columns merged.
            if not (self._folding and self._folding.merges):
                detail = vocabulary.duplicate_labels_detail(labels)
                if detail:
                    raise InputError(f"{error}: {detail}", code=error.code) from None
            raise
        self._handle = handle
        self._model_settings = model_settings
        self._n_columns = lib.quarn_n_columns(handle)
        self._blank_id = lib.quarn_blank_id(handle)
        self._has_lm = lm_path is not None
        self._closed_vocabulary = bool(closed_vocabulary)
        # The library appends a blank column to labels without one; callers
        # then give one more column than they have labels.
        self._appended_blank = self._n_columns != len(library_labels)
        self._caller_columns = len(labels) + (1 if self._appended_blank else 0)
        # A model looked up in lower case meets upper-case labels.
        if _check_vocabulary and lm_path is not None \
                and not model_words_form & MODEL_WORDS_LOWER_CASE:
            self._warn_about_case(library_labels, words)

    def stream(self, beam_width: Optional[int] = None,
               beam_threshold: Optional[float] = None,
               token_threshold: Optional[float] = None,
               prune_history: Optional[bool] = None,
               hotwords: Optional["HotwordSet"] = None,
               frame_seconds: Optional[float] = None,
               label_times: bool = False,
               word_confidence: bool = False) -> "Stream":
        """Begins a streaming decode (see Stream) with decode()'s settings
        and defaults; `hotwords` is a HotwordSet or None."""
        if hotwords is not None and not isinstance(hotwords, HotwordSet):
            raise TypeError("a stream takes its hotwords as a HotwordSet")
        options = _CallOptions(self._lib, beam_width, beam_threshold,
                               self._token_threshold(token_threshold),
                               prune_history, hotwords if hotwords is not None else (),
                               None, frame_seconds, label_times=label_times,
                               word_confidence=word_confidence)
        try:
            return self._begin_live(
                hotwords,
                lambda handle: call_checked(self._lib.quarn_stream_begin_with_options, handle,
                                            options.handle),
                lambda live: Stream(self, live, frame_seconds, options.label_times,
                                    options.word_confidence))
        finally:
            options.close()

    def _begin_live(self, hotwords: Optional[HotwordSet], begin: Callable[[Any], Any],
                    make: Callable[[Any], Any]) -> Any:
        """A stream or a segmenter: `begin(decoder handle)` makes its
        handle, `make(its handle)` its object, which closing the decoder
        closes.  The set stays open until it has begun (it then holds what
        it needs of the set)."""
        with contextlib.ExitStack() as held:
            if hotwords is not None:
                held.enter_context(hotwords._held_for(self._lib))
            handle = held.enter_context(self._held("decoder is closed"))
            live = make(begin(handle))
            self._streams.add(live)
        return live

    def segmenter(self, frame_seconds: Optional[float] = None,
                  trailing_silence: Optional[float] = None,
                  silence_without_text: Optional[float] = None,
                  max_length: Optional[float] = None,
                  non_speech_threshold: Optional[float] = None,
                  delimiter_non_speech: Optional[bool] = None,
                  context_words: Optional[int] = None,
                  beam_width: Optional[int] = None,
                  beam_threshold: Optional[float] = None,
                  token_threshold: Optional[float] = None,
                  prune_history: Optional[bool] = None,
                  hotwords: Optional["HotwordSet"] = None,
                  label_times: bool = False,
                  word_confidence: bool = False) -> "Segmenter":
        """Begins a stream cut into utterances by the library's endpoint
        rules (see quarn.segments; a rule left None keeps the library's
        default, endpoint_defaults()), decoding with stream()'s settings.
        With a language model, context_words=N starts each segment after
        the first in the model state after the last N words of the segment
        before (0, the default: each starts afresh)."""
        if hotwords is not None and not isinstance(hotwords, HotwordSet):
            raise TypeError("a segmenter takes its hotwords as a HotwordSet")
        if frame_seconds is None:
            frame_seconds = self._lib.quarn_endpoint_rules_get_frame_seconds(None)
        options = _CallOptions(self._lib, beam_width, beam_threshold,
                               self._token_threshold(token_threshold),
                               prune_history, hotwords if hotwords is not None else (),
                               None, frame_seconds, label_times=label_times,
                               word_confidence=word_confidence)
        rules = segments.make_rules(self._lib, dict(
            frame_seconds=frame_seconds, trailing_silence=trailing_silence,
            silence_without_text=silence_without_text, max_length=max_length,
            non_speech_threshold=non_speech_threshold,
            delimiter_non_speech=delimiter_non_speech, context_words=context_words))
        seconds = float(frame_seconds)  # checked by the options
        try:
            return self._begin_live(
                hotwords,
                lambda handle: call_checked(self._lib.quarn_segmenter_begin, handle,
                                            options.handle, rules),
                lambda live: segments.Segmenter(self, live, seconds,
                                                options.label_times, options.word_confidence))
        finally:
            options.close()
            self._lib.quarn_endpoint_rules_free(rules)

    def segments(self, frame_source: Iterable[Any], **settings: Any) -> Iterator["Segment"]:
        """Decodes a live source that never has to end: `frame_source`
        yields 2-D chunks of frames, and each utterance is yielded as a
        Segment as soon as the endpoint rules end it (the last one when the
        source ends).  Settings as segmenter().

            for segment in decoder.segments(chunks, frame_seconds=0.02):
                print(segment.start_seconds, segment.text)
        """
        return segments.iterate(self.segmenter(**settings), frame_source)

    def model_words(self) -> List[str]:
        """The words the language model knows, as its file spells them (its
        1-grams without <s>, </s> and <unk>), listed by the library whatever
        the file's format; a word list plays no part.  Bytes that are not
        UTF-8 come back as surrogate escapes.  Raises ArgumentError without
        a model, ModelFileError for a binary model file built without its
        words (which loads only with a word list)."""
        with self._held("decoder is closed") as handle:
            words = _library.model_words(self._lib, handle)
        return [word.decode("utf-8", "surrogateescape") for word in words]

    def with_weights(self, lm_weight: Optional[float] = None,
                     word_bonus: Optional[float] = None,
                     unknown_word_score: Optional[float] = None,
                     sentence_boundaries: Optional[bool] = None,
                     spelling_weight: Optional[float] = None) -> "Decoder":
        """A new decoder over the same labels and the same loaded language
        model, scoring with other model settings; a setting left None keeps
        this decoder's.  The model is shared, not loaded or copied again.
        Both decoders are independent: close each, in any order, on any
        thread.  Raises ValueError without a model or for a non-finite
        setting."""
        if not self._has_lm:
            raise ArgumentError("with_weights needs a decoder with a language model")
        current = self._model_settings
        settings = (
            float(current[0] if lm_weight is None else lm_weight),
            float(current[1] if word_bonus is None else word_bonus),
            float(current[2] if unknown_word_score is None else unknown_word_score),
            bool(current[3] if sentence_boundaries is None else sentence_boundaries),
            float(current[4] if spelling_weight is None else spelling_weight))
        lib = self._lib
        options = lib.quarn_options_create()
        if not options:
            raise OutOfMemoryError("out of memory")
        try:
            lib.quarn_options_set_lm_weight(options, settings[0])
            lib.quarn_options_set_word_bonus(options, settings[1])
            lib.quarn_options_set_unknown_word_score(options, settings[2])
            lib.quarn_options_set_sentence_boundaries(options, 1 if settings[3] else 0)
            lib.quarn_options_set_spelling_weight(options, settings[4])
            # The same text, so that the spelling model is shared; none when
            # the spelling is off.
            if self._spelling_text is not None and settings[4] != 0.0:
                lib.quarn_options_set_spelling_text(options, self._spelling_text)
            with self._held("decoder is closed") as handle:
                new_handle = call_checked(lib.quarn_create_sharing_model_with_options,
                                          handle, options)
        finally:
            lib.quarn_options_free(options)
        other = Decoder.__new__(Decoder)
        other.__dict__.update(self.__dict__)
        other._start_sharing(new_handle)
        other._streams = weakref.WeakSet()
        other._workspaces = ThreadWorkspaces(lib)  # freed with `other`
        other._model_settings = settings
        return other

    @staticmethod
    def _create_with_options(lib: Any, label_array: Any, n_labels: int, blank: int,
                             lm_path: Optional[bytes], words: Any, settings: Any,
                             read_whole: bool = False, closed_vocabulary: bool = False,
                             model_words: int = 0,
                             spelling_text: Optional[bytes] = None) -> Any:
        """A decoder, and the model settings (lm_weight, word_bonus,
        unknown_word_score, sentence_boundaries) it scores with.  Its blank
        is column `blank` whatever its label (-1: by the label conventions),
        its model (`lm_path`, encoded, or None) read whole when
        `read_whole`, its output words closed when `closed_vocabulary`,
        words looked up in the form `model_words` (the library's value),
        the spelling model also learning `spelling_text` (a path) when given.
        A model setting given as None keeps the library's default."""
        options = lib.quarn_options_create()
        if not options:
            raise OutOfMemoryError("out of memory")
        try:
            lib.quarn_options_set_blank(options, blank)
            lib.quarn_options_set_closed_vocabulary(options, 1 if closed_vocabulary else 0)
            # Without a model, words serve only a closed vocabulary.
            if words is not None:
                word_array, n_words = string_array(words, "words")
                lib.quarn_options_set_words(options, word_array, n_words)
            if lm_path is not None:
                lib.quarn_options_set_lm_path(options, lm_path)
            lm_weight, word_bonus, unknown_word_score, boundaries, spelling = settings
            if lm_weight is not None:
                lib.quarn_options_set_lm_weight(options, float(lm_weight))
            if word_bonus is not None:
                lib.quarn_options_set_word_bonus(options, float(word_bonus))
            if unknown_word_score is not None:
                lib.quarn_options_set_unknown_word_score(options, float(unknown_word_score))
            if boundaries is not None:
                lib.quarn_options_set_sentence_boundaries(options, 1 if boundaries else 0)
            if spelling is not None:
                lib.quarn_options_set_spelling_weight(options, float(spelling))
            if spelling_text is not None:
                lib.quarn_options_set_spelling_text(options, spelling_text)
            lib.quarn_options_set_lm_read_whole(options, 1 if read_whole else 0)
            lib.quarn_options_set_model_words(options, model_words)
            handle = call_checked(lib.quarn_create_with_options_v2, label_array, n_labels,
                                  options)
            return handle, (lib.quarn_options_get_lm_weight(options),
                            lib.quarn_options_get_word_bonus(options),
                            lib.quarn_options_get_unknown_word_score(options),
                            bool(lib.quarn_options_get_sentence_boundaries(options)),
                            lib.quarn_options_get_spelling_weight(options))
        finally:
            lib.quarn_options_free(options)

    @staticmethod
    def _warn_about_labels(labels: Sequence[Any], blank_by_name: bool = True) -> None:
        # With an explicit blank no label is a blank by its name.
        for message in vocabulary.padding_warnings(
                [label for label in labels if label is not None]) if blank_by_name else ():
            warnings.warn(message, MismatchWarning, stacklevel=3)

    def _warn_about_case(self, library_labels: Sequence[Any], words: Any) -> None:
        """Labels that cannot spell the model's words but for case, with the
        words the library lists, whatever the model file's format."""
        if words is not None:
            model_words = list(words)
        else:
            with self._held("decoder is closed") as handle:
                model_words = [word.decode("utf-8", "surrogateescape") for word in
                               _library.model_words(self._lib, handle,
                                                    vocabulary.MAX_MODEL_WORDS)]
        message = vocabulary.case_mismatch_warning(
            self._lib, [label for label in library_labels if label is not None],
            [word for word in model_words if word is not None])
        if message:
            warnings.warn(message, MismatchWarning, stacklevel=3)

    @property
    def n_columns(self) -> int:
        """Score columns every frame must have: one per label, plus one when
        the vocabulary had no blank and one was appended as the last."""
        return self._caller_columns

    @property
    def blank_id(self) -> int:
        """The column of the CTC blank."""
        if self._folding is None:
            return self._blank_id
        if self._appended_blank:
            return self._caller_columns - 1
        return self._folding.first_source(self._blank_id)

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Releases the decoder.  Waits for decode calls running in other
        threads to finish; later calls raise ValueError.  Closing again does
        nothing."""
        handle = self._detach()
        if handle is None:
            return
        # Streams run on the decoder: they go first.
        for stream in list(getattr(self, "_streams", ())):
            stream.close()
        # No decode call is running now (_detach waited), so none uses them.
        workspaces = getattr(self, "_workspaces", None)
        if workspaces is not None:
            workspaces.close()
        self._lib.quarn_free(handle)

    def __repr__(self) -> str:
        what = "closed" if self.closed else (
            f"n_columns={self.n_columns} blank_id={self.blank_id}"
            + (" with language model" if self._has_lm else ""))
        return f"<quarn.Decoder {what}>"

    def _token_threshold(self, given: Optional[float]) -> Optional[float]:
        # A closed vocabulary tries every column by default: where the
        # recogniser misreads, the listed word's letter is often below the
        # library's default, and the search builds only the columns that
        # continue a listed word.  None keeps the library's default.
        if given is None and self._closed_vocabulary:
            return float("-inf")
        return given

    def prepare(self, logits: np.ndarray) -> np.ndarray:
        """prepare() for this decoder's matrices: also checks the column count."""
        if isinstance(logits, np.ndarray) and logits.ndim == 2 \
                and logits.shape[1] != self.n_columns:
            raise ArgumentError(f"logits have {logits.shape[1]} columns, vocabulary "
                                f"needs {self.n_columns}")
        return prepare(logits, self._lib)

    def _options(self, hotwords: Union[Iterable[Label], HotwordSet],
                 beam_width: Optional[int], beam_threshold: Optional[float],
                 token_threshold: Optional[float], prune_history: Optional[bool],
                 **kwargs: Any) -> _CallOptions:
        """The decode options of a call; the caller closes them."""
        if not isinstance(hotwords, (str, bytes, bytearray, HotwordSet)):
            hotwords = list(hotwords)  # read twice below
        options = _CallOptions(self._lib, beam_width, beam_threshold, token_threshold,
                               prune_history, hotwords=hotwords, **kwargs)
        try:
            # A compiled set holds no phrases here (n_hotwords is 0).
            if options.n_hotwords and not isinstance(hotwords, HotwordSet):
                for message in vocabulary.hotword_warnings(self._lib, self._alphabet, hotwords):
                    warnings.warn(message, MismatchWarning, stacklevel=3)
        except BaseException:  # warnings turned into errors
            options.close()
            raise
        return options

    def decode(self, logits: Any, beam_width: Optional[int] = None,
               beam_threshold: Optional[float] = None,
               token_threshold: Optional[float] = None,
               prune_history: Optional[bool] = None,
               hotwords: Union[Sequence[Label], HotwordSet] = (),
               hotword_weight: Optional[float] = None,
               frame_seconds: Optional[float] = None,
               nbest: Optional[int] = None,
               label_times: bool = False,
               word_confidence: bool = False) -> List[Beam]:
        """Decodes one matrix of frames x n_columns natural-log probabilities
        (see prepare() for raw scores) and returns the n-best list, best
        first: at most `nbest` beams (default: every beam the search kept).

        float32 C-contiguous arrays are read where they are; other real arrays
        (float64, Fortran order, strided views, lists, CPU tensors) are
        converted once.  NaN or +inf anywhere raises ValueError naming the
        frame and column (-inf, probability 0, is fine).  beam_width beams are
        kept per frame; beam_threshold (0 or below) drops beams scoring that
        much below the best (-inf keeps all); token_threshold skips columns
        below it on a frame (its best column is always tried; default -5, or
        -inf, every column, when the vocabulary is closed); prune_history
        keeps one beam per recent word history; hotwords are phrases whose
        words earn hotword_weight, or a HotwordSet compiled beforehand (its
        own weight applies, hotword_weight is not read; the results are those
        of its phrases given here).  With frame_seconds, each Word also
        carries start_time and end_time.  With label_times, each Beam's
        `labels` lists its emitted labels with their frames; with
        word_confidence, each Word's `confidence` is set (nothing else in the
        result changes either way).  A setting left None takes the
        library's default (quarn_decode_options_create in quarn.h, read with
        quarn.decode_defaults()): beam_width 100, beam_threshold -10,
        token_threshold -5 (-inf with a closed vocabulary), prune_history
        off, hotword_weight 10.
        """
        options = self._options(hotwords, beam_width, beam_threshold,
                                self._token_threshold(token_threshold), prune_history,
                                hotword_weight=hotword_weight,
                                frame_seconds=frame_seconds, nbest=nbest,
                                label_times=label_times,
                                word_confidence=word_confidence)
        try:
            return self._decode(logits, options, "logits")
        finally:
            options.close()

    def decode_batch(self, batch: Any, jobs: Optional[int] = None, *,
                     lengths: Optional[Sequence[int]] = None,
                     beam_width: Optional[int] = None,
                     beam_threshold: Optional[float] = None,
                     token_threshold: Optional[float] = None,
                     prune_history: Optional[bool] = None,
                     hotwords: Union[Sequence[Label], HotwordSet] = (),
                     hotword_weight: Optional[float] = None,
                     frame_seconds: Optional[float] = None,
                     nbest: Optional[int] = None,
                     label_times: bool = False,
                     word_confidence: bool = False) -> List[List[Beam]]:
        """Decodes every matrix of `batch` with the options of decode(), on
        `jobs` threads sharing this decoder (default: the usable cores), and
        returns their n-best lists in input order.

        `batch` is a sequence of 2-D matrices, or one 3-D array of batch x
        frames x columns, the padded form recognisers emit; `lengths` then
        gives each item's frame count (default: every frame), and the
        padding beyond it is never read.  After a failure no further matrix
        is started; once the calls under way have finished, the first failure
        in input order is raised."""
        options = self._options(hotwords, beam_width, beam_threshold,
                                self._token_threshold(token_threshold), prune_history,
                                hotword_weight=hotword_weight,
                                frame_seconds=frame_seconds, nbest=nbest,
                                label_times=label_times,
                                word_confidence=word_confidence)
        try:
            items = _batch_items(batch, lengths)
            return self._run_batch(items, jobs, lambda i: self._decode(
                items[i], options, f"batch item {i}"))
        finally:
            options.close()

    def _run_batch(self, items: Sequence[Any], jobs: Optional[int],
                   decode_item: Callable[[int], Any]) -> List[Any]:
        jobs = _default_jobs() if jobs is None else operator.index(jobs)
        if jobs < 1:
            raise ValueError(f"jobs must be at least 1, got {jobs}")
        jobs = min(jobs, len(items))
        if jobs <= 1:
            return [decode_item(i) for i in range(len(items))]

        # Each thread takes the next matrix until none is left: one task per
        # thread rather than per matrix keeps the bookkeeping that holds the
        # interpreter lock small beside decodes of a fraction of a millisecond.
        results = [None] * len(items)
        failures = {}
        positions = itertools.count()
        stop = threading.Event()

        def work() -> None:
            while not stop.is_set():
                i = next(positions)
                if i >= len(items):
                    return
                try:
                    results[i] = decode_item(i)
                except BaseException as error:
                    failures[i] = error
                    stop.set()

        with ThreadPoolExecutor(max_workers=jobs,
                                thread_name_prefix="quarn-decode") as pool:
            tasks = [pool.submit(work) for _ in range(jobs)]
            try:
                for task in tasks:
                    task.result()
            except BaseException:
                stop.set()
                raise
        if failures:
            # Matrices are taken in input order, so every one before the
            # first failure has been decoded: the smallest index is the
            # first failure in input order.
            raise failures[min(failures)]
        return results

    def _library_matrix(self, logits: Any, what: str) -> np.ndarray:
        """The matrix as the library reads it: checked, with folded columns
        merged."""
        array = as_logits(logits)
        check_scores(array, what=what)
        if self._folding is not None and self._folding.merges and len(array):
            if array.shape[1] != self._caller_columns:
                raise ArgumentError(f"logits have {array.shape[1]} columns, "
                                    f"vocabulary needs {self._caller_columns}")
            array = self._folding.merged(array, self._appended_blank)
        return array

    def _decode(self, logits: Any, options: _CallOptions, what: str,
                checked: bool = False) -> List[Beam]:
        lib = self._lib
        array = logits if checked else self._library_matrix(logits, what)
        rows, columns = array.shape
        hotword_set = options.hotword_set
        with contextlib.ExitStack() as held:
            handle = held.enter_context(self._held("decoder is closed"))
            if hotword_set is not None:
                # The set stays open until the call has returned.
                held.enter_context(hotword_set._held_for(lib))
            # This thread's workspace: the storage of its previous decode.
            options_handle = options.handle if self._workspaces is None else \
                options.for_thread(self._workspaces.get())
            try:
                result = call_checked(
                    lib.quarn_decode_with_options, handle,
                    array.ctypes.data_as(_library.FloatPtr), rows, columns, options_handle)
            except ArgumentError:
                # The library counts its own columns; the caller's may differ.
                if rows and columns != self._n_columns and \
                        self._caller_columns != self._n_columns:
                    raise ArgumentError(f"logits have {columns} columns, vocabulary "
                                        f"needs {self._caller_columns}") from None
                raise
        try:
            return _unpack(lib, result, options.frame_seconds, options.nbest,
                           options.label_times, options.word_confidence)
        finally:
            lib.quarn_result_free(result)


def _batch_items(batch: Any, lengths: Any) -> List[Any]:
    """The matrices of a batch: a sequence of 2-D matrices, or the items of a
    3-D array cut to their lengths (views, no copies)."""
    if isinstance(batch, np.ndarray) or (
            not isinstance(batch, (list, tuple)) and hasattr(batch, "__array__")):
        array = np.asarray(batch)
        if array.ndim == 3:
            if array.dtype.kind in "fiu" and (array.dtype != _FLOAT32
                                              or not array.flags.c_contiguous):
                array = np.ascontiguousarray(array, dtype=np.float32)
            if lengths is None:
                return list(array)
            lengths = [operator.index(n) for n in lengths]
            if len(lengths) != len(array):
                raise ValueError(f"{len(lengths)} lengths for a batch of "
                                 f"{len(array)} items")
            frames = array.shape[1]
            for i, n in enumerate(lengths):
                if not 0 < n <= frames:
                    raise ValueError(f"lengths[{i}] is {n}: each length must be "
                                     f"1 to {frames}, the batch's frames")
            return [item[:n] for item, n in zip(array, lengths)]
        if array.dtype != object:
            # A 2-D array would read as a batch of 1-D rows: say so.
            raise ValueError(f"a batch array must be 3-D (batch x frames x "
                             f"columns), got shape {array.shape}")
    if lengths is not None:
        raise ValueError("lengths apply to a 3-D batch array; cut the matrices "
                         "of a list yourself")
    return list(batch)
