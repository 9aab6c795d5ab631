# The embedding runtime, compiled in: Eigen and OpenBLAS for the encoder, libsentencepiece for
# XLM-RoBERTa tokenizers, libcurl for model downloads (Debian's libeigen3-dev, libopenblas-dev,
# libsentencepiece-dev, libcurl4-openssl-dev). With TAVRIN_SEMANTIC off the embeddings module
# still builds, and loading a model fails as "not installed".
option(TAVRIN_SEMANTIC "Build the native sentence-embedding runtime" ON)
if(TAVRIN_SEMANTIC)
  find_package(Eigen3 3.3 REQUIRED NO_MODULE)
  find_package(CURL REQUIRED)
  pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
  pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET sentencepiece)
  # OpenBLAS is opened when the first encoder is built (see encoder.cpp): only its headers here.
  add_library(tavrin_openblas_headers INTERFACE)
  target_include_directories(tavrin_openblas_headers SYSTEM INTERFACE ${OPENBLAS_INCLUDE_DIRS})
  list(APPEND TAVRIN_EXTRA_LIBS Eigen3::Eigen tavrin_openblas_headers PkgConfig::SENTENCEPIECE CURL::libcurl
       ${CMAKE_DL_LIBS})
  add_compile_definitions(TAVRIN_SEMANTIC=1)
  # Debian's libsentencepiece carries its own copy of protobuf and exports it; a shared libprotobuf
  # in the same process would bind to some of those symbols and crash at start-up. Linking protobuf
  # statically keeps our copy private to our programs.
  find_library(TAVRIN_PROTOBUF_STATIC NAMES libprotobuf.a REQUIRED)
  foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_DEBUG)
    set_property(TARGET protobuf::libprotobuf PROPERTY ${prop} "${TAVRIN_PROTOBUF_STATIC}")
  endforeach()
else()
  add_compile_definitions(TAVRIN_SEMANTIC=0)
endif()
