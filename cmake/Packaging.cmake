# make package: a .deb and a .tar.gz holding the executable with static/ beside it under
# lib/study-assistant/, and a link in bin/.
include(GNUInstallDirs)
set(_pkg_dir "lib/study-assistant")
install(TARGETS study-assistant RUNTIME DESTINATION "${_pkg_dir}")
install(DIRECTORY "${STUDY_STATIC_OUT}/" DESTINATION "${_pkg_dir}/static")
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../${_pkg_dir}/study-assistant
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/study-assistant\" SYMBOLIC)
")

set(CPACK_PACKAGE_NAME "study-assistant")
set(CPACK_PACKAGE_VENDOR "study-assistant developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local study assistant: chat with a local model, save notes")
set(CPACK_PACKAGE_CONTACT "study-assistant developers <dev@localhost>")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
