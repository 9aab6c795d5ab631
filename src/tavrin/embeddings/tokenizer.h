#pragma once
// Text to token ids, for the encoder: WordPiece (BERT family, from vocab.txt and the tokenizer
// settings) and SentencePiece (XLM-RoBERTa family, with the fairseq id layout).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::embeddings {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // The ids of `text` with the model's leading and trailing special tokens, untruncated.
  virtual std::vector<std::int32_t> encode(std::string_view text) const = 0;
  // The ids of `text`, cut to at most `max_len` ids: the content is shortened and the special
  // tokens kept.
  std::vector<std::int32_t> encode(std::string_view text, std::size_t max_len) const;
  virtual std::int32_t pad_id() const = 0;
};

struct WordPieceSettings {
  bool lowercase = true;
  // Absent: follows `lowercase`.
  std::optional<bool> strip_accents = std::nullopt;
  bool tokenize_chinese_chars = true;
  std::string unk_token = "[UNK]";
  std::string cls_token = "[CLS]";
  std::string sep_token = "[SEP]";
  std::string pad_token = "[PAD]";
  std::size_t max_input_chars_per_word = 100;
};

// ModelLoadError when the vocabulary lacks a special token.
std::unique_ptr<Tokenizer> make_wordpiece(const std::filesystem::path& vocab_file, const WordPieceSettings& settings);

// A SentencePiece model laid out as fairseq numbers XLM-RoBERTa ids: <s> 0, <pad> 1, </s> 2,
// <unk> 3, every other piece at its SentencePiece id + 1.
std::unique_ptr<Tokenizer> make_xlmr_sentencepiece(const std::filesystem::path& model_file);

}  // namespace tavrin::embeddings
