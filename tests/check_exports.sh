#!/bin/sh
# Fails unless the shared library exports exactly the twelve quarn_ functions.
set -eu
lib=$1
expected="quarn_abi_version quarn_blank_id quarn_create quarn_create_with_lm
quarn_decode quarn_free quarn_has_kenlm quarn_n_columns quarn_pack
quarn_prepare quarn_result_free quarn_sizes"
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
