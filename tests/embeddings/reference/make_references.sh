#!/usr/bin/env bash
# Regenerates the committed reference fixtures in tests/embeddings/fixtures: vectors of the test
# model (all-MiniLM-L6-v2, installed by ./setup.sh --only test-model) and the tiny XLM-RoBERTa
# model with its vectors, all computed by sentence-transformers in a throw-away virtual environment
# (removed afterwards unless REFERENCE_VENV names one to reuse).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FIXTURES="$HERE/../fixtures"
PREFIX=${TAVRIN_TOOLS_PREFIX:-$HOME/.local/share/tavrin-tools}
MODEL="$PREFIX/models/all-MiniLM-L6-v2"
[ -f "$MODEL/model.safetensors" ] || { echo "the test model is missing: run ./setup.sh --only test-model" >&2; exit 1; }
VENV=${REFERENCE_VENV:-}
if [ -z "$VENV" ]; then
  VENV=$(mktemp -d)
  trap 'rm -rf "$VENV"' EXIT
  "$HERE/../../../bench/embedding_reference_setup.sh" "$VENV"
fi
cd "$HERE"
"$VENV/bin/python" make_minilm_reference.py "$MODEL" "$FIXTURES/minilm_reference.json"
rm -rf "$FIXTURES/tiny-xlmr"
"$VENV/bin/python" make_tiny_xlmr.py "$FIXTURES"
