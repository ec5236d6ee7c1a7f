"""The release and interface versions, read from the C header quarn.h where
they are written: the copy installed inside the package, else the source
tree's include/quarn.h."""

import os
import re

_HERE = os.path.dirname(os.path.abspath(__file__))
_HEADERS = (os.path.join(_HERE, "quarn.h"),
            os.path.join(_HERE, "..", "..", "include", "quarn.h"))


def _read_header() -> str:
    for path in _HEADERS:
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                return f.read()
    raise ImportError("quarn.h not found beside the package nor in the source tree")


def _define(text: str, name: str, pattern: str) -> str:
    match = re.search(rf"^#define {name} ({pattern})$", text, re.MULTILINE)
    if match is None:
        raise ImportError(f"quarn.h does not define {name}")
    return match.group(1)


_text = _read_header()
VERSION = _define(_text, "QUARN_VERSION", r'"[0-9.]+"').strip('"')
ABI_VERSION = int(_define(_text, "QUARN_ABI_VERSION", r"[0-9]+"))
del _text
