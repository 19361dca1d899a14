# Install rules and packages: the library with its header, a CMake package config (imported
# target VELMLog::VELMLog), a pkg-config file, the tools and, on Linux, their manual pages.
# Every file belongs to one component: runtime (the module), development (header, import
# libraries, CMake and pkg-config files), tools (the tools and what an operator installs with
# them) and debug (the debug information of the binaries). CPack makes a Debian package of each
# component of the Linux build, and of the Windows build a zip of the first three and a zip of
# the debug information.
include(CMakePackageConfigHelpers)

# Install rules that name no component belong with the tools.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME tools)
set(VELM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VELMLog)

install(TARGETS VELMLog EXPORT VELMLogTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/velmlog.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT VELMLogTargets NAMESPACE VELMLog:: DESTINATION ${VELM_CMAKE_DIR}
  COMPONENT development)
# The config also knows the MSVC import library (lib/VELMLog.lib of the Windows package), which a
# project built by MSVC or clang-cl links in place of MinGW's.
configure_package_config_file(packaging/VELMLogConfig.cmake.in
  ${CMAKE_BINARY_DIR}/VELMLogConfig.cmake INSTALL_DESTINATION ${VELM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VELMLogConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VELMLogConfig.cmake ${CMAKE_BINARY_DIR}/VELMLogConfigVersion.cmake
  DESTINATION ${VELM_CMAKE_DIR} COMPONENT development)
# The pkg-config file finds the prefix from where it lies, so the tree may be installed anywhere.
file(RELATIVE_PATH VELM_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(packaging/velmlog.pc.in ${CMAKE_BINARY_DIR}/velmlog.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/velmlog.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

install(TARGETS ${VELM_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# The debug information of a binary goes into a file of its own (objcopy --only-keep-debug),
# installed by the debug component; the installed binary (stripped in the packages) names that
# file in its debug link. On Linux the file lies where debuggers look it up by the binary's build
# id, lib/debug/.build-id/<xx>/<rest of the id>.debug under the prefix; on Windows beside the DLL.
add_custom_target(velm_debug_files ALL)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/debug)
function(velm_split_debug target component installed_dir debug_name)
  set(debug ${CMAKE_BINARY_DIR}/debug/${debug_name})
  add_custom_command(OUTPUT ${debug}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
    DEPENDS ${target} VERBATIM)
  add_custom_target(velm_debug_${target} DEPENDS ${debug})
  add_dependencies(velm_debug_files velm_debug_${target})
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.gnu_debuglink
      \"--add-gnu-debuglink=${debug}\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${installed_dir}/$<TARGET_FILE_NAME:${target}>\"
      COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT ${component})
  if(WIN32)
    install(FILES ${debug} DESTINATION ${installed_dir} COMPONENT debug)
  else()
    install(CODE "execute_process(COMMAND readelf -n \"${debug}\" OUTPUT_VARIABLE notes
        ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
      if(NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
        message(FATAL_ERROR \"${debug} has no build id\")
      endif()
      file(INSTALL \"${debug}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${CMAKE_MATCH_1}\"
        RENAME \"\${CMAKE_MATCH_2}.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
      COMPONENT debug)
  endif()
endfunction()

set(CPACK_PACKAGE_NAME velmlog)
set(CPACK_PACKAGE_VENDOR "VELM")
set(CPACK_PACKAGE_CONTACT "VELM agent team <velm@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Logging module of the VELM endpoint agent")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # An import library for MSVC linkers, made from the export table; the MinGW one comes with the
  # link. LLVM's dlltool writes the short import members that MSVC's own lib.exe writes (linkers
  # that check /SAFESEH accept them); binutils' dlltool serves too, for links with /SAFESEH:NO.
  find_program(VELM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 ${CMAKE_CXX_COMPILER_TARGET}-dlltool
    i686-w64-mingw32-dlltool REQUIRED)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/VELMLog.lib
    COMMAND ${VELM_DLLTOOL} -m i386 -D VELMLog.dll -d ${CMAKE_SOURCE_DIR}/module/velmlog.def
      -l ${CMAKE_BINARY_DIR}/VELMLog.lib
    DEPENDS ${CMAKE_SOURCE_DIR}/module/velmlog.def VERBATIM)
  add_custom_target(velm_msvc_import_lib ALL DEPENDS ${CMAKE_BINARY_DIR}/VELMLog.lib)
  install(FILES ${CMAKE_BINARY_DIR}/VELMLog.lib module/velmlog.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  install(FILES packaging/README-windows.txt DESTINATION . RENAME README.txt COMPONENT runtime)

  velm_split_debug(VELMLog runtime ${CMAKE_INSTALL_BINDIR} VELMLog.dll.debug)

  # VELMLog-<version>-win32.zip holds everything but the debug information, which is
  # VELMLog-<version>-win32-debug.zip.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENTS_ALL runtime development tools debug)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_FILE_NAME VELMLog-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_MODULE_FILE_NAME VELMLog-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_DEBUG_FILE_NAME VELMLog-${PROJECT_VERSION}-win32-debug)
  include(CPack)
  cpack_add_component_group(module)
  cpack_add_component(runtime GROUP module)
  cpack_add_component(development GROUP module)
  cpack_add_component(tools GROUP module)
  cpack_add_component(debug)
else()
  velm_split_debug(VELMLog runtime ${CMAKE_INSTALL_LIBDIR} libVELMLog.so.${PROJECT_VERSION}.debug)
  foreach(tool ${VELM_TOOLS})
    velm_split_debug(${tool} tools ${CMAKE_INSTALL_BINDIR} ${tool}.debug)
  endforeach()
  if(VELM_MAN_PAGES)
    install(FILES ${VELM_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
  # Examples for an operator to adapt: logrotate rules for the trace, a systemd unit for the
  # service host.
  install(FILES packaging/velmlog.logrotate packaging/velm-agent.service
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tools)

  # Debian packages: libvelmlog1 (the module), libvelmlog-dev (building against it) and
  # velmlog-tools, each with its copyright file and changelog, and velmlog-dbg, the debug
  # information of the module and the tools.
  set(VELM_DEB_RELEASE 1)
  execute_process(COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
  foreach(component runtime development tools debug)
    set(package_runtime libvelmlog${PROJECT_VERSION_MAJOR})
    set(package_development libvelmlog-dev)
    set(package_tools velmlog-tools)
    set(package_debug velmlog-dbg)
    set(package ${package_${component}})
    string(TOUPPER ${component} COMPONENT)
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
    install(FILES packaging/debian/copyright ${CMAKE_BINARY_DIR}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development tools debug)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELM_DEB_RELEASE})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(VELM_DEB_VERSION "${PROJECT_VERSION}-${VELM_DEB_RELEASE}")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # The FTP client library is loaded when the first upload needs it. The registry root is made
  # at install (postinst), removed at purge (postrm); triggers runs ldconfig.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libcurl4")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm ${CMAKE_SOURCE_DIR}/packaging/debian/triggers)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # The summary is every package's first line; these descriptions follow it.
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "The module writes the agent's debug trace and its audit \
and alarm records,\nrotates the records into BlackBox files and, in the agent's service \
process,\nuploads them by FTP to the management server.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvelmlog${PROJECT_VERSION_MAJOR} (= ${VELM_DEB_VERSION})")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Development files: the header velmlog.h, the CMake \
package\n(find_package(VELMLog)) and the pkg-config file, for building hosts of the\nmodule.")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libvelmlog${PROJECT_VERSION_MAJOR} (= ${VELM_DEB_VERSION})")
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Tools: velm_status shows the state of an installation, \
velm_decode\nprints its records, velm_logger writes records and velmreg sets the \
module's\nregistry values.")
  set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
  set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "libvelmlog${PROJECT_VERSION_MAJOR} (= ${VELM_DEB_VERSION})")
  set(CPACK_DEBIAN_DEBUG_DESCRIPTION "Debug information of libVELMLog.so and of the tools, \
found by debuggers\nthrough the build ids of the stripped files in libvelmlog1 and \
velmlog-tools.")
  include(CPack)
endif()
