"""The fixed texts whose reference vectors are committed: code chunks with their context headers,
a query, non-ASCII text, and a text longer than any model's sequence limit."""

LONG_TEXT = "# file: src/big/generated_table.py\n" + "\n".join(
    f"ENTRY_{i} = compute_value({i}, scale=0.{i % 10}, label='row {i}')  # keep in sync" for i in range(400)
)

TEXTS = [
    "# file: src/tavrin/cache.py\n# symbol: LruCache.get\n"
    "def get(self, key):\n"
    "    \"\"\"Return the cached value and mark it as recently used.\"\"\"\n"
    "    with self._lock:\n"
    "        value = self._entries.pop(key)\n"
    "        self._entries[key] = value\n"
    "        return value\n",
    "# file: web/src/api/client.ts\n# symbol: fetchRepos\n"
    "export async function fetchRepos(base: string): Promise<Repo[]> {\n"
    "  const res = await fetch(`${base}/api/repos`);\n"
    "  if (!res.ok) throw new Error(`HTTP ${res.status}`);\n"
    "  return (await res.json()) as Repo[];\n"
    "}\n",
    "# file: core/src/main/java/org/example/Ledger.java\n# symbol: Ledger.post\n"
    "public synchronized void post(Entry entry) {\n"
    "    Objects.requireNonNull(entry, \"entry\");\n"
    "    balance = balance.add(entry.amount());\n"
    "    entries.add(entry);\n"
    "}\n",
    "where is the retry logic for failed HTTP requests",
    "# file: docs/notes_fr.md\n"
    "Numéro de série : À vérifier — caractères accentués, ß, Ωmega, 東京都の設定ファイル, emoji 🚀 ok.",
    "  leading and trailing blanks are stripped before tokenising  \n",
    LONG_TEXT,
]
