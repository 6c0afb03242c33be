# The Debian package (scripts/package builds it with cpack): what the install rules install,
# below /usr, with the programs stripped and the dependencies taken from the shared libraries
# they use (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Velmora developers")
set(CPACK_PACKAGE_CONTACT "The Velmora developers <dev@velmora.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multi-channel tone generator with spectrum display")
# The long description, one line of the control file per line here.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Velmora plays any number of tone channels at once and lets you shape every"
    "one while it sounds: waveform (sine, triangle, square, white noise),"
    "amplitude, frequency from 36.75 Hz to 19.6 kHz, phase, a random phase"
    "distortion, a slow frequency sweep and a random walk of the frequency. A"
    "spectrum display and an oscilloscope show what is playing, and the mix can"
    "be captured into a WAV file. The user interface is German."
    ""
    "The command velmora-render writes channels straight into a WAV file,"
    "without a window or a sound card.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt finds its display plug-ins at run time, so no library names them: without them the
# window cannot open.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
include(CPack)
