import os

import pytest

import quarn


def pytest_configure(config):
    # Every test must run against the library just built, never against some
    # other copy that happens to be on the system's library path.
    if not os.environ.get(quarn.ENV_VAR):
        raise pytest.UsageError(
            f"set {quarn.ENV_VAR} to the libquarn.so under test, e.g. "
            f"{quarn.ENV_VAR}=build/release/libquarn.so")


@pytest.fixture(scope="session")
def library_path():
    return os.path.abspath(os.environ[quarn.ENV_VAR])


@pytest.fixture(scope="session")
def library(library_path):
    return quarn.load_library(library_path)
