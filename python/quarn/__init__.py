"""quarn: CTC prefix beam search decoding over libquarn's C interface.

    import numpy as np, quarn
    decoder = quarn.Decoder(["", " ", "a", "b", "c"])   # "" is the CTC blank
    beams = decoder.decode(decoder.prepare(raw_scores))  # frames x n_columns
    print(beams[0].text, [(w.text, w.start_frame, w.end_frame) for w in beams[0].words])

The shared library is found from Decoder(..., library=PATH), the
QUARN_LIBRARY environment variable, the copy installed inside the package
(pip install ./python), or the system's library path.
Failures the library reports raise a subclass of quarn.QuarnError chosen by
the library's error code, with the library's message: ArgumentError and
InputError (both also ValueError), ModelFileError and InternalError (both
also RuntimeError), OutOfMemoryError (also MemoryError and RuntimeError).
The package's own checks of what the library would also refuse raise
ArgumentError too; its other checks raise ValueError or TypeError.  Defaults of the
decode and model settings are the library's: see decode_defaults() and
model_defaults().
"""

from ._version import VERSION as __version__  # noqa: F401 (the package's version)
from ._library import (ENV_VAR, ArgumentError, DecodeDefaults, InputError, InternalError,
                       Library, LibraryNotFoundError, ModelDefaults, ModelFileError,
                       OutOfMemoryError, QuarnError, decode_defaults, load_library,
                       model_defaults)
from .checks import check_scores
from .decoder import Beam, Decoder, LabelTime, Word, lower_case, prepare
from .streaming import HotwordSet, Stream
from .segments import Segment, Segmenter, endpoint_defaults
from .error_rate import ErrorCounts, error_counts, total_errors
from .estimate import ToolNotFoundError, estimate_lm
from .tuning import Setting, TuningResult, grid, tune
from .vocabulary import MismatchWarning

__all__ = ["ArgumentError", "Beam", "DecodeDefaults", "Decoder", "ENV_VAR", "ErrorCounts",
           "InputError", "InternalError", "Library", "HotwordSet", "LibraryNotFoundError",
           "MismatchWarning", "ModelDefaults", "ModelFileError", "OutOfMemoryError",
           "LabelTime", "QuarnError", "Segment", "Segmenter", "Stream", "Setting",
           "ToolNotFoundError", "TuningResult", "Word", "check_scores", "decode_defaults",
           "endpoint_defaults", "error_counts", "estimate_lm", "grid", "load_library",
           "lower_case", "model_defaults", "prepare", "total_errors", "tune"]
