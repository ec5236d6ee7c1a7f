#!/bin/sh
# Fails unless the shared library exports exactly the quarn_ functions of the
# interface: the twelve core ones and the extended ones, listed below (a new
# function of the header is added here).
set -eu
lib=$1
expected="quarn_abi_version quarn_blank_id quarn_create quarn_create_with_lm
quarn_decode quarn_free quarn_has_kenlm quarn_n_columns quarn_pack
quarn_prepare quarn_result_free quarn_sizes
quarn_options_create quarn_options_destroy quarn_options_set_blank
quarn_options_set_lm_path quarn_options_set_words quarn_options_set_lm_weight
quarn_options_set_word_bonus quarn_options_set_unknown_word_score
quarn_options_set_sentence_boundaries quarn_options_set_lm_read_whole
quarn_options_set_closed_vocabulary quarn_options_set_model_words
quarn_create_with_options
quarn_create_sharing_model quarn_hotwords_create quarn_hotwords_free
quarn_decode_with_hotwords quarn_stream_begin quarn_stream_push
quarn_stream_frames quarn_stream_best quarn_stream_finish quarn_stream_free
quarn_options_free quarn_options_get_lm_weight quarn_options_get_word_bonus
quarn_options_get_unknown_word_score quarn_options_get_sentence_boundaries
quarn_decode_options_create quarn_decode_options_free
quarn_decode_options_set_beam_width quarn_decode_options_get_beam_width
quarn_decode_options_set_beam_threshold quarn_decode_options_get_beam_threshold
quarn_decode_options_set_token_threshold quarn_decode_options_get_token_threshold
quarn_decode_options_set_prune_history quarn_decode_options_get_prune_history
quarn_decode_options_set_hotwords quarn_decode_options_get_n_hotwords
quarn_decode_options_set_hotword_weight quarn_decode_options_get_hotword_weight
quarn_decode_options_set_hotword_set quarn_decode_options_get_hotword_set
quarn_workspace_create quarn_workspace_free
quarn_decode_options_set_workspace quarn_decode_options_get_workspace
quarn_decode_with_options quarn_stream_begin_with_options
quarn_create_sharing_model_with_options quarn_create_with_options_v2
quarn_hotwords_create_v2 quarn_stream_push_v2 quarn_stream_best_v2
quarn_stream_finish_v2
quarn_model_words quarn_lower_case
quarn_decode_options_set_label_times quarn_decode_options_get_label_times
quarn_result_label_sizes quarn_result_pack_labels
quarn_decode_options_set_word_confidence quarn_decode_options_get_word_confidence
quarn_result_pack_confidences"
# Defined dynamic symbols, without the version node itself (type A).
actual=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort)
want=$(echo $expected | tr ' ' '\n' | sort)
if [ "$actual" != "$want" ]; then
  echo "exported symbols differ from the C interface:"
  echo "--- expected"; echo "$want"
  echo "--- actual"; echo "$actual"
  exit 1
fi
echo "exports ok: $(echo "$actual" | wc -l) symbols"
