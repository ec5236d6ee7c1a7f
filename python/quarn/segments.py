"""Live decoding that never ends: a stream cut into utterances (segments) by
the library's endpoint rules (Decoder.segments())."""

from __future__ import annotations

import ctypes
from typing import Any, Iterable, Iterator, List, NamedTuple, Optional, cast

from . import _library
from ._library import call_sized
from .streaming import LiveSearch

# quarn_segmenter_take()'s reasons, by their QUARN_SEGMENT_ value.
_ENDED_BY = {1: "trailing_silence", 2: "max_length", 3: "end_of_input"}


class Segment(NamedTuple):
    """A finished utterance: the beams (best first) of a decode of exactly
    frames [first_frame, end_frame) of the stream, with every frame and
    second counted from the stream's start.  `ended_by` is
    "trailing_silence", "max_length" or "end_of_input"."""

    first_frame: int
    end_frame: int
    start_seconds: float
    end_seconds: float
    ended_by: str
    beams: List[Any]

    @property
    def text(self) -> str:
        """The best beam's text ("" without beams)."""
        return self.beams[0].text if self.beams else ""


def endpoint_defaults(library: Any = None) -> dict:
    """The library's endpoint rules: frame_seconds, trailing_silence,
    silence_without_text, max_length (seconds), non_speech_threshold
    (probability), delimiter_non_speech (bool) and context_words (int: the
    last words of a segment the next one starts its model after; 0 none)."""
    lib = _library.load_library(library)
    values: dict = {name: getattr(lib, "quarn_endpoint_rules_get_" + name)(None)
                    for name in _RULES}
    values["delimiter_non_speech"] = bool(
        lib.quarn_endpoint_rules_get_delimiter_non_speech(None))
    values["context_words"] = int(lib.quarn_endpoint_rules_get_context_words(None))
    return values


_RULES = ("frame_seconds", "trailing_silence", "silence_without_text", "max_length",
          "non_speech_threshold")


class Segmenter(LiveSearch):
    """A stream cut into segments (Decoder.segmenter()): push(frames)
    returns the segments that ended; end() ends the segment in progress (as
    the end of the input does) and returns what ended.  Used by one thread
    at a time; closing the decoder closes it."""

    _what = "segmenter"
    _free_name = "quarn_segmenter_free"

    def __init__(self, decoder: Any, handle: Any, frame_seconds: float,
                 label_times: bool, word_confidence: bool) -> None:
        super().__init__(decoder, handle, frame_seconds, label_times, word_confidence)

    def push(self, logits: Any) -> List[Segment]:
        """Decodes more frames (a 2-D matrix of the decoder's columns);
        returns the segments that ended, oldest first."""
        array = self._decoder._library_matrix(logits, "frames")
        rows, columns = array.shape if array.ndim == 2 else (0, 0)
        self._call(lambda handle: call_sized(
            self._lib.quarn_segmenter_push, handle,
            array.ctypes.data_as(_library.FloatPtr), rows, columns))
        return self._take_all()

    def end(self) -> List[Segment]:
        """Ends the segment in progress (kept when something was decoded)."""
        self._call(lambda handle: call_sized(self._lib.quarn_segmenter_end_segment, handle))
        return self._take_all()

    @property
    def frames(self) -> int:
        """Frames pushed so far, over all segments."""
        return int(self._call(self._lib.quarn_segmenter_frames))

    def best(self) -> Optional[Any]:
        """The best beam of the segment in progress, frames counted from the
        stream's start; None when no beam is left."""
        beams = self._result(self._lib.quarn_segmenter_best)
        return beams[0] if beams else None

    def _take_all(self) -> List[Segment]:
        out: List[Segment] = []
        while self._call(self._lib.quarn_segmenter_waiting) > 0:
            first, end = ctypes.c_int64(), ctypes.c_int64()
            ended_by = ctypes.c_int()
            beams = self._result(self._lib.quarn_segmenter_take, ctypes.byref(first),
                                 ctypes.byref(end), ctypes.byref(ended_by),
                                 confidences=self._word_confidence)
            seconds = cast(float, self._frame_seconds)  # always set for a segmenter
            out.append(Segment(first.value, end.value, first.value * seconds,
                               end.value * seconds, _ENDED_BY.get(ended_by.value, "unknown"),
                               beams))
        return out


def make_rules(lib: Any, settings: dict) -> Any:
    """A rules object holding `settings` (None values keep the defaults);
    the caller frees it."""
    rules = lib.quarn_endpoint_rules_create()
    if not rules:
        raise MemoryError("out of memory")
    for name in _RULES:
        value = settings.get(name)
        if value is not None:
            getattr(lib, "quarn_endpoint_rules_set_" + name)(rules, float(value))
    if settings.get("delimiter_non_speech") is not None:
        lib.quarn_endpoint_rules_set_delimiter_non_speech(
            rules, 1 if settings["delimiter_non_speech"] else 0)
    if settings.get("context_words") is not None:
        # More words than a C int holds are all the words there are.
        lib.quarn_endpoint_rules_set_context_words(
            rules, min(int(settings["context_words"]), 2**31 - 1))
    return rules


def iterate(segmenter: Segmenter, frame_source: Iterable[Any]) -> Iterator[Segment]:
    """Each segment of `frame_source` (2-D chunks) as it ends, the last one
    at the end of the source; the segmenter is closed at the end, also when
    the loop stops early."""
    with segmenter:
        for chunk in frame_source:
            yield from segmenter.push(chunk)
        yield from segmenter.end()
