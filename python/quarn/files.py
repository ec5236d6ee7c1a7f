"""Reading the files a decoding job is made of, with quarn-decode's rules.

Labels, word lists, hotword lists and manifests are lines of bytes; matrices
are NumPy .npy files (2-D float32 or float64) or raw little-endian float32
shaped by a column count (their values are checked by quarn.check_scores).
Every problem raises FileProblem with the message the command-line decoder
gives for it, without the path: callers put the
path in front ("PATH: problem").
"""

import os
import stat
import sys
from typing import BinaryIO, Iterable, List, Optional, Tuple, Union

import numpy as np

NPY_MAGIC = b"\x93NUMPY"

# A file name as open() takes it.
Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class FileProblem(ValueError):
    """A file that cannot be used; the message says why, without the path."""


def _open_regular(path: Path) -> BinaryIO:
    try:
        f = open(path, "rb")
    except IsADirectoryError:
        raise FileProblem("is a directory, not a file") from None
    except OSError as error:
        raise FileProblem(f"cannot open: {error.strerror}") from None
    if stat.S_ISDIR(os.fstat(f.fileno()).st_mode):
        f.close()
        raise FileProblem("is a directory, not a file")
    return f


def read_file(path: Path) -> bytes:
    with _open_regular(path) as f:
        try:
            return f.read()
        except OSError as error:
            raise FileProblem(f"cannot read: {error.strerror}") from None


def split_lines(data: bytes) -> List[bytes]:
    """Lines split at "\\n"; a final newline adds no line, and one "\\r"
    before each "\\n" is dropped."""
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [line[:-1] if line.endswith(b"\r") else line for line in lines]


def _refuse_nul_bytes(lines: Iterable[bytes]) -> None:
    # Strings cross the C interface NUL-terminated: an embedded NUL would
    # cut a label or word silently.
    for number, line in enumerate(lines, 1):
        if b"\0" in line:
            raise FileProblem(f"line {number} contains a NUL byte")


def read_labels(path: Path) -> List[bytes]:
    """One label per line, in column order; an empty line is the blank."""
    data = read_file(path)
    if not data:
        raise FileProblem("no labels: the file is empty (write one label per "
                          "line; an empty line is the blank)")
    labels = split_lines(data)
    _refuse_nul_bytes(labels)
    return labels


def read_list(path: Path) -> List[bytes]:
    """The non-empty lines of a file, or of standard input for "-"."""
    data = sys.stdin.buffer.read() if path == "-" else read_file(path)
    lines = split_lines(data)
    _refuse_nul_bytes(lines)
    return [line for line in lines if line]


def _shape_text(shape: Tuple[int, ...]) -> str:
    return "(" + ", ".join(str(n) for n in shape) + ")"


def _read_npy(f: BinaryIO, size: int) -> np.ndarray:
    if size < 10 or f.read(6) != NPY_MAGIC:
        raise FileProblem("not a NumPy .npy file (it does not start with \\x93NUMPY)")
    major, minor = f.read(2)
    if major == 1:
        read_header = np.lib.format.read_array_header_1_0
    elif major in (2, 3):
        read_header = np.lib.format.read_array_header_2_0
    else:
        raise FileProblem(f"unsupported .npy format version {major}.{minor}")
    try:
        shape, fortran_order, dtype = read_header(f)
    except (ValueError, SyntaxError, EOFError) as error:
        raise FileProblem(f"malformed .npy header: {error}") from None
    if dtype.kind != "f" or dtype.itemsize not in (4, 8):
        raise FileProblem(f"unsupported dtype '{dtype.str}': need float32 "
                          f"('<f4') or float64 ('<f8')")
    if len(shape) != 2:
        raise FileProblem(f"{len(shape)}-dimensional array: need 2 dimensions "
                          f"(frames x columns)")
    needed = shape[0] * shape[1] * dtype.itemsize
    held = size - f.tell()
    # Checked before anything is allocated, so that a lying header cannot
    # make us reserve memory the data does not back.
    if needed != held:
        raise FileProblem(f"malformed .npy file: shape {_shape_text(shape)} of "
                          f"{'float32' if dtype.itemsize == 4 else 'float64'} "
                          f"needs {needed} data bytes, the file holds {held}")
    values = np.fromfile(f, dtype=dtype, count=shape[0] * shape[1])
    if values.size != shape[0] * shape[1]:
        raise FileProblem("file ended early (it changed while being read?)")
    return values.reshape(shape, order="F" if fortran_order else "C")


def _read_raw(f: BinaryIO, size: int, columns: Optional[int],
              frames: Optional[int]) -> np.ndarray:
    if not columns:
        raise FileProblem("raw float32 input needs --columns (a .npy file "
                          "carries its own shape)")
    if size % (columns * 4):
        raise FileProblem(f"{size} bytes are not a whole number of frames of "
                          f"{columns} float32 columns")
    held = size // (columns * 4)
    if frames and held != frames:
        raise FileProblem(f"holds {held} frames of {columns} columns, "
                          f"--frames says {frames}")
    values = np.fromfile(f, dtype="<f4", count=held * columns)
    if values.size != held * columns:
        raise FileProblem("file ended early (it changed while being read?)")
    return values.reshape(held, columns)


def read_matrix(path: Path, columns: Optional[int] = None,
                frames: Optional[int] = None) -> np.ndarray:
    """A frames x columns matrix as a writable, C-contiguous native float32
    array.  A path ending in .npy is a NumPy array; any other file is raw
    little-endian float32 with `columns` per frame (and, when given,
    `frames` frames)."""
    with _open_regular(path) as f:
        size = os.fstat(f.fileno()).st_size
        try:
            if os.fsdecode(path).endswith(".npy"):
                values = _read_npy(f, size)
            else:
                values = _read_raw(f, size, columns, frames)
        except OSError as error:
            raise FileProblem(f"cannot read: {error.strerror}") from None
    return np.require(values.astype(np.float32, copy=False),
                      requirements=("C", "A", "W", "O"))
