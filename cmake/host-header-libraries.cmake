# The tool's header-only libraries (CLI11, nlohmann/json) are installed for the build host, whose
# include directory a cross compiler must not search as a whole (its C library headers are the host's).
# A directory of links to just these libraries serves the cross build instead.
set(QLNIO_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QLNIO_HOST_HEADERS})
foreach(header CLI/CLI.hpp nlohmann/json.hpp)
  get_filename_component(library ${header} DIRECTORY)
  find_path(QLNIO_HOST_${library}_INCLUDE ${header} NO_CMAKE_FIND_ROOT_PATH)
  if(NOT QLNIO_HOST_${library}_INCLUDE)
    message(FATAL_ERROR "${header} not found on the build host (scripts/setup-packages installs it)")
  endif()
  file(CREATE_LINK ${QLNIO_HOST_${library}_INCLUDE}/${library} ${QLNIO_HOST_HEADERS}/${library} SYMBOLIC)
endforeach()
