"""Language models estimated from text: quarn.estimate_lm().

The estimate is made by the package's own `quarn-lm estimate` (installed
beside libquarn.so), which writes what KenLM's lmplz writes for the same
text and options, byte for byte, and, asked for a binary model, what
`lmplz | build_binary` writes.  No KenLM is needed.
"""

import os
import shutil
import subprocess
from typing import IO, Iterable, List, Optional, Sequence, Union

from ._library import ArgumentError, InputError, QuarnError, load_library

PathArg = Union[str, "os.PathLike[str]"]

# The environment variable naming a quarn-lm to run instead of the one found
# beside the library.
TOOL_ENV_VAR = "QUARN_LM"


class ToolNotFoundError(QuarnError):
    """No quarn-lm was found to estimate with."""


def find_tool(library: Optional[str] = None) -> str:
    """The quarn-lm that estimate_lm() runs: $QUARN_LM, else the one beside
    the loaded libquarn.so (an installed package, or `tools/` of a build
    tree), else the first on PATH."""
    given = os.environ.get(TOOL_ENV_VAR)
    if given:
        if not os.access(given, os.X_OK):
            raise ToolNotFoundError(f"{TOOL_ENV_VAR}={given} is not an executable file")
        return given
    directory = os.path.dirname(load_library(library).path)
    for candidate in (os.path.join(directory, "quarn-lm"),
                      os.path.join(directory, "tools", "quarn-lm")):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    on_path = shutil.which("quarn-lm")
    if on_path is None:
        raise ToolNotFoundError(
            f"quarn-lm was not found beside {load_library(library).path} nor on PATH; "
            f"install the package with pip, or set {TOOL_ENV_VAR}")
    return on_path


def _arguments(order: int, prune: Optional[Sequence[int]], discount_fallback: bool,
               interpolate_unigrams: bool, skip_symbols: bool,
               limit_vocab_file: Optional[PathArg], binary: Optional[str],
               quantize_bits: Optional[int], backoff_bits: Optional[int],
               pointer_bits: Optional[int], out: PathArg) -> List[str]:
    if isinstance(order, bool) or not isinstance(order, int):
        raise TypeError(f"order must be an int, not {type(order).__name__}")
    if not 1 <= order <= 6:
        raise ArgumentError(f"order must be 1 to 6, got {order}")
    args = ["estimate", "-o", str(order)]
    if prune:
        counts = [int(c) for c in prune]
        if any(c < 0 for c in counts):
            raise ArgumentError(f"pruning thresholds must be 0 or more, got {list(prune)}")
        args += ["--prune", *map(str, counts)]
    if discount_fallback:
        args.append("--discount_fallback")
    args += ["--interpolate_unigrams", "1" if interpolate_unigrams else "0"]
    if skip_symbols:
        args.append("--skip_symbols")
    if limit_vocab_file is not None:
        args += ["--limit_vocab_file", os.fspath(limit_vocab_file)]
    if binary is None:
        if (quantize_bits, backoff_bits, pointer_bits) != (None, None, None):
            raise ArgumentError("quantize_bits, backoff_bits and pointer_bits apply to a "
                                "binary model: give binary='trie'")
        return args + ["--arpa", os.fspath(out)]
    if binary not in ("probing", "trie"):
        raise ArgumentError(f"binary must be 'probing' or 'trie', not {binary!r}")
    args += ["--binary", binary]
    for flag, bits in (("-q", quantize_bits), ("-b", backoff_bits), ("-a", pointer_bits)):
        if bits is not None:
            args += [flag, str(int(bits))]
    return args + [os.fspath(out)]


def _feed(lines: Iterable[Union[str, bytes]], pipe: IO[bytes]) -> None:
    for line in lines:
        data = line.encode("utf-8") if isinstance(line, str) else bytes(line)
        pipe.write(data if data.endswith(b"\n") else data + b"\n")


def estimate_lm(text: Union[PathArg, Iterable[Union[str, bytes]]], order: int,
                out: PathArg, *, prune: Optional[Sequence[int]] = None,
                discount_fallback: bool = False, interpolate_unigrams: bool = True,
                skip_symbols: bool = False, limit_vocab_file: Optional[PathArg] = None,
                binary: Optional[str] = None, quantize_bits: Optional[int] = None,
                backoff_bits: Optional[int] = None, pointer_bits: Optional[int] = None,
                library: Optional[str] = None) -> str:
    """Estimates an `order`-gram model (1 to 6) from `text` and writes it to
    `out`, returning that path; Decoder(lm_path=...) loads it as it is.

    `text` is a path to a text file (one sentence a line, words split at
    spaces and tabs), or an iterable of lines (str or bytes; each is one
    sentence, a final newline optional).  The options are lmplz's: `prune`
    the count thresholds per order from 2-grams on (--prune), then
    discount_fallback, interpolate_unigrams, skip_symbols and
    limit_vocab_file.  With `binary` 'probing' or 'trie' the file is KenLM's
    binary form (quantize_bits, backoff_bits and pointer_bits as
    build_binary's -q, -b and -a); otherwise ARPA text.  The output is
    written whole or not at all.  A refusal (discounts out of range without
    discount_fallback, <s> in the text without skip_symbols, no words)
    raises InputError; a failure to finish (too little memory, an output
    that cannot be written) raises QuarnError with the tool's message.
    """
    args = _arguments(order, prune, discount_fallback, interpolate_unigrams, skip_symbols,
                      limit_vocab_file, binary, quantize_bits, backoff_bits, pointer_bits,
                      out)
    command = [find_tool(library), *args]
    if isinstance(text, (str, bytes, os.PathLike)):
        if isinstance(text, bytes):
            raise TypeError("text is a path (str or os.PathLike) or an iterable of lines")
        process = subprocess.run([*command, "--text", os.fspath(text)],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        stderr = process.stderr
    else:
        with subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE) as child:
            assert child.stdin is not None and child.stderr is not None
            try:
                _feed(text, child.stdin)
            except BrokenPipeError:  # refused early: its message says why
                pass
            finally:
                try:
                    child.stdin.close()
                except BrokenPipeError:
                    pass
            stderr = child.stderr.read()
        process = subprocess.CompletedProcess(command, child.returncode, None, stderr)
    message = "; ".join(line.strip() for line in stderr.decode("utf-8", "replace").splitlines()
                        if line.startswith("quarn-lm: ") and "warning:" not in line)
    message = message.replace("quarn-lm: ", "")
    if process.returncode == 2:
        raise InputError(message or "quarn-lm estimate refused the text or options")
    if process.returncode != 0:  # out of memory, or the output not writable
        raise QuarnError(message or f"quarn-lm estimate failed with status {process.returncode}")
    return os.fspath(out)
