# SCIP protobuf bindings: src/tavrin/proto/scip.proto compiled by protoc into the build tree.
# Included before tavrin_core exists, so the bindings are produced by a custom command and handed
# to the library as extra sources; consumers include "tavrin/proto/scip.pb.h".
set(TAVRIN_PROTO_OUT ${CMAKE_BINARY_DIR}/generated)
set(TAVRIN_SCIP_PROTO ${CMAKE_SOURCE_DIR}/src/tavrin/proto/scip.proto)
set(TAVRIN_SCIP_PB_CC ${TAVRIN_PROTO_OUT}/tavrin/proto/scip.pb.cc)
set(TAVRIN_SCIP_PB_H ${TAVRIN_PROTO_OUT}/tavrin/proto/scip.pb.h)

if(NOT Protobuf_PROTOC_EXECUTABLE)
  message(FATAL_ERROR "protoc not found: install protobuf-compiler")
endif()

file(MAKE_DIRECTORY ${TAVRIN_PROTO_OUT}/tavrin/proto)
add_custom_command(
  OUTPUT ${TAVRIN_SCIP_PB_CC} ${TAVRIN_SCIP_PB_H}
  COMMAND ${Protobuf_PROTOC_EXECUTABLE} --cpp_out=${TAVRIN_PROTO_OUT} -I${CMAKE_SOURCE_DIR}/src ${TAVRIN_SCIP_PROTO}
  DEPENDS ${TAVRIN_SCIP_PROTO}
  COMMENT "Generating SCIP protobuf bindings"
  VERBATIM)
# Generated code is not ours to keep warning-clean.
set_source_files_properties(${TAVRIN_SCIP_PB_CC} PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w")

list(APPEND TAVRIN_EXTRA_SOURCES ${TAVRIN_SCIP_PB_CC} ${TAVRIN_SCIP_PB_H})
list(APPEND TAVRIN_EXTRA_INCLUDES ${TAVRIN_PROTO_OUT})
