"""quarn: CTC prefix beam search decoding over libquarn's C interface.

    import numpy as np, quarn
    decoder = quarn.Decoder(["", " ", "a", "b", "c"])   # "" is the CTC blank
    beams = decoder.decode(decoder.prepare(raw_scores))  # frames x n_columns
    print(beams[0].text, [(w.text, w.start_frame, w.end_frame) for w in beams[0].words])

The shared library is found from Decoder(..., library=PATH), the
QUARN_LIBRARY environment variable, or the system's library path.
Refused arguments raise ValueError (TypeError for arguments of the wrong
kind); other library failures raise RuntimeError, with the library's message.
"""

from ._version import VERSION as __version__
from ._library import ENV_VAR, Library, LibraryNotFoundError, load_library
from .decoder import Beam, Decoder, Word, prepare

__all__ = ["Beam", "Decoder", "ENV_VAR", "Library", "LibraryNotFoundError",
           "Word", "load_library", "prepare"]
