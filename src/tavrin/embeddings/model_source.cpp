// Where a model's files live: a local directory, or a hub id's revision in the models cache of the
// data directory.
#include <algorithm>
#include <cstdlib>

#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/embeddings/detail.h"
#include "tavrin/embeddings/embeddings.h"

namespace tavrin::embeddings {

namespace fs = std::filesystem;

namespace {

// A hub id like "org/name" also passes the later local check when a directory of that path exists,
// so this address matters only for names that are not local.
const std::string PUBLIC_HUB = "https://huggingface.co";

// Spelling out the ASCII ranges keeps the result independent of the locale. The slash is left out,
// so a name that passes stays one path component.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// One path component made of name characters, never "." or ".." or hidden.
bool is_safe_component(std::string_view part) {
  if (part.empty() || part.front() == '.') return false;
  return std::all_of(part.begin(), part.end(), is_name_char);
}

}  // namespace

namespace detail {

bool is_local_model_name(const std::string& name) {
  if (name.empty()) return false;
  // A name with an explicit path prefix counts as local even when nothing exists there, so a
  // mistyped path is reported as missing instead of being taken for a hub id.
  if (text::startswith(name, "/") || text::startswith(name, "./") || text::startswith(name, "../") ||
      text::startswith(name, "~/")) {
    return true;
  }
  // A bare name is local only if it is a directory relative to the working directory. The
  // error_code form returns false on failure instead of throwing.
  std::error_code ec;
  return fs::is_directory(name, ec);
}

fs::path local_model_path(const std::string& name) {
  if (text::startswith(name, "~/")) {
    const char* home = std::getenv("HOME");
    // Dropping both characters of "~/" matters: a remainder starting with a slash would be
    // absolute and replace the home directory in the join. Without HOME the tilde stays as
    // written.
    if (home != nullptr && *home != '\0') return fs::path(home) / name.substr(2);
  }
  return fs::path(name);
}

void check_hub_id(const std::string& model_name, const std::string& revision) {
  const auto parts = text::split(model_name, '/');
  // The parts become directory names in the cache, so "name" and "org/name" pass while "a/b/c" is
  // refused.
  if (parts.size() > 2 || !std::all_of(parts.begin(), parts.end(), is_safe_component)) {
    throw ValueError("invalid model name " + text::quote_literal(model_name) +
                     ": expected a hub id like 'org/name' or a local model directory");
  }
  if (!is_safe_component(revision)) {
    throw ValueError("invalid model revision " + text::quote_literal(revision) +
                     ": expected a commit hash, branch or tag name");
  }
}

fs::path hub_cache_dir(const ModelIdentity& identity, const std::optional<fs::path>& models_root) {
  check_hub_id(identity.model_name, identity.revision);
  std::string folder = identity.model_name;
  // For "org/name" at revision "main" the result is root/org--name/main.
  if (auto slash = folder.find('/'); slash != std::string::npos) folder.replace(slash, 1, "--");
  const fs::path root = models_root ? *models_root : config::models_dir();
  return root / folder / identity.revision;
}

bool has_model_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / "config.json", ec)) return false;
  return fs::is_regular_file(dir / "model.safetensors", ec) || fs::is_regular_file(dir / "pytorch_model.bin", ec);
}

}  // namespace detail

std::string hf_endpoint() {
  const char* value = std::getenv("TAVRIN_HF_ENDPOINT");
  if (value == nullptr || *value == '\0') return PUBLIC_HUB;
  // A value made only of slashes shrinks to a single one, because the loop stops at length 1.
  std::string endpoint(value);
  while (endpoint.size() > 1 && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

// For a local name the revision and models_root play no part. A malformed hub id throws
// ValueError.
fs::path model_dir(const ModelIdentity& identity, const std::optional<fs::path>& models_root) {
  if (detail::is_local_model_name(identity.model_name)) return detail::local_model_path(identity.model_name);
  return detail::hub_cache_dir(identity, models_root);
}

bool model_installed(const ModelIdentity& identity, const std::optional<fs::path>& models_root) {
  try {
    return detail::has_model_files(model_dir(identity, models_root));
  } catch (const ValueError&) {
    return false;
  }
}

bool is_local_model(const ModelIdentity& identity) { return detail::is_local_model_name(identity.model_name); }

// No value means either a hub model or a usable local directory; callers that must tell them apart
// need is_local_model.
std::optional<std::string> local_model_problem(const ModelIdentity& identity) {
  if (!is_local_model(identity)) return std::nullopt;
  const fs::path dir = detail::local_model_path(identity.model_name);
  if (detail::has_model_files(dir)) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return "does not exist";
  return "holds no embedding model (config.json with model.safetensors or pytorch_model.bin)";
}

}  // namespace tavrin::embeddings
