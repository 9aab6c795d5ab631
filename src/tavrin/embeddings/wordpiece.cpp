// WordPiece as BERT models expect it: the text is cleaned (control characters dropped, white space
// made blanks), CJK ideographs are set apart, accents stripped and letters lower-cased when the
// model is uncased; it is split at white space and around every punctuation character; each word
// becomes its longest vocabulary prefix followed by "##" continuations, or the unknown token when
// it cannot be covered.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <unordered_map>

#include "tavrin/common/fileio.h"
#include "tavrin/common/text.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/embeddings/tokenizer.h"

namespace tavrin::embeddings {

namespace {

bool is_bert_whitespace(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Tab, newline and carriage return are control characters by Unicode category, so they are let
// through first. normalize() asks this before is_bert_whitespace(), and without the exception
// "a\tb" would become "ab" instead of "a b". Other white space of the control category, such as
// the vertical tab, is dropped that way.
bool is_bert_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE: return true;
    default: return false;
  }
}

bool is_bert_punctuation(char32_t c) {
  // These ASCII ranges also take in characters that Unicode classes as symbols, such as "$", "+",
  // "<", "^" and "~". The category switch below would miss them and leave "a+b" as one word.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION: return true;
    default: return false;
  }
}

// Ideographs only: kana and Hangul lie outside these ranges, so normalize() does not set them
// apart.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Canonical decomposition without the non-spacing marks.
std::u32string strip_accents(const std::u32string& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  // When ICU reports a failure the text goes on with its accents rather than failing the encoding.
  if (U_FAILURE(status)) return s;
  const icu::UnicodeString decomposed =
      nfd->normalize(icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()),
                                                   static_cast<int32_t>(s.size())),
                     status);
  if (U_FAILURE(status)) return s;
  std::u32string out;
  out.reserve(s.size());
  for (int32_t i = 0; i < decomposed.length();) {
    // Indexes count UTF-16 units, so the step must be a whole code point to keep surrogate pairs
    // together.
    const UChar32 c = decomposed.char32At(i);
    i = decomposed.moveIndex32(i, 1);
    // The result is not recomposed: "é" becomes "e" plus U+0301 and loses the mark, while a Hangul
    // syllable stays split into its jamo.
    if (u_charType(c) != U_NON_SPACING_MARK) out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Each character's full lower-case mapping on its own (no context rules).
void append_lower(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  // One code point needs at most two UTF-16 units, which the unchecked append below relies on.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status)) {
    out.push_back(c);
    return;
  }
  // One character can lower-case to several: U+0130 gives "i" followed by U+0307. A capital sigma
  // gives the ordinary small sigma even at the end of a word, because it is mapped alone.
  for (int32_t i = 0; i < n;) {
    UChar32 lc;
    U16_NEXT(dst, i, n, lc);
    out.push_back(static_cast<char32_t>(lc));
  }
}

class WordPiece final : public Tokenizer {
 public:
  WordPiece(std::unordered_map<std::string, std::int32_t> vocab, WordPieceSettings settings)
      : vocab_(std::move(vocab)), settings_(std::move(settings)) {
    // Looking the special tokens up here makes a vocabulary without one of them fail at load time,
    // so encode() can use the ids unchecked. The parameters have been moved from, hence the reads
    // from the members.
    unk_ = special(settings_.unk_token);
    cls_ = special(settings_.cls_token);
    sep_ = special(settings_.sep_token);
    pad_ = special(settings_.pad_token);
  }

  std::vector<std::int32_t> encode(std::string_view text) const override {
    // The ids are framed by the cls and sep ids, so empty text still yields two.
    std::vector<std::int32_t> ids{cls_};
    std::string word;
    for (const auto& w : words(normalize(text))) {
      word = text::from_u32(w);
      // The limit counts code points, not the UTF-8 bytes of `word`; a word of exactly the limit
      // is still split into pieces.
      if (w.size() > settings_.max_input_chars_per_word) {
        ids.push_back(unk_);
      } else {
        append_pieces(word, ids);
      }
    }
    ids.push_back(sep_);
    return ids;
  }

  std::int32_t pad_id() const override { return pad_; }

 private:
  std::int32_t special(const std::string& token) const {
    const auto it = vocab_.find(token);
    if (it == vocab_.end()) throw ModelLoadError("the WordPiece vocabulary has no " + token + " token");
    return it->second;
  }

  std::u32string normalize(std::string_view text) const {
    const std::u32string in = text::to_u32(text);
    std::u32string cleaned;
    cleaned.reserve(in.size());
    for (char32_t c : in) {
      // U+FFFD is named because its category is a symbol, which is_bert_control() does not cover.
      if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
      if (is_bert_whitespace(c)) {
        cleaned.push_back(' ');
      } else if (settings_.tokenize_chinese_chars && is_cjk(c)) {
        // The blanks make words() cut here: "ab中c" gives "ab", "中" and "c".
        cleaned.push_back(' ');
        cleaned.push_back(c);
        cleaned.push_back(' ');
      } else {
        cleaned.push_back(c);
      }
    }
    // An explicit strip_accents setting wins; when unset it follows lowercase.
    if (settings_.strip_accents.value_or(settings_.lowercase)) cleaned = strip_accents(cleaned);
    if (!settings_.lowercase) return cleaned;
    std::u32string lowered;
    lowered.reserve(cleaned.size());
    for (char32_t c : cleaned) append_lower(lowered, c);
    return lowered;
  }

  // Split at white space (dropped) and around punctuation (each its own word).
  static std::vector<std::u32string> words(const std::u32string& s) {
    std::vector<std::u32string> out;
    std::u32string current;
    for (char32_t c : s) {
      if (is_bert_whitespace(c)) {
        if (!current.empty()) out.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        current.clear();
      } else if (is_bert_punctuation(c)) {
        if (!current.empty()) out.push_back(std::move(current));
        current.clear();
        out.push_back(std::u32string(1, c));
      } else {
        current.push_back(c);
      }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
  }

  // Greedy longest-prefix pieces of one word; the whole word is the unknown token when any part
  // cannot be matched.
  void append_pieces(const std::string& word, std::vector<std::int32_t>& ids) const {
    // Remembers where this word's ids begin, so that a later failure can drop the pieces already
    // added.
    const std::size_t first = ids.size();
    std::string candidate;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      // Vocabulary ids count up from 0, so -1 can mark "no match".
      std::int32_t found = -1;
      while (end > start) {
        candidate.assign(start > 0 ? "##" : "");
        candidate.append(word, start, end - start);
        if (auto it = vocab_.find(candidate); it != vocab_.end()) {
          found = it->second;
          break;
        }
        // For "né" (bytes 6E C3 A9) `end` goes from 3 past the continuation byte at 2 to 1,
        // leaving "n" as the next candidate.
        do --end;  // step back one whole UTF-8 character
        while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
      }
      if (found < 0) {
        ids.resize(first);
        ids.push_back(unk_);
        return;
      }
      ids.push_back(found);
      // A match has `end` > `start`, so each round advances. Earlier choices are not revisited,
      // even if a shorter piece would have let the rest match.
      start = end;
    }
  }

  std::unordered_map<std::string, std::int32_t> vocab_;
  WordPieceSettings settings_;
  std::int32_t unk_ = 0, cls_ = 0, sep_ = 0, pad_ = 0;
};

}  // namespace

std::vector<std::int32_t> Tokenizer::encode(std::string_view text, std::size_t max_len) const {
  std::vector<std::int32_t> ids = encode(text);
  // Truncation keeps the closing id: ten ids with a max_len of 4 become the first three plus the
  // tenth. Below 2 there is no room for both an opening and a closing id, and the list is left
  // whole.
  if (ids.size() > max_len && max_len >= 2) {
    const std::int32_t last = ids.back();
    ids.resize(max_len - 1);
    ids.push_back(last);
  }
  return ids;
}

std::unique_ptr<Tokenizer> make_wordpiece(const std::filesystem::path& vocab_file, const WordPieceSettings& settings) {
  const std::string content = fileio::read_file(vocab_file);
  std::unordered_map<std::string, std::int32_t> vocab;
  std::int32_t id = 0;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string token = content.substr(pos, end - pos);
    if (!token.empty() && token.back() == '\r') token.pop_back();
    // A token's id is its zero-based line number. The counter advances for blank and repeated
    // lines too, so later ids stay aligned with the file; a repeated token keeps its first id.
    vocab.emplace(std::move(token), id++);
    // After a final newline `pos` equals the size and the loop ends, so no empty token is added
    // for it.
    pos = end + 1;
  }
  return std::make_unique<WordPiece>(std::move(vocab), settings);
}

}  // namespace tavrin::embeddings
