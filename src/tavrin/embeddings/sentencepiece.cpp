// SentencePiece tokenization for XLM-RoBERTa models, through libsentencepiece, with the ids laid
// out as fairseq numbers them.
#if TAVRIN_SEMANTIC
#include <sentencepiece_processor.h>

#include "tavrin/embeddings/embeddings.h"
#include "tavrin/embeddings/tokenizer.h"

namespace tavrin::embeddings {

namespace {

constexpr std::int32_t BOS_ID = 0;
constexpr std::int32_t PAD_ID = 1;
constexpr std::int32_t EOS_ID = 2;
constexpr std::int32_t UNK_ID = 3;
// fairseq puts its four special tokens first; every SentencePiece id moves up by one (the
// SentencePiece <unk>, id 0, becomes fairseq's <unk>).
constexpr std::int32_t FAIRSEQ_OFFSET = 1;

class XlmrSentencePiece final : public Tokenizer {
 public:
  explicit XlmrSentencePiece(const std::filesystem::path& model_file) {
    const auto status = processor_.Load(model_file.string());
    if (!status.ok()) {
      throw ModelLoadError("cannot load the SentencePiece model " + model_file.string() + ": " + status.ToString());
    }
  }

  std::vector<std::int32_t> encode(std::string_view text) const override {
    std::vector<int> pieces;
    const auto status = processor_.Encode(std::string(text), &pieces);
    if (!status.ok()) throw RuntimeError("SentencePiece could not encode a text: " + status.ToString());
    std::vector<std::int32_t> ids;
    ids.reserve(pieces.size() + 2);
    ids.push_back(BOS_ID);
    for (int p : pieces) ids.push_back(p == processor_.unk_id() ? UNK_ID : p + FAIRSEQ_OFFSET);
    ids.push_back(EOS_ID);
    return ids;
  }

  std::int32_t pad_id() const override { return PAD_ID; }

 private:
  sentencepiece::SentencePieceProcessor processor_;
};

}  // namespace

std::unique_ptr<Tokenizer> make_xlmr_sentencepiece(const std::filesystem::path& model_file) {
  return std::make_unique<XlmrSentencePiece>(model_file);
}

}  // namespace tavrin::embeddings
#endif
