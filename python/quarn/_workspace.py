"""A decoder's workspaces: one per thread, so that back-to-back decodes on a
thread build their tables in the storage the previous decode left instead
of touching fresh pages (quarn_workspace_create in quarn.h).  Results are
the same with or without."""

from __future__ import annotations

import threading
import weakref
from typing import Any

from ._library import OutOfMemoryError


class _Workspace:
    """One library workspace; freed once, by whichever comes first: its
    thread ending (the thread-local reference goes) or the decoder closing."""

    __slots__ = ("_lib", "_lock", "handle", "__weakref__")

    def __init__(self, lib: Any) -> None:
        self._lib = lib
        self._lock = threading.Lock()
        self.handle = lib.quarn_workspace_create()
        if not self.handle:
            raise OutOfMemoryError("out of memory")

    def free(self) -> None:
        with self._lock:
            handle, self.handle = self.handle, None
        if handle:
            self._lib.quarn_workspace_free(handle)

    def __del__(self) -> None:
        try:
            self.free()
        except Exception:  # interpreter shutdown may have torn down ctypes
            pass


class ThreadWorkspaces:
    """The workspaces of one decoder, one per thread that decodes with it.

    A workspace serves one call at a time, so a thread's own is never shared.
    It is freed when its thread ends, or by close() (the decoder closing,
    once no decode call is running); a thread that decodes again after
    close() gets none but an error (the decoder refuses the call first)."""

    def __init__(self, lib: Any) -> None:
        self._lib = lib
        self._local = threading.local()
        self._lock = threading.Lock()
        self._live: "weakref.WeakSet[_Workspace]" = weakref.WeakSet()
        self._closed = False

    def get(self) -> Any:
        """This thread's workspace handle, made on its first decode."""
        workspace = getattr(self._local, "workspace", None)
        if workspace is None or not workspace.handle:
            workspace = _Workspace(self._lib)
            with self._lock:
                if self._closed:
                    workspace.free()
                    raise ValueError("decoder is closed")
                self._live.add(workspace)
            self._local.workspace = workspace
        return workspace.handle

    def __len__(self) -> int:
        """The workspaces not yet freed."""
        with self._lock:
            return sum(1 for workspace in self._live if workspace.handle)

    def close(self) -> None:
        """Frees every workspace; no call may be using them (the decoder
        has waited for its calls)."""
        with self._lock:
            self._closed = True
            live = list(self._live)
        for workspace in live:
            workspace.free()
