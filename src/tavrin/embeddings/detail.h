#pragma once
// The embedding module's own building blocks, shared by its files and reached by its tests.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/embeddings/embeddings.h"

namespace tavrin::embeddings::detail {

// Loads the model whose files are in `dir` with the native runtime. SemanticExtraMissingError when
// the runtime is not built in or the directory lacks the files a model needs; ModelLoadError when
// the files cannot be used.
std::unique_ptr<Encoder> load_native_encoder(const std::filesystem::path& dir);

// Whether `dir` holds what an installed model has: its config and its weights.
bool has_model_files(const std::filesystem::path& dir);

// A model name that names a local directory rather than a hub id.
bool is_local_model_name(const std::string& name);
std::filesystem::path local_model_path(const std::string& name);
// ValueError unless the hub id and revision can safely name a cache directory and a URL path.
void check_hub_id(const std::string& model_name, const std::string& revision);
// <models_root or the data directory's models/>/<org>--<name>/<revision>.
std::filesystem::path hub_cache_dir(const ModelIdentity& identity,
                                    const std::optional<std::filesystem::path>& models_root);

}  // namespace tavrin::embeddings::detail
