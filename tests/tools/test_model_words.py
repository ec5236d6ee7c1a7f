"""--model-words: words meet the language model and the hotwords without
their punctuation (and case), while the output keeps every character."""
import pytest

from conftest import lines

HTR = "emissions/htr-ctcwordbeamsearch/bentham_0"


def decode(run, repo_data, *options):
    r = run("--labels", repo_data / (HTR + ".labels"), "--columns", "94",
            "--lm", repo_data / "lm/model_words.arpa", "--quiet", *options,
            repo_data / (HTR + ".f32"))
    assert r.returncode == 0, r.stderr
    [text] = lines(r.stdout)
    return text


def test_the_handwritten_full_stop_stays_with_the_model(run, repo_data):
    # The reference is "brain."; the model knows "brain" only.  The front
    # end strips trailing marks by default.
    assert decode(run, repo_data) == "brain."
    assert decode(run, repo_data, "--model-words", "as-spelled") == "brain"
    assert decode(run, repo_data, "--model-words", "strip-trailing") == "brain."
    assert decode(run, repo_data, "--model-words=strip-both-ends+lower-case") == "brain."


@pytest.mark.parametrize("args,message", [
    (["--model-words", "strip"], "--model-words: 'strip' is not a form"),
    (["--model-words", "lower-case+lower-case"], "--model-words: 'lower-case+lower-case' is not"),
    (["--model-words", "strip-trailing+strip-both-ends"], "--model-words: 'strip-trailing+strip"),
    (["--model-words", "strip-trailing"], "--model-words needs --lm FILE"),
    (["--spelling-weight", "0.7"], "--spelling-weight needs --lm FILE"),
    (["--spelling-text", "words.txt"], "--spelling-text needs --lm FILE"),
])
def test_usage_errors(run, args, message):
    r = run("--labels", "L", "x.npy", *args)
    assert r.returncode == 2
    [line] = lines(r.stderr)
    assert line.startswith(f"quarn-decode: {message}")


def test_a_spelling_text_is_read_and_checked(run, repo_data, tmp_path):
    text = tmp_path / "words.txt"
    text.write_text("brain.\n", encoding="utf-8")
    # A text of the reference's word leaves the decode as it is here; what
    # the text changes in scores is tested through the library.
    assert decode(run, repo_data, "--spelling-text", text) == "brain."
    missing = tmp_path / "missing.txt"
    r = run("--labels", repo_data / (HTR + ".labels"), "--columns", "94",
            "--lm", repo_data / "lm/model_words.arpa", "--spelling-text", missing,
            repo_data / (HTR + ".f32"))
    assert r.returncode != 0
    assert f"could not read spelling text {missing}" in r.stderr.decode("utf-8")
    r = run("--labels", repo_data / (HTR + ".labels"), "--columns", "94",
            "--lm", repo_data / "lm/model_words.arpa", "--spelling-weight", "0",
            "--spelling-text", text, repo_data / (HTR + ".f32"))
    assert r.returncode != 0
    assert "a spelling text needs a spelling weight" in r.stderr.decode("utf-8")
