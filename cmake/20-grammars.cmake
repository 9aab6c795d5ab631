# tree-sitter runtime and the seventeen grammars, compiled into one static library.
#
# Sources come from the npm packages pinned in third_party/grammars/package.json (exact versions,
# committed package-lock.json), installed with `npm ci` (install scripts never run; see .npmrc).
# package.json is the one place where versions are recorded: the static grammar registration
# (distribution, module, factory, version text, language function) is generated from it here.

set(TAVRIN_GRAMMARS_DIR ${CMAKE_SOURCE_DIR}/third_party/grammars)
set(TAVRIN_GRAMMARS_NODE_MODULES ${TAVRIN_GRAMMARS_DIR}/node_modules)
set(TAVRIN_GRAMMARS_STAMP ${TAVRIN_GRAMMARS_NODE_MODULES}/.tavrin-installed)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${TAVRIN_GRAMMARS_DIR}/package.json ${TAVRIN_GRAMMARS_DIR}/package-lock.json)

# --- install: `npm ci` unless node_modules already matches the lock -------------------------------
# The stamp holds the SHA-256 of package.json + package-lock.json as of the last successful install;
# setup.d/20-grammars.sh writes the same stamp.
file(SHA256 ${TAVRIN_GRAMMARS_DIR}/package.json tavrin_grammars_pkg_sha)
file(SHA256 ${TAVRIN_GRAMMARS_DIR}/package-lock.json tavrin_grammars_lock_sha)
set(tavrin_grammars_want "${tavrin_grammars_pkg_sha} ${tavrin_grammars_lock_sha}")
set(tavrin_grammars_have "")
if(EXISTS ${TAVRIN_GRAMMARS_STAMP})
  file(STRINGS ${TAVRIN_GRAMMARS_STAMP} tavrin_grammars_have LIMIT_COUNT 1)
endif()
if(NOT tavrin_grammars_have STREQUAL tavrin_grammars_want)
  find_program(TAVRIN_NPM npm)
  if(NOT TAVRIN_NPM)
    message(FATAL_ERROR "tree-sitter grammars are not installed and npm was not found; "
                        "run ./setup.sh (or ./setup.sh --only grammars)")
  endif()
  message(STATUS "Installing pinned tree-sitter grammars (npm ci in third_party/grammars)")
  execute_process(
    COMMAND ${TAVRIN_NPM} ci --ignore-scripts --no-audit --no-fund
    WORKING_DIRECTORY ${TAVRIN_GRAMMARS_DIR}
    RESULT_VARIABLE tavrin_npm_rc)
  if(NOT tavrin_npm_rc EQUAL 0)
    message(FATAL_ERROR "npm ci in third_party/grammars failed (${tavrin_npm_rc})")
  endif()
  file(WRITE ${TAVRIN_GRAMMARS_STAMP} "${tavrin_grammars_want}\n")
endif()

# --- the grammar table ---------------------------------------------------------------------------
# language | npm package | parser directory (inside the package) | C entry point |
# distribution | module | factory
set(TAVRIN_GRAMMAR_TABLE
  "python|tree-sitter-python|src|tree_sitter_python|tree-sitter-python|tree_sitter_python|language"
  "javascript|tree-sitter-javascript|src|tree_sitter_javascript|tree-sitter-javascript|tree_sitter_javascript|language"
  "typescript|tree-sitter-typescript|typescript/src|tree_sitter_typescript|tree-sitter-typescript|tree_sitter_typescript|language_typescript"
  "tsx|tree-sitter-typescript|tsx/src|tree_sitter_tsx|tree-sitter-typescript|tree_sitter_typescript|language_tsx"
  "java|tree-sitter-java|src|tree_sitter_java|tree-sitter-java|tree_sitter_java|language"
  "kotlin|@tree-sitter-grammars/tree-sitter-kotlin|src|tree_sitter_kotlin|tree-sitter-kotlin|tree_sitter_kotlin|language"
  "swift|tree-sitter-swift|src|tree_sitter_swift|tree-sitter-swift|tree_sitter_swift|language"
  "go|tree-sitter-go|src|tree_sitter_go|tree-sitter-go|tree_sitter_go|language"
  "ruby|tree-sitter-ruby|src|tree_sitter_ruby|tree-sitter-ruby|tree_sitter_ruby|language"
  "rust|tree-sitter-rust|src|tree_sitter_rust|tree-sitter-rust|tree_sitter_rust|language"
  "c|tree-sitter-c|src|tree_sitter_c|tree-sitter-c|tree_sitter_c|language"
  "cpp|tree-sitter-cpp|src|tree_sitter_cpp|tree-sitter-cpp|tree_sitter_cpp|language"
  "csharp|tree-sitter-c-sharp|src|tree_sitter_c_sharp|tree-sitter-c-sharp|tree_sitter_c_sharp|language"
  "php|tree-sitter-php|php/src|tree_sitter_php|tree-sitter-php|tree_sitter_php|language_php"
  "scala|tree-sitter-scala|src|tree_sitter_scala|tree-sitter-scala|tree_sitter_scala|language"
  "bash|tree-sitter-bash|src|tree_sitter_bash|tree-sitter-bash|tree_sitter_bash|language"
  "sql|@derekstride/tree-sitter-sql|src|tree_sitter_sql|tree-sitter-sql|tree_sitter_sql|language")

file(READ ${TAVRIN_GRAMMARS_DIR}/package.json tavrin_grammars_manifest)

# The installed version of an npm package, checked against the exact pin in package.json.
function(tavrin_grammar_version package out)
  string(JSON pinned ERROR_VARIABLE err GET "${tavrin_grammars_manifest}" dependencies ${package})
  if(err)
    message(FATAL_ERROR "third_party/grammars/package.json does not pin ${package}")
  endif()
  set(installed_json ${TAVRIN_GRAMMARS_NODE_MODULES}/${package}/package.json)
  if(NOT EXISTS ${installed_json})
    message(FATAL_ERROR "${package} is not installed in third_party/grammars/node_modules; "
                        "run ./setup.sh --only grammars")
  endif()
  file(READ ${installed_json} installed)
  string(JSON version GET "${installed}" version)
  if(NOT version STREQUAL pinned)
    message(FATAL_ERROR "${package} ${version} is installed but ${pinned} is pinned; "
                        "run ./setup.sh --only grammars")
  endif()
  set(${out} ${version} PARENT_SCOPE)
endfunction()

# Copies a third-party source into the build tree with one textual fix applied. The configuration
# fails when the text to fix is gone (a new release must be checked by hand). Pairs of old and new
# text follow; CMake lists split on semicolons, so a semicolon is written as @SEMI@.
function(tavrin_patch_source src dst)
  file(READ ${src} content)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args old new)
    string(REPLACE "@SEMI@" ";" old "${old}")
    string(REPLACE "@SEMI@" ";" new "${new}")
    string(FIND "${content}" "${old}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "cannot patch ${src}: text not found: ${old}")
    endif()
    string(REPLACE "${old}" "${new}" content "${content}")
  endwhile()
  file(WRITE ${dst}.tmp "${content}")
  configure_file(${dst}.tmp ${dst} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
endfunction()

set(TAVRIN_GRAMMARS_BUILD ${CMAKE_BINARY_DIR}/grammars)

# Third-party C: its own warnings are not ours; no debug info (the parse tables are huge).
set(TAVRIN_GRAMMAR_C_OPTIONS -w -g0)

# --- the runtime -----------------------------------------------------------------------------------
set(TAVRIN_TS_RUNTIME ${TAVRIN_GRAMMARS_NODE_MODULES}/tree-sitter/vendor/tree-sitter/lib)
tavrin_grammar_version(tree-sitter TAVRIN_TS_RUNTIME_VERSION)
add_library(tavrin_ts_runtime OBJECT ${TAVRIN_TS_RUNTIME}/src/lib.c)
target_include_directories(tavrin_ts_runtime PRIVATE ${TAVRIN_TS_RUNTIME}/include ${TAVRIN_TS_RUNTIME}/src)
target_compile_definitions(tavrin_ts_runtime PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
target_compile_options(tavrin_ts_runtime PRIVATE ${TAVRIN_GRAMMAR_C_OPTIONS})
set_target_properties(tavrin_ts_runtime PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF
  POSITION_INDEPENDENT_CODE ON)
set(tavrin_grammar_objects $<TARGET_OBJECTS:tavrin_ts_runtime>)

# --- the grammars ----------------------------------------------------------------------------------
set(tavrin_registration_externs "")
set(tavrin_registration_distributions "    {\"tree-sitter\", \"${TAVRIN_TS_RUNTIME_VERSION}\"},\n")
set(tavrin_registration_factories "")
set(tavrin_seen_distributions "")
foreach(entry IN LISTS TAVRIN_GRAMMAR_TABLE)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 language)
  list(GET fields 1 package)
  list(GET fields 2 subdir)
  list(GET fields 3 entry_point)
  list(GET fields 4 distribution)
  list(GET fields 5 module)
  list(GET fields 6 factory)
  tavrin_grammar_version(${package} version)
  set(src ${TAVRIN_GRAMMARS_NODE_MODULES}/${package}/${subdir})
  set(sources ${src}/parser.c)
  if(language STREQUAL "swift")
    # The scanner allocates its state with calloc(0, ...) and shifts a 32-bit 1 by up to 63 bits.
    tavrin_patch_source(${src}/scanner.c ${TAVRIN_GRAMMARS_BUILD}/swift/scanner.c
      "calloc(0, sizeof(struct ScannerState))" "calloc(1, sizeof(struct ScannerState))"
      "suppressing_symbols & 1 << suppressor" "suppressing_symbols & 1ULL << suppressor")
    list(APPEND sources ${TAVRIN_GRAMMARS_BUILD}/swift/scanner.c)
  elseif(language STREQUAL "sql")
    # Deserializing drops the previous tag without freeing it.
    tavrin_patch_source(${src}/scanner.c ${TAVRIN_GRAMMARS_BUILD}/sql/scanner.c
      "LexerState *state = (LexerState *)payload@SEMI@\n  state->start_tag = NULL@SEMI@\n  // A length of 1"
      "LexerState *state = (LexerState *)payload@SEMI@\n  free(state->start_tag)@SEMI@\n  state->start_tag = NULL@SEMI@\n  // A length of 1")
    list(APPEND sources ${TAVRIN_GRAMMARS_BUILD}/sql/scanner.c)
  elseif(EXISTS ${src}/scanner.c)
    # Compiled in place: some scanners include ../../common/scanner.h relatively.
    list(APPEND sources ${src}/scanner.c)
  endif()
  set(target tavrin_grammar_${language})
  add_library(${target} OBJECT ${sources})
  # Each grammar ships its own tree_sitter/parser.h for its ABI.
  target_include_directories(${target} PRIVATE ${src})
  target_compile_options(${target} PRIVATE ${TAVRIN_GRAMMAR_C_OPTIONS})
  set_target_properties(${target} PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
  list(APPEND tavrin_grammar_objects $<TARGET_OBJECTS:${target}>)

  string(APPEND tavrin_registration_externs "const TSLanguage* ${entry_point}(void);\n")
  string(APPEND tavrin_registration_factories
    "    {\"${module}\", \"${factory}\", &${entry_point}},\n")
  if(NOT distribution IN_LIST tavrin_seen_distributions)
    list(APPEND tavrin_seen_distributions ${distribution})
    string(APPEND tavrin_registration_distributions "    {\"${distribution}\", \"${version}\"},\n")
  endif()
endforeach()

add_library(tavrin_grammars STATIC ${tavrin_grammar_objects})
set_target_properties(tavrin_grammars PROPERTIES LINKER_LANGUAGE C)

# --- the static registration -------------------------------------------------------------------
set(TAVRIN_GRAMMAR_REGISTRATION ${CMAKE_BINARY_DIR}/generated/tavrin/syntax/grammar_registration.cpp)
file(CONFIGURE OUTPUT ${TAVRIN_GRAMMAR_REGISTRATION} @ONLY CONTENT
"// Generated by cmake/20-grammars.cmake from third_party/grammars/package.json. Do not edit.
#include \"tavrin/syntax/registration.h\"

extern \"C\" {
@tavrin_registration_externs@}

namespace tavrin::syntax::detail {

namespace {
const StaticDistribution DISTRIBUTIONS[] = {
@tavrin_registration_distributions@};
const StaticFactory FACTORY_FUNCTIONS[] = {
@tavrin_registration_factories@};
}  // namespace

std::span<const StaticDistribution> static_distributions() { return DISTRIBUTIONS; }
std::span<const StaticFactory> static_factories() { return FACTORY_FUNCTIONS; }

}  // namespace tavrin::syntax::detail
")

list(APPEND TAVRIN_EXTRA_SOURCES ${TAVRIN_GRAMMAR_REGISTRATION})
list(APPEND TAVRIN_EXTRA_INCLUDES ${TAVRIN_TS_RUNTIME}/include)
list(APPEND TAVRIN_EXTRA_LIBS tavrin_grammars)
