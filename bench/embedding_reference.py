"""The reference side of bench_embedding_throughput: encodes the texts of a JSON file with
sentence-transformers (PyTorch on the CPU) and prints one JSON line with its throughput and peak
memory.

Usage: python embedding_reference.py MODEL_DIR TEXTS_JSON THREADS BATCH_SIZE MAX_SEQ_LENGTH"""
import json
import resource
import sys
import time


def main():
    model_dir, texts_file = sys.argv[1], sys.argv[2]
    threads, batch_size, max_seq = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    import torch
    torch.set_num_threads(threads)
    from sentence_transformers import SentenceTransformer

    with open(texts_file, encoding="utf-8") as f:
        texts = json.load(f)
    model = SentenceTransformer(model_dir, device="cpu")
    model.max_seq_length = max_seq
    model.encode(texts[:batch_size], batch_size=batch_size, normalize_embeddings=True)
    start = time.perf_counter()
    vectors = model.encode(texts, batch_size=batch_size, normalize_embeddings=True, convert_to_numpy=True)
    elapsed = time.perf_counter() - start
    print(json.dumps({
        "texts": len(texts),
        "seconds": elapsed,
        "texts_per_second": len(texts) / elapsed,
        "peak_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
        "first_vector": [float(x) for x in vectors[0]],
    }))


if __name__ == "__main__":
    main()
