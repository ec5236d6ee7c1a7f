"""Finding and binding libquarn.so, and turning its error codes into exceptions."""

import contextlib
import ctypes
import os
import threading
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, NamedTuple,
                    Optional, Tuple, TypeVar, Union)

from ._version import ABI_VERSION

ENV_VAR = "QUARN_LIBRARY"

# Where an installed package keeps the library it was built with.
BUNDLED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libquarn.so")

# Names handed to the dynamic loader when neither a path nor the environment
# variable says where the library is; the versioned name first, because
# installs without development files only carry that one.
SYSTEM_NAMES = (f"libquarn.so.{ABI_VERSION}", "libquarn.so")

# Room for the longest message the library writes: a model load failure that
# names the model's path.  Longer messages are cut, never overrun.
ERROR_BUFFER_BYTES = 4096

INT_MAX = 2**31 - 1

# The library's error codes (quarn_error_code in quarn.h).
QUARN_OK = 0
QUARN_ERR_ARGUMENT = 1
QUARN_ERR_INPUT = 2
QUARN_ERR_MODEL_FILE = 3
QUARN_ERR_NO_MEMORY = 4
QUARN_ERR_INTERNAL = 5


class QuarnError(Exception):
    """The base of every exception the package raises for a failure the
    library reports (and of LibraryNotFoundError).  `code` is the library's
    error code (quarn_error_code in quarn.h), None when there is none."""

    code: Optional[int] = None

    def __init__(self, *args: Any, code: Optional[int] = None) -> None:
        super().__init__(*args)
        if code is not None:
            self.code = code


class ArgumentError(QuarnError, ValueError):
    """The library refused an argument: a setting out of range, settings that
    contradict each other, or a call the object's state does not allow."""

    code = QUARN_ERR_ARGUMENT


class InputError(QuarnError, ValueError):
    """The data given cannot be used as it is: labels the vocabulary cannot
    take, or more than the library's tables hold."""

    code = QUARN_ERR_INPUT


class ModelFileError(QuarnError, RuntimeError):
    """The language model file cannot be opened, read or understood."""

    code = QUARN_ERR_MODEL_FILE


class OutOfMemoryError(QuarnError, MemoryError, RuntimeError):
    """The library ran out of memory."""

    code = QUARN_ERR_NO_MEMORY


class InternalError(QuarnError, RuntimeError):
    """An unexpected failure inside the library (or a code this package does
    not know yet)."""

    code = QUARN_ERR_INTERNAL


# ValueError and RuntimeError stay bases, so callers catching what earlier
# releases raised keep working.
_ERRORS = {error.code: error for error in (
    ArgumentError, InputError, ModelFileError, OutOfMemoryError, InternalError)}


_Self = TypeVar("_Self", bound="Closable")


class Closable:
    """A holder of a library handle: close() releases it, a `with` block
    closes it at the end, and so does garbage collection."""

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # interpreter shutdown may have torn down ctypes
            pass


class SharedHandle(Closable):
    """A holder of a handle that calls on other threads may be using:
    _held() keeps it open for a block, and _detach(), for close(), waits
    for those blocks to end."""

    def _start_sharing(self, handle: Any = None) -> None:
        self._handle = handle
        self._state = threading.Condition()
        self._in_flight = 0

    @contextlib.contextmanager
    def _held(self, closed_message: str) -> Iterator[Any]:
        """The handle, open for the block; ValueError(closed_message) when
        it is closed."""
        with self._state:
            handle = self._handle
            if not handle:
                raise ValueError(closed_message)
            self._in_flight += 1
        try:
            yield handle
        finally:
            with self._state:
                self._in_flight -= 1
                if not self._in_flight:
                    self._state.notify_all()

    def _detach(self) -> Optional[Any]:
        """Takes the handle away (None when there is none, or no longer)
        once no block holds it."""
        state = getattr(self, "_state", None)
        if state is None:
            return None
        with state:
            handle, self._handle = self._handle, None
            while handle and self._in_flight:
                state.wait()
        return handle


class LibraryNotFoundError(QuarnError, OSError):
    """libquarn.so could not be found or loaded; the message says where it looked."""


class _Opaque(ctypes.Structure):
    pass


class _DecoderStruct(_Opaque):
    pass


class _ResultStruct(_Opaque):
    pass


class _OptionsStruct(_Opaque):
    pass


class _HotwordsStruct(_Opaque):
    pass


class _StreamStruct(_Opaque):
    pass


class _DecodeOptionsStruct(_Opaque):
    pass


class _EndpointRulesStruct(_Opaque):
    pass


class _SegmenterStruct(_Opaque):
    pass


class _WorkspaceStruct(_Opaque):
    pass


DecoderPtr = ctypes.POINTER(_DecoderStruct)
ResultPtr = ctypes.POINTER(_ResultStruct)
OptionsPtr = ctypes.POINTER(_OptionsStruct)
HotwordsPtr = ctypes.POINTER(_HotwordsStruct)
StreamPtr = ctypes.POINTER(_StreamStruct)
DecodeOptionsPtr = ctypes.POINTER(_DecodeOptionsStruct)
EndpointRulesPtr = ctypes.POINTER(_EndpointRulesStruct)
SegmenterPtr = ctypes.POINTER(_SegmenterStruct)
WorkspacePtr = ctypes.POINTER(_WorkspaceStruct)
StringArray = ctypes.POINTER(ctypes.c_char_p)
FloatPtr = ctypes.POINTER(ctypes.c_float)
IntPtr = ctypes.POINTER(ctypes.c_int)
DoublePtr = ctypes.POINTER(ctypes.c_double)
ErrPtr = ctypes.POINTER(ctypes.c_char)

_c_int, _c_double = ctypes.c_int, ctypes.c_double

# Prototypes of the C interface: name -> (result type, argument types,
# whether the call may take long).  Long calls go through ctypes.CDLL, which
# releases the interpreter lock so that other threads run meanwhile; the
# quick ones go through ctypes.PyDLL, which keeps it, since handing the lock
# over and back costs more than they do and makes threads queue for it.
_PROTOTYPES = {
    "quarn_abi_version": (_c_int, [], False),
    "quarn_has_kenlm": (_c_int, [], False),
    "quarn_create": (DecoderPtr, [StringArray, _c_int, ErrPtr, _c_int], True),
    "quarn_create_with_lm": (DecoderPtr, [
        StringArray, _c_int, ctypes.c_char_p, StringArray, _c_int, _c_double,
        _c_double, _c_double, _c_int, ErrPtr, _c_int], True),
    "quarn_free": (None, [DecoderPtr], True),
    "quarn_n_columns": (_c_int, [DecoderPtr], False),
    "quarn_blank_id": (_c_int, [DecoderPtr], False),
    "quarn_prepare": (None, [FloatPtr, _c_int, _c_int], True),
    "quarn_decode": (ResultPtr, [
        DecoderPtr, FloatPtr, _c_int, _c_int, _c_int, _c_double, _c_double,
        _c_int, _c_double, StringArray, _c_int, ErrPtr, _c_int], True),
    "quarn_sizes": (None, [ResultPtr, IntPtr, IntPtr, IntPtr], False),
    "quarn_pack": (None, [ResultPtr, ErrPtr, IntPtr, IntPtr, DoublePtr,
                          DoublePtr], False),
    "quarn_result_free": (None, [ResultPtr], False),
    "quarn_options_create": (OptionsPtr, [], False),
    "quarn_options_free": (None, [OptionsPtr], False),
    "quarn_options_destroy": (None, [OptionsPtr], False),  # the earlier name
    "quarn_options_get_lm_weight": (_c_double, [OptionsPtr], False),
    "quarn_options_get_word_bonus": (_c_double, [OptionsPtr], False),
    "quarn_options_get_unknown_word_score": (_c_double, [OptionsPtr], False),
    "quarn_options_get_sentence_boundaries": (_c_int, [OptionsPtr], False),
    "quarn_options_set_blank": (None, [OptionsPtr, _c_int], False),
    "quarn_options_set_lm_path": (None, [OptionsPtr, ctypes.c_char_p], False),
    "quarn_options_set_words": (None, [OptionsPtr, StringArray, _c_int], False),
    "quarn_options_set_lm_weight": (None, [OptionsPtr, _c_double], False),
    "quarn_options_set_word_bonus": (None, [OptionsPtr, _c_double], False),
    "quarn_options_set_unknown_word_score": (None, [OptionsPtr, _c_double], False),
    "quarn_options_set_sentence_boundaries": (None, [OptionsPtr, _c_int], False),
    "quarn_options_set_lm_read_whole": (None, [OptionsPtr, _c_int], False),
    "quarn_options_set_model_words": (None, [OptionsPtr, _c_int], False),
    "quarn_options_set_spelling_weight": (None, [OptionsPtr, _c_double], False),
    "quarn_options_get_spelling_weight": (_c_double, [OptionsPtr], False),
    "quarn_options_set_spelling_text": (None, [OptionsPtr, ctypes.c_char_p], False),
    "quarn_options_set_closed_vocabulary": (None, [OptionsPtr, _c_int], False),
    "quarn_create_with_options": (DecoderPtr, [
        StringArray, _c_int, OptionsPtr, ErrPtr, _c_int], True),
    "quarn_hotwords_create": (HotwordsPtr, [
        StringArray, _c_int, _c_double, ErrPtr, _c_int], True),
    "quarn_hotwords_free": (None, [HotwordsPtr], False),
    "quarn_decode_with_hotwords": (ResultPtr, [
        DecoderPtr, FloatPtr, _c_int, _c_int, _c_int, _c_double, _c_double,
        _c_int, HotwordsPtr, ErrPtr, _c_int], True),
    "quarn_stream_begin": (StreamPtr, [
        DecoderPtr, _c_int, _c_double, _c_double, _c_int, HotwordsPtr, ErrPtr, _c_int], False),
    "quarn_stream_push": (_c_int, [StreamPtr, FloatPtr, _c_int, _c_int, ErrPtr, _c_int], True),
    "quarn_stream_frames": (_c_int, [StreamPtr], False),
    "quarn_stream_best": (ResultPtr, [StreamPtr, ErrPtr, _c_int], False),
    "quarn_stream_finish": (ResultPtr, [StreamPtr, ErrPtr, _c_int], True),
    "quarn_stream_free": (None, [StreamPtr], False),
    "quarn_create_sharing_model": (DecoderPtr, [
        DecoderPtr, _c_double, _c_double, _c_double, _c_int, ErrPtr, _c_int], False),
    # The functions that report a code beside their message.
    "quarn_create_with_options_v2": (DecoderPtr, [
        StringArray, _c_int, OptionsPtr, IntPtr, ErrPtr, _c_int], True),
    "quarn_create_sharing_model_with_options": (DecoderPtr, [
        DecoderPtr, OptionsPtr, IntPtr, ErrPtr, _c_int], False),
    "quarn_hotwords_create_v2": (HotwordsPtr, [
        StringArray, _c_int, _c_double, IntPtr, ErrPtr, _c_int], True),
    "quarn_hotwords_create_weighted": (HotwordsPtr, [
        DecoderPtr, StringArray, DoublePtr, _c_int, IntPtr, ErrPtr, _c_int], True),
    "quarn_hotwords_save": (_c_int, [HotwordsPtr, ctypes.c_char_p, IntPtr, ErrPtr, _c_int], True),
    "quarn_hotwords_load": (HotwordsPtr, [
        DecoderPtr, ctypes.c_char_p, IntPtr, ErrPtr, _c_int], True),
    "quarn_decode_with_options": (ResultPtr, [
        DecoderPtr, FloatPtr, _c_int, _c_int, DecodeOptionsPtr, IntPtr, ErrPtr, _c_int], True),
    "quarn_stream_begin_with_options": (StreamPtr, [
        DecoderPtr, DecodeOptionsPtr, IntPtr, ErrPtr, _c_int], False),
    "quarn_stream_push_v2": (_c_int, [
        StreamPtr, FloatPtr, _c_int, _c_int, IntPtr, ErrPtr, _c_int], True),
    "quarn_stream_best_v2": (ResultPtr, [StreamPtr, IntPtr, ErrPtr, _c_int], False),
    "quarn_stream_finish_v2": (ResultPtr, [StreamPtr, IntPtr, ErrPtr, _c_int], True),
    "quarn_decode_options_create": (DecodeOptionsPtr, [], False),
    "quarn_decode_options_free": (None, [DecodeOptionsPtr], False),
    "quarn_decode_options_set_beam_width": (None, [DecodeOptionsPtr, _c_int], False),
    "quarn_decode_options_get_beam_width": (_c_int, [DecodeOptionsPtr], False),
    "quarn_decode_options_set_beam_threshold": (None, [DecodeOptionsPtr, _c_double], False),
    "quarn_decode_options_get_beam_threshold": (_c_double, [DecodeOptionsPtr], False),
    "quarn_decode_options_set_token_threshold": (None, [DecodeOptionsPtr, _c_double], False),
    "quarn_decode_options_get_token_threshold": (_c_double, [DecodeOptionsPtr], False),
    "quarn_decode_options_set_prune_history": (None, [DecodeOptionsPtr, _c_int], False),
    "quarn_decode_options_get_prune_history": (_c_int, [DecodeOptionsPtr], False),
    "quarn_decode_options_set_hotwords": (None, [DecodeOptionsPtr, StringArray, _c_int], False),
    "quarn_decode_options_get_n_hotwords": (_c_int, [DecodeOptionsPtr], False),
    "quarn_decode_options_set_hotword_weight": (None, [DecodeOptionsPtr, _c_double], False),
    "quarn_decode_options_get_hotword_weight": (_c_double, [DecodeOptionsPtr], False),
    "quarn_decode_options_set_hotword_set": (None, [DecodeOptionsPtr, HotwordsPtr], False),
    "quarn_decode_options_get_hotword_set": (HotwordsPtr, [DecodeOptionsPtr], False),
    # Text as the library reads it.
    "quarn_model_words": (_c_int, [
        DecoderPtr, ErrPtr, _c_int, IntPtr, IntPtr, IntPtr, ErrPtr, _c_int], True),
    "quarn_lower_case": (_c_int, [
        ctypes.c_char_p, _c_int, ErrPtr, _c_int, IntPtr, IntPtr, ErrPtr, _c_int], False),
    # Label times and word confidences.
    "quarn_decode_options_set_label_times": (None, [DecodeOptionsPtr, _c_int], False),
    "quarn_decode_options_get_label_times": (_c_int, [DecodeOptionsPtr], False),
    "quarn_result_label_sizes": (_c_int, [ResultPtr, IntPtr, IntPtr, ErrPtr, _c_int], False),
    "quarn_decode_options_set_word_confidence": (None, [DecodeOptionsPtr, _c_int], False),
    "quarn_decode_options_get_word_confidence": (_c_int, [DecodeOptionsPtr], False),
    "quarn_result_pack_confidences": (_c_int, [ResultPtr, DoublePtr, IntPtr, ErrPtr, _c_int],
                                      False),
    "quarn_result_pack_labels": (_c_int, [ResultPtr, IntPtr, IntPtr, IntPtr, IntPtr, IntPtr,
                                          ErrPtr, _c_int], False),
    # Endpoints: streams cut into segments.
    "quarn_endpoint_rules_create": (EndpointRulesPtr, [], False),
    "quarn_endpoint_rules_free": (None, [EndpointRulesPtr], False),
    **{f"quarn_endpoint_rules_{verb}_{name}": (
        (None, [EndpointRulesPtr, _c_double], False) if verb == "set"
        else (_c_double, [EndpointRulesPtr], False))
       for verb in ("set", "get")
       for name in ("frame_seconds", "trailing_silence", "silence_without_text",
                    "max_length", "non_speech_threshold")},
    "quarn_endpoint_rules_set_delimiter_non_speech": (None, [EndpointRulesPtr, _c_int], False),
    "quarn_endpoint_rules_get_delimiter_non_speech": (_c_int, [EndpointRulesPtr], False),
    "quarn_endpoint_rules_set_context_words": (None, [EndpointRulesPtr, _c_int], False),
    "quarn_endpoint_rules_get_context_words": (_c_int, [EndpointRulesPtr], False),
    "quarn_segmenter_begin": (SegmenterPtr, [
        DecoderPtr, DecodeOptionsPtr, EndpointRulesPtr, IntPtr, ErrPtr, _c_int], False),
    "quarn_segmenter_push": (_c_int, [
        SegmenterPtr, FloatPtr, _c_int, _c_int, IntPtr, ErrPtr, _c_int], True),
    "quarn_segmenter_end_segment": (_c_int, [SegmenterPtr, IntPtr, ErrPtr, _c_int], True),
    "quarn_segmenter_waiting": (_c_int, [SegmenterPtr], False),
    "quarn_segmenter_frames": (ctypes.c_int64, [SegmenterPtr], False),
    "quarn_segmenter_take": (ResultPtr, [
        SegmenterPtr, ctypes.POINTER(ctypes.c_int64), ctypes.POINTER(ctypes.c_int64), IntPtr,
        IntPtr, ErrPtr, _c_int], False),
    "quarn_segmenter_best": (ResultPtr, [SegmenterPtr, IntPtr, ErrPtr, _c_int], False),
    "quarn_segmenter_free": (None, [SegmenterPtr], False),
    # Workspaces: one per thread of a decoder (_workspace.py).
    "quarn_workspace_create": (WorkspacePtr, [], False),
    "quarn_workspace_free": (None, [WorkspacePtr], False),
    "quarn_decode_options_set_workspace": (None, [DecodeOptionsPtr, WorkspacePtr], False),
    "quarn_decode_options_get_workspace": (WorkspacePtr, [DecodeOptionsPtr], False),
}


class Library:
    """The loaded shared library with every function's prototype declared.

    Decoding, preparation, creation and release release the interpreter
    lock while they run; that is what lets decode_batch use several cores.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        # The second handle is the same loaded library (dlopen counts
        # references), called without releasing the interpreter lock.
        releasing, holding = ctypes.CDLL(path), ctypes.PyDLL(path)
        for name, (restype, argtypes, slow) in _PROTOTYPES.items():
            try:
                function = getattr(releasing if slow else holding, name)
            except AttributeError:
                raise LibraryNotFoundError(
                    f"{path} is not libquarn: it lacks the function {name}") from None
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        version = self.quarn_abi_version()
        if version != ABI_VERSION:
            raise LibraryNotFoundError(
                f"{path} has interface version {version}; this package needs "
                f"version {ABI_VERSION}")

    if TYPE_CHECKING:
        # The quarn_ functions are set per instance in __init__, from
        # _PROTOTYPES: a ctypes function, called with any arguments.
        def __getattr__(self, name: str) -> Any: ...

    def __repr__(self) -> str:
        return f"<quarn library {self.path}>"


_cache: Dict[str, "Library"] = {}
_cache_lock = threading.Lock()


def _library_file(path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]) -> str:
    """An explicit path may name the library file or the directory holding it."""
    path = os.path.abspath(os.fsdecode(path))
    if os.path.isdir(path):
        path = os.path.join(path, "libquarn.so")
    return path


def _open(target: str, origin: str) -> "Library":
    with _cache_lock:
        library = _cache.get(target)
        if library is None:
            try:
                library = Library(target)
            except OSError as error:
                if isinstance(error, LibraryNotFoundError):
                    raise
                raise LibraryNotFoundError(
                    f"could not load libquarn from {target} ({origin}): {error}") from None
            _cache[target] = library
        return library


def load_library(path: Union[None, str, bytes, "os.PathLike", "Library"] = None) -> "Library":
    """Loads libquarn.so once per location and returns it.

    Looks, in this order and stopping at the first that is given: `path` (a
    file, or a directory holding libquarn.so); the file or directory named by
    the QUARN_LIBRARY environment variable; the library installed inside this
    package (pip install ./python builds one); the system's library search
    path (LD_LIBRARY_PATH, the ld.so cache, /lib, /usr/lib).  An explicit
    location that fails is reported rather than silently replaced by another
    copy.  Raises LibraryNotFoundError (an OSError) naming where it looked.
    """
    if isinstance(path, Library):
        return path
    if path is not None:
        return _open(_library_file(path), "the path given")
    from_env = os.environ.get(ENV_VAR)
    if from_env:
        return _open(_library_file(from_env), f"from {ENV_VAR}")
    if os.path.exists(BUNDLED):
        return _open(BUNDLED, "installed with the package")
    failures = []
    for name in SYSTEM_NAMES:
        try:
            return _open(name, "the system library path")
        except LibraryNotFoundError as error:
            failures.append(str(error))
    raise LibraryNotFoundError(
        f"libquarn not found: no path was given, {ENV_VAR} is not set, the "
        f"package has no library of its own ({BUNDLED}: install it with "
        f"pip install ./python), and the system library path (LD_LIBRARY_PATH, "
        f"the ld.so cache, /lib, /usr/lib) has none of {', '.join(SYSTEM_NAMES)}.  "
        f"Build the library, then pass "
        f"its path (Decoder(..., library=PATH)) or set {ENV_VAR}=PATH.  "
        f"Loader said: {'; '.join(failures)}")


def error_for(code: int, message: str) -> QuarnError:
    """The exception for a failure the library reported: its code picks the
    class (an unknown code is an InternalError), its message is the text."""
    return _ERRORS.get(code, InternalError)(message, code=code)


def _call(function: Any, args: Tuple[Any, ...], failed: Callable[[Any], bool]) -> Any:
    code = ctypes.c_int(QUARN_OK)
    err = ctypes.create_string_buffer(ERROR_BUFFER_BYTES)
    result = function(*args, ctypes.byref(code), err, ERROR_BUFFER_BYTES)
    if failed(result):
        message = err.value.decode("utf-8", "replace")
        name = getattr(function, "__name__", "a library call")
        raise error_for(code.value, message or f"{name} failed without a message")
    return result


def call_checked(function: Any, *args: Any) -> Any:
    """Calls a library function that reports a code, passing the code and an
    error buffer as its last three arguments; a null result raises the
    exception of the code."""
    return _call(function, args, lambda result: not result)


def call_status(function: Any, *args: Any) -> int:
    """call_checked() for the functions that return 0 or -1."""
    return _call(function, args, lambda status: status != 0)


def call_sized(function: Any, *args: Any) -> int:
    """call_checked() for the functions that return a size, or -1."""
    return _call(function, args, lambda size: size < 0)


def lower_case(library: "Library", text: bytes) -> bytes:
    """`text` (UTF-8, never validated) lower-cased exactly as the library
    lower-cases words for its model (quarn_lower_case)."""
    if len(text) > INT_MAX:
        raise ValueError(f"text of {len(text)} bytes is too long to fold")
    needed = ctypes.c_int(0)
    call_sized(library.quarn_lower_case, text, len(text), None, 0, ctypes.byref(needed))
    out = ctypes.create_string_buffer(needed.value)
    size = call_sized(library.quarn_lower_case, text, len(text), out, needed.value, None)
    return out.raw[:size]


def model_words(library: "Library", decoder: Any,
                at_most: Optional[int] = None) -> List[bytes]:
    """The words (the first `at_most` of them, when given) the decoder's
    language model knows, as its file spells them (quarn_model_words);
    raises the library's error for a decoder without a model or a model
    that lists none."""
    n_bytes = ctypes.c_int(0)
    n_words = call_sized(library.quarn_model_words, decoder, None, 0, None,
                         ctypes.byref(n_bytes))
    words = ctypes.create_string_buffer(max(n_bytes.value, 1))
    lengths = (ctypes.c_int * max(n_words, 1))()
    call_sized(library.quarn_model_words, decoder, words, n_bytes.value, lengths, None)
    raw = words.raw
    out, at = [], 0
    for length in lengths[:n_words if at_most is None else min(n_words, at_most)]:
        out.append(raw[at:at + length])
        at += length + 1
    return out


class DecodeDefaults(NamedTuple):
    """The library's defaults for decode calls and streams."""
    beam_width: int
    beam_threshold: float
    token_threshold: float
    prune_history: bool
    hotword_weight: float


class ModelDefaults(NamedTuple):
    """The library's defaults for the language model's weighting."""
    lm_weight: float
    word_bonus: float
    unknown_word_score: float
    sentence_boundaries: bool


def _loaded(library: Any) -> Any:
    return library if hasattr(library, "quarn_decode_options_get_beam_width") \
        else load_library(library)


def decode_defaults(library: Any = None) -> DecodeDefaults:
    """The defaults of Decoder.decode, decode_batch and stream, as the
    library holds them (`library` as load_library takes it)."""
    library = _loaded(library)
    return DecodeDefaults(
        library.quarn_decode_options_get_beam_width(None),
        library.quarn_decode_options_get_beam_threshold(None),
        library.quarn_decode_options_get_token_threshold(None),
        bool(library.quarn_decode_options_get_prune_history(None)),
        library.quarn_decode_options_get_hotword_weight(None))


def model_defaults(library: Any = None) -> ModelDefaults:
    """The defaults of Decoder's model settings, as the library holds them
    (`library` as load_library takes it)."""
    library = _loaded(library)
    return ModelDefaults(
        library.quarn_options_get_lm_weight(None),
        library.quarn_options_get_word_bonus(None),
        library.quarn_options_get_unknown_word_score(None),
        bool(library.quarn_options_get_sentence_boundaries(None)))


def string_array(items: Iterable[Union[None, str, bytes, bytearray, memoryview]],
                 what: str) -> Tuple[Any, int]:
    """A NUL-terminated C string array from str (encoded UTF-8), bytes or None
    (passed as a null entry, which the library reports or skips).

    Returns (array, count); the array keeps the encoded strings alive and is
    never a null pointer, even for an empty list, since the library tells "no
    list" and "empty list" apart.
    """
    if isinstance(items, (str, bytes, bytearray)):
        raise TypeError(f"{what} must be a sequence of strings, not a single string")
    encoded: List[Optional[bytes]] = []
    for index, item in enumerate(items):
        if item is None:
            encoded.append(None)
            continue
        if isinstance(item, str):
            item = item.encode("utf-8")
        elif isinstance(item, (bytes, bytearray, memoryview)):
            item = bytes(item)
        else:
            raise TypeError(f"{what}[{index}] must be str or bytes, not "
                            f"{type(item).__name__}")
        if b"\0" in item:
            raise ValueError(f"{what}[{index}] contains a NUL character, which "
                             f"would cut it short")
        encoded.append(item)
    if len(encoded) > INT_MAX:
        raise ValueError(f"too many {what}")
    array = (ctypes.c_char_p * max(len(encoded), 1))(*encoded)
    return array, len(encoded)
