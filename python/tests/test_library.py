"""Finding and loading libquarn.so."""

import ctypes
import os
import shutil
import subprocess
import sys

import _ctypes
import pytest

import quarn
from quarn import _library

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_explicit_file_and_directory_load_the_same_library(library_path):
    by_file = quarn.load_library(library_path)
    by_directory = quarn.load_library(os.path.dirname(library_path))
    assert by_file is by_directory
    assert by_file.quarn_abi_version() == quarn._library.ABI_VERSION
    assert by_file.quarn_has_kenlm() == 1


def test_decoder_accepts_a_library_path(library_path, monkeypatch):
    monkeypatch.delenv(quarn.ENV_VAR)
    with quarn.Decoder(["", "a"], library=library_path) as decoder:
        assert decoder.n_columns == 2


@pytest.mark.parametrize("how", ["argument", "environment"])
@pytest.mark.parametrize("target", ["missing", "not_a_library", "empty_directory"])
def test_a_named_location_that_fails_is_reported(how, target, tmp_path,
                                                 monkeypatch):
    place = tmp_path / "lib"
    if target == "not_a_library":
        place.write_text("not an ELF file")
    elif target == "empty_directory":
        place.mkdir()
    if how == "environment":
        monkeypatch.setenv(quarn.ENV_VAR, str(place))
        load = quarn.load_library
    else:
        def load():
            return quarn.load_library(place)
    with pytest.raises(quarn.LibraryNotFoundError) as caught:
        load()
    message = str(caught.value)
    assert str(place) in message
    if how == "environment":
        assert quarn.ENV_VAR in message
    assert isinstance(caught.value, OSError)


def test_a_library_without_the_interface_is_refused():
    # Any shared object without the quarn_ functions will do.
    with pytest.raises(quarn.LibraryNotFoundError,
                       match="is not libquarn: it lacks the function quarn_"):
        quarn.load_library(_ctypes.__file__)


def test_nothing_found_names_every_place_looked(monkeypatch):
    monkeypatch.delenv(quarn.ENV_VAR)
    absent = ("libquarn-absent-for-test.so.2", "libquarn-absent-for-test.so")
    monkeypatch.setattr(_library, "SYSTEM_NAMES", absent)
    monkeypatch.setattr(_library, "BUNDLED", "/nonexistent/quarn/libquarn.so")
    with pytest.raises(quarn.LibraryNotFoundError) as caught:
        quarn.load_library()
    message = str(caught.value)
    assert f"{quarn.ENV_VAR} is not set" in message
    assert "system library path" in message
    for name in absent:
        assert name in message
    assert "/nonexistent/quarn/libquarn.so" in message


def test_the_library_installed_with_the_package_comes_after_the_variable(
        library_path, tmp_path, monkeypatch):
    bundled = tmp_path / "quarn" / "libquarn.so"
    bundled.parent.mkdir()
    shutil.copyfile(library_path, bundled)
    monkeypatch.setattr(_library, "BUNDLED", str(bundled))
    # The variable, an explicit choice, wins over the package's own copy.
    assert quarn.load_library().path == os.path.abspath(library_path)
    monkeypatch.delenv(quarn.ENV_VAR)
    assert quarn.load_library().path == str(bundled)


def test_found_on_the_system_library_path(library_path):
    # The dynamic loader reads LD_LIBRARY_PATH at start-up, hence a new process.
    env = {key: value for key, value in os.environ.items()
           if key != quarn.ENV_VAR}
    env["LD_LIBRARY_PATH"] = os.path.dirname(library_path)
    env["PYTHONPATH"] = PYTHON_DIR
    script = ("import quarn; lib = quarn.load_library(); "
              "print(lib.path, lib.quarn_abi_version())")
    out = subprocess.run([sys.executable, "-c", script], env=env, check=True,
                         capture_output=True, text=True).stdout.split()
    assert out[0] in _library.SYSTEM_NAMES
    assert out[1] == str(_library.ABI_VERSION)


@pytest.mark.parametrize("name", ["quarn_decode", "quarn_prepare", "quarn_create",
                                  "quarn_create_with_lm", "quarn_decode_with_options",
                                  "quarn_create_with_options_v2", "quarn_stream_push_v2",
                                  "quarn_stream_finish_v2"])
def test_calls_that_do_the_work_release_the_interpreter_lock(library, name):
    # What lets decode_batch use several cores; timing it in a test would
    # not be deterministic, the calling convention is.
    assert not getattr(library, name)._flags_ & ctypes._FUNCFLAG_PYTHONAPI
