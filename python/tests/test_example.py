"""The usage example shown in the README runs and prints what it promises."""

import os
import subprocess
import sys

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_example_decodes_its_matrix():
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    run = subprocess.run([sys.executable, os.path.join(PYTHON_DIR, "example.py")],
                         env=env, check=True, capture_output=True, text=True)
    # Frames c, a, b, blank, a make one word over all five 20 ms frames.
    assert run.stdout == "caba [('caba', 0.0, 0.1)]\n"


def test_readme_shows_this_example():
    with open(os.path.join(PYTHON_DIR, "example.py"), encoding="utf-8") as f:
        example = f.read()
    with open(os.path.join(PYTHON_DIR, "..", "README.md"), encoding="utf-8") as f:
        readme = f.read()
    assert "```python\n" + example + "```" in readme, \
        "README's Python block differs from python/example.py; copy the file into it"
