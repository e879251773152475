# The static debug libpython2.5 that embedded programs link. QUARNEL_LIBPYTHON25
# names a directory made by build_libpython.sh; when it is empty the library is
# built (or found in its cache) here, in the variant the build asks for: plain,
# asan (QUARNEL_SANITIZE) or fuzz (QUARNEL_FUZZ, clang).
set(QUARNEL_LIBPYTHON25 "" CACHE PATH "A libpython2.5 made by tests/embed/build_libpython.sh")
if(QUARNEL_FUZZ)
  set(embed_variant fuzz)
elseif(QUARNEL_SANITIZE)
  set(embed_variant asan)
else()
  set(embed_variant plain)
endif()
set(libpython_dir ${QUARNEL_LIBPYTHON25})
if(NOT libpython_dir)
  # Asked at every configuration: the answer is at once when the cache has it.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/build_libpython.sh)
  message(STATUS "libpython2.5 (${embed_variant}): building or finding it in the cache")
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/build_libpython.sh ${embed_variant}
                  OUTPUT_VARIABLE libpython_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE libpython_rc)
  if(NOT libpython_rc EQUAL 0)
    message(FATAL_ERROR "libpython2.5 (${embed_variant}) did not build (why: above). This build embeds "
      "an interpreter built from the CPython 2.5.6 source archive beside the project "
      "(../shared/cpython25/Python-2.5.6.tar.xz; the environment's QUARNEL_CPYTHON25_ARCHIVE names "
      "another, -DQUARNEL_LIBPYTHON25=DIR a library already built). To build only the module, "
      "configure with -DQUARNEL_PYTHON25=/path/to/python2.5.")
  endif()
endif()
set(PY25_EMBED_INCLUDE ${libpython_dir}/include/python2.5)
if(NOT EXISTS ${PY25_EMBED_INCLUDE}/Python.h OR NOT EXISTS ${libpython_dir}/lib/libpython2.5.a)
  message(FATAL_ERROR "no libpython2.5 in ${libpython_dir}")
endif()
file(STRINGS ${PY25_EMBED_INCLUDE}/pyconfig.h embed_pymalloc REGEX "^#define WITH_PYMALLOC")
message(STATUS "Embedding ${libpython_dir}")

# A program that embeds it: the whole library, its symbols exported (extension
# modules resolve the interpreter from the program), its headers and home.
find_package(Threads REQUIRED)
add_library(libpython25_embedded INTERFACE)
target_include_directories(libpython25_embedded SYSTEM INTERFACE ${PY25_EMBED_INCLUDE})
target_link_libraries(libpython25_embedded INTERFACE
  "-Wl,--whole-archive" ${libpython_dir}/lib/libpython2.5.a "-Wl,--no-whole-archive"
  Threads::Threads ${CMAKE_DL_LIBS} util m)
target_link_options(libpython25_embedded INTERFACE "LINKER:-E")
target_compile_definitions(libpython25_embedded INTERFACE
  QUARNEL_EMBED_PYTHONHOME="${libpython_dir}")

