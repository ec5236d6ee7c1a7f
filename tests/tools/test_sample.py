"""quarn-decode on the project's own sample: what the README demo shows."""
import pytest

from conftest import json_lines, lines


def fixed_by_model(sample, said, heard):
    """The model can put back every said word it knows; unknown ones stay as heard."""
    return " ".join(s if s in sample.lm_words else h
                    for s, h in zip(said.split(), heard.split()))


def test_sample_is_built_to_show_both_fixes(sample):
    # Guards the demo's premise: some misspelling the model knows how to fix,
    # and some rare word it cannot.
    differing = [(s, h) for ref, best in zip(sample.references, sample.best_paths)
                 for s, h in zip(ref.split(), best.split()) if s != h]
    assert any(s in sample.lm_words for s, _ in differing)
    assert any(s not in sample.lm_words for s, _ in differing)
    assert all(h not in sample.lm_words for _, h in differing)


def test_without_model_the_best_path_is_read(run, sample):
    r = run("--labels", sample.labels, "--manifest", sample.manifest)
    assert r.returncode == 0, r.stderr
    assert lines(r.stdout) == sample.best_paths


def test_model_fixes_the_words_it_knows(run, sample):
    r = run("--labels", sample.labels, "--manifest", sample.manifest, "--lm", sample.lm)
    assert r.returncode == 0, r.stderr
    expected = [fixed_by_model(sample, s, h)
                for s, h in zip(sample.references, sample.best_paths)]
    assert lines(r.stdout) == expected
    assert expected != sample.references  # the rare word is still wrong


def test_model_and_hotword_give_what_was_said(run, sample):
    hotwords = [arg for w in sample.rare_words() for arg in ("--hotword", w)]
    r = run("--labels", sample.labels, "--manifest", sample.manifest, "--lm", sample.lm,
            *hotwords)
    assert r.returncode == 0, r.stderr
    assert lines(r.stdout) == sample.references


def test_hotword_without_model_fixes_only_the_rare_word(run, sample):
    rare = sample.rare_words()
    hotwords = [arg for w in rare for arg in ("--hotword", w)]
    r = run("--labels", sample.labels, "--manifest", sample.manifest, *hotwords)
    assert r.returncode == 0, r.stderr
    expected = [" ".join(s if s in rare else h for s, h in zip(ref.split(), best.split()))
                for ref, best in zip(sample.references, sample.best_paths)]
    assert lines(r.stdout) == expected


def test_hotwords_file_acts_like_repeated_hotword_options(run, sample, tmp_path):
    rare = sample.rare_words()
    listing = tmp_path / "hotwords.txt"
    listing.write_text("\n" + "\n".join(rare) + "\n\n")  # blank lines are skipped
    by_file = run("--labels", sample.labels, "--manifest", sample.manifest,
                  "--hotwords-file", listing, "--format", "json")
    by_option = run("--labels", sample.labels, "--manifest", sample.manifest,
                    *[a for w in rare for a in ("--hotword", w)], "--format", "json")
    assert by_file.returncode == 0, by_file.stderr
    assert by_file.stdout == by_option.stdout
    assert [d["nbest"][0]["text"] for d in json_lines(by_file.stdout)] != sample.best_paths


def test_json_words_carry_the_generated_alignment(run, sample):
    frame_seconds = 0.02
    r = run("--labels", sample.labels, "--manifest", sample.manifest, "--lm", sample.lm,
            "--format", "json", "--frame-seconds", frame_seconds)
    assert r.returncode == 0, r.stderr
    records = json_lines(r.stdout)
    assert [rec["file"] for rec in records] == [str(f) for f in sample.files]
    for rec, path in zip(records, sample.files):
        best = rec["nbest"][0]
        truth = sample.alignments[path.name]
        assert [(w["start_frame"], w["end_frame"]) for w in best["words"]] == \
            [(start, end) for _, start, end in truth]
        assert [w["word"] for w in best["words"]] == best["text"].split()
        for w in best["words"]:
            assert w["start_seconds"] == pytest.approx(w["start_frame"] * frame_seconds)
            assert w["end_seconds"] == pytest.approx(w["end_frame"] * frame_seconds)
        assert rec["frames"] >= truth[-1][2]


def test_json_fields_and_nbest_order(run, sample):
    r = run("--labels", sample.labels, "--format", "json", "--nbest", 4, *sample.files)
    assert r.returncode == 0, r.stderr
    for rec, best_path in zip(json_lines(r.stdout), sample.best_paths):
        assert set(rec) == {"file", "frames", "nbest"}
        hyps = rec["nbest"]
        assert 1 <= len(hyps) <= 4
        assert hyps[0]["text"] == best_path
        for h in hyps:
            assert set(h) == {"text", "log_prob", "score", "words"}
            # Without model or hotwords the score is the log-probability.
            assert h["score"] == h["log_prob"] < 0
            for w in h["words"]:
                assert set(w) == {"word", "start_frame", "end_frame"}  # no seconds asked
        scores = [h["score"] for h in hyps]
        assert scores == sorted(scores, reverse=True)
        assert len({h["text"] for h in hyps}) == len(hyps)
    assert any(len(rec["nbest"]) == 4 for rec in json_lines(r.stdout))


def test_model_and_hotword_terms_show_in_the_score(run, sample):
    rare = sample.rare_words()[0]
    utterance = next(f for f, ref in zip(sample.files, sample.references) if rare in ref)
    plain = json_lines(run("--labels", sample.labels, "--format", "json", utterance).stdout)
    boosted = json_lines(run("--labels", sample.labels, "--format", "json",
                             "--hotword", rare, "--hotword-weight", 7, utterance).stdout)
    assert plain[0]["nbest"][0]["score"] == plain[0]["nbest"][0]["log_prob"]
    best = boosted[0]["nbest"][0]
    assert rare in best["text"].split()
    assert best["score"] - best["log_prob"] == pytest.approx(7.0)


def test_hotwords_file_weights_per_line(run, sample, tmp_path):
    rare = sample.rare_words()
    listing = tmp_path / "hotwords.txt"
    # Every line with the default weight written out: the one-weight results.
    listing.write_text("".join(f"{w}\t10\n" for w in rare))
    weighted = run("--labels", sample.labels, "--manifest", sample.manifest,
                   "--hotwords-file", listing, "--format", "json")
    plain = run("--labels", sample.labels, "--manifest", sample.manifest,
                *[a for w in rare for a in ("--hotword", w)], "--format", "json")
    assert weighted.returncode == 0, weighted.stderr
    assert weighted.stdout == plain.stdout

    # A word the model puts back, suppressed: it leaves the output, while a
    # boosted rare word on another line still comes in.
    fixed = run("--labels", sample.labels, "--manifest", sample.manifest, "--lm", sample.lm,
                *[a for w in rare for a in ("--hotword", w)])
    assert fixed.returncode == 0, fixed.stderr
    put_back = sorted({s for out, best in zip(lines(fixed.stdout), sample.best_paths)
                       for s, h in zip(out.split(), best.split())
                       if s != h and s not in rare})
    assert put_back
    listing.write_text("".join(f"{w}\n" for w in rare) + f"{put_back[0]}\t-40\n")
    suppressed = run("--labels", sample.labels, "--manifest", sample.manifest, "--lm", sample.lm,
                     "--hotwords-file", listing)
    assert suppressed.returncode == 0, suppressed.stderr
    outs = lines(suppressed.stdout)
    assert all(put_back[0] not in out.split() for out in outs)
    assert any(w in out.split() for out in outs for w in rare)


@pytest.mark.parametrize("weight", ["abc", "nan", "inf", "", "1e999"])
def test_hotwords_file_weight_must_be_a_finite_number(run, sample, tmp_path, weight):
    listing = tmp_path / "hotwords.txt"
    listing.write_text(f"fine\t2\nbad phrase\t{weight}\n")
    r = run("--labels", sample.labels, "--manifest", sample.manifest, "--hotwords-file", listing)
    assert r.returncode != 0
    assert f'phrase 2 has the weight "{weight}", which is not a finite number' in r.stderr.decode()
