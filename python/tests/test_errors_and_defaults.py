"""Library failures raise the exception of their error code, and every
default the package and its command use is the library's."""

import inspect
import os

import pytest

import quarn
from quarn import _library
from quarn._library import call_checked
from quarn.decoder import FRONT_END_MODEL_DEFAULTS
from support import DATA, TINY_LM, peaky
from test_shared_model import LABELS, noisy_matrix

ABC = ["", " ", "a", "b", "c"]


def _stream(decoder, frames=0, finished=False):
    stream = decoder.stream(beam_width=4)
    if frames:
        stream.push(peaky(decoder.n_columns, [2] * frames))
    if finished:
        stream.finish()
    return stream


# Each failure, the exception class its code maps to, and the library's
# message (a prefix for messages naming a path).
FAILURES = [
    ("duplicate labels", lambda lib: quarn.Decoder(["", "a", "a"], library=lib),
     quarn.InputError, "vocabulary contains duplicate labels"),
    ("## pieces", lambda lib: quarn.Decoder(["", "a", "##b"], library=lib),
     quarn.InputError, "'##'-style sub-word vocabularies are not supported"),
    ("empty label beside the blank",
     lambda lib: quarn.Decoder(["x", "", "a"], blank=0, library=lib),
     quarn.InputError, "label 1 is empty, but the blank is column 0"),
    ("empty model path", lambda lib: quarn.Decoder(ABC, lm_path="", library=lib),
     quarn.ArgumentError, "no language model path given"),
    ("non-finite weight", lambda lib: quarn.Decoder(ABC, TINY_LM, lm_weight=float("nan"),
                                                    library=lib),
     quarn.ArgumentError, "lm_weight must be a finite number"),
    ("missing model", lambda lib: quarn.Decoder(ABC, "/nonexistent/x.arpa", library=lib),
     quarn.ModelFileError, "could not load language model /nonexistent/x.arpa: "),
    ("garbled model",
     lambda lib: quarn.Decoder(ABC, os.path.join(DATA, "lm", "bad", "empty.arpa"), library=lib),
     quarn.ModelFileError, "could not load language model "),
    ("sharing non-finite bonus",
     lambda lib: quarn.Decoder(ABC, TINY_LM, library=lib).with_weights(word_bonus=float("inf")),
     quarn.ArgumentError, "word_bonus must be a finite number"),
    ("zero beam width", lambda lib: quarn.Decoder(ABC, library=lib).decode(
        peaky(5, [2, 3]), beam_width=0),
     quarn.ArgumentError, "beam_width must be positive"),
    ("columns", lambda lib: quarn.Decoder(ABC, library=lib).decode(peaky(6, [2, 3])),
     quarn.ArgumentError, "logits have 6 columns, vocabulary needs 5"),
    # Refusals the package finds before the library would: the same class.
    ("columns of merged labels",
     lambda lib: quarn.Decoder(["", " ", "a", "A"], lowercase_labels=True, library=lib).decode(
         peaky(5, [2, 3])),
     quarn.ArgumentError, "logits have 5 columns, vocabulary needs 4"),
    ("blank out of range", lambda lib: quarn.Decoder(ABC, blank=9, library=lib),
     quarn.ArgumentError, "blank column 9 is out of range for 5 labels"),
    ("stream zero beam width", lambda lib: quarn.Decoder(ABC, library=lib).stream(beam_width=0),
     quarn.ArgumentError, "beam_width must be positive"),
    ("finishing an empty stream", lambda lib: _stream(quarn.Decoder(ABC, library=lib)).finish(),
     quarn.ArgumentError, "no frames to decode"),
    ("pushing to a finished stream",
     lambda lib: _stream(quarn.Decoder(ABC, library=lib), 2, True).push(peaky(5, [2])),
     quarn.ArgumentError, "the stream is finished"),
    ("best of a finished stream",
     lambda lib: _stream(quarn.Decoder(ABC, library=lib), 2, True).best(),
     quarn.ArgumentError, "the stream is finished"),
]


@pytest.mark.parametrize("name, call, error, message", FAILURES,
                         ids=[case[0] for case in FAILURES])
def test_library_failures_raise_the_class_of_their_code(library, name, call, error, message):
    with pytest.raises(quarn.QuarnError) as caught:
        call(library)
    assert type(caught.value) is error
    assert caught.value.code == error.code
    assert str(caught.value).startswith(message)
    # What earlier releases raised still catches it.
    builtin = ValueError if error in (quarn.ArgumentError, quarn.InputError) else RuntimeError
    assert isinstance(caught.value, builtin)


def test_codes_not_messages_choose_the_class(library):
    # The same text under each code: only the code decides.
    for code, error in ((_library.QUARN_ERR_ARGUMENT, quarn.ArgumentError),
                        (_library.QUARN_ERR_INPUT, quarn.InputError),
                        (_library.QUARN_ERR_MODEL_FILE, quarn.ModelFileError),
                        (_library.QUARN_ERR_NO_MEMORY, quarn.OutOfMemoryError),
                        (_library.QUARN_ERR_INTERNAL, quarn.InternalError),
                        (99, quarn.InternalError)):
        exception = _library.error_for(code, "beam_width must be positive")
        assert type(exception) is error and exception.code == code
    assert isinstance(_library.error_for(_library.QUARN_ERR_NO_MEMORY, "x"), MemoryError)
    # A raw call reports its code through the exception.
    with pytest.raises(quarn.ArgumentError) as caught:
        call_checked(library.quarn_stream_begin_with_options, None, None)
    assert str(caught.value) == "null decoder" and caught.value.code == 1
    assert issubclass(quarn.LibraryNotFoundError, quarn.QuarnError)
    assert issubclass(quarn.LibraryNotFoundError, OSError)


def test_duplicate_labels_keep_their_detail(library):
    with pytest.raises(quarn.InputError, match=r"^vocabulary contains duplicate labels: "):
        quarn.Decoder(["", "a", "b", "a"], library=library)


def test_defaults_are_the_librarys(library):
    search = quarn.decode_defaults(library)
    model = quarn.model_defaults(library)
    assert search == (library.quarn_decode_options_get_beam_width(None),
                      library.quarn_decode_options_get_beam_threshold(None),
                      library.quarn_decode_options_get_token_threshold(None),
                      bool(library.quarn_decode_options_get_prune_history(None)),
                      library.quarn_decode_options_get_hotword_weight(None))
    assert model == (library.quarn_options_get_lm_weight(None),
                     library.quarn_options_get_word_bonus(None),
                     library.quarn_options_get_unknown_word_score(None),
                     bool(library.quarn_options_get_sentence_boundaries(None)))
    # The package restates none of them: its signatures leave them to the
    # library.
    for function, names in ((quarn.Decoder.__init__, model._fields),
                            (quarn.Decoder.decode, search._fields),
                            (quarn.Decoder.decode_batch, search._fields),
                            (quarn.Decoder.stream, search._fields[:4]),
                            (quarn.tune, ("unknown_word_score", "sentence_boundaries")
                             + search._fields)):
        parameters = inspect.signature(function).parameters
        for name in names:
            assert parameters[name].default is None, (function.__qualname__, name)


def test_settings_left_out_decode_as_the_front_end_defaults_given(library):
    # The search's defaults are the library's; the model's are the front
    # ends' own (the library's lose to no model on text unlike the model's).
    search = quarn.decode_defaults(library)
    model = dict(FRONT_END_MODEL_DEFAULTS, sentence_boundaries=True)
    phrases = ["light", "zebra"]
    with quarn.Decoder(LABELS, TINY_LM, library=library) as implicit, \
            quarn.Decoder(LABELS, TINY_LM, **model, library=library) as explicit, \
            quarn.HotwordSet(phrases, library=library) as hot:
        for seed, text in enumerate(["let there be light", "god saw the zebra"]):
            matrix = noisy_matrix(text, seed)
            given = explicit.decode(matrix, *search[:4], hotwords=phrases,
                                    hotword_weight=search.hotword_weight)
            assert given
            assert implicit.decode(matrix, hotwords=phrases) == given
            assert implicit.decode(matrix, hotwords=hot) == given
            assert implicit.decode_batch([matrix], jobs=1, hotwords=phrases) == [given]
            with implicit.stream(hotwords=hot) as stream:
                stream.push(matrix)
                assert stream.finish() == given
            # Another setting does change the result: the comparison can fail.
            assert explicit.with_weights(lm_weight=float(model["lm_weight"]) + 2).decode(
                matrix, hotwords=phrases) != given
