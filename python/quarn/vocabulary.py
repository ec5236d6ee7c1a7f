"""What the front end knows about labels beyond the library: the characters
they write, lower-case folding with column merging, and the checks that
warn when labels, language model and hotwords do not fit together.  The
checks only explain; none of them refuses anything."""

from __future__ import annotations

from typing import Any, Dict, Iterable, List, Optional, Sequence, Set, Union

import numpy as np

from . import _library

Label = Union[str, bytes]

# More model words than this tell nothing more about its alphabet.
MAX_MODEL_WORDS = 1_000_000

_MARKER = "\u2581"


class MismatchWarning(UserWarning):
    """Labels, language model or hotwords that do not fit together."""


def _text(label: Label) -> str:
    if isinstance(label, str):
        return label
    return bytes(label).decode("utf-8", "surrogateescape")


def _is_tag(label: str) -> bool:
    return len(label) >= 3 and ((label[0] == "<" and label[-1] == ">")
                                or (label[0] == "[" and label[-1] == "]"))


def _is_bracketed(label: str, inner: str) -> bool:
    """The library's bracketed five-byte labels: "<pad>", "[UNK]" and such."""
    return (len(label.encode("utf-8", "surrogateescape")) == 5 and _is_tag(label)
            and label[1:4].isascii() and label[1:4].lower() == inner)


def alphabet(labels: Iterable[Label]) -> frozenset:
    """The characters the labels write; tags such as "<unk>" write none, and
    the word-start marker "▁" is not a character."""
    characters: Set[str] = set()
    for label in map(_text, labels):
        if not _is_tag(label):
            characters.update(label)
    characters.discard(_MARKER)
    return frozenset(characters)


def lower_case(library: Any, text: Label) -> Label:
    """`text` lower-cased exactly as the library lower-cases words for its
    model (Unicode's simple mapping, one character to one: "İ" becomes "i",
    a final sigma stays final); str stays str and bytes stay bytes.
    `library` is the loaded library (load_library)."""
    if isinstance(text, str):
        return _library.lower_case(library, text.encode("utf-8", "surrogateescape")) \
            .decode("utf-8", "surrogateescape")
    if not isinstance(text, (bytes, bytearray, memoryview)):
        raise TypeError(f"text must be str or bytes, not {type(text).__name__}")
    return _library.lower_case(library, bytes(text))


def lower_labels(library: Any, labels: Sequence[Label]) -> List[Label]:
    """Each label folded to lower case as the library folds it; bytes labels
    stay bytes and None stays None (for the library to refuse)."""
    return [label if label is None else lower_case(library, label) for label in labels]


class FoldedLabels:
    """Labels folded to lower case, with the columns folding makes equal (a
    cased network's "A" and "a") merged into one holding the sum of their
    probabilities.  Labels equal before folding stay apart, for the library
    to refuse as it always does."""

    def __init__(self, labels: Sequence[Label], library: Any) -> None:
        folded = lower_labels(library, labels)
        first: Dict[object, int] = {}
        source: Dict[object, Label] = {}
        self.labels: List[Label] = []
        target = []
        for label, low in zip(labels, folded):
            if low in first and source[low] != label:
                target.append(first[low])
                continue
            column = len(self.labels)
            if low not in first:
                first[low], source[low] = column, label
            target.append(column)
            self.labels.append(low)
        self.n_sources = len(target)
        self.target = target  # the caller's column -> library column
        self.merges = len(self.labels) < len(labels)
        groups: Dict[int, List[int]] = {}
        for column, into in enumerate(target):
            groups.setdefault(into, []).append(column)
        # Library column -> the caller's columns it is made of.
        self._first = [groups[into][0] for into in range(len(self.labels))]
        self._groups = [(into, columns) for into, columns in groups.items()
                        if len(columns) > 1]

    def first_source(self, column: int) -> int:
        """The first of the caller's columns merged into library `column`."""
        return self._first[column]

    def merged(self, logits: np.ndarray, appended_blank: bool) -> np.ndarray:
        """frames x caller columns (plus the library's appended blank column
        when `appended_blank`) to frames x library columns: each merged
        column the log-sum-exp of its sources."""
        columns = list(self._first)
        if appended_blank:
            columns.append(self.n_sources)
        out = np.ascontiguousarray(logits[:, columns], dtype=np.float32)
        for into, sources in self._groups:
            out[:, into] = np.logaddexp.reduce(
                logits[:, sources].astype(np.float64), axis=1)
        return out


def padding_warnings(labels: Sequence[Label]) -> List[str]:
    """A padding label ("<pad>", "[PAD]"), which the library takes as a
    blank, that is probably not the network's blank: another label already
    is the blank, or a fairseq-style "<s>" comes first."""
    texts = [_text(label) for label in labels]
    pad = next((i for i, t in enumerate(texts) if _is_bracketed(t, "pad")), None)
    if pad is None:
        return []
    empty = next((i for i, t in enumerate(texts) if t == ""), None)
    start = next((i for i, t in enumerate(texts) if t == "<s>"), None)
    planned = "; or name the blank column with blank=COLUMN"
    rename = (f"rename {texts[pad]!r} (e.g. to '<unused-pad>') if the network "
              f"never emits it")
    if empty is not None:
        return [f"label {pad} {texts[pad]!r} has a padding name, which makes it "
                f"a blank, but label {empty} ('') is already the blank: "
                f"{rename}{planned}"]
    if start is not None and start < pad:
        return [f"label {pad} {texts[pad]!r} is taken as the blank for its "
                f"padding name, but label {start} is '<s>', the CTC blank of "
                f"fairseq dictionaries: for such a network make label {start} "
                f"'' and {rename}{planned}"]
    return []


def _normalised(texts: List[str]) -> List[str]:
    """The labels as the library normalises them, to tell which it finds equal."""
    texts = list(texts)
    marker = any(len(t.encode("utf-8", "surrogateescape")) >= 3
                 and t.startswith(_MARKER) for t in texts)
    if not marker and " " not in texts and "|" in texts:
        texts[texts.index("|")] = " "
    texts = ["" if _is_bracketed(t, "pad") else t for t in texts]
    if "" not in texts and not marker and "_" in texts:
        texts[texts.index("_")] = ""
    unknown = f"{_MARKER}\u2047{_MARKER}" if marker else "\u2047"
    return [unknown if _is_bracketed(t, "unk") else t for t in texts]


def duplicate_labels_detail(labels: Sequence[Label]) -> str:
    """Which two labels the library's "vocabulary contains duplicate labels"
    is about, and why; "" when it cannot tell."""
    texts = [_text(label) for label in labels]
    first: Dict[str, int] = {}
    for j, same in enumerate(_normalised(texts)):
        i = first.setdefault(same, j)
        if i == j:
            continue
        detail = (f"labels {i} ({texts[i]!r}) and {j} ({texts[j]!r}) are both ")
        if same == "":
            detail += "the blank ('', '<pad>' and '[PAD]' are blanks)"
        elif same == " ":
            detail += ("the word delimiter (' '; '|' is read as it when there "
                       "is none)")
        elif texts[i] != texts[j]:
            detail += "the unknown token"
        else:
            detail += repr(texts[j])
        return detail
    return ""


def case_mismatch_warning(library: Any, labels: Sequence[Label],
                          words: Iterable[Label]) -> Optional[str]:
    """A warning when almost none of the model's `words` can be spelled with
    the labels but most can once the labels are folded to lower case."""
    as_given = alphabet(labels)
    folded = alphabet(lower_labels(library, labels))
    total = spelled = spelled_folded = 0
    for word in map(_text, words):
        if word in ("<s>", "</s>") or _is_bracketed(word, "unk"):
            continue
        total += 1
        characters = set(word)
        spelled += characters <= as_given
        spelled_folded += characters <= folded
    # "Almost none" and "most": a mismatch of case, not a few foreign words.
    if total == 0 or spelled * 10 >= total or spelled_folded * 2 < total:
        return None
    return (f"the labels can spell {spelled * 100 // total}% of the language "
            f"model's {total} words, but {spelled_folded * 100 // total}% once "
            f"folded to lower case: the labels are upper case and the model "
            f"lower case, so nearly every word would count as unknown; pass "
            f"lowercase_labels=True")


def hotword_warnings(library: Any, characters: frozenset,
                     hotwords: Iterable[Label]) -> List[str]:
    """One warning per hotword holding characters that no label writes
    (`characters` is the labels' alphabet); such a hotword never matches."""
    warnings = []
    for hotword in hotwords:
        if hotword is None:
            continue
        text = _text(hotword)
        missing = list(dict.fromkeys(c for c in text
                                     if not c.isspace() and c not in characters))
        if not missing:
            continue
        warning = (f"hotword {text!r} holds "
                   f"{', '.join(repr(c) for c in missing)}, which no label "
                   f"writes, so it can never match")
        lowered = str(lower_case(library, text))  # text is a str
        if lowered != text and all(c.isspace() or c in characters for c in lowered):
            warning += f"; the labels are lower case: write it {lowered!r}"
        warnings.append(warning)
    return warnings
