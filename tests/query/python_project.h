#pragma once
// A Python package with the shapes that real projects give their navigation: a module generated at
// build time that git ignores (`_version.py`, written before indexing) and that tracked code uses;
// a function whose body names classes, properties and functions without calling them and whose
// signature spans several lines; a decorated function; and a method with `@overload` stubs.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/git_repo.h"

namespace tavrin::querytest {

// The 0-based line of the `nth` (from 1) place where `needle` stands in `text`; -1 when it does not.
inline int64_t line_of(std::string_view text, std::string_view needle, int nth = 1) {
  size_t at = std::string_view::npos;
  for (size_t from = 0; nth > 0; --nth, from = at + 1) {
    at = text.find(needle, from);
    if (at == std::string_view::npos) return -1;
  }
  int64_t line = 0;
  for (size_t i = 0; i < at; ++i) line += text[i] == '\n' ? 1 : 0;
  return line;
}

inline constexpr const char* PYTHON_APP =
    "import functools\n"
    "import typing as t\n"
    "from typing import overload\n"
    "\n"
    "from pkg._version import VERSION, version_tuple\n"
    "\n"
    "\n"
    "class Response:\n"
    "    status_code = 200\n"
    "\n"
    "    def __init__(self, body):\n"
    "        self.body = body\n"
    "\n"
    "\n"
    "def helper(value):\n"
    "    return value\n"
    "\n"
    "\n"
    "@functools.lru_cache(maxsize=None)\n"
    "def make_response(\n"
    "    rv: t.Any,\n"
    "    status: int = 200,\n"
    ") -> Response:\n"
    "    if isinstance(rv, tuple):\n"
    "        rv = helper(rv[0])\n"
    "    try:\n"
    "        body = t.cast(Response, rv)\n"
    "    except TypeError:\n"
    "        body = None\n"
    "    wrapped = functools.update_wrapper(helper, make_response)\n"
    "    response = Response(body)\n"
    "    response.status_code = status\n"
    "    print(VERSION, version_tuple(), wrapped)\n"
    "    return response\n"
    "\n"
    "\n"
    "def describe():\n"
    "    return Response.status_code, VERSION\n"
    "\n"
    "\n"
    "class Context:\n"
    "    @overload\n"
    "    def invoke(self, callback: int) -> int: ...\n"
    "\n"
    "    @overload\n"
    "    def invoke(self, callback: str) -> str: ...\n"
    "\n"
    "    def invoke(self, callback):\n"
    "        return helper(make_response(callback))\n";

inline void write_python_project(testing::GitRepo& repo) {
  repo.write(".gitignore", "pkg/_version.py\n");
  repo.write("pkg/__init__.py", "");
  repo.write("pkg/app.py", PYTHON_APP);
  repo.add_all();
  repo.commit("package");
  // Generated at build time: present when the indexer runs, never tracked.
  repo.write("pkg/_version.py",
             "VERSION = \"1.2.3\"\n"
             "\n"
             "\n"
             "def version_tuple():\n"
             "    return tuple(VERSION.split(\".\"))\n");
}

}  // namespace tavrin::querytest
