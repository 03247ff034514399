# A precompiled header for the test programs (veyra_test): the third-party and standard headers
# most test files parse, compiled once per build tree and reused by every test program. Only stable
# system headers go in: a project header in it would rebuild every test on each change of it. Under
# g++ the libraries take none: in their unity batches one saved about a tenth of their compile time,
# and with g++ 12 it would need the three warnings below off in our library code too; under clang
# they take one of their own (below).
#
# The headers reach each test file through the compiler's -include, so a test file that leaves out
# an include it needs still compiles here (the fuzz presets build no test programs, so their targets
# compile without it). Switch it off for a tree with -DVEYRA_PRECOMPILED_HEADERS=OFF, for one file
# with the source property SKIP_PRECOMPILE_HEADERS (for example a file that defines, before its
# includes, a macro that changes one of these headers).
#
# A mismatch fails the build rather than slowing it silently: g++ takes a precompiled header only
# when the flags and the macros it uses match, and CMake adds -Winvalid-pch, an error with -Werror;
# clang (which CMake hands the header with -include-pch) stops with an error on its own when the
# language options, the target or a macro the header was built with differ. clang does not check a
# macro that only the test file's command line defines (the header was built without it); the test
# programs' definitions do not depend on the compiler, and the default preset's g++ build checks them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(veyra_pch_default ON)
else()
  set(veyra_pch_default OFF)
endif()
option(VEYRA_PRECOMPILED_HEADERS "Precompile the shared third-party headers (g++ and clang)" ${veyra_pch_default})

# The headers most test files parse: GoogleTest and gmock, the standard library and the parts of Boost
# the project's headers bring in most often. Larger lists cost more than they save: g++ maps the
# whole precompiled header into each compile, and the small files then get slower.
set(VEYRA_PCH_TEST_HEADERS
  <atomic> <chrono> <condition_variable> <deque> <filesystem> <fstream> <functional> <future> <iostream>
  <map> <memory> <mutex> <optional> <shared_mutex> <sstream> <string> <thread> <vector>
  <boost/system/error_code.hpp> <boost/asio/ip/address.hpp> <boost/asio/io_context.hpp>
  <gtest/gtest.h> <gmock/gmock.h>)

# veyra_use_test_pch(<target>): the test program's files take the shared precompiled header.
function(veyra_use_test_pch target)
  if(NOT VEYRA_PRECOMPILED_HEADERS)
    return()
  endif()
  set(donor veyra_pch_tests)
  if(NOT TARGET ${donor})
    add_library(${donor} OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
    target_link_libraries(${donor} PRIVATE veyra_cxx_settings Boost::headers GTest::gtest GTest::gmock)
    target_compile_options(${donor} PRIVATE ${VEYRA_TEST_CXX_FLAGS})
    target_precompile_headers(${donor} PRIVATE ${VEYRA_PCH_TEST_HEADERS})
    # clang records the modification time of every header in its precompiled header and refuses the
    # header once a time differs, which a header that ccache hands to a build tree made afresh (whose
    # generated cmake_pch.hxx is newer) would hit; the contents are what counts. (CMake hands clang
    # the header's absolute path behind -Xclang, which ccache leaves as it is: a clone in another
    # folder compiles the header and the test files again, and takes the libraries from the cache.)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(${donor} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
  # g++ 12 drops the "#pragma GCC diagnostic" state of headers it reads from a precompiled header
  # (mended in g++ 13), and libstdc++ 12 silences with such pragmas three middle-end warnings that
  # fire falsely inside its own string code once inlined: those three are off in the test files.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endfunction()

# The libraries' own precompiled header, under clang only (the sanitizer presets): there parsing the
# standard library and Boost is most of a library file's compile time, and clang keeps the warning
# state of the headers it reads from one. The g++ build (the default preset) takes none (see above),
# so it still checks that every library file includes what it uses.
#
# clang checks the macros the header was built with against each file's, but not a macro that only
# the file's command line defines: a header whose meaning such a macro changes stays out (Boost.Log,
# whose namespace follows BOOST_LOG_DYN_LINK, which only the libraries that take Boost.Log define).
set(VEYRA_PCH_LIBRARY_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <shared_mutex> <sstream>
  <string> <string_view> <thread> <unordered_map> <vector>
  <boost/system/error_code.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/address.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/signals2/connection.hpp> <boost/signals2/signal.hpp>)

# veyra_use_library_pch(<target>): the library's files take the libraries' precompiled header.
function(veyra_use_library_pch target)
  if(NOT VEYRA_PRECOMPILED_HEADERS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  set(donor veyra_pch_libraries)
  if(NOT TARGET ${donor})
    add_library(${donor} OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
    target_link_libraries(${donor} PRIVATE veyra_cxx_settings Boost::headers)
    target_precompile_headers(${donor} PRIVATE ${VEYRA_PCH_LIBRARY_HEADERS})
    target_compile_options(${donor} PRIVATE -pthread "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
  # clang takes the header only into files compiled with the same thread support; some libraries
  # get -pthread from pkg-config (GTK), so every one is compiled with it.
  target_compile_options(${target} PRIVATE -pthread)
endfunction()
