"""--endpoint: one input as a live stream of many utterances, one JSON line
per utterance as it ends, also from raw float32 rows on standard input."""
import pathlib

import numpy as np

from conftest import json_lines

EMISSION = (pathlib.Path(__file__).resolve().parent.parent / "data" / "emissions"
            / "wav2vec2-librispeech" / "121-121726-0000")


def speech():
    frames, columns = map(int, EMISSION.with_suffix(".shape").read_text().split())
    return np.fromfile(EMISSION.with_suffix(".f32"), dtype=np.float32).reshape(frames, columns)


def silence(frames, columns):
    m = np.full((frames, columns), np.log(0.001 / (columns - 1)), dtype=np.float32)
    m[:, 0] = np.log(0.999)
    return m


def long_input():
    """Three utterances with pauses of 1.2, 0.9 and 1.4 s between them."""
    s = speech()
    c = s.shape[1]
    return np.concatenate([silence(30, c), s, silence(60, c), s, silence(45, c), s,
                           silence(70, c)])


def endpoint(run, *args, stdin=None):
    return run("--labels", EMISSION.with_suffix(".labels"), "--blank", 0, "--endpoint",
               "--quiet", *args, stdin=stdin)


def test_piped_rows_give_one_segment_per_utterance_equal_to_its_own_decode(run, tmp_path):
    matrix = long_input()
    piped = endpoint(run, "--columns", 32, "--chunk-frames", 7, "-", stdin=matrix.tobytes())
    assert piped.returncode == 0, piped.stderr
    segments = json_lines(piped.stdout)
    assert len(segments) == 3
    reference = speech_text = None
    previous_end = 0
    for i, seg in enumerate(segments):
        assert seg["file"] == "-" and seg["segment"] == i
        assert seg["ended_by"] == "trailing_silence"
        assert seg["first_frame"] == previous_end
        previous_end = seg["end_frame"]
        assert seg["start_seconds"] == round(seg["first_frame"] * 0.02, 6)
        # The segment alone, decoded whole: the same words at frames
        # counted from its own start.
        part = tmp_path / f"segment{i}.npy"
        np.save(part, matrix[seg["first_frame"]:seg["end_frame"]])
        alone = run("--labels", EMISSION.with_suffix(".labels"), "--blank", 0, "--format",
                    "json", "--quiet", part)
        assert alone.returncode == 0, alone.stderr
        best = json_lines(alone.stdout)[0]["nbest"][0]
        assert seg["text"] == best["text"]
        assert seg["score"] == best["score"]
        assert [(w["start_frame"] - seg["first_frame"], w["end_frame"] - seg["first_frame"])
                for w in seg["words"]] == \
            [(w["start_frame"], w["end_frame"]) for w in best["words"]]
        assert all(0 <= w["confidence"] <= 1 for w in seg["words"])
        speech_text = speech_text or seg["text"]
        reference = reference or EMISSION.with_suffix(".ref").read_text().strip()
    assert speech_text.split() == reference.upper().split()
    # A file gives the same records as the pipe.
    path = tmp_path / "long.npy"
    np.save(path, matrix)
    whole = endpoint(run, path)
    assert [dict(r, file="-") for r in json_lines(whole.stdout)] == segments


def test_partial_records_show_the_segment_in_progress(run):
    out = endpoint(run, "--columns", 32, "--chunk-frames", 100, "--partial", "-",
                   stdin=long_input().tobytes())
    assert out.returncode == 0, out.stderr
    records = json_lines(out.stdout)
    partials = [r for r in records if r.get("partial")]
    finals = [r for r in records if "partial" not in r]
    assert len(finals) == 3
    assert [p["frames"] for p in partials] == \
        [min(100 * (k + 1), len(long_input())) for k in range(len(partials))]
    assert any(p["text"] and p["text"] != finals[0]["text"] for p in partials)


def test_rules_come_from_the_command_line(run):
    # Pauses are no endpoint when they must last 2 s; 4 s pieces are cut
    # between words instead.
    out = endpoint(run, "--columns", 32, "--trailing-silence", 2, "--max-length", 4, "-",
                   stdin=long_input().tobytes())
    assert out.returncode == 0, out.stderr
    segments = json_lines(out.stdout)
    assert any(s["ended_by"] == "max_length" for s in segments)
    assert all(s["end_frame"] - s["first_frame"] <= 200 for s in segments)
    words = " ".join(s["text"] for s in segments if s["text"]).split()
    reference = EMISSION.with_suffix(".ref").read_text().upper().split()
    assert words == reference * 3


def test_bad_streams_are_refused(run):
    cut = endpoint(run, "--columns", 32, "-", stdin=long_input().tobytes()[:-6])
    assert cut.returncode == 1
    records = json_lines(cut.stdout)
    assert "ends inside a frame" in records[-1]["error"]
    no_columns = endpoint(run, "-", stdin=b"")
    assert no_columns.returncode == 2
    assert b"needs --columns C" in no_columns.stderr
    threshold = endpoint(run, "--columns", 32, "--non-speech-threshold", 2, "-", stdin=b"")
    assert threshold.returncode == 2
    assert b"non_speech_threshold must be between 0 and 1" in threshold.stderr


def test_context_words_start_each_utterance_after_the_last_words_before(run, tmp_path):
    # A model of the reference's words where "ALSO" is far likelier after
    # "SEASON" (how the utterance ends) than at a sentence start: carried
    # over, the context raises the later utterances' scores, not the first's.
    words = sorted(set(EMISSION.with_suffix(".ref").read_text().split()))
    model = tmp_path / "ref.arpa"
    model.write_text("\n".join(
        ["\\data\\", f"ngram 1={len(words) + 3}", "ngram 2=1", "", "\\1-grams:",
         "-1.0\t<unk>", "-99\t<s>\t-0.5", "-1.0\t</s>"]
        + [f"-1.5\t{w}\t-0.5" for w in words]
        + ["", "\\2-grams:", "-0.1\tSEASON ALSO", "", "\\end\\", ""]))
    runs = {}
    for n in (0, 2):
        out = endpoint(run, "--columns", 32, "--lm", model, "--context-words", n, "-",
                       stdin=long_input().tobytes())
        assert out.returncode == 0, out.stderr
        runs[n] = json_lines(out.stdout)
    assert [s["text"] for s in runs[0]] == [s["text"] for s in runs[2]]
    assert len(runs[0]) == 3
    assert runs[2][0]["score"] == runs[0][0]["score"]
    assert all(runs[2][i]["score"] > runs[0][i]["score"] for i in (1, 2))
    bad = endpoint(run, "--columns", 32, "--context-words", -1, "-", stdin=b"")
    assert bad.returncode == 2
    assert b"--context-words must be at least 0" in bad.stderr
