"""Compiled hotword sets and streaming decodes."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Any, Callable, List, Mapping, Optional, Sequence, Union

from . import _library
from ._library import Closable, SharedHandle, call_checked, call_status, string_array


class HotwordSet(SharedHandle):
    """Hotword phrases and their weights, prepared once for any number of
    decodes and streams (Decoder.decode(hotwords=...), decode_batch and
    Decoder.stream(hotwords=...)); with one weight, results equal those of
    the same phrases and weight given per call.  Not tied to a decoder.
    Close with close() or a `with` block; closing waits for decodes using
    the set, and streams begun with it keep what they need.

    `phrases` is a sequence of phrases, all taking `weight`; or a mapping of
    phrase to weight (HotwordSet({"okafor": 12.0, "darn": -8.0})), or a
    sequence whose entries are phrases (taking `weight`) and (phrase, weight)
    pairs: each phrase's words then carry its own weight.  A negative weight
    pushes a word down once it is spelled whole (a partly spelled one costs
    nothing, see quarn_hotwords_create_weighted() in quarn.h).  A weight that
    is not finite or an empty phrase raises ValueError."""

    def __init__(self, phrases: Union[Mapping[Any, float], Sequence[Any]],
                 weight: Optional[float] = None, *, library: Any = None) -> None:
        """`weight` None takes the library's default hotword weight (that of
        Decoder.decode)."""
        self._start_sharing()
        self._lib = _library.load_library(library)
        if weight is None:
            weight = _library.decode_defaults(self._lib).hotword_weight
        entries: List[Any] = list(phrases.items()) if isinstance(phrases, Mapping) \
            else list(phrases)
        if not isinstance(phrases, Mapping) and \
                not any(isinstance(entry, tuple) for entry in entries):
            array, count = string_array(entries, "hotwords")
            self._handle = call_checked(self._lib.quarn_hotwords_create_v2, array, count,
                                        float(weight))
            return
        texts: List[Any] = []
        weights: List[float] = []
        for index, entry in enumerate(entries):
            if isinstance(entry, tuple):
                if len(entry) != 2:
                    raise TypeError(f"hotwords[{index}] must be a phrase or a "
                                    f"(phrase, weight) pair")
                texts.append(entry[0])
                weights.append(float(entry[1]))
            else:
                texts.append(entry)
                weights.append(float(weight))
        array, count = string_array(texts, "hotwords")
        values = (ctypes.c_double * max(count, 1))(*weights)
        self._handle = call_checked(self._lib.quarn_hotwords_create_weighted, None, array,
                                    values, count)

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the compiled set to `path` for HotwordSet.load()."""
        with self._held("hotword set is closed") as handle:
            call_status(self._lib.quarn_hotwords_save, handle, os.fsencode(path))

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"], decoder: Any = None, *,
             library: Any = None) -> "HotwordSet":
        """A set HotwordSet.save() wrote, read back without compiling (the
        file is checked whole; a damaged one raises InputError).  With a
        `decoder`, a set made for other labels is refused."""
        self = cls.__new__(cls)
        self._start_sharing()
        self._lib = decoder._lib if decoder is not None else _library.load_library(library)
        if decoder is not None:
            with decoder._held("decoder is closed") as decoder_handle:
                self._handle = call_checked(self._lib.quarn_hotwords_load, decoder_handle,
                                            os.fsencode(path))
        else:
            self._handle = call_checked(self._lib.quarn_hotwords_load, None, os.fsencode(path))
        return self

    def _held_for(self, lib: Any) -> Any:
        """The handle, held open for a `with` block; for one decode call."""
        if lib is not self._lib:
            raise ValueError("the hotword set was made with another copy of libquarn")
        return self._held("hotword set is closed")

    def close(self) -> None:
        handle = self._detach()
        if handle:
            self._lib.quarn_hotwords_free(handle)


class LiveSearch(Closable):
    """What a stream and a segmenter share: a handle of the decoder's,
    called under a lock (one call at a time), the settings its results are
    read with, and close(), which also drops it from the decoder's list."""

    _what = "live search"  # the word in "... is closed"
    _free_name = ""  # the library function that frees the handle

    def __init__(self, decoder: Any, handle: Any, frame_seconds: Optional[float],
                 label_times: bool = False, word_confidence: bool = False) -> None:
        self._decoder = decoder
        self._lib = decoder._lib
        self._handle = handle
        self._frame_seconds = frame_seconds
        self._label_times = label_times
        self._word_confidence = word_confidence
        self._lock = threading.Lock()

    def _call(self, function: Callable[..., Any], *args: Any) -> Any:
        with self._lock:
            if self._handle is None:
                raise ValueError(f"{self._what} is closed")
            return function(self._handle, *args)

    def _result(self, function: Any, *args: Any, confidences: bool = False) -> List[Any]:
        """The beams of the result `function` returns for the handle and
        `args`; the result is freed."""
        from .decoder import _unpack  # here: decoder.py imports this module
        result = self._call(lambda handle: call_checked(function, handle, *args))
        try:
            return _unpack(self._lib, result, self._frame_seconds,
                           label_times=self._label_times, word_confidence=confidences)
        finally:
            self._lib.quarn_result_free(result)

    def close(self) -> None:
        with self._lock:
            handle, self._handle = self._handle, None
        if handle:
            getattr(self._lib, self._free_name)(handle)
            self._decoder._streams.discard(self)


class Stream(LiveSearch):
    """One utterance decoded while its frames arrive (Decoder.stream()).

    push(frames) any number of rows at a time; best() gives the best beam so
    far (the word being spelled shown last) without ending; finish() ends
    the utterance and returns the beams, exactly as decode() would for all
    the frames at once.  Used by one thread at a time; any number of streams
    may run on one decoder.  Closing the decoder closes its streams."""

    _what = "stream"
    _free_name = "quarn_stream_free"

    def push(self, logits: Any) -> None:
        """Decodes more frames: a 2-D matrix of the decoder's columns."""
        array = self._decoder._library_matrix(logits, "frames")
        rows, columns = array.shape if array.ndim == 2 else (0, 0)
        self._call(lambda handle: call_status(
            self._lib.quarn_stream_push_v2, handle,
            array.ctypes.data_as(_library.FloatPtr), rows, columns))

    @property
    def frames(self) -> int:
        """Frames pushed so far."""
        return self._call(self._lib.quarn_stream_frames)

    def best(self) -> Optional[Any]:
        """The best beam so far, or None when no beam is left."""
        beams = self._result(self._lib.quarn_stream_best_v2)
        return beams[0] if beams else None

    def finish(self) -> List[Any]:
        """Ends the utterance: the beams, best first."""
        return self._result(self._lib.quarn_stream_finish_v2,
                            confidences=self._word_confidence)
