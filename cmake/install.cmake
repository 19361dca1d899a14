# Install rules and packages: the library with its header, a CMake package config (imported
# target VELMLog::VELMLog), a pkg-config file and, on Linux, the tools. CPack makes a Debian
# package of the Linux build and a zip of the Windows build.
include(CMakePackageConfigHelpers)

set(VELM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VELMLog)

install(TARGETS VELMLog EXPORT VELMLogTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/velmlog.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT VELMLogTargets NAMESPACE VELMLog:: DESTINATION ${VELM_CMAKE_DIR})
configure_package_config_file(packaging/VELMLogConfig.cmake.in
  ${CMAKE_BINARY_DIR}/VELMLogConfig.cmake INSTALL_DESTINATION ${VELM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VELMLogConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VELMLogConfig.cmake ${CMAKE_BINARY_DIR}/VELMLogConfigVersion.cmake
  DESTINATION ${VELM_CMAKE_DIR})
# The pkg-config file finds the prefix from where it lies, so the tree may be installed anywhere.
file(RELATIVE_PATH VELM_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(packaging/velmlog.pc.in ${CMAKE_BINARY_DIR}/velmlog.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/velmlog.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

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
  install(FILES ${CMAKE_BINARY_DIR}/VELMLog.lib DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES packaging/README-windows.txt DESTINATION . RENAME README.txt)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME VELMLog-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  install(TARGETS velmreg velm_decode velm_logger velm_status
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Examples for an operator to adapt: logrotate rules for the trace, a systemd unit for the
  # service host.
  install(FILES packaging/velmlog.logrotate packaging/velm-agent.service
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The FTP client library is loaded when the first upload needs it.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
endif()
include(CPack)
