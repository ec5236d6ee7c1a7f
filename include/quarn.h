/*
 * quarn.h - CTC prefix beam search decoder, C interface.
 *
 * quarn turns the per-frame output of a recognition network trained with
 * connectionist temporal classification (CTC) into text.  The caller builds a
 * decoder once from its label list (optionally with an n-gram language model),
 * then decodes any number of frame matrices with it, from any number of
 * threads at once.  Each decode returns the best transcriptions found, best
 * first, with their acoustic log-probability, their ranking score and the
 * frame span of every word.
 *
 * Conventions shared by every function:
 *  - Counts and lengths are 32-bit signed ints; strings are NUL-terminated
 *    UTF-8 byte strings.  Text is never validated: malformed UTF-8 is passed
 *    through byte for byte and never makes a call fail.
 *  - Error buffer.  Every function that can fail takes `char* err, int
 *    err_len`.  On failure it returns NULL and, when `err` is non-NULL and
 *    `err_len` > 0, writes a NUL-terminated English message into `err`, cut to
 *    `err_len - 1` bytes and zero-padded to the end of the buffer.  A
 *    successful call never writes to `err`.  Functions that also take
 *    `int* code` write a quarn_error_code there (QUARN_OK on success), so
 *    callers can tell failures apart without reading the text; see
 *    "Error codes and decode options" at the end.
 *  - Ownership.  The caller keeps every array it passes; the library copies
 *    what it keeps.  Handles returned by the library are released only by
 *    their own release function.
 *  - Threads.  The library starts no threads, takes no locks, keeps no global
 *    mutable state and performs no I/O except reading the language model file
 *    in quarn_create_with_lm() and quarn_create_with_options().  A decoder handle is read-only after
 *    creation, so any number of threads may call quarn_decode() on one handle
 *    concurrently.  quarn_free() must not overlap any other use of the same
 *    handle; a result is used by one thread at a time.
 *  - Scores are natural-log values in double precision; larger is better.
 *
 * Versions: QUARN_VERSION and QUARN_ABI_VERSION below (see quarn_abi_version()).
 */
#ifndef QUARN_H_
#define QUARN_H_

#if defined(QUARN_BUILDING_LIBRARY)
#define QUARN_API __attribute__((visibility("default")))
#else
#define QUARN_API
#endif

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Release of this library, "MAJOR.MINOR.PATCH", and version of this
 * interface, which increases on every incompatible change and is the shared
 * library's SONAME version.  These two lines are where both are written: the
 * build, the installed package files and the Python package read them here.
 */
#define QUARN_VERSION "2.0.0"
#define QUARN_ABI_VERSION 2

/* A decoder: a normalised vocabulary and, optionally, a language model. */
typedef struct quarn_decoder quarn_decoder;

/* The transcriptions of one decode call, independent of its decoder. */
typedef struct quarn_result quarn_result;

/*
 * quarn_abi_version() - the interface version of the loaded library.
 *
 * Returns the QUARN_ABI_VERSION the library was built with.  Compare with
 * QUARN_ABI_VERSION to detect a header/library mismatch.  Cannot fail.
 */
QUARN_API int quarn_abi_version(void);

/*
 * quarn_has_kenlm() - whether language-model support is present.
 *
 * Returns 1 when quarn_create_with_lm() can load n-gram models, else 0.
 * This library always carries its own ARPA n-gram engine, so it returns 1.
 */
QUARN_API int quarn_has_kenlm(void);

/*
 * quarn_create() - build a decoder from a label list.
 *
 * `labels` holds `n_labels` strings, one per score column, in column order.
 * The vocabulary is normalised as common training toolkits write it:
 *  - the CTC blank is the empty label ""; "<pad>"/"[PAD]" (any case) become
 *    blanks; without any blank, the first "_" becomes the blank in a
 *    character vocabulary, otherwise a blank column is appended at the end;
 *  - character vocabularies separate words with the label " " (a lone "|"
 *    becomes " " when no " " label exists);
 *  - word-piece vocabularies whose pieces start words with "\xE2\x96\x81"
 *    (U+2581) are recognised; "##"-continuation vocabularies are refused;
 *  - "<unk>"/"[UNK]" (any case) become the canonical unknown label.
 * Only the first `n_labels` entries are read.
 *
 * Returns a new decoder, to be released with quarn_free(), or NULL with one
 * of these messages in `err`:
 *   "no labels given"       `labels` is NULL or `n_labels` <= 0
 *   "null label"            an entry among the first `n_labels` is NULL
 *   "'##'-style sub-word vocabularies are not supported"
 *   "vocabulary contains duplicate labels"  (after normalisation)
 *   any other text          e.g. the platform's out-of-memory message
 */
QUARN_API quarn_decoder* quarn_create(const char* const* labels, int n_labels,
                                      char* err, int err_len);

/*
 * quarn_create_with_lm() - build a decoder guided by an n-gram language model.
 *
 * Does what quarn_create() does, then loads the model at `lm_path`: ARPA
 * text (plain or gzip-compressed), or a KenLM binary model (format version
 * 5: probing, or trie with or without quantization and array-compressed
 * pointers), recognised by its content.  A binary model is mapped read-only
 * and shared between processes; a binary model built without its
 * vocabulary words needs a word list (`words` non-NULL).  Options:
 *  - `words`, `n_words`: optional word list.  When `words` is non-NULL
 *    (even with `n_words` 0) only listed words the model knows count as
 *    known; NULL entries are skipped.  When `words` is NULL every word of the
 *    model counts as known.
 *  - `lm_weight`: multiplies each word's log10 model score.
 *  - `word_bonus`: added to every committed word's score (natural log).
 *  - `unknown_word_score`: added (log10, before weighting) to unknown words;
 *    also the raw penalty for a partly spelled word no known word begins with
 *    (scaled by length/6 beyond six characters).
 *  - `sentence_boundaries`: non-zero starts histories at <s> and scores </s>
 *    at the end of each utterance; zero uses no sentence context.
 *
 * Returns a new decoder, to be released with quarn_free(), or NULL with:
 *   any quarn_create() message      the labels are examined first
 *   "no language model path given"  `lm_path` is NULL or empty
 *   "could not load language model <path>: <reason>"
 *   any other text                  e.g. the out-of-memory message
 */
QUARN_API quarn_decoder* quarn_create_with_lm(
    const char* const* labels, int n_labels, const char* lm_path,
    const char* const* words, int n_words, double lm_weight, double word_bonus,
    double unknown_word_score, int sentence_boundaries, char* err, int err_len);

/*
 * quarn_free() - release a decoder and its language model.
 *
 * NULL is ignored.  Results decoded earlier stay valid.  Must not overlap any
 * other call on the same decoder.
 */
QUARN_API void quarn_free(quarn_decoder* decoder);

/*
 * quarn_n_columns() - the number of score columns each frame must have.
 *
 * This is the normalised vocabulary size: `n_labels`, or `n_labels` + 1 when
 * a blank column was appended.  Returns 0 for NULL.
 */
QUARN_API int quarn_n_columns(const quarn_decoder* decoder);

/*
 * quarn_blank_id() - the column of the CTC blank.  Returns -1 for NULL.
 */
QUARN_API int quarn_blank_id(const quarn_decoder* decoder);

/*
 * quarn_prepare() - turn raw frame scores into log-probabilities in place.
 *
 * `logits` holds `n_frames` rows of `n_columns` floats, row-major.  Each row
 * is replaced by its log-softmax, bounded to [ln(1e-15), 0]
 * (ln(1e-15) = -34.538776f).  A row holding NaN or +infinity becomes all
 * ln(1e-15).  Does nothing when `logits` is NULL or a count is <= 0.
 * Cannot fail.
 */
QUARN_API void quarn_prepare(float* logits, int n_frames, int n_columns);

/*
 * quarn_decode() - decode one frame matrix by CTC prefix beam search.
 *
 * `logits`: `n_frames` rows of `n_columns` natural-log probabilities,
 * row-major; `n_columns` must equal quarn_n_columns(decoder).  The matrix is
 * only read during the call.
 * `beam_width` (>= 1): beams kept after each frame.
 * `beam_threshold`: beams scoring below best + threshold are dropped
 *     (0 or negative; -INFINITY keeps all).
 * `token_threshold`: a column is tried on a frame when its score is at least
 *     this, and the frame's best column always is.
 * `prune_history`: non-zero keeps only the best beam among those that share
 *     their last (model order - 1, at least 1) words, word in progress and
 *     last column.
 * `hotword_weight`, `hotwords`, `n_hotwords`: optional phrases to boost; each
 *     is split at whitespace into words.  A committed word equal to a hotword
 *     earns `hotword_weight`; a word being spelled earns the share of it that
 *     it has spelled of the shortest hotword it begins.  NULL array or entries
 *     are skipped.
 *
 * Word boundaries with word-start markers.  In a vocabulary whose pieces mark
 * word starts with U+2581, a piece that begins with the marker starts a new
 * word.  A piece that also (or only) ends with the marker ends its word when
 * it starts one: the next label tried, on any beam, then starts a new word
 * too instead of continuing the word in progress.  That pending boundary is
 * one flag for the whole call, not one per hypothesis: it is set or cleared
 * by whichever beam last started a word, in the order in which extensions
 * are tried (columns in increasing order, and for each column every beam).
 * So for vocabularies that hold such pieces, results can depend on the
 * order of the columns.  This is kept as it is for compatibility with earlier
 * results; vocabularies without pieces that end with the marker are not
 * affected.
 *
 * Returns the result, to be released with quarn_result_free(), possibly with
 * zero beams; or NULL with, checked in this order:
 *   "null decoder or logits"
 *   "no frames to decode"                       `n_frames` <= 0
 *   "logits have C columns, vocabulary needs N"
 *   "beam_width must be positive"
 *   "out of memory"
 *   any other text                              an unexpected failure
 */
QUARN_API quarn_result* quarn_decode(const quarn_decoder* decoder,
                                     const float* logits, int n_frames,
                                     int n_columns, int beam_width,
                                     double beam_threshold,
                                     double token_threshold, int prune_history,
                                     double hotword_weight,
                                     const char* const* hotwords,
                                     int n_hotwords, char* err, int err_len);

/*
 * quarn_sizes() - measure a result before packing it.
 *
 * Writes, through each non-NULL pointer: the number of beams; the total
 * number of word frame spans over all beams; the bytes needed for all texts
 * including one terminating zero each.  A NULL result measures as 0, 0, 0.
 */
QUARN_API void quarn_sizes(const quarn_result* result, int* n_beams,
                           int* n_frame_pairs, int* text_bytes);

/*
 * quarn_pack() - copy a result into the caller's flat buffers.
 *
 * Beams are written best first; any buffer may be NULL to skip it (the
 * others keep their positions).  Sizes are those of quarn_sizes():
 *   texts        text_bytes bytes: each beam's text (words separated by one
 *                space) followed by a zero byte, back to back;
 *   frame_counts n_beams ints: the number of word spans of each beam;
 *   frame_pairs  2 * n_frame_pairs ints: (start frame, end frame exclusive)
 *                of each word, beam after beam, oldest word first;
 *   log_probs    n_beams doubles: acoustic log-probability of each beam;
 *   scores       n_beams doubles: ranking score (log-probability plus
 *                language model and hotword terms).
 * Buffer sizes are not checked.  A NULL or empty result writes nothing.
 */
QUARN_API void quarn_pack(const quarn_result* result, char* texts,
                          int* frame_counts, int* frame_pairs,
                          double* log_probs, double* scores);

/*
 * quarn_result_free() - release a result.  NULL is ignored.
 */
QUARN_API void quarn_result_free(quarn_result* result);

/* ------------------------------------------------------------------------
 * Extended interface: creation options, decoders sharing one model,
 * compiled hotword sets and streaming decodes.  The conventions above apply.
 * ------------------------------------------------------------------------ */

/* Creation settings for quarn_create_with_options(). */
typedef struct quarn_options quarn_options;

/* Hotword phrases with their weight, prepared once for many decodes. */
typedef struct quarn_hotwords quarn_hotwords;

/* One utterance being decoded while its frames arrive. */
typedef struct quarn_stream quarn_stream;

/*
 * quarn_options_create() - creation settings holding the defaults:
 *   blank                 -1 (found by the label conventions)
 *   lm_path               none (no language model)
 *   words                 none (every word of the model counts as known)
 *   lm_weight             0.5
 *   word_bonus            1.5
 *   unknown_word_score    -10.0
 *   sentence_boundaries   1
 *   lm_read_whole         0 (a binary model is memory-mapped)
 *   closed_vocabulary     0 (any word may be output)
 *   model_words           QUARN_MODEL_WORDS_AS_SPELLED
 *   spelling_weight       0.0 (unknown words scored flat)
 * Returns NULL only when out of memory.  Release with quarn_options_free().
 * The setters below store their value (copying strings) and never fail;
 * values are checked by quarn_create_with_options().  A setter given a NULL
 * options object does nothing.  An options object is used by one thread at a
 * time and may be destroyed as soon as the decoders it configures exist.
 */
QUARN_API quarn_options* quarn_options_create(void);

/* quarn_options_free() - release creation settings.  NULL is ignored. */
QUARN_API void quarn_options_free(quarn_options* options);

/* quarn_options_destroy() - the earlier name of quarn_options_free(), kept
 * for callers built against it; the same function. */
QUARN_API void quarn_options_destroy(quarn_options* options);

/*
 * Getters of the four model settings: the value set, or the default listed
 * at quarn_options_create() when none was set or `options` is NULL.  Front
 * ends read the defaults here instead of restating them.  Cannot fail.
 */
QUARN_API double quarn_options_get_lm_weight(const quarn_options* options);
QUARN_API double quarn_options_get_word_bonus(const quarn_options* options);
QUARN_API double quarn_options_get_unknown_word_score(const quarn_options* options);
QUARN_API int quarn_options_get_sentence_boundaries(const quarn_options* options);

/*
 * quarn_options_set_blank() - the column of the CTC blank, or -1 to find it
 * by the label conventions of quarn_create().  With a column, that column is
 * the blank whatever its label says, and no other label becomes a blank by
 * its name: "<pad>"/"[PAD]" and "_" stay ordinary labels and no column is
 * appended, so quarn_n_columns() is `n_labels`.  The other conventions (the
 * word delimiter, word-start markers, unknown labels) still apply.
 */
QUARN_API void quarn_options_set_blank(quarn_options* options, int column);

/* quarn_options_set_lm_path() - the model file to load, read as
 * quarn_create_with_lm() reads it; NULL or "" for no model. */
QUARN_API void quarn_options_set_lm_path(quarn_options* options, const char* path);

/* quarn_options_set_words() - the word list, as `words`/`n_words` of
 * quarn_create_with_lm() (NULL entries skipped); a NULL `words` removes the
 * list.  A word list needs a model, unless the vocabulary is closed (see
 * quarn_options_set_closed_vocabulary()). */
QUARN_API void quarn_options_set_words(quarn_options* options,
                                       const char* const* words, int n_words);

/* The four model settings, as the arguments of quarn_create_with_lm() of
 * the same names; read only when a model is set.  They must be finite. */
QUARN_API void quarn_options_set_lm_weight(quarn_options* options, double lm_weight);
QUARN_API void quarn_options_set_word_bonus(quarn_options* options, double word_bonus);
QUARN_API void quarn_options_set_unknown_word_score(quarn_options* options,
                                                    double unknown_word_score);
QUARN_API void quarn_options_set_sentence_boundaries(quarn_options* options,
                                                     int sentence_boundaries);

/*
 * quarn_options_set_spelling_weight() - scores a word the model does not
 * know by how plausible its spelling is, not by a flat unknown-word score
 * alone.  Non-zero builds, at creation, a spelling model of the words the
 * decoder counts as known (the listed words the model knows with a word
 * list, else the model's own words; in the form of
 * quarn_options_set_model_words()): character 5-grams (fewer when the
 * words use more than 4,093 distinct characters) with interpolated
 * Witten-Bell smoothing, each word weighted by its unigram probability,
 * every prediction mixed with a twentieth of a uniform one over the
 * model's characters (so no character costs more than log10 of a
 * twentieth over their number).  Then, in log10 units before `lm_weight`:
 *  - an unknown word scores the model's own unknown-word score, plus
 *    `unknown_word_score`, plus `weight` times the log10 probability of its
 *    spelling (end of word included), so "gnu" costs less than "qxz";
 *  - a word in progress that no listed word begins (every word in progress
 *    without a word list) is charged (`unknown_word_score` + `weight` times
 *    the log10 probability that a word begins with its letters) times
 *    `lm_weight` and ln 10, in place of the raw `unknown_word_score` scaled
 *    by length.  That charge never rises as the word grows and is never
 *    below what the spelling and `unknown_word_score` cost the word once
 *    it ends unknown.
 * Words the model knows, and words with no model form, score as without
 * the option.  0.0, the default, changes nothing (no spelling model is
 * built).  The value must be finite and at least 0 and needs a model;
 * checked at creation ("spelling_weight must be a finite number of at
 * least 0", "a spelling weight needs a language model path").  A decoder
 * made by quarn_create_sharing_model_with_options() reads the weight from
 * its options and shares the spelling model that the base, or another
 * decoder sharing the base's model, holds for the same spelling text (it
 * builds one only when none does, so a grid of sharing decoders builds one
 * per text); quarn_create_sharing_model() leaves it off.
 */
QUARN_API void quarn_options_set_spelling_weight(quarn_options* options, double weight);
/* quarn_options_get_spelling_weight() - the weight set, or 0.0 when none was
 * set or `options` is NULL.  Cannot fail. */
QUARN_API double quarn_options_get_spelling_weight(const quarn_options* options);

/*
 * quarn_options_set_spelling_text() - a file of UTF-8 text whose words the
 * spelling model of quarn_options_set_spelling_weight() learns besides the
 * model's own words: for text like the decoder's output that the model
 * never saw (manuals, licences, names).  The file is read at creation and
 * split at ASCII white space; each word, in the form of
 * quarn_options_set_model_words() (a word with no model form is left
 * out), counts as often as it occurs, the counts scaled to add up to the
 * number of distinct words, as the model's words' probabilities are.  Give
 * the text in the case the decoder outputs (lower case for merged case
 * columns).  NULL or "", the default, learns the model's words alone and
 * changes nothing.  Needs a spelling weight other than 0, checked at
 * creation ("a spelling text needs a spelling weight"); a file that cannot
 * be read fails creation with "could not read spelling text <path>".  A
 * decoder made by quarn_create_sharing_model_with_options() shares the
 * spelling model of the same text (the same path) that the base or another
 * decoder sharing its model holds, and builds its own when none does: the
 * file is then read again.  Reading back: none (the path set is the
 * caller's).
 */
QUARN_API void quarn_options_set_spelling_text(quarn_options* options, const char* path);

/*
 * quarn_options_set_lm_read_whole() - non-zero reads a KenLM binary model
 * whole into private memory at creation instead of memory-mapping it, so
 * decoding never waits on page faults (the memory is then not shared
 * between processes).  Zero, the default, maps the file read-only.  Scores
 * and results are the same either way.  ARPA text models are parsed into
 * memory in both cases, so the setting does not change them.  Setting it
 * without a model is refused at creation (see below).
 */
QUARN_API void quarn_options_set_lm_read_whole(quarn_options* options, int read_whole);

/*
 * quarn_options_set_closed_vocabulary() - non-zero lets the decoder output
 * only listed words.  The listed words are the word list when one is set
 * (all of it, whether the model knows the words or not; with no model the
 * list alone closes the vocabulary), else every word the model knows (its
 * 1-grams except <s>, </s> and <unk>).  Words are compared byte for byte,
 * as spelled by the labels.  During the search a hypothesis whose word in
 * progress begins no listed word is dropped, and a word is committed, at a
 * word boundary or at the end of the utterance, only when it is listed; a
 * hypothesis whose word in progress is unfinished at the end is dropped.  So
 * every word of every result is listed, and a result may have fewer beams
 * (or none) than an open decode gives.  The words of the hotwords given to
 * a decode or stream count as listed for that call: they were asked for.
 * quarn_stream_best() shows the word being spelled as spelled so far (it
 * begins a listed word).  A decoder made by quarn_create_sharing_model()
 * keeps the closed vocabulary of its base.  Zero, the default, changes
 * nothing.  Closing the vocabulary with neither a word list nor a model is
 * refused at creation.
 */
QUARN_API void quarn_options_set_closed_vocabulary(quarn_options* options, int closed);

/*
 * Forms of quarn_options_set_model_words(): how a decoded word is looked up
 * in the language model and the word list.  One strip form, optionally
 * combined with QUARN_MODEL_WORDS_LOWER_CASE by `|`.
 */
#define QUARN_MODEL_WORDS_AS_SPELLED 0      /* the word as decoded */
#define QUARN_MODEL_WORDS_STRIP_TRAILING 1  /* "brain." is "brain" */
#define QUARN_MODEL_WORDS_STRIP_BOTH_ENDS 2 /* "(brain)." is "brain" */
#define QUARN_MODEL_WORDS_LOWER_CASE 4      /* "Brain" is "brain" */

/*
 * quarn_options_set_model_words() - the form in which words meet the
 * language model, for recognisers that attach punctuation, symbols and
 * capitals to words while the model knows bare (often lower-case) words.
 * The text of every result keeps each word exactly as decoded; only the
 * lookup changes.
 *  - Characters are read from the UTF-8 of the word; a byte that does not
 *    form a character (malformed UTF-8) counts as a letter.
 *  - QUARN_MODEL_WORDS_STRIP_TRAILING leaves out the punctuation and symbols
 *    (Unicode 14 general categories P* and S*) at the end of the word,
 *    QUARN_MODEL_WORDS_STRIP_BOTH_ENDS those at its start too.  Inside a
 *    word they stay: "don't", "3.14" and "e.g." are "don't", "3.14" and
 *    "e.g"; digits are never stripped.
 *  - QUARN_MODEL_WORDS_LOWER_CASE maps every character by Unicode's simple
 *    (one to one) lower-case mapping, in every script that has case (Latin,
 *    Greek, Cyrillic, Armenian, Georgian, Cherokee, Deseret, ...); no full
 *    case folding: "STRASSE" is "strasse", the sharp s (U+00DF) stays as it
 *    is and a final sigma stays final.
 *  - A word that is only punctuation and symbols ("-", ",", "...") has no
 *    model form: it gets no model score, no unknown-word score and
 *    no word bonus, and the words after it are scored as if it were not
 *    there.
 *  - The partial-word penalty looks at the word being spelled in the same
 *    form ("(Pari" as "Pari"); while the word has no model form yet ("(")
 *    it is the penalty of a word with no letters: 0 with a non-empty word
 *    list, `unknown_word_score` without one.  The word list is held in the
 *    form (entries equal in it count once; entries with no model form are
 *    dropped).
 *  - Hotwords are matched in the same form: each hotword and each decoded
 *    word are put in it before they are compared, so the hotword "Paris"
 *    matches the decoded "Paris," when trailing punctuation is stripped,
 *    and a word being spelled earns its share of the boost in the form
 *    too.  A hotword with no model form matches nothing.  With a compiled set
 *    (quarn_hotwords_create()), the set's words are put in the decoder's
 *    form at the start of each decode or stream, which costs what compiling
 *    them does.
 *  - The pruning of beams with equal word history (`prune_history`) and a
 *    closed vocabulary (quarn_options_set_closed_vocabulary()) compare
 *    words as decoded.
 * A form other than QUARN_MODEL_WORDS_AS_SPELLED needs a model; a decoder
 * made by quarn_create_sharing_model() looks words up in its base's form.
 * Unknown values are refused at creation (see below).
 */
QUARN_API void quarn_options_set_model_words(quarn_options* options, int form);

/*
 * quarn_create_with_options() - build a decoder from labels and settings.
 *
 * `options` NULL means the defaults.  With the defaults (or settings equal
 * to the arguments of quarn_create()/quarn_create_with_lm()) the decoder
 * decodes exactly as the decoder those functions build.  Returns a new
 * decoder, to be released with quarn_free(), or NULL with, checked in this
 * order:
 *   "no labels given"                         `labels` NULL or `n_labels` <= 0
 *   "out of memory while setting options"     a setter could not copy
 *   "blank column B is out of range for N labels"
 *   "lm_weight must be a finite number"       (also word_bonus,
 *                                              unknown_word_score)
 *   "a word list needs a language model path"   (vocabulary not closed)
 *   "a closed vocabulary needs a word list or a language model path"
 *   "reading the model whole needs a language model path"
 *   "model_words must be 0, 1, 2, 4, 5 or 6"
 *   "model words need a language model path"
 *   "spelling_weight must be a finite number of at least 0"
 *   "a spelling weight needs a language model path"
 *   "a spelling text needs a spelling weight"
 *   "could not read spelling text <path>"
 *   "null label"
 *   "label K is empty, but the blank is column B"   with an explicit blank
 *   any quarn_create() message                the labels are examined
 *   "could not load language model <path>: <reason>"
 *   "out of memory", or any other text
 */
QUARN_API quarn_decoder* quarn_create_with_options(const char* const* labels,
                                                   int n_labels,
                                                   const quarn_options* options,
                                                   char* err, int err_len);

/*
 * quarn_create_sharing_model() - a decoder with the vocabulary, the closed
 * vocabulary (if any) and the loaded language model of `base`, scoring with
 * other model settings (as the arguments of quarn_create_with_lm() of the
 * same names, which must be finite).  The model, its word list and the
 * closed vocabulary are shared, not loaded or copied
 * again: the new decoder costs the vocabulary only.  It looks words up in
 * the base's form (quarn_options_set_model_words()), in which the word list
 * is held.  The decoders are
 * independent handles: each is released with quarn_free(), in any order, on
 * any thread; the model is released with the last of them.  Creating a
 * sharing decoder may run while other threads decode with `base`.
 *
 * Returns the new decoder or NULL with:
 *   "null decoder"
 *   "the decoder has no language model to share"
 *   "lm_weight must be a finite number"  (also word_bonus, unknown_word_score)
 *   "out of memory", or any other text
 */
QUARN_API quarn_decoder* quarn_create_sharing_model(const quarn_decoder* base,
                                                    double lm_weight,
                                                    double word_bonus,
                                                    double unknown_word_score,
                                                    int sentence_boundaries,
                                                    char* err, int err_len);

/*
 * quarn_hotwords_create() - compile hotword phrases once.
 *
 * `phrases`, `n_phrases` and `weight` mean what `hotwords`, `n_hotwords` and
 * `hotword_weight` mean for quarn_decode() (NULL array or entries skipped;
 * no phrases gives a set that boosts nothing).  Decoding with the set gives
 * exactly the result of quarn_decode() given the same phrases and weight.  A
 * set does not depend on any decoder: it may be used with any decoder, by
 * any number of threads at once, in any number of decodes and streams.
 * Returns the set, to be released with quarn_hotwords_free(), or NULL with
 * "out of memory" or another text.
 */
QUARN_API quarn_hotwords* quarn_hotwords_create(const char* const* phrases,
                                                int n_phrases, double weight,
                                                char* err, int err_len);

/*
 * quarn_hotwords_create_weighted() - compile hotword phrases, each with its
 * own weight.
 *
 * `decoder` (may be NULL): the labels the phrases are checked against (see
 * below); NULL checks nothing of the kind.  The set is not tied to it.
 * `phrases` and `weights`: `n_phrases` phrases and as many weights (a NULL
 * phrases array, n_phrases <= 0 or a NULL entry skip as for
 * quarn_hotwords_create(), the entry's weight with it).  Each phrase is split
 * at whitespace into words, and each word takes its phrase's weight; a word
 * in several phrases takes the weight of the last.
 *
 * A weight of 0 or more boosts, as the one weight of quarn_hotwords_create()
 * does: a committed word equal to the hotword earns its weight, and a word
 * being spelled earns, of the hotwords it begins, the most that weight x
 * characters spelled / the hotword's characters gives (the share of the
 * shortest when the weights are equal; the full weight for a hotword with
 * no characters).
 *
 * A negative weight suppresses the word, mirrored on whole words: a
 * committed word equal to it, or a word being spelled that equals it, costs
 * the weight.  A partial match costs nothing: every prefix of a suppressed
 * word is also the prefix of words that are not suppressed, and charging it
 * would drop those words' beams before they part from it, where the search
 * cannot bring them back; extending the word past the suppressed one lifts
 * the cost again.  A word being spelled that begins a boosted hotword as well
 * as (or while being) a suppressed one earns the boost: where phrases share a
 * prefix, the node of that prefix carries the largest boost of the boosted
 * words through it, and only a node with none carries a suppressed word's
 * cost.  Under a closed vocabulary (quarn_options_set_closed_vocabulary())
 * only the words of weight 0 or more count as listed.
 *
 * When every weight is the same and 0 or more, the set is the one
 * quarn_hotwords_create() gives with that weight, result for result.  (With
 * one negative weight, quarn_hotwords_create() charges partial matches their
 * share; this function does not.)  The words are matched as for
 * quarn_decode() (in the model form of the decoder that decodes with them);
 * the set may be used with any decoder, by any number of threads.
 *
 * Returns the set, to be released with quarn_hotwords_free(), or NULL with
 * `*code` (when `code` is not NULL) and the message:
 *   "null weights"                              QUARN_ERR_ARGUMENT
 *   "hotword phrase K has a weight that is not finite"
 *                                               QUARN_ERR_ARGUMENT
 *   "hotword phrase K is empty"                 QUARN_ERR_INPUT
 *     (no characters, or whitespace only)
 *   "hotword phrase K holds "C", which no label writes"
 *                                               QUARN_ERR_INPUT
 *     (a character in no label of `decoder`, compared in its model form;
 *     only with a decoder)
 *   "too many hotword prefixes"                 QUARN_ERR_INPUT
 *   "hotword words hold 4 GiB or more"          QUARN_ERR_INPUT
 *   "out of memory"                             QUARN_ERR_NO_MEMORY
 *   any other text                              QUARN_ERR_INTERNAL
 * K counts from 0 over `phrases`, NULL entries included.
 */
QUARN_API quarn_hotwords* quarn_hotwords_create_weighted(const quarn_decoder* decoder,
                                                         const char* const* phrases,
                                                         const double* weights, int n_phrases,
                                                         int* code, char* err, int err_len);

/*
 * quarn_hotwords_save() - write a hotword set to the file `path` (created or
 * replaced), so that quarn_hotwords_load() can read it back without
 * compiling the phrases again.
 *
 * The file holds the compiled tables in this machine's byte order behind a
 * header: a magic text, a format version, a byte-order mark, the table
 * sizes, a checksum of the tables and, for a set made by
 * quarn_hotwords_create_weighted() with a decoder, a fingerprint of that
 * decoder's labels.
 *
 * Returns 0, or -1 with `*code` (when `code` is not NULL) and:
 *   "null hotword set or path"                  QUARN_ERR_ARGUMENT
 *   "could not write PATH: REASON"              QUARN_ERR_INPUT
 *     (no file is left behind)
 *   "hotword words too long to save"            QUARN_ERR_INPUT
 *     (4 GiB of words or more)
 *   "out of memory"                             QUARN_ERR_NO_MEMORY
 */
QUARN_API int quarn_hotwords_save(const quarn_hotwords* hotwords, const char* path, int* code,
                                  char* err, int err_len);

/*
 * quarn_hotwords_load() - read a set quarn_hotwords_save() wrote.
 *
 * The file is mapped read-only and checked whole before anything is used:
 * magic, version, byte order, checksum, every size against the file's
 * length, and every index and link of the tables, so that a truncated,
 * damaged or altered file is refused with a message and never read out of
 * bounds.  The set then reads its tables in place from the mapping, which it
 * holds until quarn_hotwords_free() (or until the last decode or stream
 * using it ends): processes that load one file share its pages, the words'
 * index included (files of format version 1, which had none, are refused:
 * compile and save the set again).  The file must not be
 * changed or cut short while a set loaded from it lives; replace it by
 * writing a new file and renaming it over the old one.  Decoding with the
 * loaded set gives exactly what the saved set gives.
 *
 * `decoder` (may be NULL: no check): when the set was made for a decoder's
 * labels (quarn_hotwords_create_weighted() with a decoder), `decoder` must
 * have the same labels, in the same order.
 *
 * Returns the set, to be released with quarn_hotwords_free(), or NULL with
 * `*code` (when `code` is not NULL) and:
 *   "null path"                                 QUARN_ERR_ARGUMENT
 *   "could not read PATH: REASON"               QUARN_ERR_INPUT
 *   "PATH is not a usable hotword set file: WHY"
 *                                               QUARN_ERR_INPUT
 *     WHY: "it is shorter than its header", "it does not begin as one", "it
 *     is of version V, this library reads 2", "it was written with another
 *     byte order", "its checksum does not match (damaged or cut short)",
 *     "the file ends inside its ...", "its prefix tree is malformed", ...
 *   "PATH holds hotwords checked against other labels"
 *                                               QUARN_ERR_INPUT
 *   "out of memory"                             QUARN_ERR_NO_MEMORY
 */
QUARN_API quarn_hotwords* quarn_hotwords_load(const quarn_decoder* decoder, const char* path,
                                              int* code, char* err, int err_len);

/* quarn_hotwords_free() - release a hotword set.  NULL is ignored.  Streams
 * begun with the set keep what they need; it must not overlap a running
 * quarn_decode_with_hotwords() call given the set. */
QUARN_API void quarn_hotwords_free(quarn_hotwords* hotwords);

/*
 * quarn_decode_with_hotwords() - quarn_decode() with a compiled hotword set
 * (NULL: none) in place of the phrases and weight.  Same arguments, checks,
 * messages and results.
 */
QUARN_API quarn_result* quarn_decode_with_hotwords(
    const quarn_decoder* decoder, const float* logits, int n_frames,
    int n_columns, int beam_width, double beam_threshold,
    double token_threshold, int prune_history, const quarn_hotwords* hotwords,
    char* err, int err_len);

/*
 * quarn_stream_begin() - start decoding an utterance whose frames arrive in
 * pieces.  The decode settings and `hotwords` (NULL: none) mean what they
 * mean for quarn_decode_with_hotwords().  For any split of a frame matrix
 * into pieces pushed in order, quarn_stream_finish() returns exactly what
 * quarn_decode_with_hotwords() returns for the whole matrix.
 *
 * Threads: a stream is used by one thread at a time.  Any number of streams
 * (and quarn_decode() calls) may run on one decoder at once.  The decoder
 * must outlive its streams; the hotword set need not.
 *
 * Returns the stream, to be released with quarn_stream_free(), or NULL with:
 *   "null decoder"
 *   "beam_width must be positive"
 *   "out of memory", or any other text
 */
QUARN_API quarn_stream* quarn_stream_begin(const quarn_decoder* decoder,
                                           int beam_width, double beam_threshold,
                                           double token_threshold,
                                           int prune_history,
                                           const quarn_hotwords* hotwords,
                                           char* err, int err_len);

/*
 * quarn_stream_push() - decode `n_frames` more rows of `n_columns`
 * log-probabilities (as for quarn_decode()); the rows are only read during
 * the call.  Zero frames do nothing.  Returns 0, or -1 with:
 *   "null stream"
 *   "the stream failed earlier"   a previous call failed part way
 *   "the stream is finished"
 *   "negative frame count"
 *   "null logits"
 *   "logits have C columns, vocabulary needs N"
 *   "too many frames for one stream"   more than INT_MAX frames in all
 *   "out of memory", or any other text (the stream is then failed)
 */
QUARN_API int quarn_stream_push(quarn_stream* stream, const float* logits,
                                int n_frames, int n_columns, char* err,
                                int err_len);

/* quarn_stream_frames() - frames pushed so far; 0 for NULL. */
QUARN_API int quarn_stream_frames(const quarn_stream* stream);

/*
 * quarn_stream_best() - the best transcription so far, without ending the
 * utterance: a result with one beam (none when the search has no beam
 * left), measured and packed like any result.  The word being spelled is
 * shown as the last word, its span ending after its last frame so far; the
 * score is the ranking score after the last frame pushed (before any
 * frame: an empty text, log-probability 0 and score 0).  Later words may
 * still change it.  The stream is not changed.  Returns NULL with the
 * messages of quarn_stream_push() for the stream's state, or "out of memory".
 */
QUARN_API quarn_result* quarn_stream_best(const quarn_stream* stream, char* err,
                                          int err_len);

/*
 * quarn_stream_finish() - end the utterance and return its result, as
 * quarn_decode() would, to be released with quarn_result_free().  The
 * stream can then only be freed.  Returns NULL with the messages of
 * quarn_stream_push() for the stream's state, or "no frames to decode" (the
 * stream stays usable), or "out of memory".
 */
QUARN_API quarn_result* quarn_stream_finish(quarn_stream* stream, char* err,
                                            int err_len);

/* quarn_stream_free() - release a stream, finished or not.  NULL is
 * ignored. */
QUARN_API void quarn_stream_free(quarn_stream* stream);

/* ------------------------------------------------------------------------
 * Error codes and decode options.
 *
 * Error codes.  Every function below that has an error buffer also takes
 * `int* code` just before it.  When `code` is non-NULL the call writes
 * QUARN_OK there on success and one of the codes below on failure, beside
 * the message (which is the same text the older functions write for the
 * same failure).  The code is fixed where the failure is detected, so
 * callers branch on it and never on the text.  Codes are never renumbered;
 * a later release may add codes, so treat an unknown one like
 * QUARN_ERR_INTERNAL.
 * ------------------------------------------------------------------------ */
typedef enum quarn_error_code {
  QUARN_OK = 0,
  /* An argument is refused: a NULL handle or pointer, a count, column or
   * setting out of range, settings that contradict each other, or a call
   * the handle's state does not allow (a finished or failed stream). */
  QUARN_ERR_ARGUMENT = 1,
  /* The data given cannot be used as it is: labels the vocabulary cannot
   * take (duplicates, "##" pieces, an empty label beside an explicit
   * blank), or more frames, words in progress or hotword prefixes than
   * the library's tables can hold. */
  QUARN_ERR_INPUT = 2,
  /* The language model file cannot be opened, read or understood. */
  QUARN_ERR_MODEL_FILE = 3,
  /* Memory ran out; nothing was changed. */
  QUARN_ERR_NO_MEMORY = 4,
  /* An unexpected failure inside the library (a fault to report). */
  QUARN_ERR_INTERNAL = 5
} quarn_error_code;

/* The settings of one decode call or stream. */
typedef struct quarn_decode_options quarn_decode_options;

/*
 * quarn_decode_options_create() - decode settings holding the defaults,
 * which are those of the command-line decoder and the Python package:
 *   beam_width        100
 *   beam_threshold    -10.0
 *   token_threshold   -5.0
 *   prune_history     0
 *   hotword phrases   none
 *   hotword_weight    10.0
 *   hotword set       none
 *   context words     none
 *   label_times       0 (see "Label times" below)
 *   word_confidence   0 (see "Word confidences" below)
 *   workspace         none (see "Workspaces" below)
 * Each setting means what the argument of quarn_decode() of the same name
 * means.  Returns NULL only when out of memory.  Release with
 * quarn_decode_options_free().  The setters store their value (copying the
 * phrases) and never fail; values are checked by the call that uses them.
 * A setter given NULL does nothing; a getter given NULL returns the
 * default.  Set from one thread; once set, one options object may be read
 * by any number of decodes and stream starts at once, on any threads.
 * Later releases add settings with new setters, whose defaults change
 * nothing.
 */
QUARN_API quarn_decode_options* quarn_decode_options_create(void);

/* quarn_decode_options_free() - release decode settings.  NULL is ignored.
 * Streams begun with them do not need them any more. */
QUARN_API void quarn_decode_options_free(quarn_decode_options* options);

/* Beams kept after each frame; must be >= 1 when used. */
QUARN_API void quarn_decode_options_set_beam_width(quarn_decode_options* options,
                                                   int beam_width);
QUARN_API int quarn_decode_options_get_beam_width(const quarn_decode_options* options);

/* Beams scoring below best + threshold are dropped. */
QUARN_API void quarn_decode_options_set_beam_threshold(quarn_decode_options* options,
                                                       double beam_threshold);
QUARN_API double quarn_decode_options_get_beam_threshold(
    const quarn_decode_options* options);

/* Columns scoring below this on a frame are not tried (the best always is). */
QUARN_API void quarn_decode_options_set_token_threshold(quarn_decode_options* options,
                                                        double token_threshold);
QUARN_API double quarn_decode_options_get_token_threshold(
    const quarn_decode_options* options);

/* Non-zero keeps one beam per recent word history. */
QUARN_API void quarn_decode_options_set_prune_history(quarn_decode_options* options,
                                                      int prune_history);
QUARN_API int quarn_decode_options_get_prune_history(const quarn_decode_options* options);

/*
 * quarn_decode_options_set_hotwords() - phrases to boost, as `hotwords` and
 * `n_hotwords` of quarn_decode() (copied; NULL array or entries skipped;
 * NULL or 0 phrases: none).  If copying runs out of memory, the call that
 * uses the options fails with "out of memory while setting options".  The
 * getter returns the number of phrases kept.
 */
QUARN_API void quarn_decode_options_set_hotwords(quarn_decode_options* options,
                                                 const char* const* phrases,
                                                 int n_phrases);
QUARN_API int quarn_decode_options_get_n_hotwords(const quarn_decode_options* options);

/* The boost of the phrases set above (not of a compiled set). */
QUARN_API void quarn_decode_options_set_hotword_weight(quarn_decode_options* options,
                                                       double hotword_weight);
QUARN_API double quarn_decode_options_get_hotword_weight(
    const quarn_decode_options* options);

/*
 * quarn_decode_options_set_hotword_set() - a compiled hotword set to use
 * (NULL: none).  When a set is given, it is used with its own weight and the
 * phrases and weight above are not read.  The options keep a pointer, not a
 * copy: the set must stay alive while calls use these options (a stream
 * keeps what it needs once begun).  The getter returns the pointer set.
 */
QUARN_API void quarn_decode_options_set_hotword_set(quarn_decode_options* options,
                                                    const quarn_hotwords* hotwords);
QUARN_API const quarn_hotwords* quarn_decode_options_get_hotword_set(
    const quarn_decode_options* options);

/*
 * quarn_decode_options_set_context_words() - words said just before the
 * frames, as the language model's context (copied; NULL array or entries
 * skipped; NULL or 0 words: none, the default).  The model then starts in
 * the state after "<s>" followed by these words (after just these words
 * when sentence boundaries are off) instead of after "<s>" alone, so the
 * first words decoded are scored as their continuation; the context words
 * themselves are not scored (the result's scores hold only the decoded
 * words) and do not appear in the text.  Each word is looked up as a
 * decoded word is: in the model's word form (quarn_options_set_model_words());
 * a word the model does not know enters as the unknown word, and an empty
 * word or one with no model form (only punctuation) is skipped.  Only the
 * last (model order - 1) words can matter.  Without a language model the
 * setting changes nothing.  Decodes and streams read it alike; a segmenter
 * reads it for its first segment (see
 * quarn_endpoint_rules_set_context_words()).  If copying runs out of
 * memory, the call that uses the options fails with "out of memory while
 * setting options".  The getter returns the number of words kept.
 */
QUARN_API void quarn_decode_options_set_context_words(quarn_decode_options* options,
                                                      const char* const* words, int n_words);
QUARN_API int quarn_decode_options_get_n_context_words(const quarn_decode_options* options);

/*
 * Workspaces.  A decode call builds tables that grow with its search, and
 * frees them when it returns; the C library gives large freed blocks back
 * to the system, so the next call touches fresh pages again (a page fault
 * each, tens to hundreds per call at beam 64).  A workspace keeps that
 * memory between calls: a call given one builds its tables in the storage
 * the previous call left there, and leaves its own.  Results are exactly
 * the same with or without a workspace, whatever calls it served before.
 */
typedef struct quarn_workspace quarn_workspace;

/*
 * quarn_workspace_create() - an empty workspace, for any decoder.  Returns
 * NULL only when out of memory.  A workspace holds the storage of the
 * largest call it has served (about what that call used at its peak) until
 * it is released with quarn_workspace_free(); release it to give that
 * memory back.  It takes no locks: it must be used by one call at a time,
 * so give each thread its own.
 */
QUARN_API quarn_workspace* quarn_workspace_create(void);

/* quarn_workspace_free() - release a workspace and the memory it holds.
 * NULL is ignored.  No call may be using it. */
QUARN_API void quarn_workspace_free(quarn_workspace* workspace);

/*
 * quarn_decode_options_set_workspace() - a workspace for the decodes that
 * use these options (NULL: none, the default; each call then uses memory
 * of its own).  The options keep a pointer, not a copy: the workspace must
 * stay alive while calls use these options, and options holding a
 * workspace may be used by one quarn_decode_with_options() call at a time
 * (unlike other options, which any number of calls may read at once).
 * Streams do not read it: a stream keeps its own state from begin to
 * finish.  The getter returns the pointer set.
 */
QUARN_API void quarn_decode_options_set_workspace(quarn_decode_options* options,
                                                  quarn_workspace* workspace);
QUARN_API quarn_workspace* quarn_decode_options_get_workspace(
    const quarn_decode_options* options);

/*
 * quarn_decode_with_options() - quarn_decode() with its settings taken from
 * `options` (NULL: the defaults).  With settings equal to the arguments of
 * quarn_decode() (or, with a hotword set, of quarn_decode_with_hotwords()),
 * the result is exactly theirs.  Returns the result, to be released with
 * quarn_result_free(), or NULL with, checked in this order:
 *   "null decoder or logits"                    QUARN_ERR_ARGUMENT
 *   "no frames to decode"                       QUARN_ERR_ARGUMENT
 *   "out of memory while setting options"       QUARN_ERR_NO_MEMORY
 *   "logits have C columns, vocabulary needs N" QUARN_ERR_ARGUMENT
 *   "beam_width must be positive"               QUARN_ERR_ARGUMENT
 *   a table of the search is full               QUARN_ERR_INPUT
 *   "out of memory"                             QUARN_ERR_NO_MEMORY
 *   any other text                              QUARN_ERR_INTERNAL
 */
QUARN_API quarn_result* quarn_decode_with_options(const quarn_decoder* decoder,
                                                  const float* logits, int n_frames,
                                                  int n_columns,
                                                  const quarn_decode_options* options,
                                                  int* code, char* err, int err_len);

/*
 * quarn_stream_begin_with_options() - quarn_stream_begin() with its settings
 * taken from `options` (NULL: the defaults).  quarn_stream_finish() then
 * returns exactly what quarn_decode_with_options() returns for the whole
 * matrix with the same options.  The stream keeps what it needs: the
 * options (and their hotword set) may be released once it has begun.
 * Returns the stream, to be released with quarn_stream_free(), or NULL with:
 *   "null decoder"                              QUARN_ERR_ARGUMENT
 *   "out of memory while setting options"       QUARN_ERR_NO_MEMORY
 *   "beam_width must be positive"               QUARN_ERR_ARGUMENT
 *   "out of memory"                             QUARN_ERR_NO_MEMORY
 *   any other text                              QUARN_ERR_INTERNAL
 */
QUARN_API quarn_stream* quarn_stream_begin_with_options(const quarn_decoder* decoder,
                                                        const quarn_decode_options* options,
                                                        int* code, char* err,
                                                        int err_len);

/*
 * quarn_create_sharing_model_with_options() - quarn_create_sharing_model()
 * with the four model settings (lm_weight, word_bonus, unknown_word_score,
 * sentence_boundaries) and the spelling weight
 * (quarn_options_set_spelling_weight()) read from `options` (NULL: the
 * defaults); its other
 * settings are not read, the base's apply.  Messages as
 * quarn_create_sharing_model(): "null decoder" and "the decoder has no
 * language model to share" and the finite-number checks are
 * QUARN_ERR_ARGUMENT; "out of memory" QUARN_ERR_NO_MEMORY; any other text
 * QUARN_ERR_INTERNAL.
 * The spelling text (quarn_options_set_spelling_text()) is read from
 * `options` too: "a spelling text needs a spelling weight" is
 * QUARN_ERR_ARGUMENT, "could not read spelling text <path>"
 * QUARN_ERR_MODEL_FILE.
 */
QUARN_API quarn_decoder* quarn_create_sharing_model_with_options(
    const quarn_decoder* base, const quarn_options* options, int* code, char* err,
    int err_len);

/*
 * The functions below are the earlier extended functions of the same name
 * without "_v2", with the same arguments, checks, messages and results, and
 * a code beside each message:
 *
 * quarn_create_with_options_v2():
 *   "no labels given", "null label", "blank column B is out of range for N
 *   labels", the finite-number checks and the checks that settings fit
 *   together                                    QUARN_ERR_ARGUMENT
 *   "out of memory while setting options"       QUARN_ERR_NO_MEMORY
 *   "label K is empty, but the blank is column B",
 *   "'##'-style sub-word vocabularies are not supported",
 *   "vocabulary contains duplicate labels", a word list too large for the
 *   closed vocabulary                           QUARN_ERR_INPUT
 *   "could not load language model <path>: <reason>",
 *   "could not read spelling text <path>"       QUARN_ERR_MODEL_FILE
 *   "out of memory"                             QUARN_ERR_NO_MEMORY
 *   any other text                              QUARN_ERR_INTERNAL
 * quarn_hotwords_create_v2():
 *   "too many hotword prefixes"                 QUARN_ERR_INPUT
 *   "hotword words hold 4 GiB or more"          QUARN_ERR_INPUT
 *   "out of memory"                             QUARN_ERR_NO_MEMORY
 *   any other text                              QUARN_ERR_INTERNAL
 * quarn_stream_push_v2(), quarn_stream_best_v2(), quarn_stream_finish_v2():
 *   "null stream", "the stream failed earlier", "the stream is finished",
 *   "negative frame count", "null logits", "logits have C columns,
 *   vocabulary needs N", "no frames to decode"  QUARN_ERR_ARGUMENT
 *   "too many frames for one stream", a table of the search is full
 *                                               QUARN_ERR_INPUT
 *   "out of memory"                             QUARN_ERR_NO_MEMORY
 *   any other text                              QUARN_ERR_INTERNAL
 */
QUARN_API quarn_decoder* quarn_create_with_options_v2(const char* const* labels,
                                                      int n_labels,
                                                      const quarn_options* options,
                                                      int* code, char* err, int err_len);
QUARN_API quarn_hotwords* quarn_hotwords_create_v2(const char* const* phrases,
                                                   int n_phrases, double weight,
                                                   int* code, char* err, int err_len);
QUARN_API int quarn_stream_push_v2(quarn_stream* stream, const float* logits,
                                   int n_frames, int n_columns, int* code, char* err,
                                   int err_len);
QUARN_API quarn_result* quarn_stream_best_v2(const quarn_stream* stream, int* code,
                                             char* err, int err_len);
QUARN_API quarn_result* quarn_stream_finish_v2(quarn_stream* stream, int* code,
                                               char* err, int err_len);

/* ------------------------------------------------------------------------
 * Text as the library reads it.
 *
 * Front ends that check labels, hotwords and references against a model
 * ask the library instead of reading the model file or lower-casing text
 * their own way, so that they agree with it on every byte.
 * ------------------------------------------------------------------------ */

/*
 * quarn_model_words() - the words the decoder's language model knows, as
 * the model file spells them: its 1-grams without <s>, </s> and <unk>, in
 * the model's order.  A word list given at creation plays no part.  A
 * decoder made by quarn_create_sharing_model() lists its base's model.
 *
 * Measure, then fill: the call writes through `n_bytes` (when non-NULL) the
 * bytes the words take, each followed by a zero byte, and returns the
 * number of words.  With `words` NULL nothing else is written.  Otherwise
 * `words` (of `words_len` bytes) receives the words back to back, each
 * followed by a zero byte, and `lengths`, when non-NULL, receives the
 * number of words ints: each word's length in bytes without its zero (a
 * word may itself hold a zero byte).  A model's words never change, so the
 * measured sizes serve every later call on the same decoder.  The decoder
 * may be used by other threads meanwhile.
 *
 * Returns the number of words, or -1 with, checked in this order (nothing
 * is written into `words` or `lengths` on failure):
 *   "null decoder"                              QUARN_ERR_ARGUMENT
 *   "the decoder has no language model"         QUARN_ERR_ARGUMENT
 *   "the language model file does not store its words" (a binary file
 *   built without them, loaded with a word list)
 *                                               QUARN_ERR_MODEL_FILE
 *   "negative buffer length"                    QUARN_ERR_ARGUMENT
 *   "the model's words take more than INT_MAX bytes"
 *                                               QUARN_ERR_INPUT
 *   "word buffer holds B bytes, N needed"       QUARN_ERR_ARGUMENT
 *   "out of memory"                             QUARN_ERR_NO_MEMORY
 *   any other text                              QUARN_ERR_INTERNAL
 */
QUARN_API int quarn_model_words(const quarn_decoder* decoder, char* words, int words_len,
                                int* lengths, int* n_bytes, int* code, char* err,
                                int err_len);

/*
 * quarn_lower_case() - `text` lower-cased exactly as the library
 * lower-cases words for QUARN_MODEL_WORDS_LOWER_CASE, for front ends that
 * fold labels, references or hotwords for a lower-case model.
 *
 * `text` is `n_bytes` bytes of UTF-8 (a zero byte is text like any other;
 * NULL is allowed when `n_bytes` is 0).  It is never validated: it is read
 * character by character as the library reads words, so a malformed
 * sequence (a stray continuation byte, a sequence cut short by the end or
 * by a byte that does not continue it, a lead byte 0xF8 to 0xFF) is its
 * lead byte standing alone, copied unchanged.  An overlong form is read as
 * the character it spells (an overlong "A" becomes "a"); surrogates and
 * values above U+10FFFF have no case.  Every character is mapped by
 * Unicode 14's simple (one to one) lower-case mapping; characters that
 * change are written in shortest UTF-8, every other byte is copied as it
 * is.  No full case folding and no context: "İ" (U+0130) becomes "i",
 * "ẞ" (U+1E9E) becomes "ß", which stays, a final sigma stays final, and
 * titlecase digraphs such as "ǅ" become their lower case ("ǆ").
 *
 * Measure, then fill: the call writes through `needed` (when non-NULL) the
 * bytes of the result plus one for a terminating zero, and returns the
 * length of the result in bytes.  With `out` NULL nothing else is written;
 * otherwise `out` (of `out_len` bytes) receives the result and a zero byte.
 *
 * Returns the result's length, or -1 with, checked in this order (`out` is
 * left as it was on failure):
 *   "negative text length"                      QUARN_ERR_ARGUMENT
 *   "null text"                                 QUARN_ERR_ARGUMENT
 *   "negative buffer length"                    QUARN_ERR_ARGUMENT
 *   "the lower-case text takes more than INT_MAX bytes"
 *                                               QUARN_ERR_INPUT
 *   "output buffer holds B bytes, N needed"     QUARN_ERR_ARGUMENT
 *   "out of memory"                             QUARN_ERR_NO_MEMORY
 *   any other text                              QUARN_ERR_INTERNAL
 */
QUARN_API int quarn_lower_case(const char* text, int n_bytes, char* out, int out_len,
                               int* needed, int* code, char* err, int err_len);

/* ------------------------------------------------------------------------
 * Label times.  A decode can also give, for every beam, each label it
 * emitted with the frame where it was emitted and the last frame of its
 * run, so that the times of word pieces and characters can be rebuilt.
 * ------------------------------------------------------------------------ */

/*
 * quarn_decode_options_set_label_times() - non-zero asks every beam of the
 * decodes and streams using these options to record its labels' frames.
 * Default 0.  Everything else in the results (texts, word spans,
 * log-probabilities, scores, the order of the beams) is the same either
 * way; a stream gives what the one-shot decode gives, and
 * quarn_stream_best() gives the labels of its beam so far.  The getter
 * returns 0 or 1.
 */
QUARN_API void quarn_decode_options_set_label_times(quarn_decode_options* options,
                                                    int label_times);
QUARN_API int quarn_decode_options_get_label_times(const quarn_decode_options* options);

/*
 * quarn_result_label_sizes() - measure the labels of a result decoded with
 * label times.  Writes through `n_labels` (when non-NULL) the number of
 * labels over all beams.  Returns 0, or -1 with, writing nothing else:
 *   "null result"                               QUARN_ERR_ARGUMENT
 *   "the result was decoded without label times (see
 *   quarn_decode_options_set_label_times)"      QUARN_ERR_ARGUMENT
 *   "the result holds more labels than an int can count"
 *                                               QUARN_ERR_INPUT
 */
QUARN_API int quarn_result_label_sizes(const quarn_result* result, int* n_labels, int* code,
                                       char* err, int err_len);

/*
 * quarn_result_pack_labels() - copy the labels of a result decoded with
 * label times into the caller's buffers, beams best first, each beam's
 * labels in the order emitted.  Any buffer may be NULL to skip it:
 *   label_counts  n_beams ints (n_beams from quarn_sizes()): the number of
 *                 labels of each beam;
 *   columns       n_labels ints (from quarn_result_label_sizes()): the
 *                 score column of each label (never the blank; a word
 *                 separator such as " " is a label too);
 *   first_frames  n_labels ints: the frame where the label was emitted;
 *   last_frames   n_labels ints: the last frame of its run, that is of the
 *                 same column on the frames right after without a blank
 *                 between (>= the first frame).
 * A beam's runs are in order and do not overlap: each ends before the next
 * label's first frame, and a label emitted again right after itself has at
 * least one frame (a blank) between the two runs.  In a character
 * vocabulary, a word's span (quarn_pack()) runs from its first label's
 * first frame to one past its last label's last frame.  Buffer sizes are
 * not checked.  Returns 0, or -1 with the failures of
 * quarn_result_label_sizes(), writing nothing.
 */
QUARN_API int quarn_result_pack_labels(const quarn_result* result, int* label_counts,
                                       int* columns, int* first_frames, int* last_frames,
                                       int* code, char* err, int err_len);

/* ------------------------------------------------------------------------
 * Word confidences.  Every committed word of every final beam can carry a
 * confidence in [0, 1], an estimate of the probability that the word is
 * right under the whole decode (model, hotwords, closed vocabulary).
 *
 * Method: the final beams' ranking scores are normalised over the final
 * beams (exp(score - best), divided by their sum); a word's share is the
 * part held by the beams that have an equal word at an overlapping frame
 * span, its own beam included.  Without a language model the confidence is
 * that share: a word every final beam agrees on gets 1, and one that
 * rivals dispute gets less.  With a model the shares are too sure (its
 * terms sharpen the scores), so a fixed increasing map fitted on generated
 * print-recognition lines with an English 3-gram turns the share into the
 * confidence: 1 becomes 0.9689 (words every beam agrees on were right that
 * often), 0.5 about 0.27, and the order of words is kept.  It reads only
 * the final beams: with a beam width of 1 every confidence is 1 (0.9689
 * with a model).  A word is compared by its text when its beam's text
 * splits into as many words as it has spans; otherwise (labels holding
 * spaces) by the beam's whole text.  Measured calibration and
 * discrimination: bench/README.md, "Word confidences".
 * ------------------------------------------------------------------------ */

/*
 * quarn_decode_options_set_word_confidence() - non-zero asks the decodes
 * and streams using these options for word confidences.  Default 0.
 * Everything else in the results is the same either way, and a stream's
 * finished result holds what the one-shot decode's does.
 * quarn_stream_best() results hold none.  The getter returns 0 or 1.
 */
QUARN_API void quarn_decode_options_set_word_confidence(quarn_decode_options* options,
                                                        int word_confidence);
QUARN_API int quarn_decode_options_get_word_confidence(const quarn_decode_options* options);

/*
 * quarn_result_pack_confidences() - copy the word confidences of a result
 * decoded with them into `confidences`: n_frame_pairs doubles (from
 * quarn_sizes()), one per word span, in the order of quarn_pack()'s
 * frame_pairs (beams best first, oldest word first), each in [0, 1].
 * NULL `confidences` only checks.  The buffer size is not checked.
 * Returns 0, or -1 with, writing nothing:
 *   "null result"                               QUARN_ERR_ARGUMENT
 *   "the result holds no word confidences (see
 *   quarn_decode_options_set_word_confidence)"  QUARN_ERR_ARGUMENT
 */
QUARN_API int quarn_result_pack_confidences(const quarn_result* result, double* confidences,
                                            int* code, char* err, int err_len);

/* ------------------------------------------------------------------------
 * Endpoints: one stream for hours, cut into utterances.
 *
 * A segmenter is a stream that decides by itself where an utterance ends
 * (the speaker paused, or it grew too long), hands over each finished
 * utterance (a segment) as a result of its own, and goes on with the next
 * with a fresh search over the same decoder, decode options and hotwords.
 * Its memory does not grow with the length of the stream: it holds the
 * search of the segment in progress, at most max_length of its frames, and
 * the finished segments not yet taken.
 *
 * Non-speech.  A frame is non-speech when the probability of the blank
 * (plus that of the word delimiter, " " in a character vocabulary, when
 * delimiter_non_speech is set) is at least non_speech_threshold.  Frames
 * are natural-log probabilities as for quarn_decode(): the probability of a
 * column is exp of its score.
 *
 * Decoded text.  After each frame the rules look at the best beam of the
 * segment's search: "something decoded" means it has committed a word or
 * is spelling one.  A frame is quiet when its most probable column is the
 * blank or the word delimiter.  A frame boundary is "between words" when
 * the best beam has committed a word and, after a quiet frame, spells none,
 * or spells a word that began on the frame right after a quiet one (marker
 * vocabularies are between words only so): no label's run then crosses it.
 *
 * The rules, applied after each frame in this order (durations are turned
 * into frames by frame_seconds, rounding up, at least one frame):
 *  1. trailing_silence: the last frames, at least that long, are all
 *     non-speech and something is decoded: the segment ends after this
 *     frame (QUARN_SEGMENT_TRAILING_SILENCE).
 *  2. silence_without_text: the last frames, at least that long, are all
 *     non-speech and nothing is decoded: the frames are dropped without a
 *     segment and the search starts afresh.
 *  3. max_length: the segment holds that many frames.  With nothing
 *     decoded, they are dropped as in 2.  Otherwise the segment ends at the
 *     most recent frame boundary that was between words
 *     (QUARN_SEGMENT_MAX_LENGTH; at the current frame when there was none,
 *     which may cut a word);
 *     the frames after that point begin the next segment and are searched
 *     again from a fresh state.
 *
 * Exactness.  A segment's result is, beam for beam and bit for bit, what
 * quarn_decode_with_options() returns for exactly the segment's frames with
 * the same options (their context words replaced as
 * quarn_endpoint_rules_set_context_words() says, when it is set), except that every frame in it (word spans of
 * quarn_pack(), label times) is counted from the stream's start: add
 * first_frame to the one-shot result's frames to get the segment's.  Seconds
 * are frames times frame_seconds.  Word confidences and label times are
 * there when the options ask for them.  Two segments never share a frame;
 * frames between them were dropped by rule 2 or 3.
 * ------------------------------------------------------------------------ */

/* Endpoint rules for quarn_segmenter_begin(). */
typedef struct quarn_endpoint_rules quarn_endpoint_rules;

/* A stream cut into segments by endpoint rules. */
typedef struct quarn_segmenter quarn_segmenter;

/* Why a segment ended (quarn_segmenter_take()). */
#define QUARN_SEGMENT_TRAILING_SILENCE 1 /* rule 1 */
#define QUARN_SEGMENT_MAX_LENGTH 2       /* rule 3 */
#define QUARN_SEGMENT_END_OF_INPUT 3     /* quarn_segmenter_end_segment() */

/*
 * quarn_endpoint_rules_create() - endpoint rules holding the defaults:
 *   frame_seconds          0.02  (20 ms, the frame rate of wav2vec 2.0 and
 *                                 of most character CTC recognisers; set
 *                                 your recogniser's)
 *   trailing_silence       0.8 s (longer than the pauses inside a spoken
 *                                 sentence, short enough for a live
 *                                 caption to close promptly)
 *   silence_without_text   5.0 s (a stream that hears nothing is reset
 *                                 now and then, so that idle input costs
 *                                 nothing)
 *   max_length             20.0 s
 *   non_speech_threshold   0.9  (a frame counts as a pause only when the
 *                                 recogniser is confident of it, so the
 *                                 soft frames inside words never add up
 *                                 to a pause)
 *   delimiter_non_speech   1    (the word delimiter is no sound)
 *   context_words          0    (no context carried between segments)
 * Returns NULL only when out of memory.  Release with
 * quarn_endpoint_rules_free().  Setters store their value and never fail;
 * values are checked by quarn_segmenter_begin().  A setter given NULL does
 * nothing; a getter given NULL returns the default.  Rules may be released
 * once the segmenters they configure have begun.
 */
QUARN_API quarn_endpoint_rules* quarn_endpoint_rules_create(void);
QUARN_API void quarn_endpoint_rules_free(quarn_endpoint_rules* rules);

/* Seconds of one frame; positive and finite. */
QUARN_API void quarn_endpoint_rules_set_frame_seconds(quarn_endpoint_rules* rules,
                                                      double seconds);
QUARN_API double quarn_endpoint_rules_get_frame_seconds(const quarn_endpoint_rules* rules);
/* Rule 1, in seconds; positive (INFINITY: never). */
QUARN_API void quarn_endpoint_rules_set_trailing_silence(quarn_endpoint_rules* rules,
                                                         double seconds);
QUARN_API double quarn_endpoint_rules_get_trailing_silence(const quarn_endpoint_rules* rules);
/* Rule 2, in seconds; positive (INFINITY: never). */
QUARN_API void quarn_endpoint_rules_set_silence_without_text(quarn_endpoint_rules* rules,
                                                             double seconds);
QUARN_API double quarn_endpoint_rules_get_silence_without_text(
    const quarn_endpoint_rules* rules);
/* Rule 3, in seconds; positive and finite, at most INT_MAX frames.  It
 * bounds the frames a segmenter holds. */
QUARN_API void quarn_endpoint_rules_set_max_length(quarn_endpoint_rules* rules, double seconds);
QUARN_API double quarn_endpoint_rules_get_max_length(const quarn_endpoint_rules* rules);
/* The probability from which a frame is non-speech; in [0, 1]. */
QUARN_API void quarn_endpoint_rules_set_non_speech_threshold(quarn_endpoint_rules* rules,
                                                             double probability);
QUARN_API double quarn_endpoint_rules_get_non_speech_threshold(
    const quarn_endpoint_rules* rules);
/* Non-zero adds the word delimiter's probability to the blank's; the
 * getter returns 0 or 1.  Marker vocabularies have no delimiter. */
QUARN_API void quarn_endpoint_rules_set_delimiter_non_speech(quarn_endpoint_rules* rules,
                                                             int non_speech);
QUARN_API int quarn_endpoint_rules_get_delimiter_non_speech(const quarn_endpoint_rules* rules);
/*
 * quarn_endpoint_rules_set_context_words() - carry the language model's
 * context from one segment to the next: with n > 0, each segment after the
 * first is decoded with the last n words of the previous finished
 * segment's best text (split at spaces; all of them when it has fewer) as
 * its context words (quarn_decode_options_set_context_words()), in place
 * of those of the decode options, which the first segment uses.  Frames
 * dropped between two segments (rules 2 and 3) leave the context as it
 * was.  0, the default, is off: every segment uses the options' context
 * words.  Must not be negative.  It can help only when the utterances
 * continue one another; see bench/README.md for what it measured.
 * Without a language model it changes nothing.
 */
QUARN_API void quarn_endpoint_rules_set_context_words(quarn_endpoint_rules* rules, int n_words);
QUARN_API int quarn_endpoint_rules_get_context_words(const quarn_endpoint_rules* rules);

/*
 * quarn_segmenter_begin() - start a stream cut into segments, decoding with
 * `options` (NULL: the defaults; read as quarn_stream_begin_with_options()
 * reads them) under `rules` (NULL: the defaults).  Both may be released
 * once it has begun; the decoder must outlive it.  Used by one thread at a
 * time; any number of segmenters, streams and decodes may run on one
 * decoder at once.  Returns the segmenter, to be released with
 * quarn_segmenter_free(), or NULL with, checked in this order:
 *   "null decoder"                              QUARN_ERR_ARGUMENT
 *   "out of memory while setting options"       QUARN_ERR_NO_MEMORY
 *   "beam_width must be positive"               QUARN_ERR_ARGUMENT
 *   "frame_seconds must be a positive finite number",
 *   "trailing_silence must be positive",
 *   "silence_without_text must be positive",
 *   "max_length must be a positive finite number",
 *   "max_length holds more than INT_MAX frames",
 *   "non_speech_threshold must be between 0 and 1",
 *   "context_words must not be negative"
 *                                               QUARN_ERR_ARGUMENT
 *   "out of memory"                             QUARN_ERR_NO_MEMORY
 *   any other text                              QUARN_ERR_INTERNAL
 */
QUARN_API quarn_segmenter* quarn_segmenter_begin(const quarn_decoder* decoder,
                                                 const quarn_decode_options* options,
                                                 const quarn_endpoint_rules* rules, int* code,
                                                 char* err, int err_len);

/*
 * quarn_segmenter_push() - search `n_frames` more rows of `n_columns`
 * log-probabilities (as for quarn_stream_push()), applying the rules after
 * each frame.  Returns the number of finished segments waiting to be taken
 * (those that ended now and earlier ones not taken; 0 frames change
 * nothing), or -1 with:
 *   "null stream", "the stream failed earlier", "negative frame count",
 *   "null logits", "logits have C columns, vocabulary needs N"
 *                                               QUARN_ERR_ARGUMENT
 *   "too many frames for one stream" (more than INT_MAX frames in all, as
 *   word spans count from the stream's start), a table of the search is
 *   full                                        QUARN_ERR_INPUT
 *   "out of memory"                             QUARN_ERR_NO_MEMORY
 *   any other text                              QUARN_ERR_INTERNAL
 * After a failure part way the segmenter is failed: every later call but
 * quarn_segmenter_free() refuses with "the stream failed earlier".
 */
QUARN_API int quarn_segmenter_push(quarn_segmenter* segmenter, const float* logits,
                                   int n_frames, int n_columns, int* code, char* err,
                                   int err_len);

/*
 * quarn_segmenter_end_segment() - end the segment in progress, as at the
 * end of the input: with something decoded it becomes a finished segment
 * (QUARN_SEGMENT_END_OF_INPUT), otherwise its frames are dropped.  Frames
 * pushed later begin a new segment.  Returns the number of finished
 * segments waiting, or -1 with the failures of quarn_segmenter_push()
 * for the segmenter's state, "out of memory" or another text.
 */
QUARN_API int quarn_segmenter_end_segment(quarn_segmenter* segmenter, int* code, char* err,
                                          int err_len);

/* quarn_segmenter_waiting() - finished segments not yet taken; 0 for NULL. */
QUARN_API int quarn_segmenter_waiting(const quarn_segmenter* segmenter);

/* quarn_segmenter_frames() - frames pushed so far, over all segments; 0 for
 * NULL. */
QUARN_API int64_t quarn_segmenter_frames(const quarn_segmenter* segmenter);

/*
 * quarn_segmenter_take() - the oldest finished segment: a result (see
 * "Exactness" above) to be released with quarn_result_free(), removed from
 * the segmenter.  Writes through each non-NULL pointer the segment's first
 * frame and its end frame (exclusive), counted from the stream's start,
 * and why it ended (QUARN_SEGMENT_...).  Returns NULL, taking nothing, with:
 *   "null stream", "the stream failed earlier"  QUARN_ERR_ARGUMENT
 *   "no finished segment"                       QUARN_ERR_ARGUMENT
 *   "out of memory"                             QUARN_ERR_NO_MEMORY
 */
QUARN_API quarn_result* quarn_segmenter_take(quarn_segmenter* segmenter, int64_t* first_frame,
                                             int64_t* end_frame, int* ended_by, int* code,
                                             char* err, int err_len);

/*
 * quarn_segmenter_best() - the partial transcription of the segment in
 * progress, as quarn_stream_best() gives it for a stream of the segment's
 * frames, its frames counted from the stream's start (an empty text when
 * the segment has no frame yet).  Changes nothing.  Returns NULL with
 * "null stream", "the stream failed earlier" (QUARN_ERR_ARGUMENT) or "out
 * of memory" (QUARN_ERR_NO_MEMORY).
 */
QUARN_API quarn_result* quarn_segmenter_best(const quarn_segmenter* segmenter, int* code,
                                             char* err, int err_len);

/* quarn_segmenter_free() - release a segmenter and the segments not taken.
 * NULL is ignored. */
QUARN_API void quarn_segmenter_free(quarn_segmenter* segmenter);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUARN_H_ */
