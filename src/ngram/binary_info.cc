/*
 * Fills a BinaryModelInfo from a KenLM binary model by mapping the file and copying its decoded
 * parameters. It returns false when the file does not begin like such a model, and it throws
 * LoadError from open when the model is damaged.
 */
#include <memory>

#include "ngram/binary_model.h"
#include "ngram/binary_writer.h"

namespace quarn {
namespace ngram {

bool read_binary_model_info(const std::string& path, BinaryModelInfo* info) {
  // Returning false lets a caller treat the file as something other than a binary model instead of
  // as an error.
  if (!is_binary_model_file(path)) return false;
  std::unique_ptr<Model::Binary> b = Model::Binary::open(path, LoadMethod::kMap);
  const kenlm::Parameters& p = b->parameters();
  info->type_name = kenlm::type_name(p.type);
  info->order = p.order;
  info->counts = p.counts;
  info->trie = p.is_trie();
  info->quantized = p.quantized();
  info->prob_bits = p.prob_bits;
  info->backoff_bits = p.backoff_bits;
  info->array_pointers = p.array_pointers();
  info->pointer_bits = p.pointer_bits;
  info->probing_multiplier = p.probing_multiplier;
  info->has_vocabulary = p.has_vocabulary;
  info->file_bytes = b->file_bytes();
  return true;
}

}  // namespace ngram
}  // namespace quarn
