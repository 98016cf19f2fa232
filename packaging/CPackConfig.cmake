# `make deb`: a Debian package of the program, its man page, its README and
# its copyright file. Its version is the project's.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME routelark)
set(CPACK_PACKAGE_VENDOR "The routelark authors")
set(CPACK_PACKAGE_CONTACT "The routelark authors <routelark@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "MCP server that lets an AI assistant manage a Caddy web server")
# CPack puts the summary first and indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "An MCP client (Claude Desktop, Claude Code, VS Code, Cursor...) starts
routelark and speaks JSON-RPC 2.0 to it on stdin and stdout. Its twenty
tools read or edit the running Caddy's configuration through Caddy's
admin API (over TCP or a unix socket): reverse-proxy sites, path routes,
headers, basic authentication, static file sites, and the configuration
as a whole. A read-only mode and a tool allow-list limit what the
assistant may do. /usr/share/doc/routelark/README.md.gz shows how to
register it with each client.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS caddy)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The program loads libcurl at its first exchange instead of linking it, so
# dpkg-shlibdeps cannot see libcurl in it. A probe linked with the same
# libcurl stands in for it: the package's dependencies are computed by
# dpkg-shlibdeps over the program and the probe together.
add_executable(libcurl_probe packaging/libcurl_probe.cc)
target_link_libraries(libcurl_probe PRIVATE PkgConfig::CURL)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/shlibdeps.cmake CONTENT "
set(dir \"${PROJECT_BINARY_DIR}/shlibdeps\")
file(MAKE_DIRECTORY \"\${dir}/debian\")
file(WRITE \"\${dir}/debian/control\" \"\")
execute_process(
  COMMAND dpkg-shlibdeps -O --ignore-missing-info
          \"$<TARGET_FILE:routelark>\" \"$<TARGET_FILE:libcurl_probe>\"
  WORKING_DIRECTORY \"\${dir}\"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR \"dpkg-shlibdeps: \${err}\")
endif()
string(REGEX REPLACE \"^.*Depends=\" \"\" out \"\${out}\")
string(STRIP \"\${out}\" CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/shlibdeps.cmake)

include(CPack)
