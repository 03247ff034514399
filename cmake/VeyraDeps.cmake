# Third-party dependencies, all from Debian packages (scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS system thread filesystem program_options date_time log regex locale)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
# libzmq's pkg-config file gives "-isystem /usr/include/mit-krb5": on a fresh configure CMake puts
# that folder among the target's include directories, on every later configure among its compile
# options. The compile commands then differ, and a tree configured twice (build, then the test
# command's own configure) compiles every object that uses libzmq a second time. Keep the folder
# among the include directories in both cases.
get_target_property(_veyra_zmq_options PkgConfig::ZMQ INTERFACE_COMPILE_OPTIONS)
if(_veyra_zmq_options)
  set(_veyra_kept_options "")
  set(_veyra_system_dirs "")
  set(_veyra_next_is_dir FALSE)
  foreach(_veyra_option IN LISTS _veyra_zmq_options)
    if(_veyra_next_is_dir)
      list(APPEND _veyra_system_dirs "${_veyra_option}")
      set(_veyra_next_is_dir FALSE)
    elseif(_veyra_option STREQUAL "-isystem")
      set(_veyra_next_is_dir TRUE)
    else()
      list(APPEND _veyra_kept_options "${_veyra_option}")
    endif()
  endforeach()
  set_property(TARGET PkgConfig::ZMQ PROPERTY INTERFACE_COMPILE_OPTIONS "${_veyra_kept_options}")
  set_property(TARGET PkgConfig::ZMQ APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${_veyra_system_dirs}")
endif()
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(NETFILTER_CONNTRACK REQUIRED IMPORTED_TARGET libnetfilter_conntrack libmnl)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
find_library(PACPARSER_LIBRARY NAMES pacparser REQUIRED)
find_path(PACPARSER_INCLUDE_DIR NAMES pacparser.h REQUIRED)
add_library(veyra_pacparser INTERFACE)
target_link_libraries(veyra_pacparser INTERFACE ${PACPARSER_LIBRARY})
target_include_directories(veyra_pacparser SYSTEM INTERFACE ${PACPARSER_INCLUDE_DIR})
if(VEYRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VEYRA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
# The desktop programs (status application, setup and uninstall windows, sign-in view) and their
# tests: GTK 3, AppIndicator, libnotify, WebKitGTK, NSS and GIO. By default each is required, and a
# missing one ends the configure with its name and its Debian package (scripts/setup.sh installs them
# all), so that no program and no test drops out of a build unnoticed. VEYRA_DESKTOP=OFF builds the
# desktop parts only where their packages are present (the configure output names what is left out).
option(VEYRA_DESKTOP "Require the desktop packages (GTK 3, AppIndicator, libnotify, WebKitGTK)" ON)
if(VEYRA_DESKTOP)
  set(_veyra_missing "")
  foreach(_veyra_desktop IN ITEMS
      "GTK3|gtk+-3.0|libgtk-3-dev"
      "AYATANA|ayatana-appindicator3-0.1|libayatana-appindicator3-dev"
      "LIBNOTIFY|libnotify|libnotify-dev"
      "WEBKIT41|webkit2gtk-4.1|libwebkit2gtk-4.1-dev"
      "NSS|nss|libnss3-dev"
      "GIO|gio-2.0|libglib2.0-dev")
    string(REPLACE "|" ";" _veyra_desktop "${_veyra_desktop}")
    list(GET _veyra_desktop 0 _veyra_prefix)
    list(GET _veyra_desktop 1 _veyra_module)
    list(GET _veyra_desktop 2 _veyra_package)
    pkg_check_modules(${_veyra_prefix} QUIET IMPORTED_TARGET GLOBAL ${_veyra_module})
    if(NOT TARGET PkgConfig::${_veyra_prefix})
      list(APPEND _veyra_missing "${_veyra_module} (Debian package ${_veyra_package})")
    endif()
  endforeach()
  if(_veyra_missing)
    list(JOIN _veyra_missing ", " _veyra_missing)
    message(FATAL_ERROR "Missing for the desktop programs and their tests: ${_veyra_missing}. "
                        "scripts/setup.sh installs them; -DVEYRA_DESKTOP=OFF builds without what is missing.")
  endif()
endif()
