"""--closed-vocabulary: only the words of --words-file, or of the --lm model,
come out; the hotwords count as listed."""
import pytest

from conftest import json_lines


def nbest_texts(run, sample, *options):
    r = run("--labels", sample.labels, "--format", "json", "--nbest", 5, "--quiet",
            "--beam-width", 32, "--token-threshold", -1000, *options, *sample.files)
    assert r.returncode == 0, r.stderr
    return [[hypothesis["text"] for hypothesis in record["nbest"]]
            for record in json_lines(r.stdout)]


def words_of(texts):
    return {word for per_file in texts for text in per_file for word in text.split()}


def test_model_words_close_the_vocabulary(run, sample):
    rare = set(sample.rare_words())
    assert rare, "the sample says words its model does not know"
    # Open, the acoustics spell some of the words the model does not know.
    assert words_of(nbest_texts(run, sample, "--lm", sample.lm)) & rare
    closed = nbest_texts(run, sample, "--lm", sample.lm, "--closed-vocabulary")
    assert words_of(closed) <= sample.lm_words
    assert all(per_file for per_file in closed)
    # Pushed in chunks, as a live source would: the same.
    assert nbest_texts(run, sample, "--lm", sample.lm, "--closed-vocabulary",
                       "--chunk-frames", 7) == closed


def test_hotwords_count_as_listed(run, sample):
    rare = sample.rare_words()
    texts = nbest_texts(run, sample, "--lm", sample.lm, "--closed-vocabulary",
                        *[a for w in rare for a in ("--hotword", w)])
    assert words_of(texts) <= sample.lm_words | set(rare)
    # What the model could not spell, the hotwords bring back.
    assert words_of(texts) & set(rare)


def test_a_word_list_alone_closes_the_vocabulary(run, sample, tmp_path):
    listed = sorted({w for ref in sample.references for w in ref.split()})[::2]
    words = tmp_path / "words.txt"
    words.write_text("\n".join(listed) + "\n")
    texts = nbest_texts(run, sample, "--words-file", words, "--closed-vocabulary")
    assert words_of(texts) <= set(listed)
    assert words_of(texts)
    # With the model too, the list still decides what may come out.
    with_model = nbest_texts(run, sample, "--lm", sample.lm, "--words-file", words,
                             "--closed-vocabulary")
    assert words_of(with_model) <= set(listed)


@pytest.mark.parametrize("options,problem", [
    (["--closed-vocabulary"],
     "--closed-vocabulary needs --words-file FILE or --lm FILE"),
    (["--words-file", "WORDS"], "--words-file needs --lm FILE"),
    (["--closed-vocabulary", "--words-file", "WORDS", "--lm-weight", "1"],
     "--lm-weight needs --lm FILE"),
])
def test_closed_vocabulary_errors(run, sample, tmp_path, options, problem):
    words = tmp_path / "words.txt"
    words.write_text("a\n")
    options = [str(words) if o == "WORDS" else o for o in options]
    r = run("--labels", sample.labels, *options, sample.files[0])
    assert r.returncode == 2
    assert problem in r.stderr.decode()


def test_closed_vocabulary_tries_every_label_by_default(run, sample):
    # Where the recogniser misreads, the listed word's letter is often below
    # the usual token threshold: a closed vocabulary tries every label
    # unless a threshold is given.
    def texts(*options):
        r = run("--labels", sample.labels, "--format", "json", "--nbest", 5, "--quiet",
                "--lm", sample.lm, "--closed-vocabulary", *options, *sample.files)
        assert r.returncode == 0, r.stderr
        return [[(h["text"], h["score"]) for h in record["nbest"]]
                for record in json_lines(r.stdout)]

    default = texts()
    assert default == texts("--token-threshold", "-inf")
    # The sample tells the two apart: the default is not the usual -5.
    assert default != texts("--token-threshold", -5)
    help_text = " ".join(run("--help").stdout.decode().split())
    assert "-inf, every label, with --closed-vocabulary" in help_text
