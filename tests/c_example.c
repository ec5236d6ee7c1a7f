#include <stdio.h>
#include <stdlib.h>

#include "quarn.h"

int main(void) {
  /* Column order of the network's output; "" is the CTC blank. */
  const char* labels[] = {"", " ", "a", "b", "c"};
  char err[256] = "";
  quarn_decoder* decoder = quarn_create(labels, 5, err, sizeof err);
  if (!decoder) {
    fprintf(stderr, "create failed: %s\n", err);
    return 1;
  }

  /* Five frames of raw scores: c, a, b, blank, a. */
  float logits[5 * 5] = {
      0, 0, 0, 0, 9, /* c */
      0, 0, 9, 0, 0, /* a */
      0, 0, 0, 9, 0, /* b */
      9, 0, 0, 0, 0, /* blank */
      0, 0, 9, 0, 0, /* a */
  };
  quarn_prepare(logits, 5, quarn_n_columns(decoder));

  quarn_result* result =
      quarn_decode(decoder, logits, 5, quarn_n_columns(decoder),
                   /*beam_width=*/16, /*beam_threshold=*/-10.0,
                   /*token_threshold=*/-5.0, /*prune_history=*/0,
                   /*hotword_weight=*/0.0, NULL, 0, err, sizeof err);
  if (!result) {
    fprintf(stderr, "decode failed: %s\n", err);
    quarn_free(decoder);
    return 1;
  }

  /* Measure, allocate, pack: every buffer belongs to the caller. */
  int n_beams = 0, n_pairs = 0, text_bytes = 0;
  quarn_sizes(result, &n_beams, &n_pairs, &text_bytes);
  char* texts = malloc((size_t)text_bytes + 1);
  int* counts = malloc(sizeof(int) * ((size_t)n_beams + 1));
  int* pairs = malloc(sizeof(int) * (2 * (size_t)n_pairs + 1));
  double* log_probs = malloc(sizeof(double) * ((size_t)n_beams + 1));
  double* scores = malloc(sizeof(double) * ((size_t)n_beams + 1));
  if (!texts || !counts || !pairs || !log_probs || !scores) return 1;
  quarn_pack(result, texts, counts, pairs, log_probs, scores);
  quarn_result_free(result);
  quarn_free(decoder);

  const char* text = texts;
  int pair = 0;
  for (int i = 0; i < n_beams; ++i) {
    printf("%d. \"%s\" log_prob %.3f score %.3f words", i + 1, text,
           log_probs[i], scores[i]);
    for (int k = 0; k < counts[i]; ++k, ++pair)
      printf(" [%d,%d)", pairs[2 * pair], pairs[2 * pair + 1]);
    printf("\n");
    while (*text) ++text;
    ++text; /* past the zero byte */
  }
  int ok = n_beams > 0 && texts[0] == 'c' && texts[1] == 'a' &&
           texts[2] == 'b' && texts[3] == 'a' && texts[4] == '\0';
  free(texts);
  free(counts);
  free(pairs);
  free(log_probs);
  free(scores);
  return ok ? 0 : 1;
}
