# Read by cpack. Each package's description starts with its own synopsis; CPackDeb would put the
# project's summary before it when that differs from its default.
set(CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
