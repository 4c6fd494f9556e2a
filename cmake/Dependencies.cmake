# Third-party libraries, all from Debian packages (scripts/install-deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# pkg-config gives the same -DCPPHTTPLIB_*_SUPPORT flags the shared library was built with;
# the class layout depends on them.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# The context search's full-text index (FTS5, in memory).
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)

if(STUDY_BUILD_TESTS AND NOT STUDY_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(STUDY_BUILD_BENCH AND NOT STUDY_FUZZ AND STUDY_SANITIZE STREQUAL "")
  find_package(benchmark REQUIRED)
endif()
