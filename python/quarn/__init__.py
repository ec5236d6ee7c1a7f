"""quarn: CTC prefix beam search decoding over libquarn's C interface.

    import numpy as np, quarn
    decoder = quarn.Decoder(["", " ", "a", "b", "c"])   # "" is the CTC blank
    beams = decoder.decode(decoder.prepare(raw_scores))  # frames x n_columns
    print(beams[0].text, [(w.text, w.start_frame, w.end_frame) for w in beams[0].words])

The shared library is found from Decoder(..., library=PATH), the
QUARN_LIBRARY environment variable, the copy installed inside the package
(pip install ./python), or the system's library path.
Refused arguments raise ValueError (TypeError for arguments of the wrong
kind); other library failures raise RuntimeError, with the library's message.
"""

from ._version import VERSION as __version__  # noqa: F401 (the package's version)
from ._library import ENV_VAR, Library, LibraryNotFoundError, load_library
from .checks import check_scores
from .decoder import Beam, Decoder, Word, prepare
from .streaming import HotwordSet, Stream
from .error_rate import ErrorCounts, error_counts, total_errors
from .tuning import Setting, TuningResult, grid, tune
from .vocabulary import MismatchWarning

__all__ = ["Beam", "Decoder", "ENV_VAR", "ErrorCounts", "Library",
           "HotwordSet", "LibraryNotFoundError", "MismatchWarning", "Stream",
           "Setting", "TuningResult",
           "Word", "check_scores", "error_counts", "grid", "load_library",
           "prepare", "total_errors", "tune"]
