"""Finding and binding libquarn.so, and turning its error messages into exceptions."""

import contextlib
import ctypes
import os
import threading
from typing import TYPE_CHECKING, Any, Dict, Iterator, Optional, TypeVar, Union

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

# Messages the library gives for arguments it refuses.  Everything else (a
# model that cannot be loaded, memory exhaustion, an unexpected failure) is
# about the environment rather than the call, so it becomes a RuntimeError.
_ARGUMENT_MESSAGES = frozenset((
    "no labels given",
    "null label",
    "'##'-style sub-word vocabularies are not supported",
    "vocabulary contains duplicate labels",
    "no language model path given",
    "a closed vocabulary needs a word list or a language model path",
    "null decoder or logits",
    "no frames to decode",
    "beam_width must be positive",
    "lm_weight must be a finite number",
    "word_bonus must be a finite number",
    "the stream is finished",
    "negative frame count",
    "null logits",
    "unknown_word_score must be a finite number",
))
_ARGUMENT_PREFIXES = ("logits have ", "blank column ")
_ARGUMENT_INFIXES = (" is empty, but the blank is column ",)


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

    def __del__(self):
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


class LibraryNotFoundError(OSError):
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


DecoderPtr = ctypes.POINTER(_DecoderStruct)
ResultPtr = ctypes.POINTER(_ResultStruct)
OptionsPtr = ctypes.POINTER(_OptionsStruct)
HotwordsPtr = ctypes.POINTER(_HotwordsStruct)
StreamPtr = ctypes.POINTER(_StreamStruct)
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
    "quarn_options_destroy": (None, [OptionsPtr], False),
    "quarn_options_set_blank": (None, [OptionsPtr, _c_int], False),
    "quarn_options_set_lm_path": (None, [OptionsPtr, ctypes.c_char_p], False),
    "quarn_options_set_words": (None, [OptionsPtr, StringArray, _c_int], False),
    "quarn_options_set_lm_weight": (None, [OptionsPtr, _c_double], False),
    "quarn_options_set_word_bonus": (None, [OptionsPtr, _c_double], False),
    "quarn_options_set_unknown_word_score": (None, [OptionsPtr, _c_double], False),
    "quarn_options_set_sentence_boundaries": (None, [OptionsPtr, _c_int], False),
    "quarn_options_set_lm_read_whole": (None, [OptionsPtr, _c_int], False),
    "quarn_options_set_model_words": (None, [OptionsPtr, _c_int], False),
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


def _library_file(path):
    """An explicit path may name the library file or the directory holding it."""
    path = os.path.abspath(os.fsdecode(path))
    if os.path.isdir(path):
        path = os.path.join(path, "libquarn.so")
    return path


def _open(target, origin):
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


def error_for(message):
    """The exception for a message the library wrote into its error buffer."""
    if message in _ARGUMENT_MESSAGES or message.startswith(_ARGUMENT_PREFIXES) or \
            any(infix in message for infix in _ARGUMENT_INFIXES):
        return ValueError(message)
    return RuntimeError(message)


def call_checked(function, *args):
    """Calls a fallible library function, passing an error buffer as its last
    two arguments; a null result raises the library's message."""
    err = ctypes.create_string_buffer(ERROR_BUFFER_BYTES)
    result = function(*args, err, ERROR_BUFFER_BYTES)
    if not result:
        message = err.value.decode("utf-8", "replace")
        raise error_for(message or f"{function.__name__} failed without a message")
    return result


def string_array(items, what):
    """A NUL-terminated C string array from str (encoded UTF-8), bytes or None
    (passed as a null entry, which the library reports or skips).

    Returns (array, count); the array keeps the encoded strings alive and is
    never a null pointer, even for an empty list, since the library tells "no
    list" and "empty list" apart.
    """
    if isinstance(items, (str, bytes, bytearray)):
        raise TypeError(f"{what} must be a sequence of strings, not a single string")
    encoded = []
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
