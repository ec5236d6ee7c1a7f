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
 *    successful call never writes to `err`.
 *  - Ownership.  The caller keeps every array it passes; the library copies
 *    what it keeps.  Handles returned by the library are released only by
 *    their own release function.
 *  - Threads.  The library starts no threads, takes no locks, keeps no global
 *    mutable state and performs no I/O except reading the language model file
 *    in quarn_create_with_lm().  A decoder handle is read-only after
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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUARN_H_ */
