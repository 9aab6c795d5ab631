#!/usr/bin/env bash
# Creates the throw-away Python environment that bench_embedding_throughput compares against:
# sentence-transformers on PyTorch (CPU use only) from PyPI, at pinned versions. PyPI's Linux
# PyTorch wheel brings its CUDA libraries along (several GB); they are installed but never used.
#   bench/embedding_reference_setup.sh [DIR]   (default: $TAVRIN_TOOLS_PREFIX/venvs/embedding-reference)
set -euo pipefail
PREFIX=${TAVRIN_TOOLS_PREFIX:-$HOME/.local/share/tavrin-tools}
DIR=${1:-$PREFIX/venvs/embedding-reference}
python3 -m venv "$DIR"
"$DIR/bin/pip" install --quiet --upgrade pip
"$DIR/bin/pip" install --quiet torch==2.15.0 transformers==4.57.3 sentence-transformers==5.1.2 \
  sentencepiece==0.2.3 protobuf==7.37.0
echo "reference environment ready: $DIR/bin/python"
