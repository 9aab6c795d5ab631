// The `index` command's offer of semantic support: at a terminal, when the configured embedding
// model is not installed and the user has not declined for this repository, ask once; a yes
// downloads the model and builds the vector table at once, anything else is remembered as a no.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "tavrin/common/interrupt.h"
#include "tavrin/common/text.h"
#include "tavrin/conductor/cli.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/registry.h"

namespace fs = std::filesystem;

namespace tavrin::conductor::detail {

namespace {

const std::string PROMPT = "Install semantic search support for this repo? [y/N] ";

// One line from standard input: its text, or empty at end of input, on Ctrl-C or for bytes that
// are not UTF-8. The caller holds a SigintGuard from before the prompt is shown, so that a Ctrl-C
// typed as soon as the prompt appears is an answer rather than the end of the process. The flag is
// looked at between short waits rather than left to an interrupted read: a Ctrl-C that lands just
// before the read (or on another thread) interrupts nothing.
std::string read_answer() {
  std::string line;
  for (;;) {
    if (interrupt::requested()) return "";
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 100);
    if (polled < 0 && errno != EINTR) return "";
    if (polled <= 0) continue;
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    if (c == '\n') break;
    line.push_back(c);
  }
  return text::is_valid_utf8(line) ? line : "";
}

bool is_yes(const std::string& answer) {
  const std::string normalized = text::lower(text::strip(answer));
  return normalized == "y" || normalized == "yes";
}

// "12.3 MiB" style sizes for the progress line.
std::string mebibytes(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

bool semantic_extra_missing() {
  try {
    const embeddings::ModelIdentity identity = embeddings::default_model().identity();
    // A local model directory cannot be downloaded; the run's line says what is wrong with it.
    return !embeddings::is_local_model(identity) && !embeddings::model_installed(identity);
  } catch (const std::exception&) {
    return false;  // a model setting that cannot be used is no case for a download
  }
}

bool at_interactive_tty() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

bool install_semantic_model(const fs::path& repo_path) {
  const Console console = stderr_console;
  const bool show_progress = ::isatty(STDERR_FILENO) == 1;
  embeddings::ModelIdentity identity;
  std::string endpoint = embeddings::hf_endpoint();
  try {
    identity = embeddings::default_model().identity();
    embeddings::DownloadOptions options;
    if (show_progress) {
      // At most ten updates a second, plus the end of each file.
      options.on_progress = [last = std::chrono::steady_clock::time_point{}](const std::string& file, uint64_t done,
                                                                            uint64_t total) mutable {
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(100) && done != total) return;
        last = now;
        std::string line = "\rdownloading " + file + ": " + mebibytes(done);
        if (total > 0) line += " of " + mebibytes(total);
        std::cerr << line << "\x1b[K" << std::flush;
      };
    }
    embeddings::download_model(identity, options);
    if (show_progress) std::cerr << "\r\x1b[K" << std::flush;
    return true;
  } catch (const std::exception& e) {
    if (show_progress) std::cerr << "\r\x1b[K" << std::flush;
    // Nothing is recorded, so the next `index` at a terminal asks again.
    console("warning: semantic model download failed \xE2\x80\x94 index completed without semantic; tried: " +
            identity.model_name + "@" + identity.revision + " from " + endpoint + " (" + e.what() +
            "); run `tavrin index " + text::shell_quote(repo_path.string()) +
            "` in a terminal to try again, or set TAVRIN_EMBEDDING_MODEL to a local model directory");
    return false;
  }
}

void offer_semantic_support(const Args& args, const std::string& slug) {
  const Console console = stderr_console;
  if (!args.offer_semantic || !semantic_extra_missing() || !at_interactive_tty()) return;
  std::optional<registry::RegisteredRepo> row;
  {
    registry::Registry reg(config::registry_path());
    row = reg.get(slug);
  }
  // An explicit --semantic asks again after an earlier no.
  const bool asked_for = args.semantic.value_or(false);
  if (row && row->semantic_declined && !asked_for) return;
  std::string answer;
  {
    interrupt::SigintGuard guard;
    std::cout << PROMPT << std::flush;
    answer = read_answer();
  }
  if (!is_yes(answer)) {
    registry::Registry reg(config::registry_path());
    reg.set_semantic_declined(slug, true);
    return;
  }
  if (row && row->semantic_declined) {
    registry::Registry reg(config::registry_path());
    reg.set_semantic_declined(slug, false);
  }
  if (!install_semantic_model(resolve_path(fs::path(args.path)))) return;
  const std::vector<std::string> include = row ? row->semantic_include : std::vector<std::string>{};
  semantic::SemanticIndexReport report;
  // Semantic search is available only from a table that holds rows.
  if (run_semantic_stage(fs::path(args.path), slug, std::nullopt, include, console, &report) && report.rows > 0) {
    registry::Registry reg(config::registry_path());
    reg.mark_semantic_indexed(slug);
  }
}

}  // namespace tavrin::conductor::detail
