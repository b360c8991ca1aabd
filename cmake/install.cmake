# Installing the module for clients: the static library with its public
# headers and a package configuration (find_package(KovrelUpdater) then
# KovrelUpdater::updater), the C interface beside it (kovrel_update.h and
# KovrelUpdater::kovrel_update: kovrel_update.dll with its .def, MinGW and
# MSVC import libraries, or libkovrel_update.so; the C# binding), and the
# helper and tool executables.
include(GNUInstallDirs)

install(TARGETS updater EXPORT KovrelUpdaterTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The platform layer stays private: no public header includes it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/updater/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/updater
  FILES_MATCHING PATTERN "*.h" PATTERN "platform" EXCLUDE)
install(TARGETS kovrel_update EXPORT KovrelUpdaterTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/capi/include/kovrel_update.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/capi/csharp/KovrelUpdate.cs DESTINATION ${CMAKE_INSTALL_DATADIR}/kovrel_update)
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/capi/kovrel_update.def ${KOVREL_UPDATE_MSVC_LIB}
    DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(TARGETS KOVRELUpdateApply kovrel_update_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Their debug information, beside them where their debug links look.
install(FILES $<TARGET_FILE:KOVRELUpdateApply>.debug $<TARGET_FILE:kovrel_update_tool>.debug
  DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT KovrelUpdaterTargets NAMESPACE KovrelUpdater::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KovrelUpdater)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/KovrelUpdaterConfig.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KovrelUpdater)
if(WIN32)
  # The delay-import libraries the library's link interface names (made for
  # this toolchain at configure time), beside the library; and the step that
  # fills a client executable's delay-import directory, beside the package
  # configuration that offers it.
  install(FILES ${KOVREL_DELAY_IMPORT_LIBRARIES} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/delay_import_directory.cmake
    ${PROJECT_SOURCE_DIR}/cmake/pe_delay_import_directory.py ${PROJECT_SOURCE_DIR}/cmake/delay_import_end.cpp
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KovrelUpdater)
endif()
