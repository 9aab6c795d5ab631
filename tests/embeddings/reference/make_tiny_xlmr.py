"""A tiny randomly initialised XLM-RoBERTa sentence-transformers model with a small SentencePiece
tokenizer, and its reference vectors, for the XLM-RoBERTa tests.

Usage: python make_tiny_xlmr.py OUT_DIR
Writes OUT_DIR/tiny-xlmr/ (model.safetensors, pytorch_model.bin in the zip format, the tokenizer
and the sentence-transformers files) and OUT_DIR/tiny_xlmr_reference.json."""
import json
import os
import shutil
import sys
import tempfile

import sentencepiece as spm
import torch
from sentence_transformers import SentenceTransformer, models
from transformers import XLMRobertaConfig, XLMRobertaModel, XLMRobertaTokenizer

from texts import TEXTS

CORPUS = TEXTS + [
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "def main(argv): return run(parse_args(argv)) if argv else usage()",
    "class Repository { constructor(path) { this.path = path; } }",
    "Les données sont enregistrées dans le répertoire du projet.",
    "Die Konfiguration wird beim Start aus der Datei gelesen.",
    "import os, sys, json; print(json.dumps({'ok': True}))",
]


def train_tokenizer(workdir):
    corpus = os.path.join(workdir, "corpus.txt")
    with open(corpus, "w", encoding="utf-8") as f:
        for _ in range(3):
            for text in CORPUS:
                for line in text.splitlines():
                    if line.strip():
                        f.write(line.strip() + "\n")
    prefix = os.path.join(workdir, "sp")
    spm.SentencePieceTrainer.train(
        input=corpus, model_prefix=prefix, vocab_size=400, model_type="unigram", character_coverage=1.0,
        bos_id=1, eos_id=2, unk_id=0, pad_id=-1, hard_vocab_limit=False, num_threads=1, seed_sentencepiece_size=100000,
    )
    return prefix + ".model"


def main():
    out = sys.argv[1]
    torch.manual_seed(1234)
    work = tempfile.mkdtemp()
    try:
        sp_model = train_tokenizer(work)
        tok_dir = os.path.join(work, "hf")
        tokenizer = XLMRobertaTokenizer(vocab_file=sp_model)
        tokenizer.save_pretrained(tok_dir)
        config = XLMRobertaConfig(
            vocab_size=len(tokenizer), hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
            intermediate_size=64, max_position_embeddings=130, type_vocab_size=1, pad_token_id=1,
            bos_token_id=0, eos_token_id=2, initializer_range=0.2, layer_norm_eps=1e-5,
        )
        model = XLMRobertaModel(config, add_pooling_layer=False).eval()
        model.save_pretrained(tok_dir, safe_serialization=True)

        transformer = models.Transformer(tok_dir, max_seq_length=128)
        pooling = models.Pooling(32, pooling_mode="cls")
        st = SentenceTransformer(modules=[transformer, pooling, models.Normalize()], device="cpu")
        model_dir = os.path.join(out, "tiny-xlmr")
        shutil.rmtree(model_dir, ignore_errors=True)
        st.save(model_dir, safe_serialization=True)
        for extra in ("tokenizer.json", "README.md"):
            if os.path.exists(os.path.join(model_dir, extra)):
                os.remove(os.path.join(model_dir, extra))
        # The same weights in PyTorch's zip checkpoint form.
        state = {k: v.contiguous() for k, v in st[0].auto_model.state_dict().items()}
        torch.save(state, os.path.join(model_dir, "pytorch_model.bin"))

        reloaded = SentenceTransformer(model_dir, device="cpu")
        reloaded.max_seq_length = 128
        vectors = reloaded.encode(TEXTS, batch_size=len(TEXTS), normalize_embeddings=True, convert_to_numpy=True)
        tok = reloaded.tokenizer
        counts = [len(ids) for ids in tok([t.strip() for t in TEXTS])["input_ids"]]
        ids = [tok(t.strip())["input_ids"] for t in TEXTS]
        # Texts of exactly 1024 and 1025 token ids, for the oversize count.
        sized = {}
        n = 1
        while len(tok(" ".join(["data"] * n))["input_ids"]) < 1000:
            n += 1
        for m in range(0, 200):
            for suffix in ("", ","):
                text = " ".join(["data"] * n + ["x"] * m) + suffix
                count = len(tok(text)["input_ids"])
                if count in (1024, 1025) and str(count) not in sized:
                    sized[str(count)] = text
            if len(sized) == 2:
                break
        doc = {
            "model": "tiny-xlmr",
            "max_seq_length": 128,
            "texts": TEXTS,
            "token_counts": counts,
            "token_ids": ids,
            "sized_texts": sized,
            "vectors": [[float(f"{x:.7g}") for x in v] for v in vectors.tolist()],
        }
        with open(os.path.join(out, "tiny_xlmr_reference.json"), "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
            f.write("\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
