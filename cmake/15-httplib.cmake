# cpp-httplib from Debian's libcpp-httplib-dev, which ships the header and a compiled library
# (found through pkg-config): the HTTP client of the zoekt web server's JSON API.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
list(APPEND TAVRIN_EXTRA_LIBS PkgConfig::HTTPLIB)
