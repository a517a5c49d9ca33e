# The Debian package (cpack -G DEB; scripts/package-deb builds and makes it).
# Its dependencies are found by dpkg-shlibdeps from the installed programs,
# so they follow whatever the build linked (wxGTK, libudev, the Loader's C++
# runtime; the console programs carry theirs).
set(CPACK_PACKAGE_NAME zintra)
set(CPACK_PACKAGE_VENDOR "Oskor")
set(CPACK_PACKAGE_CONTACT "Zintra maintainers <zintra@oskor.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zintra maintainers <zintra@oskor.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Loader and tools for Zintra boards (USB HID bootloader)")
set(CPACK_PACKAGE_DESCRIPTION
    "The Zintra Loader (zintra) writes Intel HEX files to Zintra microcontroller boards\n\
through their USB HID bootloader, by hand or in automatic mode.  zintra_post_compile\n\
and zintra_reboot connect it to an IDE's build; zintra_gateway relays the serial\n\
data of boards that emulate a serial port over HID to TCP clients.  The udev rule\n\
gives the user at the seat access to the boards.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Libraries loaded by name, which no program links and so dpkg-shlibdeps
# cannot see: umockdev's libumockdev-preload.so.0 (zintra_vboard preloads it)
# and libdbus-1.so.3 (loaded to release a board's USB disk).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "umockdev, libdbus-1-3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
