"""Reference vectors of all-MiniLM-L6-v2 from sentence-transformers, for the parity test.

Usage: python make_minilm_reference.py MODEL_DIR OUT_JSON
The sequence limit is the one the native runtime uses for this model: the smaller of 1024 and the
model's 512 positions."""
import json
import sys

import torch
from sentence_transformers import SentenceTransformer

from texts import TEXTS


def main():
    model_dir, out = sys.argv[1], sys.argv[2]
    torch.manual_seed(0)
    model = SentenceTransformer(model_dir, device="cpu")
    model.max_seq_length = 512
    vectors = model.encode(TEXTS, batch_size=len(TEXTS), normalize_embeddings=True, convert_to_numpy=True)
    counts = [len(ids) for ids in model.tokenizer([t.strip() for t in TEXTS])["input_ids"]]
    doc = {
        "model": "all-MiniLM-L6-v2",
        "max_seq_length": 512,
        "texts": TEXTS,
        "token_counts": counts,
        "vectors": [[float(f"{x:.7g}") for x in v] for v in vectors.tolist()],
    }
    with open(out, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
